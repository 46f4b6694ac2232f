// app/ServerStart.cpp
//
// Start-up and shutdown of the servers (here, above the services it starts). StartServers makes the one CWinsock and
// then the SMTP listener and the POP3 listener, each created, bound and set listening
// by CSocketUtil::CreateServer and registered for accept, read, write and close events.
// Each server starts on its own: a port that is taken costs that server only, and the
// operator is told why with the utility's status text. StopServers deletes the manager,
// which destroys every listener and session without a protocol farewell, then joins
// the password-hashing threads and the mailbox-reading ones (at most 1 s: their
// sessions are gone, and a read on a hung mount is left behind), and waits at most 10 s for the rounds of the sync
// thread still out and joins it.
// Ports and address come from the profile, section "Mail": "SmtpPort" (25), "Pop3Port"
// (110) and "ListenAddress" (empty: all interfaces), read at each start; so does
// "MaxConnectionsPerAddress" (100, 0: no limit), the sessions one peer address may
// hold on each service (its plain and implicit-TLS ports together, and all workers of
// one kelvrad together), SMTP and POP3 counted apart, and "MaxMessageSize" (26214400, 0: no limit), the largest mail text
// SMTP takes, in bytes as stored.
// The optional implicit-TLS listeners "SmtpsPort" and "Pop3sPort" (none by default)
// start only when TLS is set up. How the sessions speak is read once per start as well
// (ReadServiceMode, net/ServiceMode.h).
// While the servers run, the heap's free pages are given back to the system after
// crowds of connections have gone (CHeapTrim).

#include "app/ServerStart.h"

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <sys/socket.h>

#include "admin/PasswordChecks.h"
#include "net/Socket.h"
#include "net/SocketUtil.h"
#include "net/Winsock.h"
#include "platform/HeapTrim.h"
#include "platform/OperatorMessage.h"
#include "platform/Profile.h"
#include "platform/Tls.h"
#include "pop3/Pop3Socket.h"
#include "smtp/SmtpSocket.h"
#include "store/IndexRepair.h"
#include "store/StoreReads.h"
#include "store/SyncCommit.h"
#include "store/UserDirectory.h"

constexpr long kEventMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;   // 0x2B
constexpr int kDefaultSmtpPort = 25;
constexpr int kDefaultPop3Port = 110;
constexpr int kStopChecksMs = 5000;
constexpr int kSyncShutdownMs = 10000;
// Reads whose sessions are gone: their answers are dropped, so they are waited for only
// so long before their threads are let go.
constexpr int kStopReadsMs = 1000;
constexpr long long kDefaultHandshakeSeconds = CTlsContext::kDefaultHandshakeTimeoutMs / 1000;
constexpr long long kLongestHandshakeSeconds = 3600;

// Loop thread only, like the servers it follows.
static CHeapTrim g_heapTrim;

static const char kBadProtocol[] = "Protocol in [Mail] must be strict or standard; strict is used";
static const char kTlsOff[] = "; STARTTLS, STLS and the TLS ports are off";
static const char kTlsIncomplete[] = "TlsCertificate and TlsKey in [Mail] must both name PEM files";

// A whole number from the "Mail" section; a value that is not a whole number from 0
// to llMax gives the default, as a missing key does.
static long long ProfileNumber(const char* pszKey, long long llDefault, long long llMax)
{
    const std::string strValue = GetProfileString("Mail", pszKey, std::to_string(llDefault));
    if (strValue.empty())
        return llDefault;
    errno = 0;
    char* pEnd = nullptr;
    const long long llValue = std::strtoll(strValue.c_str(), &pEnd, 10);
    if (errno != 0 || *pEnd != '\0' || llValue < 0 || llValue > llMax)
        return llDefault;
    return llValue;
}

static int ProfilePort(const char* pszKey, int nDefault)
{
    return static_cast<int>(ProfileNumber(pszKey, nDefault, 65535));
}

// The two services' numbers in CSharedLimits: the same in every worker.
constexpr int kSmtpLimitService = 1;
constexpr int kPop3LimitService = 2;

// The count of the sessions one peer address may hold at once on one service's
// listeners (0: no limit), kept in the process's shared limits: every worker of one
// kelvrad counts in the same table.
static std::shared_ptr<CConnectionLimit> ReadConnectionLimit(int nService)
{
    const long long llMax = ProfileNumber("MaxConnectionsPerAddress", CConnectionLimit::kDefaultMaxPerAddress,
                                          std::numeric_limits<int>::max());
    return std::make_shared<CConnectionLimit>(static_cast<int>(llMax), nService);
}

// Creates and registers one listener; false (after the operator message, or the
// registration's own trace) when it did not come up.
static bool StartServer(CWinsock* pWinsock, CSocket* pListener, int nPort,
                        const std::string& strAddress, CWnd* pWnd)
{
    CSocketUtil util;
    if (util.CreateServer(pWinsock, SOCK_STREAM, nPort, pListener, strAddress) == nullptr) {
        AfxMessageBox(util.m_strStatus);
        if (pWinsock->m_nStartupError != 0)
            delete pListener;            // never got a socket; CreateServer left it to us
        return false;
    }
    if (pListener->AsyncSelect(pWnd, WM_SOCKET_NOTIFY, kEventMask) == SOCKET_ERROR) {
        // Unregistered, the listener would hold its port open and serve nobody; close it.
        pListener->Destroy();
        return false;
    }
    return true;
}

// The store's repair of a broken mailbox index reports through the application's trace.
static void TraceRepair(const std::string& strLine)
{
    if (CWinsock* pWinsock = GetAppWinsock())
        pWinsock->Trace(strLine);
}

static bool IsOneOf(const std::string& strValue, const char* pszWord)
{
    if (strValue.size() != std::strlen(pszWord))
        return false;
    for (size_t i = 0; i < strValue.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(strValue[i])) != pszWord[i])
            return false;
    return true;
}

// How the listeners speak, from [Mail]: "Protocol" (strict or standard), "TlsCertificate"
// and "TlsKey" (PEM files; TLS only when both load), "RequireTls" (1: POP3 log-on needs
// TLS away from loopback), "TlsHandshakeTimeout" (seconds a TLS handshake may take, 1 to
// 3600; 30 when missing or not such a number). A value that cannot be used is one operator message, and the
// servers start without what it would have given.
static CServiceMode ReadServiceMode()
{
    CServiceMode mode;
    const std::string strProtocol = GetProfileString("Mail", "Protocol", "strict");
    mode.m_bStandard = IsOneOf(strProtocol, "standard");
    if (!mode.m_bStandard && !IsOneOf(strProtocol, "strict") && !strProtocol.empty())
        AfxMessageBox(kBadProtocol);
    mode.m_bRequireTls = GetProfileString("Mail", "RequireTls", "0") == "1";
    const std::string strCertificate = GetProfileString("Mail", "TlsCertificate", "");
    const std::string strKey = GetProfileString("Mail", "TlsKey", "");
    if (strCertificate.empty() && strKey.empty())
        return mode;
    std::string strError = kTlsIncomplete;
    if (!strCertificate.empty() && !strKey.empty())
        mode.m_pTls = CTlsContext::Load(strCertificate, strKey, strError);
    if (!mode.m_pTls) {
        AfxMessageBox(strError + kTlsOff);
        return mode;
    }
    long long llSeconds = ProfileNumber("TlsHandshakeTimeout", kDefaultHandshakeSeconds, kLongestHandshakeSeconds);
    if (llSeconds == 0)
        llSeconds = kDefaultHandshakeSeconds;
    mode.m_pTls->SetHandshakeTimeoutMs(static_cast<int>(llSeconds * 1000));
    return mode;
}

CServerStartResult StartServers(CTraceList* pTraceList, CWnd* pWnd, const CStoreContext* pStore)
{
    CServerStartResult result;
    CWinsock* pWinsock = new CWinsock(pTraceList);
    SetAppWinsock(pWinsock);
    SetRepairTraceSink(TraceRepair);
    const std::string strAddress = GetProfileString("Mail", "ListenAddress", "");
    CServiceMode mode = ReadServiceMode();
    mode.m_pStore = pStore ? pStore : CStoreContext::Installed();
    mode.m_pSync = &CSyncCommit::Get();
    mode.m_pChecks = &CPasswordChecks::Get();
    mode.m_pReads = &CStoreReads::Get();
    CServiceMode plain = mode;
    if (!plain.m_bStandard)
        plain.m_pTls.reset();                // TLS is offered in the standard mode only
    const uint64_t nMaxMessageSize = static_cast<uint64_t>(ProfileNumber(
        "MaxMessageSize", static_cast<long long>(CSmtpSocket::kDefaultMaxMessageSize),
        std::numeric_limits<long long>::max()));
    // One count per service: the implicit-TLS listener shares its plain one's, so that a
    // second port does not double what one address may hold.
    const std::shared_ptr<CConnectionLimit> pSmtpLimit = ReadConnectionLimit(kSmtpLimitService);
    const std::shared_ptr<CConnectionLimit> pPop3Limit = ReadConnectionLimit(kPop3LimitService);
    CSmtpSocket* pSmtp = new CSmtpSocket(pWinsock);
    pSmtp->m_pConnectionLimit = pSmtpLimit;
    pSmtp->m_nMaxMessageSize = nMaxMessageSize;
    pSmtp->m_mode = plain;
    result.bSmtpStarted = StartServer(pWinsock, pSmtp, ProfilePort("SmtpPort", kDefaultSmtpPort), strAddress, pWnd);
    CPop3Socket* pPop3 = new CPop3Socket(pWinsock);
    pPop3->m_pConnectionLimit = pPop3Limit;
    pPop3->m_mode = plain;
    result.bPop3Started = StartServer(pWinsock, pPop3, ProfilePort("Pop3Port", kDefaultPop3Port), strAddress, pWnd);
    // The implicit-TLS listeners speak the standard mode: one command per read cannot
    // hold over TLS records.
    CServiceMode implicit = mode;
    implicit.m_bStandard = true;
    implicit.m_bImplicitTls = true;
    const int nSmtps = ProfilePort("SmtpsPort", 0);
    if (implicit.m_pTls && nSmtps > 0) {
        CSmtpSocket* pSmtps = new CSmtpSocket(pWinsock);
        pSmtps->m_pConnectionLimit = pSmtpLimit;
        pSmtps->m_nMaxMessageSize = nMaxMessageSize;
        pSmtps->m_mode = implicit;
        StartServer(pWinsock, pSmtps, nSmtps, strAddress, pWnd);
    }
    const int nPop3s = ProfilePort("Pop3sPort", 0);
    if (implicit.m_pTls && nPop3s > 0) {
        CPop3Socket* pPop3s = new CPop3Socket(pWinsock);
        pPop3s->m_pConnectionLimit = pPop3Limit;
        pPop3s->m_mode = implicit;
        StartServer(pWinsock, pPop3s, nPop3s, strAddress, pWnd);
    }
    g_heapTrim.Start();
    return result;
}

void StopServers()
{
    CWinsock* pWinsock = GetAppWinsock();
    if (pWinsock == nullptr)
        return;
    SetRepairTraceSink(nullptr);
    g_heapTrim.Stop();
    delete pWinsock;
    SetAppWinsock(nullptr);
    // A check still on a hashing thread finishes (a pass is tens of milliseconds) and
    // finds its session gone; the threads are joined.
    CPasswordChecks::Get().Stop(kStopChecksMs);
    CStoreReads::Get().Stop(kStopReadsMs);
    // The sessions are gone; what they handed to the sync thread is made durable all the
    // same, within a bound, and the thread is joined.
    CSyncCommit::Shutdown(kSyncShutdownMs);
}
