// cmd/kelvrad/Workers.cpp
//
// The supervisor's loop: one signalfd for SIGHUP, SIGINT, SIGTERM and SIGCHLD, a poll
// bounded by the next restart or the stop deadline, and waitpid for every worker that
// ended. A worker leaves all of it behind right after its fork.
#include "cmd/kelvrad/Workers.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/kelvrad/ConsoleSinks.h"
#include "net/SharedLimits.h"
#include "platform/PosixSocket.h"
#include "platform/Profile.h"
#include "platform/Tls.h"

static long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

void WriteTraceLine(const std::string& strText)
{
    char szPrefix[32];
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    std::strftime(szPrefix, sizeof szPrefix, "%d/%H:%M:%S,", &local);
    WriteWholeLine(STDOUT_FILENO, szPrefix + EscapeControlBytes(strText));
}

// A port of the profile as the servers read it: a whole number from 0 to 65535, else
// the default.
static int ProfilePort(const char* pszKey, int nDefault)
{
    const std::string strValue = GetProfileString("Mail", pszKey, std::to_string(nDefault));
    char* pEnd = nullptr;
    errno = 0;
    const long lPort = std::strtol(strValue.c_str(), &pEnd, 10);
    if (strValue.empty() || errno != 0 || *pEnd != '\0' || lPort < 0 || lPort > 65535)
        return nDefault;
    return static_cast<int>(lPort);
}

// The SMTP and POP3 ports, listened on once here and shared by every worker: one queue
// of new connections, taken by whichever worker is free. The implicit-TLS ports too when
// the certificate and key load here, so that every port is bound before the supervisor
// gives up root (a worker started again later could bind no port below 1024); a port
// whose certificate cannot load is left alone, as no worker will serve it. A port that
// cannot be had now is left to each worker to bind (and to report as it would alone).
// A port in use is tried again for up to kPortWaitMs: started again right after a kill,
// the supervisor meets the listener of the killed one's workers, which let go of it as
// soon as their SIGTERM stops their servers. Had the workers been left to bind it, each
// would try once, after its start delay, with SO_REUSEPORT, which a listener of the old
// workers still there refuses; a worker that bound neither port would give up.
static constexpr int kPortWaitMs = 1000;
static constexpr int kPortRetryMs = 20;

static void ListenShared()
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const std::string strAddress = GetProfileString("Mail", "ListenAddress", "");
    if (!strAddress.empty() && ::inet_pton(AF_INET, strAddress.c_str(), &address.sin_addr) != 1)
        return;
    std::vector<int> ports = {ProfilePort("SmtpPort", 25), ProfilePort("Pop3Port", 110)};
    const std::string strCertificate = GetProfileString("Mail", "TlsCertificate", "");
    const std::string strKey = GetProfileString("Mail", "TlsKey", "");
    std::string strTlsError;                     // each worker reports it as it would alone
    if (!strCertificate.empty() && !strKey.empty() && CTlsContext::Load(strCertificate, strKey, strTlsError)) {
        ports.push_back(ProfilePort("SmtpsPort", 0));
        ports.push_back(ProfilePort("Pop3sPort", 0));
    }
    long long llGiveUpMs = 0;                    // set at the first port found in use
    for (const int nPort : ports) {
        if (nPort == 0)
            continue;
        address.sin_port = htons(static_cast<uint16_t>(nPort));
        while (PosixListenShared(address, SOMAXCONN) < 0 && errno == EADDRINUSE) {
            const long long llNow = NowMs();
            if (llGiveUpMs == 0) {
                llGiveUpMs = llNow + kPortWaitMs;
                WriteTraceLine("+I Port " + std::to_string(nPort) + " is in use; waiting up to " +
                               std::to_string(kPortWaitMs) + " ms for it");
            }
            if (llNow >= llGiveUpMs)
                break;
            ::usleep(kPortRetryMs * 1000);
        }
    }
}

CWorkerSupervisor::CWorkerSupervisor(int nWorkers) : m_slots(static_cast<size_t>(nWorkers < 1 ? 1 : nWorkers))
{
}

CWorkerSupervisor::~CWorkerSupervisor()
{
    if (m_fdSignals >= 0)
        ::close(m_fdSignals);
}

void CWorkerSupervisor::Trace(const std::string& strText)
{
    WriteTraceLine(strText);
}

bool CWorkerSupervisor::Spawn(size_t nSlot)
{
    CSlot& slot = m_slots[nSlot];
    const pid_t pid = ::fork();
    if (pid < 0) {
        Trace("-E Worker " + std::to_string(nSlot + 1) + " could not be started; trying again");
        slot.m_llRestartAtMs = NowMs() + kRestartPauseMs;
        return true;
    }
    if (pid == 0) {
        // The worker: the supervisor's descriptor and SIGCHLD are not its business, and
        // it ends when the supervisor does.
        m_bWorker = true;
        ::close(m_fdSignals);
        m_fdSignals = -1;
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        sigprocmask(SIG_UNBLOCK, &child, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != m_pidSupervisor)
            ::raise(SIGTERM);          // the supervisor died before the line above
        CSharedLimits::SetWorker(static_cast<int>(nSlot));
        return false;
    }
    slot.m_pid = pid;
    slot.m_llStartedMs = NowMs();
    slot.m_llRestartAtMs = 0;
    Trace("+I Worker " + std::to_string(nSlot + 1) + " of " + std::to_string(m_slots.size()) +
          " started, pid " + std::to_string(pid));
    return true;
}

void CWorkerSupervisor::Reap()
{
    for (;;) {
        int nStatus = 0;
        const pid_t pid = ::waitpid(-1, &nStatus, WNOHANG);
        if (pid <= 0)
            return;
        for (size_t i = 0; i < m_slots.size(); ++i) {
            CSlot& slot = m_slots[i];
            if (slot.m_pid != pid)
                continue;
            slot.m_pid = 0;
            // Its connections ended with it; the places they held are free again.
            CSharedLimits::Process().ForgetWorker(static_cast<int>(i));
            if (m_bStopping)
                break;
            const std::string strWho = "Worker " + std::to_string(i + 1) + " (pid " + std::to_string(pid) + ")";
            if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 1) {
                slot.m_bGaveUp = true;
                Trace("-E " + strWho + " could start no server; not started again");
                break;
            }
            const std::string strHow = WIFSIGNALED(nStatus)
                ? "was killed by signal " + std::to_string(WTERMSIG(nStatus))
                : "ended with status " + std::to_string(WEXITSTATUS(nStatus));
            Trace("-E " + strWho + " " + strHow + "; starting it again");
            const long long llNow = NowMs();
            slot.m_llRestartAtMs = llNow - slot.m_llStartedMs < kRestartPauseMs ? llNow + kRestartPauseMs : llNow;
            break;
        }
    }
}

void CWorkerSupervisor::SignalAll(int nSignal)
{
    for (const CSlot& slot : m_slots)
        if (slot.m_pid > 0)
            ::kill(slot.m_pid, nSignal);
}

int CWorkerSupervisor::LiveCount() const
{
    int n = 0;
    for (const CSlot& slot : m_slots)
        if (slot.m_pid > 0)
            ++n;
    return n;
}

int CWorkerSupervisor::Run(const std::function<bool()>& fnListening)
{
    m_pidSupervisor = ::getpid();
    sigset_t mask;
    sigemptyset(&mask);
    for (const int nSignal : {SIGHUP, SIGINT, SIGTERM, SIGCHLD})
        sigaddset(&mask, nSignal);
    if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0 ||
        (m_fdSignals = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC)) < 0) {
        Trace("-E signalfd failed");
        return 1;
    }
    // The workers share the SMTP and POP3 listeners made here; any other port (TLS) each
    // binds for itself, with SO_REUSEPORT. They count connections and failed log-ons per
    // address in one table, mapped here so that every worker inherits it.
    ListenShared();
    if (!CSharedLimits::MakeShared())
        Trace("-E The workers cannot share their limits per address; each counts alone");
    PosixSetSharedListenPorts(true);
    if (fnListening && !fnListening())
        return 1;
    for (size_t i = 0; i < m_slots.size(); ++i)
        if (!Spawn(i))
            return 0;

    for (;;) {
        const long long llNow = NowMs();
        if (m_bStopping && LiveCount() == 0)
            return 0;
        if (m_bStopping && llNow >= m_llStopDeadlineMs) {
            SignalAll(SIGKILL);
            m_llStopDeadlineMs = llNow + kStopWaitMs;
        }
        long long llWake = m_bStopping ? m_llStopDeadlineMs : -1;
        bool bAnyLeft = LiveCount() > 0;
        for (size_t i = 0; !m_bStopping && i < m_slots.size(); ++i) {
            CSlot& slot = m_slots[i];
            if (slot.m_pid > 0 || slot.m_bGaveUp)
                continue;
            bAnyLeft = true;
            if (slot.m_llRestartAtMs <= llNow) {
                if (!Spawn(i))
                    return 0;
            } else if (llWake < 0 || slot.m_llRestartAtMs < llWake) {
                llWake = slot.m_llRestartAtMs;
            }
        }
        if (!bAnyLeft)
            return 1;                  // every worker gave up: no server could start

        pollfd pfd {m_fdSignals, POLLIN, 0};
        const long long llWait = llWake < 0 ? -1 : (llWake > NowMs() ? llWake - NowMs() : 0);
        if (::poll(&pfd, 1, static_cast<int>(llWait)) < 0 && errno != EINTR)
            return 1;
        signalfd_siginfo info;
        while (::read(m_fdSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGHUP) {
                SignalAll(SIGHUP);
            } else if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
                if (!m_bStopping) {
                    m_bStopping = true;
                    m_llStopDeadlineMs = NowMs() + kStopWaitMs;
                    SignalAll(SIGTERM);
                }
            }
        }
        Reap();
    }
}
