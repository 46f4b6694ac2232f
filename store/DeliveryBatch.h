// store/DeliveryBatch.h
//
// CDeliveryBatch: deliveries that share their syncs. Add stores one recipient's message
// file without syncing it and keeps its record for the mailbox's index; Commit makes the
// whole batch durable in the order that a crash at any instant allows:
//   1. each touched mailbox's index is read again if it changed, the batch's records
//      are appended and given their unique ids, and the new side file of ids and the
//      new index are written to temporary files;
//   2. every message file and every temporary file is fsynced;
//   3. each temporary side file, then each temporary index, is renamed into place;
//   4. each mailbox directory is fsynced once, which makes both the new index and the
//      directory entries of its message files durable.
// No record can be durable before its message's data, and each index is the old or the
// new one. Deliveries to the same mailbox within one batch see each other's records
// (a number is never given twice) and share one index write.
//
// Errors: Add passes file and archive failures to the caller (CFileException,
// CArchiveException), as a single delivery does, and stores nothing then. Commit throws
// nothing: a failing step fails every delivery of the mailbox it belongs to, whose
// index stays as it was (or, when only the directory sync failed, is the new one
// without the promise of durability), and the other mailboxes go on.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CMail;
class CMailServer;

class CDeliveryBatch {
public:
    enum EResult {
        stored,          // message and index on stable storage
        storeError,      // a message file could not be made durable, or the index read
        indexError,      // the index could not be written durably
    };
    struct COutcome {
        EResult m_nResult = stored;
        std::string m_strWhat;   // the failure's text, for the error trace
    };

    CDeliveryBatch();
    ~CDeliveryBatch();
    CDeliveryBatch(const CDeliveryBatch&) = delete;
    CDeliveryBatch& operator=(const CDeliveryBatch&) = delete;

    // Writes the message for one recipient, as NewMail, OpenMailbox and SaveMessage
    // do, minus the sync. Returns its ticket (0, 1, ... in the order of Add), or -1
    // when it was not stored (an unknown or unsafe mailbox, every number in use, a
    // message file that cannot be created). strText and strNote get the serial number
    // as SaveMessage gives it.
    int Add(const std::string& strAddress, std::string& strText, std::string& strNote);

    // Makes everything added durable; the outcome of each ticket, by ticket. The batch
    // is empty afterwards.
    std::vector<COutcome> Commit();

    bool IsEmpty() const { return m_nTickets == 0; }

private:
    struct CMailbox;
    void Fail(CMailbox& box, EResult nResult, const std::string& strWhat,
              std::vector<COutcome>& outcomes, bool bRemoveFiles);

    // By index path, in the order the mailboxes were first touched.
    std::vector<std::unique_ptr<CMailbox>> m_mailboxes;
    std::map<std::string, CMailbox*> m_byIndexPath;
    int m_nTickets = 0;
};
