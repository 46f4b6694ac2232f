// store/DeliveryBatch.h
//
// CDeliveryBatch: deliveries that share their syncs, in rounds. Add writes one
// recipient's message file without syncing it (kept open) and keeps its record for
// the mailbox's index; a round makes every delivery added before it durable in the
// order that a crash at any instant allows:
//   1. each touched mailbox's index is brought up to date (read again only if the file
//      changed), the round's records are appended and given their unique ids, and the
//      new side file of ids and the new index are written to temporary files;
//   2. the new index, then every message file, is fsynced (fdatasync: each is a new
//      file whose name step 4 makes durable), each on the descriptor that wrote it and
//      then closed with its result checked; the side file of ids is not synced;
//   3. each temporary side file, then each temporary index, is renamed into place;
//   4. each mailbox directory is fsynced once, which makes both the new index and the
//      directory entries of its message files durable.
// No record can be durable before its message's data, and each index is the old or the
// new one. Deliveries to the same mailbox within one round see each other's records
// (a number is never given twice) and share one index write. A round may also carry
// POP3 commits (CMailServer::Commit), run after its deliveries.
//
// Threads. A round runs either in one go (Commit) or in three steps, so that its syncs
// can run beside the loop: TakeRound and FinishRound on the loop thread, RunRound on
// one other thread (never two at once). The two sides keep their own state:
//   - the loop side numbers new messages from the numbers in use of each mailbox (those
//     of its index as last known, plus those of deliveries not yet finished), checked
//     against the index file by one stat while no round of that mailbox is out;
//   - the sync side keeps each mailbox's index in memory between rounds (validated
//     against the file: inode, size, nanosecond time), so a delivery costs the same in
//     a full mailbox as in an empty one; FinishRound hands the loop the numbers that
//     the round found in each index.
// A round holds only plain data (paths, records, store objects of its own) while away.
//
// Errors: Add passes file and archive failures to the caller (CFileException,
// CArchiveException), as a single delivery does, and stores nothing then. A round
// throws nothing: a failing step (any exception, of any type) fails every delivery of
// the mailbox it belongs to,
// whose index stays as it was (or, when only the directory sync failed, is the new one
// without the promise of durability), and the other mailboxes go on. FinishRound shows
// the operator ".mbx create error!" once for each delivery whose index was not saved.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/MailServer.h"

class CFile;
class CMail;
class CTextSpool;

class CDeliveryBatch {
public:
    enum EResult {
        stored,          // message and index on stable storage
        storeError,      // a message file could not be made durable, or the index read
        indexError,      // the index could not be written durably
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

    // Loop thread. Writes the message for one recipient, as NewMail, OpenMailbox and
    // SaveMessage do, minus the sync, into the round that forms. Returns its ticket (0,
    // 1, ... in that round, in the order of Add), or -1 when it was not stored (an
    // unknown or unsafe mailbox, every number in use, a message file that cannot be
    // created), or kTextTooBig. strText and strNote get the serial number as
    // SaveMessage gives it.
    int Add(const std::string& strAddress, std::string& strText, std::string& strNote);
    // Loop thread. As Add, for a text streamed into a spool and written whole
    // (CTextSpool::End has answered true): the spool's file becomes the message file
    // under the mailbox's next number, sharing its data with every other recipient's.
    // The serial step runs on the spool's file once, at the first recipient. Gives -1
    // for a spool not written, kTextTooBig for one too long for the index.
    int AddSpool(const std::string& strAddress, CTextSpool& spool, std::string& strNote);
    // Loop thread. A POP3 commit joins the round that forms; its index in that round.
    int AddCommit(std::unique_ptr<CMailServer> pServer);
    bool IsEmpty() const;
    int GetDeliveryCount() const;

    // Loop thread: the round that formed, out for RunRound; a new one forms.
    CRoundPtr TakeRound();
    // The sync thread (or any one thread, one round at a time): every step of the round.
    void RunRound(CRound& round);
    // Loop thread, after RunRound: what the round found becomes the loop's view of its
    // mailboxes. The outcomes (by ticket) and commits are then read from the round.
    void FinishRound(CRound& round);
    static const std::vector<COutcome>& OutcomesOf(const CRound& round);
    static std::vector<CCommit>& CommitsOf(CRound& round);

    // All three steps on the calling thread; the outcome of each ticket, by ticket.
    std::vector<COutcome> Commit();

private:
    struct CNumbers;
    void RunSteps(CRound& round);
    int Enlist(CMailServer& server, CNumbers& numbers, int nNumber, std::shared_ptr<CFile> pFile, bool bShared);
    CNumbers& NumbersFor(CMailServer& server, const std::string& strAddress);
    CMailServer& IndexFor(const std::string& strIndexPath);

    CRoundPtr m_pForming;                           // loop side
    std::map<std::string, std::unique_ptr<CNumbers>> m_numbers;   // loop side, by index path
    std::map<std::string, std::unique_ptr<CMailServer>> m_indexes;   // sync side, by index path
};
