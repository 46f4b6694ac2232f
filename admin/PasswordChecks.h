// admin/PasswordChecks.h
//
// CPasswordChecks: the argon2id passes of POP3 log-ons, run on a small pool of hashing
// threads (a CWorkQueue of one thread per core, at most four) so that the loop keeps
// serving every other session while one is checked. A job carries plain data only:
// the password bytes and the stored hash string, copied; its answer is one flag,
// handed to a done function on the loop thread, from the outer loop or from inside the
// nested wait of a blocked send (other sessions' RETRs stuck on slow readers must not
// hold log-ons back). The remembered digests of right
// passwords stay on the loop thread (the caller asks IsRememberedPassword before it
// submits, and RememberPassword when the answer is yes).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class CWorkQueue;

class CPasswordChecks {
public:
    static CPasswordChecks& Get();

    // Loop thread. Runs the pass of strPassword against strStored on a hashing thread;
    // an empty strStored (no such user) is checked against DummyPasswordHash and never
    // matches, so that it takes as long. fnDone(bMatch) runs on the loop thread later.
    // The threads start with the first job. pAbandoned (may be null) is set by the
    // loop thread when nobody waits for the answer any more (the session has gone): a
    // job not yet started then skips its pass, so that clients that send PASS and go
    // cannot pile up passes for the threads.
    void Submit(const std::string& strStored, const std::string& strPassword,
                std::function<void(bool)> fnDone,
                std::shared_ptr<const std::atomic<bool>> pAbandoned = nullptr);
    // Passes skipped because their session had gone (any thread may have counted).
    static int SkippedPasses();

    // Loop thread: waits up to nTimeoutMs for the jobs in hand (their done functions
    // run), then joins the threads. Jobs not started are dropped. A later Submit starts
    // a new pool.
    void Stop(int nTimeoutMs);

    // Jobs whose done function has not run yet.
    int GetPending() const;
    // The size of the pool.
    static int Threads();

    CPasswordChecks(const CPasswordChecks&) = delete;
    CPasswordChecks& operator=(const CPasswordChecks&) = delete;

private:
    CPasswordChecks();
    ~CPasswordChecks();
    std::unique_ptr<CWorkQueue> m_pQueue;
};
