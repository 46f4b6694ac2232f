// pop3/Pop3Socket.cpp
//
// CPop3Socket: the listener, the command table and its dispatch in both modes, and the
// log-on. The transaction commands are in Pop3Commands.cpp.
// A session owns one CMailServer from its first log-on; DELE marks stay in that copy of the
// index until QUIT commits them, and are dropped if the connection ends first.
// Errors: socket calls answer by result plus a trace line; store calls answer true or
// false. A file or archive failure raised inside a command (a message file that fails
// while it is read, an index that cannot be read) is caught where the command was
// taken, or where it ran again after its read (Pop3Reads.cpp): it is traced "-E", answered "-ERR mail read error" when nothing of the answer
// had been given yet, and the connection is closed once that has gone out, so that a
// client never takes a cut message for a whole one. The server and the other sessions
// go on. The password is never traced.
// PASS: the argon2id pass runs on a hashing thread (CPasswordChecks) while this
// session's input is paused and the loop serves everyone else; the answer comes back to
// the loop thread, which looks the session up by handle and serial and drops the
// answer if the session has gone meanwhile (closed, timed out, shut down). A wrong
// password is answered after a delay that grows with the failures from the client's
// address (CLogonFailures), on a reactor timer: the input stays paused meanwhile, so
// the guesser waits and nobody else does. The fifth failure on a connection closes it.
//
// The standard mode assembles lines over reads and answers every complete command in
// order (pipelining), except while TLS is being set up, a password is being checked,
// QUIT's commit is on the disk or the output is busy: the rest waits in m_input.
// Command words are taken in any case; the table's strict rows serve it too, with
// CAPA, NOOP, STLS and UIDL beside them, RSET always "+OK", an unknown word answered
// "-ERR unknown command", and the connection closed after QUIT's reply.

#include "pop3/Pop3Socket.h"

#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "admin/Password.h"
#include "admin/PasswordChecks.h"
#include "net/Winsock.h"
#include "platform/Exception.h"
#include "platform/Reactor.h"
#include "pop3/LogonFailures.h"
#include "pop3/Pop3Texts.h"
#include "store/MailServer.h"
#include "store/SyncCommit.h"
#include "store/UserDirectory.h"

using namespace pop3;

constexpr int kReadBytes = 520;
constexpr size_t kMaxStdCommandLine = 255;    // octets with the CR LF
constexpr int kMaxCommandBytes = 80;

enum { kUser = 0, kPass = 1, kStat = 2, kTop = 3, kList = 4, kRetr = 5, kDele = 6,
       kQuit = 7, kRset = 8, kUidl = 9, kUnknown = 99, kTooLong = -1 };

constexpr unsigned kAuthorizationOnly = 1u << CPop3Socket::kAuthorization;
constexpr unsigned kTransactionOnly = 1u << CPop3Socket::kTransaction;
constexpr unsigned kAnyState = kAuthorizationOnly | kTransactionOnly;
constexpr unsigned kStrict = 1;
constexpr unsigned kStandard = 2;
constexpr unsigned kBothModes = kStrict | kStandard;

// One command: its word, the modes that know it, the states in which it runs, what it
// answers in the others (traced or not), and its handler.
struct CPop3Command {
    const char* m_pszWord;
    unsigned m_nModes;
    unsigned m_nStates;
    const char* m_pszRefusal;
    bool m_bTraceRefusal;
    int (CPop3Socket::*m_pfnHandler)(const std::string& strLine);
};

// The strict mode's codes index its first ten rows, in this order.
static const CPop3Command kPop3Commands[] = {
    {"USER", kBothModes, kAuthorizationOnly, kLogonRefused, true,  &CPop3Socket::OnUser},
    {"PASS", kBothModes, kAuthorizationOnly, kLogonRefused, true,  &CPop3Socket::OnPassLine},
    {"STAT", kBothModes, kTransactionOnly,   kNotNowStat,   true,  &CPop3Socket::OnStat},
    {"TOP",  kBothModes, kTransactionOnly,   kNotNow,       false, &CPop3Socket::OnTop},
    {"LIST", kBothModes, kTransactionOnly,   kNotNow,       true,  &CPop3Socket::OnList},
    {"RETR", kBothModes, kTransactionOnly,   kNotNow,       false, &CPop3Socket::OnRetr},
    {"DELE", kBothModes, kTransactionOnly,   kNotNow,       false, &CPop3Socket::OnDele},
    {"QUIT", kStrict,    kAnyState,          nullptr,       false, &CPop3Socket::OnQuit},
    {"RSET", kStrict,    kTransactionOnly,   kNotNow,       false, &CPop3Socket::OnRset},
    {"UIDL", kBothModes, kTransactionOnly,   kNotNow,       false, &CPop3Socket::OnUidl},
    {"QUIT", kStandard,  kAnyState,          nullptr,       false, &CPop3Socket::OnStandardQuit},
    {"RSET", kStandard,  kTransactionOnly,   kNotNow,       false, &CPop3Socket::OnStandardRset},
    {"NOOP", kStandard,  kTransactionOnly,   kNotNow,       false, &CPop3Socket::OnNoop},
    {"CAPA", kStandard,  kAnyState,          nullptr,       false, &CPop3Socket::OnCapa},
    {"STLS", kStandard,  kAnyState,          nullptr,       false, &CPop3Socket::OnStls},
};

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

// The live session that the handle and serial name, or null: a completion from the sync
// thread, a hashing thread or a timer may come after its session has ended.
static CPop3Socket* FindSession(SOCKET hSocket, uint64_t ullSerial)
{
    return dynamic_cast<CPop3Socket*>(CLineSession::FindLive(hSocket, ullSerial));
}

CPop3Socket::CPop3Socket(CWinsock* pWinsock)
    : CLineSession(pWinsock), m_strCommands(kCommands)
{
    m_pWinsock->Trace(kStartLine);
}

// The CMailServer goes without commit; a delayed answer still waiting is dropped.
CPop3Socket::~CPop3Socket()
{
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
    return StartSession(new CPop3Socket(m_pWinsock), hNewSocket, std::move(place));
}

void CPop3Socket::SendGreeting()
{
    Reply(kGreeting);
}

const char* CPop3Socket::TimeOutTrace() const
{
    return kTimeOut;
}

// After STLS nothing said in clear text counts: a USER given before it is forgotten.
void CPop3Socket::ForgetBeforeTls()
{
    m_strUser.clear();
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

void CPop3Socket::OnStoreFailure(const std::string& strWhat)
{
    m_pWinsock->Trace(kFileErrorTrace + strWhat);
    if (IsDestroyed())
        return;
    if (!m_bAnswerStarted)
        Reply(kReadError);
    CloseWhenSent();
}

// A message being streamed could not be read: whatever was queued is gone, so the
// missing terminator shows the cut.
void CPop3Socket::OnOutputFailure(const std::string& strWhat)
{
    m_pWinsock->Trace(kFileErrorTrace + strWhat);
    Destroy();
}

void CPop3Socket::OnStrictRead()
{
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
    try {
        DispatchStrict(nCode, CommandLine(buffer, nCount));
    } catch (const CException& e) {
        OnStoreFailure(e.what());
    }
}

void CPop3Socket::DispatchStrict(int nCode, const std::string& strLine)
{
    switch (nCode) {
    case kUnknown: OnHelp(); m_pWinsock->Trace("NO_PROC!"); break;
    case kTooLong: m_pWinsock->Trace("NO_PROC!");           break;   // too long: no reply
    default:       Run(kPop3Commands[nCode], strLine);       break;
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

CLineSession::ETaken CPop3Socket::TakeStandardInput()
{
    std::string strLine;
    if (!TakeCommandLine(kMaxStdCommandLine, kStdLineTooLong, strLine))
        return kNeedMore;
    m_bAnswerStarted = false;
    try {
        DispatchStandard(strLine);
    } catch (const CException& e) {
        OnStoreFailure(e.what());        // ends the connection
    }
    return kTookCommand;
}

void CPop3Socket::DispatchStandard(const std::string& strLine)
{
    const std::string strWord = UpperWord(strLine);
    for (const CPop3Command& command : kPop3Commands) {
        if ((command.m_nModes & kStandard) && strWord == command.m_pszWord) {
            Run(command, strLine);
            return;
        }
    }
    m_pWinsock->Trace("-E Unknow Command:");
    m_pWinsock->Trace(strLine);
    Answer(kStdUnknown);
}

// The state check of every command, next to its refusal; then its handler.
void CPop3Socket::Run(const CPop3Command& command, const std::string& strLine)
{
    if (!(command.m_nStates & (1u << m_nState))) {
        Answer(command.m_pszRefusal, command.m_bTraceRefusal);
        return;
    }
    (this->*command.m_pfnHandler)(strLine);
}

int CPop3Socket::Answer(const std::string& strText, bool bTrace)
{
    m_bAnswerStarted = true;
    return Reply(strText, bTrace);
}

int CPop3Socket::OnUser(const std::string& strLine)
{
    return OnUserPass(strLine, kUser);
}

int CPop3Socket::OnPassLine(const std::string& strLine)
{
    return OnUserPass(strLine, kPass);
}

// USER and PASS share one handler: both belong to the authorization state, and both
// need TLS where it is required.
int CPop3Socket::OnUserPass(const std::string& strLine, int nCode)
{
    if (m_mode.m_bRequireTls && !IsTlsActive() && !IsLoopbackPeer())
        return Answer(kTlsRequired);
    const std::string strArg = strLine.size() > 5 ? strLine.substr(5) : std::string();
    if (nCode == kUser) {
        m_strUser = strArg;
        return Answer("+OK " + strArg + " please send PASS command.");
    }
    return OnPass(strArg);
}

int CPop3Socket::OnPass(const std::string& strPassword)
{
    const std::string strUser = m_strUser;
    // Empty: no user who may log on; the pass then runs against the dummy hash.
    std::string strStored;
    const CUserDirectory* pDirectory = CStoreContext::Resolve(m_mode.m_pStore).m_pDirectory;
    if (!pDirectory || !pDirectory->FindLogonHash(strUser, strStored))
        strStored.clear();
    else if (ClassifyStoredHash(strStored) != EStoredHash::kUsable) {
        RefuseLogon(strUser, kStoredUnusable, true);
        return 0;
    }
    if (!strStored.empty() && IsRememberedPassword(strStored, strPassword))
        return AcceptLogon(strUser);

    BeginLogonPending();
    const SOCKET hSocket = m_hSocket;
    const uint64_t ullSerial = GetSerial();
    if (!m_pPassAbandoned)
        m_pPassAbandoned = std::make_shared<std::atomic<bool>>(false);
    (m_mode.m_pChecks ? *m_mode.m_pChecks : CPasswordChecks::Get()).Submit(strStored, strPassword,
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
        const CUserDirectory* pDirectory = CStoreContext::Resolve(m_mode.m_pStore).m_pDirectory;
        bMatch = pDirectory && pDirectory->FindLogonHash(strUser, strNow) && strNow == strStored;
        if (bMatch)
            RememberPassword(strStored, strPassword);
    }
    if (bMatch)
        AcceptLogon(strUser);
    else
        RefuseLogon(strUser, "", false);
    if (m_nDelayTimer == 0)
        EndLogonPending();               // else the input stays paused until the delayed answer
}

void CPop3Socket::BeginLogonPending()
{
    if (m_bLogonPending)
        return;
    m_bLogonPending = true;
    PauseInput();
}

void CPop3Socket::EndLogonPending()
{
    if (!m_bLogonPending || IsDestroyed())
        return;
    m_bLogonPending = false;
    ResumeInput();                       // commands pipelined behind PASS: the last statement
}

int CPop3Socket::AcceptLogon(const std::string& strUser)
{
    if (!m_pMailServer) {
        m_pMailServer = std::make_unique<CMailServer>(m_mode.m_pStore);   // made at the first log-on
        m_pMailServer->m_bReadsAway = true;                                // on a reading thread
    }
    if (!m_pMailServer->SelectMailbox(strUser, nullptr)) {
        RefuseLogon(strUser, "", false);
        return 0;
    }
    m_pWinsock->Trace("+I (POP3) " + strUser + " Logon!");
    m_strUser.clear();                   // a later log-on needs a new USER
    SetState(kTransaction);
    return Answer(kLogonOk);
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
    BeginLogonPending();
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
    Answer(kLogonError);                 // the state and the user name stay
    if (IsDestroyed())
        return;
    if (m_nLogonFailures >= kMaxLogonFailures) {
        m_pWinsock->Trace(kTooManyFailures);
        CloseWhenSent();                 // after the answer has gone
        return;
    }
    EndLogonPending();
}

// The deletions are carried out by a round of the sync thread; the reply waits for it,
// and the next command for the reply. Without marks there is nothing to make durable.
int CPop3Socket::OnQuit(const std::string&)
{
    if (m_nState != kTransaction)
        return Answer(kLogout);
    SetState(kAuthorization);
    if (!m_pMailServer->HasMarks()) {
        m_pMailServer->Commit();         // releases the index; touches no file
        return FinishQuit(true, std::string());
    }
    std::unique_ptr<CMailServer> pServer = std::move(m_pMailServer);   // a new log-on makes another
    const SOCKET hSocket = m_hSocket;
    const uint64_t ullSerial = GetSerial();
    (m_mode.m_pSync ? *m_mode.m_pSync : CSyncCommit::Get()).Commit(std::move(pServer), [hSocket, ullSerial](bool bSaved, const std::string& strWhat) {
        if (CPop3Socket* pSession = FindSession(hSocket, ullSerial))
            pSession->FinishQuit(bSaved, strWhat);
    });
    m_bWaitingCommit = true;
    PauseInput();
    return 0;
}

int CPop3Socket::OnStandardQuit(const std::string& strLine)
{
    const int nResult = OnQuit(strLine);
    EndAfterReply();
    return nResult;
}

int CPop3Socket::FinishQuit(bool bSaved, const std::string& strWhat)
{
    const bool bWaited = m_bWaitingCommit;
    m_bWaitingCommit = false;
    if (!bSaved)
        m_pWinsock->Trace(kNotRemovedTrace + (strWhat.empty() ? std::string("index not saved") : strWhat));
    m_pWinsock->Trace(kUserLogout);
    const int nResult = Answer(bSaved ? kSignOff : kNotRemoved);
    if (bWaited)
        ResumeInput();                   // the standard mode ends here after QUIT: the last statement
    return nResult;
}

int CPop3Socket::OnHelp()
{
    return Answer("-ERR vorp POP3 support command:" + std::string(m_strCommands));
}
