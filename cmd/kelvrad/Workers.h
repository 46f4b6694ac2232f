// cmd/kelvrad/Workers.h
//
// CWorkerSupervisor: kelvrad --workers N. The first process becomes the supervisor of
// N worker processes, each a whole server with its own loop on the same profile, user
// directory and mail root. The supervisor listens on the SMTP and POP3 ports itself
// before the first fork, and every worker takes those listeners over: one queue of new
// connections, taken by whichever worker is free, which survives a worker's death. A
// port found in use is tried again for up to a second, as the workers of a supervisor
// killed just before let go of their listener once their SIGTERM stops their servers.
// The TLS ports too, when the certificate and key load; a port the supervisor could not
// have each worker binds with SO_REUSEPORT. The store's locks keep their work on one
// mail root apart. The limits per peer address (connections per service, failed
// log-ons and their delays) are one table in memory mapped before the first fork and
// shared by all workers (net/SharedLimits.h); the places a worker held go when it ends.
//
// The supervisor serves nothing. SIGHUP is passed on to every worker; SIGINT and SIGTERM
// pass on as SIGTERM, and the supervisor ends (status 0) once every worker has, killing
// those still there after kStopWaitMs. A worker that dies otherwise is traced and started
// again (after kRestartPauseMs when it lived less than that, so a worker that cannot
// live does not spin); one that ends with status 1 could start no server and is not
// started again, and when no worker is left that way the supervisor ends with 1. A
// worker ends by itself (SIGTERM) when the supervisor dies.
//
// Forking happens before any thread or reactor of the process exists: the work queues
// start their threads at their first job, and the reactor is made at its first use,
// both in the worker.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

class CWorkerSupervisor {
public:
    static constexpr int kStopWaitMs = 20000;
    static constexpr int kRestartPauseMs = 1000;

    explicit CWorkerSupervisor(int nWorkers);
    ~CWorkerSupervisor();
    CWorkerSupervisor(const CWorkerSupervisor&) = delete;
    CWorkerSupervisor& operator=(const CWorkerSupervisor&) = delete;

    // Starts the workers and supervises them. Returns in each worker (IsWorker() true,
    // result 0) to go on as a server, and in the supervisor with its exit status.
    // fnListening runs once the shared listeners exist and before the first fork (the
    // change of user); when it gives false no worker starts and the result is 1.
    int Run(const std::function<bool()>& fnListening = {});
    bool IsWorker() const { return m_bWorker; }

private:
    struct CSlot {
        pid_t m_pid = 0;            // 0: not running
        long long m_llStartedMs = 0;
        long long m_llRestartAtMs = 0;
        bool m_bGaveUp = false;     // ended with status 1: started no server
    };
    bool Spawn(size_t nSlot);       // false in the worker (it must return at once)
    void Reap();
    void SignalAll(int nSignal);
    int LiveCount() const;
    void Trace(const std::string& strText);

    std::vector<CSlot> m_slots;
    int m_fdSignals = -1;
    bool m_bWorker = false;
    bool m_bStopping = false;
    long long m_llStopDeadlineMs = 0;
    pid_t m_pidSupervisor = 0;
};

// Writes the text as one trace line with the time prefix ("%d/%H:%M:%S,") to standard
// output in one write(2), as every worker's lines are written.
void WriteTraceLine(const std::string& strText);
