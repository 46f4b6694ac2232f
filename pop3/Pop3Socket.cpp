// pop3/Pop3Socket.cpp
//
// CPop3Socket: the POP3 listener and, one object per accepted connection, the session.
// A session owns one CMailServer for its life; DELE marks stay in that copy of the
// index until QUIT commits them, and are dropped if the connection ends first.
// Errors: socket calls answer by result plus a trace line; store calls answer true or
// false. RETR and TOP open the message file before they answer: one that is gone (a
// QUIT of another session removed it) or cannot be opened is answered "-ERR mail read
// error" and the session goes on. A QUIT whose deletions could not be saved says so
// ("-ERR some deleted messages not removed", traced "-E") and ends the transaction as
// QUIT does. A file or archive failure raised inside any other command (a message file
// that fails while it is read, an index that cannot be read) is caught in OnEvent: it
// is traced "-E", answered "-ERR mail read error" when nothing of the answer had gone
// out yet, and the connection is closed, so that a client never takes a cut message
// for a whole one. The server and the other sessions go on.
// The password is never traced.
// PASS: the argon2id pass runs on a hashing thread (CPasswordChecks) while this
// session's reads are held and the loop serves everyone else; the answer comes back to
// the loop thread, which looks the session up by handle and serial and drops the
// answer if the session has gone meanwhile (closed, timed out, shut down). A wrong
// password is answered after a delay that grows with the failures from the client's
// address (CLogonFailures), on a reactor timer: the reads stay held meanwhile, so the
// guesser waits and nobody else does. The fifth failure on a connection closes it.

#include "pop3/Pop3Socket.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "admin/KelvraDoc.h"
#include "admin/Password.h"
#include "admin/PasswordChecks.h"
#include "net/SocketUtil.h"
#include "net/Winsock.h"
#include "platform/Exception.h"
#include "platform/PosixSocket.h"
#include "platform/Reactor.h"
#include "pop3/LogonFailures.h"
#include "store/Mail.h"
#include "store/MailServer.h"
#include "store/SyncCommit.h"

// Every wire and trace text of this file, in one place.
static const char kCommands[] = "USER PASS STAT TOP  LIST RETR DELE QUIT RSET";
static const char kGreeting[] = "+OK vorp Windows POP3 Ver1.0, Apr,15,1995";
static const char kStartLine[] = "+I VORP Windows POP3 Ver1.0 Start !";
static const char kTooManyConnections[] = "-ERR too many connections from your address";
static const char kTooManyTrace[] = "-E POP3 connection refused, too many from ";
static const char kLogonRefused[] = "-ERR can't logon at this time,QUIT first.";
static const char kLogonError[] = "-ERR logon error,try again!";
static const char kLogonOk[] = "+OK use command STAT to check mail!";
static const char kLogonFailed[] = "-E logon failed for user ";
static const char kLogonFailedFrom[] = " from ";
static const char kTooManyFailures[] = "+I (POP3) too many failed log-ons, connection closed";
static const char kStoredUnusable[] = ": its stored password hash is unreadable or over the cost bound";
static const char kNotNowStat[] = "-ERR this command can't exec this time";
static const char kNotNow[] = "-ERR this command can't exec this time.";
static const char kReadError[] = "-ERR mail read error";
static const char kMessageFileError[] = "-E POP3 mail file cannot be read: ";
static const char kRetrUsage[] = "-ERR RETR <#msg> ,invalid command parameter!";
static const char kDeleUsage[] = "-ERR DELE <#msg> ,invalid command parameter!";
static const char kTopUsage[] = "-ERR TOP <#msg> <#line> ,invalid command parameter!";
static const char kUidlWord[] = "UIDL";
static const char kTlsRequired[] = "-ERR TLS is required to log on here: use STLS or the POP3S port";
// The standard mode's own replies.
static const char kStdUnknown[] = "-ERR unknown command";
static const char kStdLineTooLong[] = "-ERR command line too long";
static const char kStdCapa[] = "+OK Capability list follows";
static const char kStdTlsReady[] = "+OK Begin TLS negotiation";
static const char kStdNoTls[] = "-ERR STLS not available";
static const char kStdOk[] = "+OK";
static const char kUidlListing[] = "+OK unique-id listing follows";
static const char kSignOff[] = "+OK vorp POP3 server signing off!";
static const char kNotRemoved[] = "-ERR some deleted messages not removed";
static const char kNotRemovedTrace[] = "-E POP3 QUIT: deletions not saved: ";
static const char kCrLf[] = "\r\n";
static const char kEndOfMessage[] = "\r\n.\r\n";

constexpr int kReadBytes = 520;
constexpr int kStandardReadBytes = 4096;
constexpr size_t kMaxStdCommandLine = 255;    // octets with the CR LF
constexpr int kMaxCommandBytes = 80;
constexpr unsigned kSessionTimerMs = 60000;
constexpr int kTimeOutTicks = 10;
constexpr size_t kTopChunkBytes = 4096;    // of one line, sent as it is read

enum { kUser = 0, kPass = 1, kStat = 2, kTop = 3, kList = 4, kRetr = 5, kDele = 6,
       kQuit = 7, kRset = 8, kUidl = 9, kUnknown = 99, kTooLong = -1 };

int ReadNumber(const std::string& strArg)
{
    size_t i = 0;
    while (i < strArg.size() && (strArg[i] == ' ' || strArg[i] == '\t'))
        ++i;
    bool bNegative = false;
    if (i < strArg.size() && (strArg[i] == '+' || strArg[i] == '-'))
        bNegative = strArg[i++] == '-';
    long long llValue = 0;
    for (; i < strArg.size() && strArg[i] >= '0' && strArg[i] <= '9'; ++i) {
        llValue = llValue * 10 + (strArg[i] - '0');
        if (llValue > static_cast<long long>(INT_MAX) + 1)
            llValue = static_cast<long long>(INT_MAX) + 1;
    }
    if (bNegative)
        return static_cast<int>(-llValue);
    return static_cast<int>(llValue > INT_MAX ? INT_MAX : llValue);
}

static std::string CommandLine(const char* pBytes, int nCount)
{
    const std::string strText(pBytes, static_cast<size_t>(nCount));
    const size_t nEnd = strText.find(kCrLf);
    return nEnd == std::string::npos ? strText : strText.substr(0, nEnd);
}

// The text after the command word and one separator; empty for five characters or fewer.
static std::string ArgumentOf(const std::string& strLine)
{
    return strLine.size() > 5 ? strLine.substr(5) : std::string();
}

// A message file opened before its answer starts: a file that another session's QUIT
// removed, or that cannot be read, is answered "-ERR mail read error" instead of an
// "+OK" line with nothing behind it. Once open, the file stays readable to the end of
// the answer even if its name goes meanwhile.
class CMessageFile {
public:
    CMessageFile() = default;
    ~CMessageFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CMessageFile(const CMessageFile&) = delete;
    CMessageFile& operator=(const CMessageFile&) = delete;

    // False with the reason in strWhy when the file cannot be opened or is no file.
    bool Open(const std::string& strPath, std::string& strWhy)
    {
        m_fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode))
            return true;
        strWhy = m_fd < 0 ? std::strerror(errno) : "not a file";
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return false;
    }
    int Descriptor() const { return m_fd; }

private:
    int m_fd = -1;
};

// Reads a message file as text, the way TOP needs it: CR LF is one line end (a lone
// LF ends a line too, a lone CR stays in it). A line of any length is handed out in
// chunks, so it goes out whole without being held whole. Zero bytes are kept.
class CTextLineReader {
public:
    CTextLineReader(int fd, const std::string& strPath) : m_strPath(strPath), m_fd(fd) {}

    // The next chunk of the current line, without its line end; bLineEnd is set when
    // the chunk ends its line (a last line without line end included). False at the
    // end of the file.
    bool Next(std::string& strChunk, bool& bLineEnd)
    {
        strChunk.clear();
        bLineEnd = false;
        int c;
        while (strChunk.size() < kTopChunkBytes) {
            if ((c = GetTextChar()) < 0) {
                bLineEnd = true;
                const bool bAny = !strChunk.empty() || m_bInLine;
                m_bInLine = false;
                return bAny;
            }
            if (c == '\n') {
                bLineEnd = true;
                m_bInLine = false;
                return true;
            }
            strChunk.push_back(static_cast<char>(c));
        }
        m_bInLine = true;
        return true;
    }

private:
    int GetRawByte()
    {
        if (m_nPos == m_nLen) {
            ssize_t n;
            do {
                n = ::read(m_fd, m_buffer, sizeof m_buffer);
            } while (n < 0 && errno == EINTR);
            if (n < 0)
                throw CFileException(CFileException::hardIO, errno, m_strPath);
            m_nPos = 0;
            m_nLen = static_cast<size_t>(n);
            if (n == 0)
                return -1;
        }
        return static_cast<unsigned char>(m_buffer[m_nPos++]);
    }
    // One character of the file read as text: CR LF becomes LF.
    int GetTextChar()
    {
        if (m_nPeek >= 0) {
            const int c = m_nPeek;
            m_nPeek = -1;
            return c;
        }
        const int c = GetRawByte();
        if (c != '\r')
            return c;
        const int next = GetRawByte();
        if (next == '\n')
            return '\n';
        m_nPeek = next;                  // a lone CR stays in the line
        return c;
    }

    std::string m_strPath;
    int m_fd;
    char m_buffer[4096];
    size_t m_nPos = 0;
    size_t m_nLen = 0;
    int m_nPeek = -1;
    bool m_bInLine = false;              // a chunk of the current line has gone out
};

// The live session that the handle and serial name, or null: a completion from the sync
// thread, a hashing thread or a timer may come after its session has ended.
static CPop3Socket* FindSession(SOCKET hSocket, uint64_t ullSerial)
{
    CWinsock* pWinsock = GetAppWinsock();
    return dynamic_cast<CPop3Socket*>(pWinsock ? pWinsock->LookupLive(hSocket, ullSerial) : nullptr);
}

CPop3Socket::CPop3Socket(CWinsock* pWinsock)
    : CSocket(pWinsock), m_strCommands(kCommands)
{
    m_pWinsock->Trace(kStartLine);
}

// The CMailServer goes without commit; a delayed answer still waiting is dropped.
CPop3Socket::~CPop3Socket()
{
    if (m_pbGone)
        *m_pbGone = true;
    if (m_nDelayTimer != 0)
        CReactor::Get().CancelOneShot(m_nDelayTimer);
    if (m_pPassAbandoned)
        m_pPassAbandoned->store(true);
}

CSocket* CPop3Socket::OnAccept(SOCKET hNewSocket)
{
    CConnectionPlace place;
    if (!TakeConnectionPlace(hNewSocket, kTooManyTrace, place))
        return RefuseConnection(hNewSocket, kTooManyConnections);   // no greeting, no session
    PosixSetNoDelay(hNewSocket);
    CPop3Socket* pSession = new CPop3Socket(m_pWinsock);
    pSession->m_hSocket = hNewSocket;
    pSession->m_hDataSocket = hNewSocket;
    pSession->m_nType = m_nType;
    pSession->m_strPeerAddress = place.GetAddress();    // the text the place counts under
    pSession->m_connectionPlace = std::move(place);   // given back however the session ends
    m_pWinsock->SetAt(static_cast<uint16_t>(hNewSocket), pSession);
    pSession->m_pWnd = m_pWnd;
    pSession->m_mode = m_mode;
    if (m_mode.m_bImplicitTls && m_mode.m_pTls) {
        pSession->m_pMailServer = std::make_unique<CMailServer>();
        pSession->StartTimer(kSessionTimerMs);
        pSession->StartTls(*m_mode.m_pTls);      // the greeting follows the handshake
        return pSession;
    }
    pSession->SendGreeting();
    if (pSession->IsDestroyed())
        return pSession;                 // the peer went away inside the send
    pSession->m_pMailServer = std::make_unique<CMailServer>();
    pSession->StartTimer(kSessionTimerMs);
    return pSession;
}

void CPop3Socket::SendGreeting()
{
    m_pWinsock->Trace(kGreeting);
    const std::string strGreeting = std::string(kGreeting) + kCrLf;
    Send(strGreeting.data(), static_cast<int>(strGreeting.size()), 0);
}

// TLS is on: an implicit-TLS session is greeted now; after STLS the client speaks
// first, and what it sent with its last handshake bytes may already wait.
void CPop3Socket::OnTlsReady()
{
    if (m_mode.m_bImplicitTls) {
        SendGreeting();
        return;
    }
    OnStandardRead();
}

bool IsLoopbackAddress(const sockaddr* pAddress)
{
    if (pAddress->sa_family == AF_INET) {
        const auto* pIn = reinterpret_cast<const sockaddr_in*>(pAddress);
        return (ntohl(pIn->sin_addr.s_addr) >> 24) == 127;
    }
    if (pAddress->sa_family == AF_INET6) {
        const auto* pIn6 = reinterpret_cast<const sockaddr_in6*>(pAddress);
        if (IN6_IS_ADDR_LOOPBACK(&pIn6->sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&pIn6->sin6_addr) && pIn6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

bool CPop3Socket::IsLoopbackPeer() const
{
    sockaddr_storage peer{};
    socklen_t nLen = sizeof peer;
    if (getpeername(m_hSocket, reinterpret_cast<sockaddr*>(&peer), &nLen) != 0)
        return false;
    return IsLoopbackAddress(reinterpret_cast<const sockaddr*>(&peer));
}

void CPop3Socket::OnEvent(SOCKET hSocket, uint32_t dwEventWord)
{
    if (HandleTlsEvent(dwEventWord))
        return;                          // the handshake took it
    if ((dwEventWord & 0xFFFF) != FD_READ) {
        CSocket::OnEvent(hSocket, dwEventWord);
        return;
    }
    try {
        OnRead();
    } catch (const CException& e) {
        OnStoreFailure(e.what());
    }
}

void CPop3Socket::OnStoreFailure(const std::string& strWhat)
{
    m_pWinsock->Trace("-E POP3 mail file error, connection closed: " + strWhat);
    if (IsDestroyed())
        return;
    if (!m_bAnswerStarted)
        Reply(kReadError);
    if (!IsDestroyed())
        Destroy();
}

void CPop3Socket::OnRead()
{
    if (m_mode.m_bStandard) {
        OnStandardRead();
        return;
    }
    m_pWinsock->Trace("Event FD_READ");
    char buffer[kReadBytes];
    const int nCount = Recv(buffer, kReadBytes, 0);
    if (nCount == SOCKET_ERROR) {
        m_pWinsock->Trace("-E recv error!");
        return;
    }
    // "Recv <count> bytes OK!": a line the filter always drops, so it is not formatted.
    m_bAnswerStarted = false;
    const int nCode = ParseCommand(buffer, nCount);
    Dispatch(nCode, CommandLine(buffer, nCount));
}

void CPop3Socket::Dispatch(int nCode, const std::string& strLine)
{
    switch (nCode) {
    case kUser:
    case kPass:    OnUserPass(strLine, nCode);        break;
    case kStat:    OnStat();                          break;
    case kTop:     OnTop(strLine);                    break;
    case kList:    OnList(strLine);                   break;
    case kRetr:    OnRetr(strLine);                   break;
    case kDele:    OnDele(strLine);                   break;
    case kQuit:    OnQuit();                          break;
    case kRset:    OnRset();                          break;
    case kUidl:    OnUidl(strLine);                   break;
    case kUnknown: OnHelp(); m_pWinsock->Trace("NO_PROC!"); break;
    default:       m_pWinsock->Trace("NO_PROC!");     break;   // too long: no reply
    }
}

int CPop3Socket::ParseCommand(const char* pBytes, int nCount)
{
    if (nCount > kMaxCommandBytes) {
        m_pWinsock->Trace("-E Command too long,ignore!");
        return kTooLong;
    }
    const std::string strKey(pBytes, static_cast<size_t>(nCount < 4 ? nCount : 4));
    const size_t nPos = m_strCommands.find(strKey);
    // UIDL stays out of the command list, so the help reply keeps its text.
    if (nPos == std::string::npos && strKey == kUidlWord)
        return kUidl;
    if (nPos == std::string::npos) {
        m_pWinsock->Trace("-E Unknow Command:");
        m_pWinsock->Trace(CommandLine(pBytes, nCount));
        return kUnknown;
    }
    return static_cast<int>(nPos / 5);
}

int CPop3Socket::Reply(const std::string& strText, bool bTrace)
{
    if (bTrace)
        m_pWinsock->Trace(strText);
    const std::string strLine = strText + kCrLf;
    m_bAnswerStarted = true;
    return Send(strLine.data(), static_cast<int>(strLine.size()), 0);
}

// USER and PASS share one handler: both belong to the authorization state.
int CPop3Socket::OnUserPass(const std::string& strLine, int nCode)
{
    if (m_nState != 1)
        return Reply(kLogonRefused);
    if (m_mode.m_bRequireTls && !IsTlsActive() && !IsLoopbackPeer())
        return Reply(kTlsRequired);
    const std::string strArg = ArgumentOf(strLine);
    if (nCode == kUser) {
        m_strUser = strArg;
        return Reply("+OK " + strArg + " please send PASS command.");
    }
    return OnPass(strArg);
}

int CPop3Socket::OnPass(const std::string& strPassword)
{
    const std::string strUser = m_strUser;
    // Empty: no user who may log on; the pass then runs against the dummy hash.
    std::string strStored;
    const CKelvraDoc* pDoc = GetActiveDocument();
    if (!pDoc || !pDoc->FindLogonHash(strUser, strStored))
        strStored.clear();
    else if (ClassifyStoredHash(strStored) != EStoredHash::kUsable) {
        RefuseLogon(strUser, kStoredUnusable, true);
        return 0;
    }
    if (!strStored.empty() && IsRememberedPassword(strStored, strPassword))
        return AcceptLogon(strUser);

    m_bLogonPending = true;
    CReactor::Get().HoldRead(m_hSocket);
    const SOCKET hSocket = m_hSocket;
    const uint64_t ullSerial = GetSerial();
    if (!m_pPassAbandoned)
        m_pPassAbandoned = std::make_shared<std::atomic<bool>>(false);
    CPasswordChecks::Get().Submit(strStored, strPassword,
        [hSocket, ullSerial, strUser, strStored, strPassword](bool bMatch) {
            if (CPop3Socket* pSession = FindSession(hSocket, ullSerial))
                pSession->OnPasswordChecked(bMatch, strUser, strStored, strPassword);
        }, m_pPassAbandoned);
    return 0;
}

// Loop thread, the session still there. The directory may have changed during the
// pass: the user must still have the stored value that was checked.
void CPop3Socket::OnPasswordChecked(bool bMatch, const std::string& strUser,
                                    const std::string& strStored, const std::string& strPassword)
{
    if (bMatch) {
        std::string strNow;
        const CKelvraDoc* pDoc = GetActiveDocument();
        bMatch = pDoc && pDoc->FindLogonHash(strUser, strNow) && strNow == strStored;
        if (bMatch)
            RememberPassword(strStored, strPassword);
    }
    if (bMatch)
        AcceptLogon(strUser);
    else
        RefuseLogon(strUser, "", false);
    if (m_nDelayTimer == 0)
        EndLogonPending();               // else the reads stay held until the delayed answer
}

void CPop3Socket::EndLogonPending()
{
    if (!m_bLogonPending || IsDestroyed())
        return;
    m_bLogonPending = false;
    CReactor::Get().ReleaseRead(m_hSocket);
    if (m_mode.m_bStandard)
        ProcessInput();                  // commands pipelined behind PASS: the last statement
}

int CPop3Socket::AcceptLogon(const std::string& strUser)
{
    if (!m_pMailServer->SelectMailbox(strUser, nullptr)) {
        RefuseLogon(strUser, "", false);
        return 0;
    }
    m_pWinsock->Trace("+I (POP3) " + strUser + " Logon!");
    m_strUser.clear();                   // a later log-on needs a new USER
    m_nState = 2;
    return Reply(kLogonOk);
}

void CPop3Socket::RefuseLogon(const std::string& strUser, const char* pszWhy, bool bAtOnce)
{
    m_pWinsock->Trace(kLogonFailed + strUser + kLogonFailedFrom + m_strPeerAddress + pszWhy);
    ++m_nLogonFailures;
    if (bAtOnce) {
        OnLogonDelay();
        return;
    }
    const int nDelayMs = CLogonFailures::Get().RecordFailure(m_strPeerAddress, CLogonFailures::CClock::now());
    if (!m_bLogonPending) {
        m_bLogonPending = true;
        CReactor::Get().HoldRead(m_hSocket);
    }
    const SOCKET hSocket = m_hSocket;
    const uint64_t ullSerial = GetSerial();
    m_nDelayTimer = CReactor::Get().SetOneShot(static_cast<unsigned>(nDelayMs), [hSocket, ullSerial] {
        if (CPop3Socket* pSession = FindSession(hSocket, ullSerial)) {
            pSession->m_nDelayTimer = 0;
            pSession->OnLogonDelay();
        }
    });
}

void CPop3Socket::OnLogonDelay()
{
    if (m_nDelayTimer != 0) {
        CReactor::Get().CancelOneShot(m_nDelayTimer);
        m_nDelayTimer = 0;
    }
    Reply(kLogonError);                  // the state and the user name stay
    if (IsDestroyed())
        return;
    if (m_nLogonFailures >= kMaxLogonFailures) {
        m_pWinsock->Trace(kTooManyFailures);
        Destroy();
        return;
    }
    EndLogonPending();
}

// The deletions are carried out by a round of the sync thread; the reply waits for it,
// and the next command for the reply. Without marks there is nothing to make durable.
int CPop3Socket::OnQuit()
{
    if (m_nState != 2)
        return Reply("+OK logout !");
    m_nState = 1;
    if (!m_pMailServer->HasMarks()) {
        m_pMailServer->Commit();         // releases the index; touches no file
        return FinishQuit(true, std::string());
    }
    std::unique_ptr<CMailServer> pServer = std::move(m_pMailServer);
    m_pMailServer = std::make_unique<CMailServer>();
    const SOCKET hSocket = m_hSocket;
    const uint64_t ullSerial = GetSerial();
    CSyncCommit::Get().Commit(std::move(pServer), [hSocket, ullSerial](bool bSaved, const std::string& strWhat) {
        if (CPop3Socket* pSession = FindSession(hSocket, ullSerial))
            pSession->FinishQuit(bSaved, strWhat);
    });
    m_bWaitingCommit = true;
    CReactor::Get().HoldRead(m_hDataSocket);
    return 0;
}

int CPop3Socket::FinishQuit(bool bSaved, const std::string& strWhat)
{
    if (m_bWaitingCommit) {
        m_bWaitingCommit = false;
        CReactor::Get().ReleaseRead(m_hDataSocket);
    }
    if (!bSaved)
        m_pWinsock->Trace(kNotRemovedTrace + (strWhat.empty() ? std::string("index not saved") : strWhat));
    m_pWinsock->Trace("+I (POP3) User Logout!");
    const int nResult = Reply(bSaved ? kSignOff : kNotRemoved);
    if (m_bClosing && !m_bProcessing && !IsDestroyed())
        Destroy();                       // the standard mode ends after QUIT's reply
    return nResult;
}

int CPop3Socket::OnHelp()
{
    return Reply("-ERR vorp POP3 support command:" + m_strCommands);
}

int CPop3Socket::OnStat()
{
    if (m_nState != 2) {
        Reply(kNotNowStat);
        return 0;
    }
    int nCount = 0;
    long long llBytes = 0;
    const int nTotal = m_pMailServer->GetMailStat(nCount, llBytes);
    Reply("+OK " + std::to_string(nCount) + " " + std::to_string(llBytes));
    return nTotal;
}

int CPop3Socket::OnList(const std::string& strLine)
{
    if (m_nState != 2)
        return Reply(kNotNow);
    const std::string strArg = ArgumentOf(strLine);
    CMail mail;
    if (!strArg.empty()) {
        const int n = ReadNumber(strArg);
        if (!m_pMailServer->GetMailInfo(n, mail))
            return Reply(kReadError);
        return Reply("+OK " + std::to_string(n) + " " + std::to_string(mail.m_dwSize));
    }
    const int nTotal = OnStat();         // its reply is the listing's first line
    for (int n = 1; n <= nTotal && !IsDestroyed(); ++n)
        if (m_pMailServer->GetMailInfo(n, mail))
            Reply(std::to_string(n) + " " + std::to_string(mail.m_dwSize));
    if (IsDestroyed())
        return SOCKET_ERROR;
    return Reply(".");
}

int CPop3Socket::OnRetr(const std::string& strLine)
{
    if (m_nState != 2)
        return Reply(kNotNow, false);
    const std::string strArg = ArgumentOf(strLine);
    if (strArg.empty())
        return Reply(kRetrUsage);
    CMail mail;
    if (!m_pMailServer->GetMailInfo(ReadNumber(strArg), mail))
        return Reply(kReadError);
    CMessageFile file;
    if (!OpenMessage(mail.m_strFileName, file))
        return Reply(kReadError);
    Reply("+OK " + std::to_string(mail.m_dwSize) + " octets");
    if (IsDestroyed())
        return SOCKET_ERROR;
    // The message goes out as stored, in 512-byte pieces; a read error is raised to
    // OnEvent, which closes the connection so the missing terminator shows the cut.
    CSocketUtil util;
    const int nResult = util.SendFile(this, file.Descriptor(), mail.m_strFileName, false);
    if (IsDestroyed())
        return SOCKET_ERROR;
    m_pWinsock->Trace(util.m_strStatus);
    if (nResult == SOCKET_ERROR)
        return SOCKET_ERROR;             // a broken transfer gets no terminator
    return Send(kEndOfMessage, sizeof kEndOfMessage - 1, 0);
}

// False, after its "-E" trace, when the message file cannot be opened for reading.
bool CPop3Socket::OpenMessage(const std::string& strPath, CMessageFile& file)
{
    std::string strWhy;
    if (file.Open(strPath, strWhy))
        return true;
    m_pWinsock->Trace(kMessageFileError + strPath + " (" + strWhy + ")");
    return false;
}

int CPop3Socket::OnDele(const std::string& strLine)
{
    if (m_nState != 2)
        return Reply(kNotNow, false);
    const std::string strArg = ArgumentOf(strLine);
    if (strArg.empty())
        return Reply(kDeleUsage);
    if (m_pMailServer->MarkDeleted(ReadNumber(strArg)))
        return Reply("+OK message deleted");
    return Reply("-ERR message delete error");
}

int CPop3Socket::OnRset()
{
    if (m_nState != 2)
        return Reply(kNotNow, false);
    const int nUndeleted = m_pMailServer->UndeleteAll();
    if (nUndeleted > 0)
        return Reply("+OK " + std::to_string(nUndeleted) + " messages undeleted");
    return Reply("-ERR message undelete error");
}

// UIDL lists "n id" for every message not marked; UIDL n answers one, or the LIST
// error for a marked or missing message.
int CPop3Socket::OnUidl(const std::string& strLine)
{
    if (m_nState != 2)
        return Reply(kNotNow, false);
    const std::string strArg = ArgumentOf(strLine);
    std::string strId;
    if (!strArg.empty()) {
        const int n = ReadNumber(strArg);
        if (!m_pMailServer->GetUniqueId(n, strId))
            return Reply(kReadError);
        return Reply("+OK " + std::to_string(n) + " " + strId);
    }
    int nCount = 0;
    long long llBytes = 0;
    const int nTotal = m_pMailServer->GetMailStat(nCount, llBytes);
    Reply(kUidlListing);
    for (int n = 1; n <= nTotal && !IsDestroyed(); ++n)
        if (m_pMailServer->GetUniqueId(n, strId))
            Reply(std::to_string(n) + " " + strId, false);
    if (IsDestroyed())
        return SOCKET_ERROR;
    return Reply(".", false);
}

int CPop3Socket::OnTop(const std::string& strLine)
{
    if (m_nState != 2)
        return Reply(kNotNow, false);
    if (strLine.size() < 7)
        return Reply(kTopUsage);
    const std::string strArgs = strLine.substr(4);
    const size_t nBlank = strArgs.find(' ');
    if (nBlank == std::string::npos)
        return Reply(kTopUsage);
    const int nMessage = ReadNumber(strArgs.substr(0, nBlank));
    const int nBodyLines = ReadNumber(strArgs.substr(nBlank + 1));
    CMail mail;
    if (!m_pMailServer->GetMailInfo(nMessage, mail))
        return Reply(kReadError);
    CMessageFile file;
    if (!OpenMessage(mail.m_strFileName, file))
        return Reply(kReadError);
    Reply("+OK " + std::to_string(mail.m_dwSize) + " octets");
    if (IsDestroyed())
        return SOCKET_ERROR;
    CTextLineReader reader(file.Descriptor(), mail.m_strFileName);
    if (SendTopLines(reader, nBodyLines) == SOCKET_ERROR || IsDestroyed())
        return SOCKET_ERROR;
    return Send(".\r\n", 3, 0);
}

// The header lines, the first empty line that ends them, then at most nBodyLines body
// lines (none for 0 or a negative count). Each line goes out whole, as stored, with
// CR LF in place of the line end read: splitting a long one could make a line of a
// lone "." that would end the message for the client.
int CPop3Socket::SendTopLines(CTextLineReader& reader, int nBodyLines)
{
    std::string strChunk;
    bool bLineEnd = false;
    bool bLineStart = true;              // the next chunk begins a line
    bool bInHeader = true;
    int nSentBody = 0;
    while (bInHeader || nSentBody < nBodyLines) {
        if (!reader.Next(strChunk, bLineEnd))
            break;
        if (bLineEnd) {
            if (bInHeader && bLineStart && strChunk.empty())
                bInHeader = false;
            else if (!bInHeader)
                ++nSentBody;
            strChunk += kCrLf;
        }
        bLineStart = bLineEnd;
        Send(strChunk.data(), static_cast<int>(strChunk.size()), 0);
        if (IsDestroyed())
            return SOCKET_ERROR;
    }
    return 0;
}

void CPop3Socket::OnTimeOut()
{
    if (++m_nTimeOutTicks < kTimeOutTicks)
        return;
    m_pWinsock->Trace("+I(TimeOut)kill POP3 socket connect!");
    Destroy();
}

// --- the standard mode ---------------------------------------------------------------
//
// Bytes are assembled into CR LF lines over as many reads as it takes, and every
// complete command in the buffer is answered in order (pipelining), except while TLS
// is being set up, a password is being checked or QUIT's commit is on the disk: the
// rest waits in m_input. Command words are taken in any case; the handlers are the
// strict mode's, with CAPA, NOOP, STLS and UIDL beside them, RSET always "+OK", an
// unknown word answered "-ERR unknown command", and the connection closed after QUIT's
// reply.
// Messages go out as stored: the stored text keeps the dot-stuffing it came with over
// SMTP (both modes store it so), which is the form the POP3 wire needs.

static std::string UpperWord(const std::string& strLine)
{
    std::string strWord = strLine.substr(0, strLine.find(' '));
    for (char& c : strWord)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return strWord;
}

void CPop3Socket::OnStandardRead()
{
    char buffer[kStandardReadBytes];
    const int nCount = Recv(buffer, kStandardReadBytes, 0);
    if (nCount == SOCKET_ERROR) {
        if (GetLastSocketError() != EWOULDBLOCK)    // EWOULDBLOCK: no whole TLS record yet
            m_pWinsock->Trace("-E recv error!");
        return;
    }
    m_input.Append(buffer, static_cast<size_t>(nCount));
    ProcessInput();
}

void CPop3Socket::ProcessInput()
{
    if (m_bProcessing)
        return;                              // the loop below goes on by itself
    bool bGone = false;
    m_pbGone = &bGone;
    m_bProcessing = true;
    std::string strLine;
    while (!bGone && !IsDestroyed() && !m_bClosing && !IsTlsHandshaking() && !m_bLogonPending &&
           !m_bWaitingCommit && TakeCommandLine(strLine)) {
        m_bAnswerStarted = false;
        try {
            DispatchStandard(strLine);
        } catch (const CException& e) {
            OnStoreFailure(e.what());        // ends the connection
        }
    }
    if (bGone)
        return;                              // this object is gone: touch nothing
    m_pbGone = nullptr;
    m_bProcessing = false;
    m_input.Compact();
    if (m_bClosing && !m_bWaitingCommit && !IsDestroyed())
        Destroy();                           // after QUIT's reply: the last statement
}

// The next complete command line without its line end; false when more bytes are
// needed. An over-long line is answered and dropped up to its end.
bool CPop3Socket::TakeCommandLine(std::string& strLine)
{
    for (;;) {
        switch (m_input.TakeLine(kMaxStdCommandLine, strLine)) {
        case CLineInput::kLine:
            return true;
        case CLineInput::kNeedMore:
            return false;
        case CLineInput::kTooLong:
            Reply(kStdLineTooLong);
            if (IsDestroyed())
                return false;
            break;
        }
    }
}

void CPop3Socket::DispatchStandard(const std::string& strLine)
{
    const std::string strWord = UpperWord(strLine);
    if (strWord == "USER") {
        OnUserPass(strLine, kUser);
    } else if (strWord == "PASS") {
        OnUserPass(strLine, kPass);
    } else if (strWord == "STAT") {
        OnStat();
    } else if (strWord == "TOP") {
        OnTop(strLine);
    } else if (strWord == "LIST") {
        OnList(strLine);
    } else if (strWord == "RETR") {
        OnRetr(strLine);
    } else if (strWord == "DELE") {
        OnDele(strLine);
    } else if (strWord == "UIDL") {
        OnUidl(strLine);
    } else if (strWord == "RSET") {
        if (m_nState != 2)
            Reply(kNotNow, false);
        else
            Reply("+OK " + std::to_string(m_pMailServer->UndeleteAll()) + " messages undeleted");
    } else if (strWord == "NOOP") {
        Reply(m_nState == 2 ? kStdOk : kNotNow, false);
    } else if (strWord == "CAPA") {
        OnCapa();
    } else if (strWord == "STLS") {
        OnStls();
    } else if (strWord == "QUIT") {
        OnQuit();
        m_bClosing = true;
    } else {
        m_pWinsock->Trace("-E Unknow Command:");
        m_pWinsock->Trace(strLine);
        Reply(kStdUnknown);
    }
}

int CPop3Socket::OnCapa()
{
    std::string strReply = std::string(kStdCapa) + kCrLf + "USER\r\nTOP\r\nUIDL\r\nPIPELINING\r\nRESP-CODES\r\n";
    if (m_mode.m_pTls && !IsTlsActive() && m_nState == 1)
        strReply += "STLS\r\n";
    strReply += ".\r\n";
    m_bAnswerStarted = true;
    return Send(strReply.data(), static_cast<int>(strReply.size()), 0);
}

int CPop3Socket::OnStls()
{
    if (!m_mode.m_pTls || IsTlsActive() || m_nState != 1)
        return Reply(kStdNoTls);
    // Nothing sent before the handshake may count after it: drop what is buffered.
    m_input.Clear();
    const int nResult = Reply(kStdTlsReady, false);
    if (IsDestroyed())
        return nResult;
    StartTls(*m_mode.m_pTls);
    return nResult;
}
