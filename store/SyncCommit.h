// store/SyncCommit.h
//
// CSyncCommit: the one sync thread of the process and the rounds it makes durable
// (group commit). Sessions add their deliveries and POP3 commits to the round that
// forms; before the loop waits, the round that formed goes to the sync thread when no
// round is out, and every delivery or commit that ends meanwhile forms the next one.
// At most one round is out at a time. When a round is done, its completions run on the
// loop thread (also inside the nested wait of a blocked send, so that replies never
// wait for another session's slow reader), each given the outcomes of its own round.
//
// A completion captures plain data only (a socket handle and the session's serial, the
// recipients' tickets) and looks its session up again: the session may have closed,
// timed out or been shut down while the round was out. What was written stays durable
// and listed either way.
//
// Everything here is called on the loop thread. Get creates the instance at first
// use; Shutdown ends it: it waits, bounded, for the round out and the one formed
// behind it, then joins the thread, or, when a round is still out after the bound,
// lets the thread go without it (the process may exit; the thread is stuck).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/WorkQueue.h"
#include "store/DeliveryBatch.h"

class CSyncCommit {
public:
    using CDeliveryDone = std::function<void(const std::vector<CDeliveryBatch::COutcome>& outcomes)>;
    using CCommitDone = std::function<void(bool bSaved, const std::string& strWhat)>;

    static CSyncCommit& Get();
    // Waits up to nTimeoutMs for the rounds still to make durable, then joins the sync
    // thread and ends the instance (a later Get makes a new one).
    static void Shutdown(int nTimeoutMs);

    // Counted over the life of the process, for the daemon's statistics line.
    struct CStats {
        long long m_llRounds = 0;        // rounds that carried deliveries
        long long m_llDeliveries = 0;    // recipient deliveries in them
        int m_nMaxRound = 0;             // the most deliveries in one round
    };
    static CStats GetStats();
    // No round out and none forming (nothing of any session waits for a sync).
    static bool IsIdle();

    // One recipient's message into the round that forms (CDeliveryBatch::Add): its
    // ticket, or -1 when it was not stored. Throws as Add does.
    int Add(const std::string& strAddress, std::string& strText, std::string& strNote);
    // fnDone runs once the round that forms now is durable, with its outcomes by ticket.
    void WhenDurable(CDeliveryDone fnDone);
    // A POP3 commit (the session's store object, given up) joins the round that forms;
    // fnDone runs when it is done: saved, or not with the failure's text.
    void Commit(std::unique_ptr<CMailServer> pServer, CCommitDone fnDone);

    CSyncCommit(const CSyncCommit&) = delete;
    CSyncCommit& operator=(const CSyncCommit&) = delete;

private:
    CSyncCommit();
    ~CSyncCommit();
    // Sends the round that formed to the sync thread if none is out; true if it did.
    bool Start();
    bool HasWork() const;

    CDeliveryBatch m_batch;
    std::vector<CDeliveryDone> m_deliveryDone;       // for the round that forms
    std::vector<CCommitDone> m_commitDone;
    bool m_bOut = false;
    CWorkQueue m_queue;
};
