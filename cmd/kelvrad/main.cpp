// cmd/kelvrad/main.cpp
//
// kelvrad: the mail server without a window, on the same core and the same reactor as
// the desktop application.
//   kelvrad [--profile FILE] [--workers N] [FILE.map] | --help | --version.
// Trace lines go to standard output and operator messages to standard error, one line
// each; the bind and send dialog fallbacks are cancelled. The .map file named on the
// command line is opened at start (exit 1 when it cannot be read); SIGHUP reads it
// again, merging as File Open does, and so does a change of the file that the daemon
// notices by itself (inotify, and a check of the file every few seconds for changes
// made through another machine's mount); SIGINT and SIGTERM shut the servers down,
// wait at most 10 s for the durable commits under way, and end with status 0. With N
// workers (--workers, or Workers in [Mail] of the profile) the process supervises N
// servers that share the ports (cmd/kelvrad/Workers.h); one worker is the plain
// daemon. With KELVRA_STATS=1 the daemon writes one line at exit to standard error:
// "kelvrad stats: rounds=N deliveries=M maxround=K" (rounds of syncs that carried
// deliveries, the recipient deliveries in them, the most in one round). The servers
// start 1.5 s after start-up; when neither comes up the
// daemon ends with status 1. Started as root, it serves as the user of --user or of
// User in [Mail] once its ports are bound (cmd/kelvrad/Privileges.h), and without one
// it refuses to start.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/signalfd.h>
#include <unistd.h>

#include "app/KelvraApp.h"
#include "app/MapWatcher.h"
#include "cmd/kelvrad/ConsoleSinks.h"
#include "cmd/kelvrad/Privileges.h"
#include "cmd/kelvrad/Workers.h"
#include "platform/OperatorMessage.h"
#include "platform/Reactor.h"
#include "platform/Wnd.h"
#include "store/SyncCommit.h"

constexpr int kExitUsage = 2;

// Blocks the three signals for the process and gives a descriptor that reports them.
static int OpenSignalDescriptor()
{
    // A signal ignored by whoever started us (a shell's background job ignores SIGINT)
    // would be discarded instead of reaching the descriptor.
    for (const int nSignal : {SIGHUP, SIGINT, SIGTERM})
        std::signal(nSignal, SIG_DFL);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0)
        return -1;
    return signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
}

int main(int argc, char** argv)
{
    const std::string strProgram = "kelvrad";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    CCommandLine cmd;
    std::string strError;
    if (!ParseCommandLine(args, cmd, strError)) {
        std::fprintf(stderr, "%s: %s\n%s", strProgram.c_str(), strError.c_str(),
                     UsageText(strProgram).c_str());
        return kExitUsage;
    }
    if (cmd.m_bHelp) {
        std::fputs(UsageText(strProgram).c_str(), stdout);
        return 0;
    }
    if (cmd.m_bVersion) {
        std::printf("%s %s\n", strProgram.c_str(), CKelvraApp::kVersion);
        return 0;
    }

    std::signal(SIGPIPE, SIG_IGN);
    CStdoutTraceList traceList;
    CStderrMessage messages;
    CCancelDialogs dialogs;
    SetOperatorMessageSink(&messages);
    SetDialogHost(&dialogs);

    const int fdSignals = OpenSignalDescriptor();
    if (fdSignals < 0) {
        AfxMessageBox("signalfd failed");
        return 1;
    }

    int nExit = 0;
    {
        CKelvraApp app;
        std::string strMessage;
        if (!app.InitInstance(cmd, strMessage)) {
            AfxMessageBox(strMessage);
            SetDialogHost(nullptr);
            SetOperatorMessageSink(nullptr);
            return 1;
        }

        // Whom to serve as is settled before any port is bound; the change itself waits
        // for the listeners (the supervisor's, or this process's own below).
        CPrivilegeDrop privileges;
        if (!privileges.Prepare(cmd.m_strUser, strMessage)) {
            AfxMessageBox(strMessage);
            SetDialogHost(nullptr);
            SetOperatorMessageSink(nullptr);
            return 1;
        }
        auto dropPrivileges = [&privileges]() {
            std::string strDrop;
            if (!privileges.Drop(strDrop)) {
                AfxMessageBox(strDrop);
                return false;
            }
            WriteTraceLine(privileges.Describe());
            const std::string strRootProblem = privileges.MailRootProblem();
            if (!strRootProblem.empty())
                AfxMessageBox(strRootProblem);
            return true;
        };

        // The workers fork here: after the profile, the directory and the mail root
        // (each message said once), before the reactor or any thread exists.
        const int nWorkers = CKelvraApp::WorkerCount(cmd);
        CWorkerSupervisor supervisor(nWorkers);
        if (nWorkers > 1) {
            const int nStatus = supervisor.Run(dropPrivileges);
            if (!supervisor.IsWorker()) {
                ::close(fdSignals);
                SetDialogHost(nullptr);
                SetOperatorMessageSink(nullptr);
                return nStatus;
            }
        }

        CReactor& reactor = CReactor::Get();
        auto reload = [&app]() {
            std::string strReload;
            if (!app.ReopenMapFile(strReload))
                AfxMessageBox(strReload);
        };
        CMapWatcher watcher;
        if (!app.GetMapPath().empty())
            watcher.Start(app.GetMapPath(), reload);
        reactor.WatchDescriptor(fdSignals, [&]() {
            signalfd_siginfo info;
            while (::read(fdSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGHUP) {
                    reload();
                } else {
                    app.Shutdown();
                    reactor.Quit();
                }
            }
        });

        CWnd wnd;
        app.ScheduleStart(&traceList, &wnd, [&](const CServerStartResult& result) {
            // Still inside the start: no connection has been taken yet.
            if ((nWorkers == 1 && !dropPrivileges()) || (!result.bSmtpStarted && !result.bPop3Started)) {
                nExit = 1;
                app.Shutdown();
                reactor.Quit();
            }
        });
        reactor.Run();
        watcher.Stop();
        reactor.UnwatchDescriptor(fdSignals);
        app.Shutdown();
    }
    ::close(fdSignals);
    SetDialogHost(nullptr);
    SetOperatorMessageSink(nullptr);
    const char* pszStats = std::getenv("KELVRA_STATS");
    if (pszStats && std::string(pszStats) == "1") {
        const CSyncCommit::CStats stats = CSyncCommit::GetStats();
        std::fprintf(stderr, "kelvrad stats: rounds=%lld deliveries=%lld maxround=%d\n",
                     stats.m_llRounds, stats.m_llDeliveries, stats.m_nMaxRound);
    }
    return nExit;
}
