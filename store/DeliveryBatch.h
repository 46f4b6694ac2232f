// store/DeliveryBatch.h
//
// CDeliveryBatch: deliveries that share their syncs, in rounds. Add puts one
// recipient's delivery of a text (CDeliveryText: held in memory, or written into a
// spool file) into the round that forms; the loop touches no file for it. A round, on
// a sync thread, makes every delivery added before it durable in the order that a
// crash at any instant allows:
//   0. each touched mailbox's lock is taken;
//   1. its index is brought up to date (read again only if the file changed); each
//      delivery's message file is made under the mailbox's next free number (written
//      from the text in memory, or linked to the spool's file) and its record appended
//      with a new unique id; the new ids are appended to the side file of ids (or, now
//      and then, the whole list written to a temporary file), and the new index is
//      written to a temporary file;
//   2. the new index, then every message file, is fsynced (fdatasync: each is a new
//      file whose name step 4 makes durable), each on the descriptor that wrote it and
//      then closed with its result checked; the side file of ids is not synced;
//   3. each temporary side file there is, then each temporary index, is renamed into
//      place;
//   4. each mailbox directory is fsynced once, which makes both the new index and the
//      directory entries of its message files durable.
// No record can be durable before its message's data, and each index is the old or the
// new one. Deliveries to the same mailbox within one round see each other's records
// (a number is never given twice) and share one index write. A message file is made
// only under its mailbox's lock with the index read under it, so a number is never
// taken by two processes; a name found taken all the same is a leftover of a crash
// (reclaimed once old enough) and the next number is tried. A round may also carry
// POP3 commits (CMailServer::Commit), run after its deliveries.
//
// Threads. A round runs either in one go (Commit) or in three steps, so that its file
// work and syncs run beside the loop: TakeRound and FinishRound on the loop thread,
// RunRound on one other thread (never two rounds of one batch at once; a batch serves
// one mailbox in CSyncCommit, and different batches run side by side). The sync side
// keeps each mailbox's index in memory between rounds (validated against the file:
// inode, size, nanosecond time), so a delivery costs the same in a full mailbox as in
// an empty one. A round holds only plain data (paths, records, texts, store objects of
// its own) while away; a text shared by several mailboxes' rounds makes its serial step
// once, under its own mutex (CDeliveryText).
//
// Errors: Add refuses only what needs no file to know (an unknown or unsafe mailbox, a
// text longer than the index can size, a spool not written). A round throws nothing:
// a delivery whose file cannot be made (every number in use, a failed create or write)
// fails alone; a failing step (any exception, of any type) fails every delivery of
// the mailbox it belongs to,
// whose index stays as it was (or, when only the directory sync failed, is the new one
// without the promise of durability), and the other mailboxes go on. FinishRound shows
// the operator ".mbx create error!" once for each delivery whose index was not saved.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/MailServer.h"
#include "store/TextSpool.h"

class CMail;

// One text as the deliveries to its recipients share it: a short one held in memory,
// or a long one written into its spool file. Made on the loop thread at the text's end;
// read by the rounds of every recipient's mailbox, side by side on the sync threads.
// The serial step of a text in memory runs once, in the first round that makes a
// recipient's file, under the text's mutex; the others write the stamped bytes (a
// spooled text made its step on the spool thread). Its note is read on the loop once
// every round is done, for the reply.
class CDeliveryText {
public:
    static std::shared_ptr<CDeliveryText> InMemory(std::string strText);
    // A spool that has answered End; the note is its serial step's (set at this call).
    static std::shared_ptr<CDeliveryText> Spooled(CTextSpool& spool);

    unsigned long long GetSize() const { return m_ullSize; }
    bool IsTooBig() const;               // longer than the index can size
    bool IsUsable() const { return m_bUsable; }   // false: a spool not written
    bool IsSpooled() const { return static_cast<bool>(m_pSpool); }
    // The serial step's note as ApplySerialNo sets it, once a recipient's file is made;
    // empty before, and when no number was asked for or could be drawn.
    std::string GetNote() const;

    // Sync side.
    const CSpoolFilePtr& GetSpoolFile() const { return m_pSpool; }
    const std::string& GetSubject() const { return m_strSubject; }
    // The bytes to write, with the serial step made (once, whoever asks first).
    const std::string& Prepared();

    CDeliveryText(const CDeliveryText&) = delete;
    CDeliveryText& operator=(const CDeliveryText&) = delete;

private:
    CDeliveryText() = default;
    mutable std::mutex m_mutex;
    std::string m_strText;               // in memory: changed only by the serial step
    bool m_bPrepared = false;            // guarded
    std::string m_strNote;               // guarded
    std::string m_strSubject;            // spooled: the spool's
    unsigned long long m_ullSize = 0;
    CSpoolFilePtr m_pSpool;
    bool m_bUsable = true;
};

class CDeliveryBatch {
public:
    enum EResult {
        stored,          // message and index on stable storage
        storeError,      // a message file could not be made durable, or the index read
        indexError,      // the index could not be written durably
        notStored,       // no message file could be made: every number in use, or the create failed
    };
    // Failed until the round has synced the mailbox's directory: "stored" is never
    // a default.
    struct COutcome {
        EResult m_nResult = storeError;
        std::string m_strWhat = "not made durable";   // the failure's text, for the error trace
    };
    // Add's result for a text longer than the index's 32-bit size field can hold
    // (CMailServer::MaxTextBytes): nothing was written; the sender hears 552.
    static constexpr int kTextTooBig = -2;
    // A POP3 session's commit carried by a round: the session's store object, given up
    // for the purpose, and what came of it.
    struct CCommit {
        std::unique_ptr<CMailServer> m_pServer;
        bool m_bSaved = false;
        std::string m_strWhat;   // the failure's text, when one was raised
    };
    struct CRound;
    // A round away from the batch; it may be freed wherever its last holder is.
    struct CRoundDeleter {
        void operator()(CRound* pRound) const;
    };
    using CRoundPtr = std::unique_ptr<CRound, CRoundDeleter>;

    CDeliveryBatch();
    ~CDeliveryBatch();
    CDeliveryBatch(const CDeliveryBatch&) = delete;
    CDeliveryBatch& operator=(const CDeliveryBatch&) = delete;

    // Loop thread. One recipient's delivery of the text joins the round that forms (the
    // round makes its file). Returns its ticket (0, 1, ... in that round, in the order
    // of Add), or -1 when it cannot be stored (an unknown or unsafe mailbox, a spool
    // not written), or kTextTooBig.
    int Add(const std::string& strAddress, const std::shared_ptr<CDeliveryText>& pText);
    // The same for a text of its own in memory (no note is asked for).
    int Add(const std::string& strAddress, std::string strText);
    // Loop thread. A POP3 commit joins the round that forms; its index in that round.
    int AddCommit(std::unique_ptr<CMailServer> pServer);
    bool IsEmpty() const;
    int GetDeliveryCount() const;

    // Loop thread: the round that formed, out for RunRound; a new one forms.
    CRoundPtr TakeRound();
    // The sync thread (or any one thread, one round at a time): every step of the round.
    void RunRound(CRound& round);
    // Loop thread, after RunRound: the operator is told of indexes not saved. The
    // outcomes (by ticket) and commits are then read from the round.
    void FinishRound(CRound& round);
    static const std::vector<COutcome>& OutcomesOf(const CRound& round);
    static std::vector<CCommit>& CommitsOf(CRound& round);

    // All three steps on the calling thread; the outcome of each ticket, by ticket.
    std::vector<COutcome> Commit();

private:
    void RunSteps(CRound& round);
    CMailServer& IndexFor(const std::string& strIndexPath);

    CRoundPtr m_pForming;                           // loop side
    std::map<std::string, std::unique_ptr<CMailServer>> m_indexes;   // sync side, by index path
};
