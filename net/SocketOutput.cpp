// net/SocketOutput.cpp
//
// CSocket's output and TLS. No operation here runs the loop: a Send that the socket does
// not take at once queues the rest in m_output and asks for FD_WRITE, and the rest
// leaves from OnWritable in the loop's ordinary dispatch, in order with whatever is sent
// after it. A failed write traces "-E Send Failure,Err code:%d": a Send that fails at
// once returns SOCKET_ERROR as it always did; output that fails later, when nobody
// waits for a result, ends the object. Over TLS the same queue is written a record at a
// time; a TLS write that needs the socket readable waits for FD_READ, one whose read
// needs it writable waits for FD_WRITE, and neither waits inside a handler. A body whose
// next piece is read on another thread holds the queue without asking for FD_WRITE,
// and the queue goes on when the piece has come (ContinueOutput).
#include "net/Socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <sys/sendfile.h>

#include "net/DialogHost.h"
#include "net/Winsock.h"
#include "platform/Exception.h"
#include "platform/PosixSocket.h"
#include "platform/Reactor.h"
#include "platform/Tls.h"

// Every trace text of this file, in one place.
static const char kSendFailure[] = "-E Send Failure,Err code:%d";
static const char kSendOk[] = "send OK!!";
static const char kTlsFailed[] = "-E TLS handshake failed: ";
static const char kTlsReady[] = "TLS on: ";
static const char kTlsTimedOut[] = "-E TLS handshake not finished in %d s, connection closed";

// One piece of a streamed body: a full TLS record, or a large plain write.
constexpr size_t kTlsPieceBytes = 16 * 1024;
constexpr size_t kPlainPieceBytes = 64 * 1024;

void CSocket::TraceSendFailure(int nError)
{
    char szText[64];
    std::snprintf(szText, sizeof szText, kSendFailure, nError);
    m_pWinsock->Trace(szText);
}

// The socket as the output queue sees it: errno set on failure, EAGAIN when blocked.
class CSocket::CWriter : public COutputWriter {
public:
    explicit CWriter(CSocket& socket) : m_socket(socket) {}
    ssize_t Write(const char* pData, size_t nLength) override
    {
        const int nSent = m_socket.SendRaw(pData, static_cast<int>(nLength), 0);
        if (nSent == SOCKET_ERROR)
            errno = GetLastSocketError();
        return nSent;
    }
    ssize_t WriteFile(int fd, off_t* pOffset, size_t nCount) override
    {
        if (m_socket.m_pTls) {
            errno = ENOSYS;             // the bytes must pass through TLS
            return -1;
        }
        ssize_t nSent;
        do {
            nSent = ::sendfile(m_socket.m_hDataSocket, fd, pOffset, nCount);
        } while (nSent < 0 && errno == EINTR);
        return nSent;
    }
    size_t PieceBytes() const override { return m_socket.m_pTls ? kTlsPieceBytes : kPlainPieceBytes; }

private:
    CSocket& m_socket;
};

// The flags are not used: every send of this system passes 0, and queued bytes may
// leave with bytes of other Sends in one write.
int CSocket::Send(const char* pData, int nLength, int nFlags)
{
    (void)nFlags;
    if (m_bDestroyed)
        return SOCKET_ERROR;            // its descriptor is closed and may be reused
    if (m_hDataSocket == 0) {
        TraceSendFailure(GetLastSocketError());
        return SOCKET_ERROR;
    }
    std::string strText;
    if (!pData || nLength == 0) {
        CDialogHost* pHost = GetDialogHost();
        if (!pHost || !pHost->RunSendDialog(strText))
            return 0;
        pData = strText.data();
        nLength = static_cast<int>(strText.size());
    }
    if (nLength < 0) {
        SetLastSocketError(EINVAL);
        TraceSendFailure(EINVAL);
        return SOCKET_ERROR;
    }
    m_output.Append(pData, static_cast<size_t>(nLength));
    if (m_nOutputBatch > 0)
        return nLength;
    const int nError = FlushOutput();
    if (nError == -2)
        return SOCKET_ERROR;            // a body before it failed: the object has ended
    if (nError != 0) {
        TraceSendFailure(nError);
        m_output.Clear();
        return SOCKET_ERROR;
    }
    m_pWinsock->Trace(kSendOk);
    return nLength;
}

void CSocket::SendSource(std::unique_ptr<COutputSource> pSource)
{
    if (m_bDestroyed || !pSource)
        return;
    // A source read on another thread tells when its piece has come; by then this
    // object may have gone, so it is looked up again by handle and serial.
    pSource->SetReady([pWinsock = m_pWinsock, hSocket = m_hSocket, ullSerial = m_ullSerial] {
        if (CSocket* pSocket = pWinsock->LookupLive(hSocket, ullSerial))
            pSocket->ContinueOutput();
    });
    m_output.AppendSource(std::move(pSource));
    if (m_nOutputBatch == 0)
        EndOutputBatch();               // writes now, as a batch of one
    else
        m_bOutputWasBusy = m_bOutputWasBusy || IsOutputBusy();
}

void CSocket::EndOutputBatch()
{
    if (m_nOutputBatch > 0)
        --m_nOutputBatch;
    if (m_nOutputBatch > 0 || m_bDestroyed)
        return;
    const int nError = FlushOutput();
    if (nError == -2)
        return;
    if (nError != 0) {
        TraceSendFailure(nError);
        m_output.Clear();
        Destroy();                      // nobody is told otherwise: the last statement
        return;
    }
    AfterFlush();
}

int CSocket::FlushOutput()
{
    if (m_bDestroyed || m_output.Empty() || m_nOutputBatch > 0)
        return 0;
    CWriter writer(*this);
    int nError = 0;
    COutputQueue::EResult result;
    try {
        result = m_output.Flush(writer, nError);
    } catch (const CException& e) {
        m_output.Clear();
        OnOutputFailure(e.what());
        return -2;
    }
    if (result == COutputQueue::kFailed)
        return nError != 0 ? nError : EPIPE;
    m_bOutputWasBusy = m_bOutputWasBusy || IsOutputBusy();
    // kWaiting: a source's next piece is being read; it calls ContinueOutput.
    if (result == COutputQueue::kBlocked) {
        m_bWaitWrite = 1;
        CReactor& reactor = CReactor::Get();
        if (m_bWriteWantsRead)
            reactor.EnableRead(m_hDataSocket);
        else if (!m_pTls || !m_bTlsHandshaking)
            reactor.EnableWrite(m_hDataSocket);
    }
    return 0;
}

// After output has moved: an object that was to close once it is all sent closes,
// and one whose output was busy hears that it is not any more.
void CSocket::AfterFlush()
{
    if (m_bDestroyed)
        return;
    if (m_bCloseWhenSent && m_output.Empty()) {
        Destroy();                      // the last statement
        return;
    }
    if (m_pTlsPending && m_output.Empty()) {
        BeginHandshake();
        return;
    }
    if (m_bOutputWasBusy && !IsOutputBusy()) {
        m_bOutputWasBusy = false;
        OnOutputDrained();
    }
}

void CSocket::OnWritable()
{
    m_bWaitWrite = 0;
    if (m_bReadWantsWrite) {
        m_bReadWantsWrite = false;
        CReactor::Get().EnableReadWithDataQueued(m_hDataSocket);   // the read goes on
    }
    ContinueOutput();
}

// The queue goes on: the socket turned writable, or a source's piece has come.
void CSocket::ContinueOutput()
{
    const int nError = FlushOutput();
    if (nError == -2)
        return;
    if (nError != 0) {
        TraceSendFailure(nError);
        m_output.Clear();
        Destroy();                      // the last statement
        return;
    }
    AfterFlush();
}

void CSocket::CloseWhenSent()
{
    if (m_bDestroyed)
        return;
    if (m_output.Empty()) {
        Destroy();
        return;
    }
    m_bCloseWhenSent = true;
    CReactor::Get().HoldRead(m_hDataSocket);   // nothing more is read from it
}

void CSocket::OnOutputFailure(const std::string& strWhat)
{
    m_pWinsock->Trace("-E file send failure, connection closed: " + strWhat);
    Destroy();
}

void CSocket::DispatchEvent(SOCKET hSocket, uint32_t dwEventWord)
{
    if ((dwEventWord & 0xffff) == FD_READ && m_bWriteWantsRead && !m_bTlsHandshaking) {
        m_bWriteWantsRead = false;
        OnWritable();                   // the TLS write that waited for input goes on
        if (m_bDestroyed)
            return;
    }
    OnEvent(hSocket, dwEventWord);
}

// One send of the socket, or of TLS on it: bytes sent, or SOCKET_ERROR with the last
// error set (EWOULDBLOCK when the socket must become writable, or for TLS readable,
// first). A TLS write carries at most one record.
int CSocket::SendRaw(const char* pData, int nLength, int nFlags)
{
    if (!m_pTls)
        return static_cast<int>(PosixSend(m_hDataSocket, pData, static_cast<size_t>(nLength), nFlags));
    if (m_bTlsHandshaking) {
        SetLastSocketError(EWOULDBLOCK);    // nothing goes out before the handshake ends
        return SOCKET_ERROR;
    }
    CTlsSession::EStatus status = CTlsSession::failed;
    const int nSent = m_pTls->Write(pData, std::min(nLength, static_cast<int>(kTlsPieceBytes)), status);
    if (nSent > 0)
        return nSent;
    if (status == CTlsSession::wantRead)
        m_bWriteWantsRead = true;
    SetLastSocketError(status == CTlsSession::wantWrite || status == CTlsSession::wantRead ? EWOULDBLOCK : EPIPE);
    return SOCKET_ERROR;
}

// Replies queued before it (STARTTLS's "220") go out in clear text first: the
// handshake begins once the output is empty. Meanwhile the object counts as
// handshaking, so its sessions take no input.
void CSocket::StartTls(const CTlsContext& context)
{
    if (m_pTls || m_pTlsPending || m_bDestroyed)
        return;
    m_bTlsHandshaking = true;
    m_pTlsPending = &context;
    // The handshake has its own time limit, far below the session's: a peer that opens
    // TLS and stalls is closed then. The closing steps cancel the timer, so it never
    // finds this object gone.
    const int nTimeoutMs = context.GetHandshakeTimeoutMs();
    if (nTimeoutMs > 0)
        m_nHandshakeTimer = CReactor::Get().SetOneShot(static_cast<unsigned>(nTimeoutMs), [this, nTimeoutMs] {
            m_nHandshakeTimer = 0;
            OnHandshakeTimeOut(nTimeoutMs);
        });
    if (m_output.Empty())
        BeginHandshake();
}

void CSocket::OnHandshakeTimeOut(int nTimeoutMs)
{
    if (!m_bTlsHandshaking || m_bDestroyed)
        return;
    char szLine[96];
    std::snprintf(szLine, sizeof szLine, kTlsTimedOut, (nTimeoutMs + 999) / 1000);
    m_pWinsock->Trace(szLine);
    Destroy();                          // the last statement
}

void CSocket::BeginHandshake()
{
    const CTlsContext& context = *m_pTlsPending;
    m_pTlsPending = nullptr;
    m_pTls = std::make_unique<CTlsSession>(context, m_hDataSocket);
    ContinueHandshake();
}

// The handshake's events: FD_READ and FD_WRITE go on with it (FD_WRITE, before it has
// begun, with the clear text still queued); FD_CLOSE and the rest take their usual way.
bool CSocket::HandleTlsEvent(uint32_t dwEventWord)
{
    const uint32_t dwEvent = dwEventWord & 0xffff;
    if (!m_bTlsHandshaking || (dwEvent != FD_READ && dwEvent != FD_WRITE))
        return false;
    if (m_pTlsPending) {
        if (dwEvent == FD_WRITE)
            OnWritable();
        return true;
    }
    ContinueHandshake();
    return true;
}

void CSocket::ContinueHandshake()
{
    CReactor& reactor = CReactor::Get();
    switch (m_pTls->Handshake()) {
    case CTlsSession::done:
        m_bTlsHandshaking = false;
        if (m_nHandshakeTimer != 0) {
            reactor.CancelOneShot(m_nHandshakeTimer);
            m_nHandshakeTimer = 0;
        }
        m_pWinsock->Trace(kTlsReady + m_pTls->Description());
        reactor.EnableRead(m_hDataSocket);
        if (const int nError = FlushOutput(); nError != 0) {   // what was queued meanwhile
            if (nError != -2) {
                TraceSendFailure(nError);
                Destroy();              // the last statement
            }
            return;
        }
        OnTlsReady();
        return;
    case CTlsSession::wantRead:
        reactor.EnableRead(m_hDataSocket);
        return;
    case CTlsSession::wantWrite:
        reactor.EnableWrite(m_hDataSocket);
        return;
    default:
        m_pWinsock->Trace(kTlsFailed + m_pTls->LastError());
        Destroy();                      // the last statement
        return;
    }
}

