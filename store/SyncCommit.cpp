// store/SyncCommit.cpp
//
// CSyncCommit over one CDeliveryBatch per mailbox and a CWorkQueue of a few threads
// (the rules of the threads are in platform/WorkQueue.h). A mailbox's batch has at most
// one round out, so its rounds run one after another in the order they formed and
// touch only that mailbox's files and state; rounds of different mailboxes run on
// different threads at once. The rounds go out from the reactor's before-wait hook, so
// that every text ending in one loop turn joins them; the work function sees only its
// round (plain data) and its batch's sync side, the done function runs on the loop
// thread, fills in the outcomes and answers each completion whose deliveries all have
// theirs.
#include "store/SyncCommit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include "platform/Reactor.h"
#include "store/MailServer.h"

static CSyncCommit* g_pSync = nullptr;
static CSyncCommit* g_pAbandoned = nullptr;     // kept alive for a stuck sync thread
static CSyncCommit::CStats g_stats;
static std::atomic<int> g_nSyncThreads{CSyncCommit::kSyncThreads};

// The deliveries of one session (added between two WhenDurable) and their outcomes.
struct CSyncCommit::CGroup {
    std::vector<CDeliveryBatch::COutcome> m_outcomes;      // by ticket, failed until told
    int m_nWaiting = 0;                                    // tickets without their outcome
    bool m_bClosed = false;                                // WhenDurable was called
    CDeliveryDone m_fnDone;
};

// Where a delivery of a mailbox's round reports: its session's group and ticket.
struct CSyncCommit::CSlot {
    std::shared_ptr<CGroup> m_pGroup;
    int m_nTicket = 0;
};

// One mailbox: its batch, the slots of the round that forms (by the batch's tickets),
// the commits' completions, and whether a round of it is out.
struct CSyncCommit::CLine {
    CDeliveryBatch m_batch;
    std::vector<CSlot> m_slots;
    std::vector<CCommitDone> m_commitDone;
    bool m_bOut = false;
};

// What travels to a sync thread and back. Shared by the work and the done function:
// whichever of the two is released last frees it.
struct CSyncCommit::CRoundJob {
    CDeliveryBatch::CRoundPtr m_pRound;
    std::vector<CSlot> m_slots;
    std::vector<CCommitDone> m_commitDone;
    int m_nDeliveries = 0;
};

namespace {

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

void CSyncCommit::SetSyncThreads(int nThreads)
{
    g_nSyncThreads = std::max(1, nThreads);
}

CSyncCommit& CSyncCommit::Get()
{
    if (!g_pSync) {
        g_pSync = new CSyncCommit;
        CReactor::Get().SetBeforeWait([] { return g_pSync && g_pSync->Start(); });
    }
    return *g_pSync;
}

CSyncCommit::CSyncCommit()
    : m_pGroup(std::make_shared<CGroup>()), m_queue("kelvra-sync", g_nSyncThreads)
{
}

CSyncCommit::~CSyncCommit() = default;

void CSyncCommit::Shutdown(int nTimeoutMs)
{
    if (!g_pSync)
        return;
    CSyncCommit& sync = *g_pSync;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // The rounds out, then those formed behind them: their sessions are gone or going,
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
    if (sync.m_nOut > 0) {
        // Still out after the bound: a sync thread is stuck (an fsync on a hung mount,
        // say). The threads are let go, and the instance they work on stays alive for
        // them; what the round wrote stays as the crash-safe order leaves it.
        sync.m_queue.Abandon();
        g_pAbandoned = &sync;
        return;
    }
    sync.m_queue.Stop(0);
    delete &sync;
}

CSyncCommit::CStats CSyncCommit::GetStats() { return g_stats; }

bool CSyncCommit::IsIdle() { return !g_pSync || !g_pSync->HasWork(); }

bool CSyncCommit::HasWork() const
{
    return m_nOut > 0 || !m_formed.empty() || !m_ready.empty();
}

CSyncCommit::CLine& CSyncCommit::LineFor(const std::string& strIndexPath)
{
    std::unique_ptr<CLine>& pLine = m_lines[strIndexPath];
    if (!pLine)
        pLine = std::make_unique<CLine>();
    return *pLine;
}

int CSyncCommit::Add(const std::string& strAddress, const std::shared_ptr<CDeliveryText>& pText)
{
    if (pText->IsTooBig())
        return CDeliveryBatch::kTextTooBig;
    CMailServer selector;
    if (!selector.SelectMailbox(strAddress.substr(0, strAddress.find('@')), nullptr))
        return -1;                       // no mailbox of ours
    CLine& line = LineFor(selector.m_strIndexPath);
    return Enroll(line, line.m_batch.Add(strAddress, pText));
}

int CSyncCommit::Add(const std::string& strAddress, std::string strText)
{
    return Add(strAddress, CDeliveryText::InMemory(std::move(strText)));
}

// A delivery the line's batch took (its ticket there, or the refusal) becomes a ticket
// of the session's group.
int CSyncCommit::Enroll(CLine& line, int nLocal)
{
    if (nLocal < 0)
        return nLocal;
    const int nTicket = static_cast<int>(m_pGroup->m_outcomes.size());
    m_pGroup->m_outcomes.push_back(CDeliveryBatch::COutcome{});
    ++m_pGroup->m_nWaiting;
    line.m_slots.resize(static_cast<size_t>(nLocal) + 1);
    line.m_slots[static_cast<size_t>(nLocal)] = CSlot{m_pGroup, nTicket};
    m_formed.insert(&line);
    return nTicket;
}

void CSyncCommit::WhenDurable(CDeliveryDone fnDone)
{
    m_pGroup->m_fnDone = std::move(fnDone);
    m_pGroup->m_bClosed = true;
    if (m_pGroup->m_nWaiting == 0)
        m_ready.push_back(m_pGroup);     // nothing to wait for: answered from the loop
    m_pGroup = std::make_shared<CGroup>();
}

void CSyncCommit::Commit(std::unique_ptr<CMailServer> pServer, CCommitDone fnDone)
{
    CLine& line = LineFor(pServer->m_strIndexPath);
    line.m_batch.AddCommit(std::move(pServer));
    line.m_commitDone.push_back(std::move(fnDone));
    m_formed.insert(&line);
}

bool CSyncCommit::Start()
{
    bool bDid = false;
    std::vector<std::shared_ptr<CGroup>> ready;
    ready.swap(m_ready);
    for (const std::shared_ptr<CGroup>& pGroup : ready) {
        bDid = true;
        Answer([&] { pGroup->m_fnDone(pGroup->m_outcomes); });
    }
    std::vector<CLine*> formed;
    for (CLine* pLine : m_formed)
        if (!pLine->m_bOut)
            formed.push_back(pLine);
    for (CLine* pLine : formed) {
        CLine& line = *pLine;
        m_formed.erase(pLine);
        auto pJob = std::make_shared<CRoundJob>();
        pJob->m_nDeliveries = line.m_batch.GetDeliveryCount();
        pJob->m_pRound = line.m_batch.TakeRound();
        pJob->m_slots.swap(line.m_slots);
        pJob->m_commitDone.swap(line.m_commitDone);
        CDeliveryBatch* pBatch = &line.m_batch;
        line.m_bOut = true;
        ++m_nOut;
        const bool bSubmitted = m_queue.Submit([pJob, pBatch] { pBatch->RunRound(*pJob->m_pRound); },
                                               [this, pLine, pJob] { Finish(*pLine, *pJob); });
        if (!bSubmitted) {
            line.m_bOut = false;         // stopping: the round is dropped unanswered
            --m_nOut;
            continue;
        }
        bDid = true;
    }
    return bDid;
}

// On the loop thread, once a mailbox's round has run (or its work function threw, in
// which case its outcomes are still the failed ones they were made with).
void CSyncCommit::Finish(CLine& line, CRoundJob& job)
{
    // Everything the round found is the loop's before any session hears of it; a
    // reply's send may then run the next round's hook, or end other sessions.
    line.m_batch.FinishRound(*job.m_pRound);
    line.m_bOut = false;
    --m_nOut;
    if (!line.m_batch.IsEmpty())
        m_formed.insert(&line);
    if (job.m_nDeliveries > 0) {
        ++g_stats.m_llRounds;
        g_stats.m_llDeliveries += job.m_nDeliveries;
        g_stats.m_nMaxRound = std::max(g_stats.m_nMaxRound, job.m_nDeliveries);
    }
    const std::vector<CDeliveryBatch::COutcome>& outcomes = CDeliveryBatch::OutcomesOf(*job.m_pRound);
    std::vector<std::shared_ptr<CGroup>> complete;
    for (size_t i = 0; i < job.m_slots.size(); ++i) {
        const CSlot& slot = job.m_slots[i];
        if (!slot.m_pGroup)
            continue;
        if (i < outcomes.size())
            slot.m_pGroup->m_outcomes[static_cast<size_t>(slot.m_nTicket)] = outcomes[i];
        if (--slot.m_pGroup->m_nWaiting == 0 && slot.m_pGroup->m_bClosed)
            complete.push_back(slot.m_pGroup);
    }
    for (const std::shared_ptr<CGroup>& pGroup : complete)
        if (pGroup->m_fnDone)
            Answer([&] { pGroup->m_fnDone(pGroup->m_outcomes); });
    std::vector<CDeliveryBatch::CCommit>& commits = CDeliveryBatch::CommitsOf(*job.m_pRound);
    for (size_t i = 0; i < commits.size() && i < job.m_commitDone.size(); ++i)
        Answer([&] { job.m_commitDone[i](commits[i].m_bSaved, commits[i].m_strWhat); });
}
