// admin/PasswordChecks.cpp
//
// CPasswordChecks over one CWorkQueue (the rules of the threads are in
// platform/WorkQueue.h). The work function sees only its own copies of the stored
// string and the password and writes one flag; the done function reads the flag on
// the loop thread, after the queue's hand-over, and calls the caller's function.
#include "admin/PasswordChecks.h"

#include <sodium.h>

#include "admin/Password.h"
#include "platform/WorkQueue.h"

static constexpr int kMaxThreads = 4;

CPasswordChecks& CPasswordChecks::Get()
{
    static CPasswordChecks checks;
    return checks;
}

CPasswordChecks::CPasswordChecks() = default;

CPasswordChecks::~CPasswordChecks() = default;

int CPasswordChecks::Threads()
{
    return CWorkQueue::ThreadsForCores(kMaxThreads);
}

static std::atomic<int> g_nSkipped{0};

int CPasswordChecks::SkippedPasses()
{
    return g_nSkipped.load();
}

void CPasswordChecks::Submit(const std::string& strStored, const std::string& strPassword,
                             std::function<void(bool)> fnDone,
                             std::shared_ptr<const std::atomic<bool>> pAbandoned)
{
    if (!m_pQueue)
        m_pQueue = std::make_unique<CWorkQueue>("kelvra-hash", Threads());
    // Written by the work function, read by the done function after the hand-over.
    auto pMatch = std::make_shared<bool>(false);
    // The queue is stopped only in Stop, which lets it go, so this queue takes the job.
    m_pQueue->Submit(
        [strStored, strPassword = std::string(strPassword), pMatch, pAbandoned]() mutable {
            if (pAbandoned && pAbandoned->load()) {
                ++g_nSkipped;
                return;                  // nobody waits: no pass, the answer stays false
            }
            const bool bKnown = !strStored.empty();
            const bool bMatch = ComputePasswordMatch(bKnown ? strStored : DummyPasswordHash(), strPassword);
            *pMatch = bKnown && bMatch;
            sodium_memzero(strPassword.data(), strPassword.size());
        },
        [pMatch, fnDone = std::move(fnDone)]() {
            if (fnDone)
                fnDone(*pMatch);
        });
}

void CPasswordChecks::Stop(int nTimeoutMs)
{
    if (!m_pQueue)
        return;
    m_pQueue->Stop(nTimeoutMs);
    m_pQueue.reset();
}

int CPasswordChecks::GetPending() const
{
    return m_pQueue ? m_pQueue->GetPending() : 0;
}
