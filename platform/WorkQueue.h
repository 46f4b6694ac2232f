// platform/WorkQueue.h
//
// CWorkQueue: threads beside the one loop, for blocking work that shares no session
// state (fsync rounds, password hashing, lock waits, the reads of POP3 sessions'
// mailboxes). This is the one place that says how threads fit the loop:
//
//   - Session objects, the socket table, the trace and the document belong to the loop
//     thread alone. A job's work function runs on a queue thread and sees only the plain
//     data it owns (descriptors, paths, byte buffers, stored hash strings), captured by
//     value; it never reaches a session, the reactor or the trace.
//   - When the work has run, its done function is handed back to the loop: queued under
//     the queue's mutex, announced through an eventfd that the reactor watches, and run
//     on the loop thread in the loop's shell-descriptor phase (platform/Reactor.h), as a
//     dispatch: a session it destroys is freed after it. A done function looks its session up again
//     (by socket handle and a serial of its own) and does nothing when the session is
//     gone: the session may have closed, timed out or been shut down while its job ran.
//   - Jobs run in the order submitted when the queue has one thread; with several, any
//     free thread takes the next one.
//   - No thread exists before the first Submit (so a process can fork its workers
//     before any thread exists). A thread starts when a job is submitted that no waiting
//     thread is left to take, up to nThreads: a queue whose jobs come one at a time keeps
//     running them on one thread, whose state stays warm (the mailbox directory a thread
//     keeps open, its caches), while jobs that come together get threads side by side.
//     Threads are joined by Stop, or by the destructor; Abandon lets them go unjoined,
//     for a thread stuck in the kernel.
//   - No lock is ever held around session state: the mutex guards only the two job lists.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CWorkQueue {
public:
    // At most nThreads threads (at least 1). The name is given to the threads (for
    // debuggers and ps).
    CWorkQueue(const std::string& strName, int nThreads);
    ~CWorkQueue();                       // Stop(-1), then the eventfd goes

    CWorkQueue(const CWorkQueue&) = delete;
    CWorkQueue& operator=(const CWorkQueue&) = delete;

    // Loop thread only. fnWork runs on a queue thread; fnDone (may be empty) runs on the
    // loop thread afterwards. An exception from fnWork is caught on the queue thread and
    // reported through the done path (as the reactor reports a handler's). After Stop,
    // Submit runs nothing and returns false.
    bool Submit(std::function<void()> fnWork, std::function<void()> fnDone);

    // Loop thread only: runs the done functions of finished jobs now. True when it ran one.
    bool DeliverDone();

    // Loop thread only: waits up to nTimeoutMs (-1: no bound) until every submitted job
    // has run, delivering done functions as they come. True when nothing is left.
    bool Drain(int nTimeoutMs);

    // Drain(nTimeoutMs), then the threads finish the job they are in, skip the rest and
    // are joined. Queued jobs not started are dropped with their done functions.
    void Stop(int nTimeoutMs);
    // For a job that never comes back (an fsync on a hung mount): queued jobs are
    // dropped, and the threads are let go without waiting for them. A thread still in
    // its job goes on using this object when it returns, so the owner must then leave
    // the queue alive (and the process exits with the stuck thread behind).
    void Abandon();

    // Jobs submitted whose done function has not run yet.
    int GetPending() const;

    // Threads for CPU-bound work: the core count, at least 1, at most nMax.
    static int ThreadsForCores(int nMax);

    // True on a thread of any CWorkQueue (where blocking file work is allowed), false on
    // the loop thread and every other.
    static bool IsQueueThread();

private:
    void ThreadMain();
    void Announce();

    std::string m_strName;
    int m_nThreads;
    int m_fdDone = -1;                   // eventfd: readable while done functions wait
    mutable std::mutex m_mutex;
    std::condition_variable m_workReady;
    std::condition_variable m_doneReady;
    struct CJob {
        std::function<void()> m_fnWork;
        std::function<void()> m_fnDone;
    };
    std::deque<CJob> m_jobs;             // guarded by m_mutex
    std::deque<std::function<void()>> m_done;   // guarded by m_mutex
    bool m_bStopping = false;            // guarded by m_mutex
    size_t m_nWaiting = 0;               // guarded by m_mutex: threads waiting for a job
    int m_nPending = 0;                  // loop thread only
    std::vector<std::thread> m_threads;  // loop thread only
};
