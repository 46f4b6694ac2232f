// store/SyncCommit.cpp
//
// CSyncCommit over one CDeliveryBatch and a CWorkQueue of one thread (the rules of the
// threads are in platform/WorkQueue.h). The round goes out from the reactor's
// before-wait hook, so that every text ending in one loop turn joins it; the work
// function sees only the round (plain data) and the batch's sync side, the done
// function runs on the loop thread and hands each completion its outcomes.
#include "store/SyncCommit.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "platform/Reactor.h"

static CSyncCommit* g_pSync = nullptr;
static CSyncCommit::CStats g_stats;

namespace {

// What travels to the sync thread and back. Shared by the work and the done function:
// whichever of the two is released last frees it.
struct CRoundJob {
    CDeliveryBatch::CRoundPtr m_pRound;
    std::vector<CSyncCommit::CDeliveryDone> m_deliveryDone;
    std::vector<CSyncCommit::CCommitDone> m_commitDone;
    int m_nDeliveries = 0;
};

// One completion; a failure in it is reported and the others are still answered.
void Answer(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        if (CSocketSink* pSink = CReactor::Get().GetSink())
            pSink->ReportDispatchFailure(std::string("Exception in a commit completion: ") + e.what());
    }
}

}  // namespace

CSyncCommit& CSyncCommit::Get()
{
    if (!g_pSync) {
        g_pSync = new CSyncCommit;
        CReactor::Get().SetBeforeWait([] { return g_pSync && g_pSync->Start(); });
    }
    return *g_pSync;
}

CSyncCommit::CSyncCommit() : m_queue("kelvra-sync", 1, CWorkQueue::kAlsoInNestedWaits) {}

CSyncCommit::~CSyncCommit() = default;

void CSyncCommit::Shutdown(int nTimeoutMs)
{
    if (!g_pSync)
        return;
    CSyncCommit& sync = *g_pSync;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // The round out, then the one formed behind it: their sessions are gone or going,
    // but what they wrote is to be listed all the same.
    while (sync.HasWork()) {
        sync.Start();
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now()).count();
        if (nLeft <= 0 || !sync.m_queue.Drain(static_cast<int>(nLeft)))
            break;
    }
    CReactor::Get().SetBeforeWait(nullptr);
    g_pSync = nullptr;
    if (sync.m_bOut) {
        // Still out after the bound: the sync thread is stuck (an fsync on a hung mount,
        // say). It is let go, and the instance it works on stays alive for it; what the
        // round wrote stays as the crash-safe order leaves it.
        sync.m_queue.Abandon();
        return;
    }
    sync.m_queue.Stop(0);
    delete &sync;
}

CSyncCommit::CStats CSyncCommit::GetStats() { return g_stats; }

bool CSyncCommit::IsIdle() { return !g_pSync || !g_pSync->HasWork(); }

bool CSyncCommit::HasWork() const { return m_bOut || !m_batch.IsEmpty(); }

int CSyncCommit::Add(const std::string& strAddress, std::string& strText, std::string& strNote)
{
    return m_batch.Add(strAddress, strText, strNote);
}

void CSyncCommit::WhenDurable(CDeliveryDone fnDone)
{
    m_deliveryDone.push_back(std::move(fnDone));
}

void CSyncCommit::Commit(std::unique_ptr<CMailServer> pServer, CCommitDone fnDone)
{
    m_batch.AddCommit(std::move(pServer));
    m_commitDone.push_back(std::move(fnDone));
}

bool CSyncCommit::Start()
{
    if (m_bOut || m_batch.IsEmpty())
        return false;
    auto pJob = std::make_shared<CRoundJob>();
    pJob->m_nDeliveries = m_batch.GetDeliveryCount();
    pJob->m_pRound = m_batch.TakeRound();
    pJob->m_deliveryDone.swap(m_deliveryDone);
    pJob->m_commitDone.swap(m_commitDone);
    CDeliveryBatch* pBatch = &m_batch;
    m_bOut = true;
    const bool bSubmitted = m_queue.Submit(
        [pJob, pBatch] { pBatch->RunRound(*pJob->m_pRound); },
        [this, pJob] {
            // Everything the round found is the loop's before any session hears of it;
            // a reply's send may then run the next round's hook, or end other sessions.
            m_batch.FinishRound(*pJob->m_pRound);
            m_bOut = false;
            if (pJob->m_nDeliveries > 0) {
                ++g_stats.m_llRounds;
                g_stats.m_llDeliveries += pJob->m_nDeliveries;
                g_stats.m_nMaxRound = std::max(g_stats.m_nMaxRound, pJob->m_nDeliveries);
            }
            const std::vector<CDeliveryBatch::COutcome>& outcomes = CDeliveryBatch::OutcomesOf(*pJob->m_pRound);
            for (const CDeliveryDone& fnDone : pJob->m_deliveryDone)
                Answer([&] { fnDone(outcomes); });
            std::vector<CDeliveryBatch::CCommit>& commits = CDeliveryBatch::CommitsOf(*pJob->m_pRound);
            for (size_t i = 0; i < commits.size() && i < pJob->m_commitDone.size(); ++i)
                Answer([&] { pJob->m_commitDone[i](commits[i].m_bSaved, commits[i].m_strWhat); });
        });
    if (!bSubmitted)
        m_bOut = false;                  // stopping: the round is dropped unanswered
    return bSubmitted;
}
