// net/Socket.cpp
//
// CSocket: one socket, its operations (each traced through the manager) and the
// default handlers. Send, the output queue and TLS are in SocketOutput.cpp.
// An accept that fails for want of descriptors leaves the connection in the listen
// queue: accepting is paused for kAcceptPauseMs (a one-shot of the reactor) with one
// trace line per pause, rather than retried at once for as long as the shortage lasts.
#include "net/Socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include "net/DialogHost.h"
#include "net/Winsock.h"
#include "platform/Exception.h"
#include "platform/OperatorMessage.h"
#include "platform/PosixSocket.h"
#include "platform/Reactor.h"
#include "platform/Tls.h"

// Every trace and message text of this file, in one place.
static const char kNotStarted[] = "You must construct CWinsock first!!";
static const char kCreateFailure[] = "-E socket create failure!!";
static const char kCreateOk[] = "socket create OK!!";
static const char kBindFailure[] = "-E bind failure!!";
static const char kBindOk[] = "bind OK!!";
static const char kListenFailure[] = "-E listen failure!!";
static const char kListenOk[] = "listen OK!!";
static const char kAcceptFailure[] = "-E accept failure!";
static const char kAcceptPausing[] = "-E accept failure! (%d attempts, no descriptors), pausing";
static const char kAcceptResumed[] = "+I accepting again after %d failed attempts";
static const char kRecvFailure[] = "-E recv failure!";
static const char kRecvOk[] = "recv OK!";
static const char kSendToFailure[] = "-E sendto failure!!";
static const char kSendToOk[] = "sendto OK!!";
static const char kRecvFromFailure[] = "-E recvfrom failure!";
static const char kRecvFromOk[] = "recvfrom OK!";
static const char kTimerSet[] = "+I Timer Set for This Socket!";
static const char kEventRead[] = "Event FD_READ";
static const char kRecvError[] = "-E recv error!";
static const char kEventAccept[] = "Event FD_ACCEPT";
static const char kEventClose[] = "Event FD_CLOSE";
static const char kCloseNotFound[] = "-E socket close error! Not Found!";
static const char kCreated[] = "Create a CSocket!";
static const char kRemovedKey[] = "Socket Close & Remove Key!!";
static const char kNotRemovedKey[] = "-E Delete socket,not remove key!!";
static const char kCloseFailure[] = "-E socket close failure!!";
static const char kCloseOk[] = "socket close OK!!";
static const char kHandleTooLarge[] = "-E socket handle out of range!!";

// OnDefaultRead's buffer is one byte longer than this, so a full read of 200 bytes still has index
// 200 free for the terminating null.
constexpr int kReadAreaBytes = 200;
constexpr int kHostNameBytes = 20;

// Failures that last until descriptors or kernel memory are freed elsewhere; retrying
// at once would fail again.
static bool IsResourceShortage(int nError)
{
    // EMFILE is the process's descriptor limit, ENFILE the system-wide one; the other two report
    // kernel memory.
    return nError == EMFILE || nError == ENFILE || nError == ENOBUFS || nError == ENOMEM;
}

// The manager's table is keyed by uint16_t, so a handle must pass here before it is narrowed.
// Handle 65541 would otherwise become key 5 and reach another socket's entry.
static bool FitsKey(SOCKET hSocket)
{
    return hSocket >= 0 && hSocket <= 0xffff;
}

// Loop thread only, like every socket object.
static uint64_t g_ullLastSerial = 0;

// The serial is incremented before use, so the first object gets 1 and no object gets 0. Nothing
// is entered in the manager's table here, and m_hSocket stays 0, meaning no socket yet, until
// Create or an accept fills it in.
CSocket::CSocket(CWinsock* pWinsock) : m_pWinsock(pWinsock), m_ullSerial(++g_ullLastSerial)
{
    if (m_pWinsock->m_nStartupError != 0) {
        m_hSocket = INVALID_SOCKET;
        m_bClosed = true;               // never had a socket: nothing to close
        AfxMessageBox(kNotStarted);
    }
}

// The closing steps may have run earlier through the manager; m_bClosed then makes this call do
// nothing.
CSocket::~CSocket()
{
    CloseSteps();
}

void CSocket::Destroy()
{
    m_pWinsock->DestroySocket(this);
}

// The order matters. The flag is set first, so a second call returns at once. Both one-shots
// capture this object and must be cancelled before it goes. Everything keyed by the handle (timer,
// table entry, reactor selection) is undone before the descriptor is closed, because the system
// may give the same number to the next socket.
void CSocket::CloseSteps()
{
    if (m_bClosed)
        return;
    m_bClosed = true;
    CReactor& reactor = CReactor::Get();
    if (m_nAcceptPause != 0) {
        reactor.CancelOneShot(m_nAcceptPause);
        m_nAcceptPause = 0;
    }
    // The timer's id is the handle, the same value StartTimer passed, so m_hSocket must still be
    // unchanged here.
    if (m_pWnd)
        reactor.KillTimer(m_pWnd, static_cast<unsigned>(m_hSocket));
    m_connectionPlace.Release();
    // Only this object's own entry goes: an entry another object holds stays its own.
    bool bRemoved = false;
    if (FitsKey(m_hSocket) && m_pWinsock->Lookup(static_cast<uint16_t>(m_hSocket)) == this)
        bRemoved = m_pWinsock->RemoveKey(static_cast<uint16_t>(m_hSocket));
    m_pWinsock->Trace(bRemoved ? kRemovedKey : kNotRemovedKey);
    // Starts as a failure: an object that never got a socket skips the close below and traces the
    // close failure text.
    int nResult = SOCKET_ERROR;
    if (m_nHandshakeTimer != 0) {
        reactor.CancelOneShot(m_nHandshakeTimer);
        m_nHandshakeTimer = 0;
    }
    // TLS is shut down while its descriptor is still open, and the session is freed before the
    // number can be reused.
    if (m_pTls) {
        m_pTls->Shutdown();
        m_pTls.reset();
    }
    if (m_hSocket > 0) {                // 0 is "no socket": never close descriptor 0
        reactor.Deselect(m_hSocket);
        nResult = PosixClose(m_hSocket);
    }
    m_pWinsock->Trace(nResult != 0 ? kCloseFailure : kCloseOk);
}

SOCKET CSocket::Create(int nAddressFamily, int nType, int nProtocol)
{
    // A failed start-up or an earlier failed Create leaves INVALID_SOCKET, and this object then
    // makes no socket any more. A fresh object holds 0 and passes.
    if (m_hSocket == INVALID_SOCKET)
        return INVALID_SOCKET;
    SOCKET hSocket = PosixSocket(nAddressFamily, nType, nProtocol);
    // A socket whose handle does not fit a table key is closed again at once and reported to the
    // caller as a failed creation.
    if (hSocket != INVALID_SOCKET && !FitsKey(hSocket)) {
        PosixClose(hSocket);
        m_pWinsock->Trace(kHandleTooLarge);
        hSocket = INVALID_SOCKET;
    }
    m_hSocket = hSocket;
    m_pWinsock->Trace(hSocket == INVALID_SOCKET ? kCreateFailure : kCreateOk);
    m_nType = nType;
    return m_hSocket;
}

int CSocket::Bind(const sockaddr* pAddress, int nAddressLen)
{
    if (m_hSocket == INVALID_SOCKET)
        return SOCKET_ERROR;
    // The option acts at bind time, so it has to come first. It lets a restarted server take its
    // port while old connections linger in TIME_WAIT. Datagram sockets go without it, since there
    // it would let two sockets share one port.
    if (m_nType == SOCK_STREAM)
        PosixSetReuseAddress(m_hSocket);
    int nResult = 0;
    if (pAddress && nAddressLen > 0) {
        // A listener the supervisor of several workers made is taken over, not bound again.
        nResult = m_nType == SOCK_STREAM ? PosixBindOrAdopt(m_hSocket, pAddress, static_cast<socklen_t>(nAddressLen))
                                         : ::bind(m_hSocket, pAddress, static_cast<socklen_t>(nAddressLen));
    } else {
        // The dialog fallback binds all interfaces to the typed port; the typed
        // address is shown, not used. Cancel binds nothing and leaves the result 0.
        int nSocketId = m_hSocket;
        unsigned nPort = 0;
        char szHost[kHostNameBytes] = "";
        nResult = GetHostName(szHost, sizeof szHost);
        // The dialog opens only when the host name could be read; a failure there makes the whole
        // call fail. Without a dialog host nothing is bound and the result stays 0, just as after
        // Cancel.
        if (nResult == 0) {
            const char* pszAddress = GetHostAddress(szHost);
            std::string strAddress = pszAddress ? pszAddress : "";
            CDialogHost* pHost = GetDialogHost();
            if (pHost && pHost->RunBindDialog(nSocketId, strAddress, nPort)) {
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(static_cast<uint16_t>(nPort));
                addr.sin_addr.s_addr = htonl(INADDR_ANY);
                nResult = ::bind(m_hSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            }
        } else {
            nResult = SOCKET_ERROR;
        }
    }
    if (nResult != 0)
        SetLastSocketError(errno);
    m_pWinsock->Trace(nResult == SOCKET_ERROR ? kBindFailure : kBindOk);
    return nResult;
}

int CSocket::Listen(int nBacklog)
{
    const int nResult = ::listen(m_hSocket, nBacklog);
    if (nResult != 0)
        SetLastSocketError(errno);
    m_pWinsock->Trace(nResult == SOCKET_ERROR ? kListenFailure : kListenOk);
    return nResult;
}

SOCKET CSocket::Accept(sockaddr* pAddress, socklen_t* pAddressLen)
{
    if (!pAddress || !pAddressLen) {
        // accept overwrites the length with the size of the address it stored, so it is set back
        // to the full size before each call that uses the member buffer.
        m_nPeerAddrLen = sizeof(sockaddr_in);
        pAddress = reinterpret_cast<sockaddr*>(&m_peerAddr);
        pAddressLen = &m_nPeerAddrLen;
    }
    CReactor& reactor = CReactor::Get();
    SOCKET hNew = PosixAccept(m_hSocket, pAddress, pAddressLen);
    if (hNew == INVALID_SOCKET && IsResourceShortage(GetLastSocketError())) {
        m_hDataSocket = INVALID_SOCKET;
        PauseAccepting();               // accept stays unarmed until the pause ends
        return INVALID_SOCKET;
    }
    // Armed before the outcome is examined, so a success, a connection lost to another worker and
    // an ordinary failure all keep the listener accepting. Only the shortage path above returns
    // with accept off.
    reactor.EnableAccept(m_hSocket);
    if (hNew == INVALID_SOCKET && (GetLastSocketError() == EAGAIN || GetLastSocketError() == EWOULDBLOCK) &&
        PosixIsSharedListener(m_hSocket)) {
        // A listener shared by several worker processes: another one took the connection.
        m_hDataSocket = INVALID_SOCKET;
        return INVALID_SOCKET;
    }
    if (hNew != INVALID_SOCKET && m_nAcceptFailures > 0) {
        char szText[80];
        std::snprintf(szText, sizeof szText, kAcceptResumed, m_nAcceptFailures);
        m_nAcceptFailures = 0;
        m_pWinsock->Trace(szText);
    }
    if (hNew != INVALID_SOCKET && !FitsKey(hNew)) {
        // Its key would alias another entry of the table: refuse the connection.
        PosixClose(hNew);
        m_pWinsock->Trace(kHandleTooLarge);
        m_hDataSocket = INVALID_SOCKET;
        return INVALID_SOCKET;
    }
    m_hDataSocket = hNew;
    if (hNew == INVALID_SOCKET) {
        m_pWinsock->Trace(kAcceptFailure);
        return INVALID_SOCKET;
    }
    // The new socket takes over the listener's event selection before OnAccept runs, because a
    // handler may already send on the connection there, or close it, and closing deselects the
    // handle.
    reactor.InheritSelection(m_hSocket, hNew);
    OnAccept(hNew);
    sockaddr_in peer{};
    socklen_t nPeerLen = sizeof peer;
    // The peer may have left already, or OnAccept may have refused and closed the connection.
    // There is then no address to trace, and the caller still gets the handle's number, which need
    // not be open any more.
    if (getpeername(hNew, reinterpret_cast<sockaddr*>(&peer), &nPeerLen) != 0)
        return hNew;
    char szAddress[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, szAddress, sizeof szAddress);
    char szText[96];
    std::snprintf(szText, sizeof szText, "IP:%s,s:%d,port:%d", szAddress, hNew, ntohs(peer.sin_port));
    m_pWinsock->Trace(szText);
    return hNew;
}

// One trace line per pause, counting the failed attempts since the shortage began;
// when the pause ends FD_ACCEPT is armed again and the next accept tries once more.
void CSocket::PauseAccepting()
{
    // The count runs on over successive pauses, so the trace shows how long the shortage has
    // lasted: with pauses of 250 ms, "4 attempts" means at least 750 ms since the first failure.
    ++m_nAcceptFailures;
    char szText[96];
    std::snprintf(szText, sizeof szText, kAcceptPausing, m_nAcceptFailures);
    m_pWinsock->Trace(szText);
    CReactor& reactor = CReactor::Get();
    // Accept can also be called directly while a pause is running. The older one-shot would arm
    // accept too early, and once its id was overwritten CloseSteps could no longer cancel it.
    if (m_nAcceptPause != 0)
        reactor.CancelOneShot(m_nAcceptPause);
    m_nAcceptPause = reactor.SetOneShot(kAcceptPauseMs, [this] {
        m_nAcceptPause = 0;              // CloseSteps cancels it, so this object still lives
        CReactor::Get().EnableAccept(m_hSocket);
    });
}

int CSocket::Recv(char* pBuffer, int nSize, int nFlags)
{
    if (m_pTls) {
        // During the handshake Read is not called and the status keeps this value, so the
        // handshake flag is tested below before the status is taken as a real failure.
        CTlsSession::EStatus status = CTlsSession::failed;
        const int nRead = m_bTlsHandshaking ? 0 : m_pTls->Read(pBuffer, nSize, status);
        // Bytes already decrypted do not make the descriptor readable again. If a record of 1000
        // bytes is read into a buffer of 200, the other 800 wait inside TLS, and the next FD_READ
        // has to be requested without waiting for the network.
        if (nRead > 0 && m_pTls->HasPending())
            CReactor::Get().EnableReadWithDataQueued(m_hDataSocket);
        else
            CReactor::Get().EnableRead(m_hDataSocket);
        if (nRead > 0) {
            m_pWinsock->Trace(kRecvOk);
            return nRead;
        }
        // The end of the TLS stream is reported as 0, just as recv reports a peer that has
        // finished sending.
        if (status == CTlsSession::closed)
            return 0;
        if (status == CTlsSession::wantRead || m_bTlsHandshaking) {
            SetLastSocketError(EWOULDBLOCK);
            return SOCKET_ERROR;
        }
        // TLS may have to write before it can read on. OnWritable finds the flag, clears it and
        // requests another FD_READ, so the caller simply sees a read that would block.
        if (status == CTlsSession::wantWrite) {
            m_bReadWantsWrite = true;
            CReactor::Get().EnableWrite(m_hDataSocket);
            SetLastSocketError(EWOULDBLOCK);
            return SOCKET_ERROR;
        }
        SetLastSocketError(ECONNRESET);
        m_pWinsock->Trace(kRecvFailure);
        return SOCKET_ERROR;
    }
    int nQueued = 0;
    const int nResult = static_cast<int>(
        PosixRecvCounting(m_hDataSocket, pBuffer, static_cast<size_t>(nSize), nFlags, &nQueued));
    // errno is saved before the reactor calls below, which may change it.
    if (nResult < 0)
        SetLastSocketError(errno);
    // A peek takes nothing out of the socket, so it goes the ordinary way whatever count came
    // back.
    if (nResult > 0 && nQueued > 0 && !(nFlags & MSG_PEEK))
        CReactor::Get().EnableReadWithDataQueued(m_hDataSocket);
    else
        CReactor::Get().EnableRead(m_hDataSocket);
    // A result of 0, the peer's orderly end of stream, is traced as OK; only SOCKET_ERROR counts
    // as a failure.
    m_pWinsock->Trace(nResult == SOCKET_ERROR ? kRecvFailure : kRecvOk);
    return nResult;
}

// Works on m_hSocket directly and passes by the output queue, batches and TLS, so it keeps no
// order with Send. A socket not yet created (handle 0) or a negative length fails without a system
// call.
int CSocket::SendTo(const char* pData, int nLength, int nFlags, const sockaddr* pTo, int nToLen)
{
    int nResult = SOCKET_ERROR;
    if (m_hSocket != 0 && nLength >= 0)
        nResult = static_cast<int>(PosixSendTo(m_hSocket, pData, static_cast<size_t>(nLength), nFlags, pTo,
                                               static_cast<socklen_t>(nToLen)));
    m_pWinsock->Trace(nResult == SOCKET_ERROR ? kSendToFailure : kSendToOk);
    return nResult;
}

int CSocket::RecvFrom(char* pBuffer, int nSize, int nFlags, sockaddr* pFrom, socklen_t* pFromLen)
{
    sockaddr_in from{};
    socklen_t nFromLen = sizeof from;
    // If either pointer is missing, both are replaced by the locals and the sender's address is
    // dropped.
    if (!pFrom || !pFromLen) {
        pFrom = reinterpret_cast<sockaddr*>(&from);
        pFromLen = &nFromLen;
    }
    const int nResult =
        static_cast<int>(::recvfrom(m_hSocket, pBuffer, static_cast<size_t>(nSize), nFlags, pFrom, pFromLen));
    if (nResult < 0)
        SetLastSocketError(errno);
    // Reading is armed again after a failure too; otherwise one failed datagram would silence the
    // socket.
    CReactor::Get().EnableRead(m_hSocket);
    m_pWinsock->Trace(nResult == SOCKET_ERROR ? kRecvFromFailure : kRecvFromOk);
    return nResult;
}

int CSocket::GetHostName(char* pBuffer, int nSize)
{
    const int nResult = ::gethostname(pBuffer, static_cast<size_t>(nSize));
    if (nResult != 0)
        SetLastSocketError(errno);
    return nResult;
}

// The text stays valid until the next call.
const char* CSocket::GetHostAddress(const char* pszHostName)
{
    static char szAddress[INET_ADDRSTRLEN];
    addrinfo hints{};
    // Restricted to IPv4 because the cast to sockaddr_in and the size of the static buffer below
    // rely on it. Of several addresses only the first is returned.
    hints.ai_family = AF_INET;
    addrinfo* pResult = nullptr;
    if (!pszHostName || getaddrinfo(pszHostName, nullptr, &hints, &pResult) != 0 || !pResult)
        return nullptr;
    const auto* pAddr = reinterpret_cast<const sockaddr_in*>(pResult->ai_addr);
    inet_ntop(AF_INET, &pAddr->sin_addr, szAddress, sizeof szAddress);
    freeaddrinfo(pResult);
    return szAddress;
}

unsigned CSocket::StartTimer(unsigned nMilliseconds)
{
    // The window is set by AsyncSelect, which therefore has to come first; without it no timer is
    // set and 0 is returned. The handle serves as timer id, so the socket must exist by then as
    // well.
    if (!m_pWnd)
        return 0;
    m_pWinsock->Trace(kTimerSet);
    return CReactor::Get().SetTimer(m_pWnd, static_cast<unsigned>(m_hSocket), nMilliseconds);
}

int CSocket::AsyncSelect(CWnd* pWnd, unsigned nMessage, long lEvent)
{
    // Kept in the object as well as passed on, because StartTimer and CloseSteps need the window
    // to set and kill the timer.
    m_pWnd = pWnd;
    return m_pWinsock->AsyncSelect(this, pWnd, nMessage, lEvent);
}

void CSocket::OnEvent(SOCKET hSocket, uint32_t dwEventWord)
{
    // As in a Winsock notification, the low 16 bits name the event and the high 16 bits carry an
    // error code, which is ignored here. A close event with an error in its high half still
    // reaches the close case.
    switch (dwEventWord & 0xffff) {
    case FD_READ:  OnDefaultRead(hSocket);        break;
    case FD_WRITE: OnWritable();                  break;   // queued output goes on
    case FD_ACCEPT:
        m_pWinsock->Trace(kEventAccept);
        Accept(nullptr, nullptr);
        break;
    case FD_CLOSE: OnDefaultClose(hSocket);       break;
    default:                                      break;
    }
}

// Reads at most 200 bytes and traces them as text (shown only with an operator prefix).
void CSocket::OnDefaultRead(SOCKET hSocket)
{
    m_pWinsock->Trace(kEventRead);
    char szArea[kReadAreaBytes + 1];
    int nRead;
    if (m_nType == SOCK_STREAM) {
        // Recv reads from the data socket, so the handle that raised the event becomes that socket
        // first.
        m_hDataSocket = hSocket;
        nRead = Recv(szArea, kReadAreaBytes, 0);
    } else {
        // A datagram longer than the buffer loses its tail, since recvfrom discards what does not
        // fit. On a stream the rest stays for the next FD_READ.
        nRead = RecvFrom(szArea, kReadAreaBytes, 0, nullptr, nullptr);
    }
    // A TLS read that merely has to wait also returns SOCKET_ERROR, so it takes this path too.
    if (nRead == SOCKET_ERROR) {
        m_pWinsock->Trace(kRecvError);
        return;
    }
    // The index is 0 to 200 here: errors have returned above, and reads are limited to 200 bytes.
    // After a read of 0 the trace text is empty.
    szArea[nRead] = '\0';
    m_pWinsock->Trace(szArea);
}

void CSocket::OnDefaultClose(SOCKET hSocket)
{
    m_pWinsock->Trace(kEventClose);
    // The range is checked before narrowing, so that an oversized handle cannot look up, and then
    // destroy, an unrelated socket.
    CSocket* pSocket = FitsKey(hSocket) ? m_pWinsock->Lookup(static_cast<uint16_t>(hSocket)) : nullptr;
    if (!pSocket) {
        m_pWinsock->Trace(kCloseNotFound);
        return;
    }
    m_pWinsock->DestroySocket(pSocket);     // normally this very object: the last statement
}

// The default ends the socket when its timer fires; derived classes can override this.
void CSocket::OnTimeOut()
{
    Destroy();
}

bool CSocket::TakeConnectionPlace(SOCKET hNewSocket, const char* pszTrace, CConnectionPlace& place)
{
    // The limit is shared with every place given out, so a session can still give its place back
    // after the listener has gone.
    if (!m_pConnectionLimit)
        m_pConnectionLimit = std::make_shared<CConnectionLimit>();
    const std::string strAddress = PeerAddressOf(hNewSocket);
    // Without an address there is nothing to count: the connection is let through and the caller's
    // place stays as it was.
    if (strAddress.empty())
        return true;
    // With a maximum of 2, a third connection from the same address is turned down until one of
    // the first two releases its place in CloseSteps.
    if (!m_pConnectionLimit->Take(strAddress)) {
        m_pWinsock->Trace(pszTrace + strAddress);
        return false;
    }
    place = CConnectionPlace(m_pConnectionLimit, strAddress);
    return true;
}

CSocket* CSocket::RefuseConnection(SOCKET hNewSocket, const std::string& strRefusal)
{
    CSocket* pSocket = new CSocket(m_pWinsock);
    // Both handles are needed: Send writes to the data socket, while CloseSteps closes m_hSocket
    // and looks up its table entry by it.
    pSocket->m_hSocket = hNewSocket;
    pSocket->m_hDataSocket = hNewSocket;
    pSocket->m_nType = m_nType;
    m_pWinsock->SetAt(static_cast<uint16_t>(hNewSocket), pSocket);
    // A fresh connection's send buffer takes one line at once; no wait can happen.
    const std::string strLine = strRefusal + "\r\n";
    // The line has at least the two bytes of CR LF, so even an empty refusal text does not reach
    // Send's dialog, which opens for length 0. The result is ignored because the connection ends
    // either way.
    pSocket->Send(strLine.data(), static_cast<int>(strLine.size()), 0);
    pSocket->Destroy();
    return pSocket;
}

// The default makes a plain socket object for the connection, reachable from then on through the
// manager's table. No window is set here, so StartTimer on it returns 0 until AsyncSelect is
// called, and no connection place is taken.
CSocket* CSocket::OnAccept(SOCKET hNewSocket)
{
    CSocket* pSocket = new CSocket(m_pWinsock);
    pSocket->m_hSocket = hNewSocket;
    pSocket->m_hDataSocket = hNewSocket;
    pSocket->m_nType = m_nType;
    // The cast loses nothing, since Accept has already refused handles above 0xffff.
    m_pWinsock->SetAt(static_cast<uint16_t>(hNewSocket), pSocket);
    m_pWinsock->Trace(kCreated);
    return pSocket;
}
