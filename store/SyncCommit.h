// store/SyncCommit.h
//
// CSyncCommit: the sync threads of the process and the rounds they make durable (group
// commit), one line of rounds per mailbox. Sessions add their deliveries and POP3
// commits to the round that forms for each mailbox; before the loop waits, every
// mailbox whose round formed and none of whose rounds is out sends it to the pool of
// sync threads, and every delivery or commit that ends meanwhile forms that mailbox's
// next one. So each mailbox keeps its own durable order under its own lock, the
// mailboxes of one loop turn are synced side by side, and one whose lock is held
// elsewhere (or whose disk is slow) holds only its own line. When a mailbox's round is
// done its outcomes are filled in; a completion runs on the loop thread, in the loop's
// shell-descriptor phase, once every delivery it covers has its outcome. The rounds
// make the message files too (CDeliveryBatch): the loop touches no file for a delivery.
//
// A completion captures plain data only (a socket handle and the session's serial, the
// recipients' tickets) and looks its session up again: the session may have closed,
// timed out or been shut down while the round was out. What was written stays durable
// and listed either way.
//
// Everything here is called on the loop thread. Get creates the instance at first
// use; Shutdown ends it: it waits, bounded, for the rounds out and those formed behind
// them, then joins the threads, or, when a round is still out after the bound, lets
// the threads go without it (the process may exit; a thread is stuck).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/WorkQueue.h"
#include "store/DeliveryBatch.h"
#include "store/TextSpool.h"

class CSyncCommit {
public:
    using CDeliveryDone = std::function<void(const std::vector<CDeliveryBatch::COutcome>& outcomes)>;
    using CCommitDone = std::function<void(bool bSaved, const std::string& strWhat)>;

    // Sync threads: one mailbox's round each at a time (kSyncThreads; a benchmark may
    // set another count before the first Get). A round spends nearly all its time
    // waiting for the disk, and rounds of different mailboxes share the file system's
    // journal commits, so each mailbox with a round formed should find a thread of its
    // own: with 8, 50 senders to a mailbox each had their rounds queue behind one
    // another and ran at 0.6 of the rate they reach with 64.
    static constexpr int kSyncThreads = 64;
    static void SetSyncThreads(int nThreads);

    static CSyncCommit& Get();
    // Waits up to nTimeoutMs for the rounds still to make durable, then joins the sync
    // threads and ends the instance (a later Get makes a new one).
    static void Shutdown(int nTimeoutMs);

    // Counted over the life of the process, for the daemon's statistics line.
    struct CStats {
        long long m_llRounds = 0;        // mailbox rounds that carried deliveries
        long long m_llDeliveries = 0;    // recipient deliveries in them
        int m_nMaxRound = 0;             // the most deliveries in one round
    };
    static CStats GetStats();
    // No round out and none forming (nothing of any session waits for a sync).
    static bool IsIdle();

    // One recipient's delivery of a text into the round that forms for its mailbox
    // (CDeliveryBatch::Add; no file is touched here): its ticket (0, 1, ... since the
    // last WhenDurable), -1 when it cannot be stored, CDeliveryBatch::kTextTooBig for a
    // text the index cannot size.
    int Add(const std::string& strAddress, const std::shared_ptr<CDeliveryText>& pText);
    int Add(const std::string& strAddress, std::string strText);   // a text of its own
    // fnDone runs once every delivery added since the last WhenDurable has its outcome,
    // with the outcomes by ticket.
    void WhenDurable(CDeliveryDone fnDone);
    // A POP3 commit (the session's store object, given up) joins the round that forms
    // for its mailbox; fnDone runs when it is done: saved, or not with the failure's text.
    void Commit(std::unique_ptr<CMailServer> pServer, CCommitDone fnDone);

    CSyncCommit(const CSyncCommit&) = delete;
    CSyncCommit& operator=(const CSyncCommit&) = delete;

private:
    struct CGroup;
    struct CSlot;
    struct CLine;
    struct CRoundJob;
    CSyncCommit();
    ~CSyncCommit();
    CLine& LineFor(const std::string& strIndexPath);
    int Enroll(CLine& line, int nLocal);
    // Sends each mailbox's formed round to the pool if none of its own is out; true if
    // it sent one or answered a completion.
    bool Start();
    void Finish(CLine& line, CRoundJob& job);
    bool HasWork() const;

    std::map<std::string, std::unique_ptr<CLine>> m_lines;     // by index path
    std::set<CLine*> m_formed;                                 // lines whose round formed
    std::shared_ptr<CGroup> m_pGroup;                          // deliveries since WhenDurable
    std::vector<std::shared_ptr<CGroup>> m_ready;              // answered at the next Start
    int m_nOut = 0;                                            // rounds out
    CWorkQueue m_queue;
};
