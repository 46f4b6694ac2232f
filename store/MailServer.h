// store/MailServer.h
//
// CMailServer: one mailbox for one client. An SMTP delivery makes one per recipient
// (NewMail, OpenMailbox, SaveMessage, LoadIndex(false), SaveIndex); a POP3 session
// owns one for its life (Logon, GetMailStat, GetMailInfo, MarkDeleted, UndeleteAll,
// Commit). Every file is opened and closed within one operation.
// Errors: results are true/false or a count; file and archive failures are thrown
// (CFileException, CArchiveException) and pass to the caller.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/FileLock.h"
#include "platform/Time.h"
#include "store/IndexRepair.h"
#include "store/Mail.h"
#include "store/UidList.h"

class CArchive;
struct CStoreContext;

class CMailServer {
public:
    // The context gives the user directory and the mail root; null takes the one
    // installed for the process (CStoreContext::Installed), looked up when needed.
    explicit CMailServer(const CStoreContext* pContext = nullptr);
    virtual ~CMailServer();

    virtual void Serialize(CArchive& ar);

    // SMTP delivery
    bool NewMail();
    int OpenMailbox(const std::string& strAddress);          // 0 found, 1 unknown user
    // Writes the pending message file; true when its data is on stable storage. Its
    // directory entry becomes durable with the index (SaveIndex), in the same directory.
    bool SaveMessage(std::string& strText, std::string& strNote);
    // SaveMessage without the sync, for a delivery whose sync is shared with others
    // (CDeliveryBatch): the file is written whole and left open in m_pWritten, its
    // data not yet durable, for the fsync and the checked close on that descriptor.
    bool WriteMessage(std::string& strText, std::string& strNote);
    std::unique_ptr<CFile> m_pWritten;
    // What the index keeps as a text's subject: the rest of its first "Subject:" line.
    static std::string SubjectOf(const std::string& strText);
    // With the mailbox's lock held and this object's index read under it: removes
    // strPath when it is a file left over (no record names it and nobody has written
    // it for long), so that its number serves again. True when it was removed.
    bool ReclaimUnlisted(const std::string& strPath);
    bool LoadIndex(bool bKeep);
    // Appends the pending record and writes the index durably; false (after the
    // operator message ".mbx create error!") when it could not be written.
    bool SaveIndex();

    // POP3 session
    bool Logon(const std::string& strUser, const std::string& strPassword);
    int GetMailStat(int& nCount, long long& llBytes);
    bool GetMailInfo(int n, CMail& mail);
    bool MarkDeleted(int n);
    // UIDL: the unique id of message n, under the same conditions as GetMailInfo.
    bool GetUniqueId(int n, std::string& strId);
    int UndeleteAll();
    // Carries out the marks and releases the index. Under the mailbox's lock it reads the
    // index and the ids again and removes only the records still the ones marked (same
    // file name, time, size, recipient and unique id): one another session removed
    // meanwhile is skipped, and a new message that took its file name is kept. True when
    // the marked messages are gone from the index on stable storage (or there was
    // nothing to do); false when the index could not be read or written, in which case
    // no message was lost.
    bool Commit();

    bool SelectMailbox(const std::string& strUser, const std::string* pPassword);
    // The context this mailbox works in (never null: an empty one when none is set).
    const CStoreContext& Context() const;
    void ReleaseIndex();

    // Message numbers run from 1 to kMaxNumber; bit n of a set stands for number n.
    static constexpr int kMaxNumber = 999;
    using CNumberSet = std::bitset<kMaxNumber + 1>;
    // The number of a record: what follows the last "." of its file name (0: none).
    static int NumberOf(const CMail& mail);

    // For an index kept in memory between deliveries (CDeliveryBatch): the index as the
    // file holds it now, read again only when the file is not the version read or
    // written last (inode, size, nanosecond time). A missing file is a new mailbox,
    // whose directory must exist. Throws as OpenMailbox does.
    void RefreshIndex();
    // The list in memory is now what the file at the index path holds (just written).
    void NoteIndexWritten(const CFileStatus& status);
    // The numbers of the records in the loaded index.
    void GetNumbersInIndex(CNumberSet& numbers) const;
    bool HasIndexFile() const { return m_bIndexFile; }
    const CFileStatus& GetIndexStatus() const { return m_indexStatus; }
    bool HasMarks() const { return !m_markedFiles.empty(); }
    bool HasIndex() const { return m_pMails != nullptr; }

    // False for an object used away from the loop thread: a failed index write then
    // shows no operator message and only sets m_bIndexWriteFailed, for the loop to tell,
    // and an index that cannot be decoded is not repaired here but raised, unless the
    // object's reads are made away from the loop on purpose (m_bReadsAway, below: a
    // POP3 session's, a delivery round's index).
    bool m_bOnLoopThread = true;
    bool m_bIndexWriteFailed = false;

    // A POP3 session's object, whose index is read away from the loop: set before
    // SelectMailbox, which then keeps the plain data a repair needs (the recipient of
    // the mailbox's own records; a delivery round's index object is given it with
    // SetRepairRecipient). LoadIndex(true) never reads the file then: it answers
    // from the list in memory, or false when there is none. The session has the index
    // read by ReadIndexAway on a worker thread, giving the object away meanwhile (no
    // one else touches it), and tells what that read repaired with TellRepairs once
    // the object is back on the loop thread.
    bool m_bReadsAway = false;
    // Any thread, the object's only user: the index read as LoadIndex(true) would read
    // it, an index that cannot be decoded repaired, what the repair has to tell kept
    // in m_repairs. Throws as LoadIndex does.
    bool ReadIndexAway();
    // Loop thread: traces and shows what the reads away repaired, in their order.
    void TellRepairs();
    void SetRepairRecipient(const std::string& strRecipient) { m_strRecipient = strRecipient; }
    // The user a rebuilt index's records are addressed to (loop thread, after a selection).
    std::string RecipientForRepair() const;
    std::vector<CRepairReport> m_repairs;

    // The lock file of a mailbox (beside its index, M.mbx.lock), which every process
    // working on the mailbox holds from reading its index to renaming the new one over
    // it: deliveries and POP3 commits, here and through other machines' mounts. Its
    // only content is a count of the index writes made under it (UpdateGeneration), so
    // that an index kept in memory is known unchanged by more than the file's status.
    static std::string MailboxLockPath(const std::string& strIndexPath);
    // How long a commit or a round waits for another process's hold of that lock
    // (kMailboxLockWaitMs; a test may make it shorter).
    static constexpr int kMailboxLockWaitMs = 10000;
    static int MailboxLockWaitMs();
    static void SetMailboxLockWaitMs(int nMs);
    // With the mailbox's lock held: RefreshIndex, reading the file again also when
    // another process wrote it under the lock since this object last read or wrote it.
    void RefreshIndexUnder(CFileLock& lock);
    // With the lock held, after this object renamed a new index into place.
    void NoteWrittenUnder(CFileLock& lock);
    // Set by WriteMessage and SaveMessage when the pending record's file name was
    // taken already (another process's delivery, or a file a crash left behind).
    bool m_bFileNameTaken = false;
    // Set by them when the text is longer than the index's 32-bit size can say
    // (MaxTextBytes): nothing was written, and the sender is to hear 552.
    bool m_bTextTooBig = false;
    static constexpr unsigned long long kMaxTextBytes = 0xFFFFFFFFull;
    static unsigned long long MaxTextBytes();
    static void SetMaxTextBytes(unsigned long long ullBytes);   // a test may lower it

    int m_nLastNumber = 0;
    std::unique_ptr<CMail> m_pPending;
    std::unique_ptr<std::vector<std::unique_ptr<CMail>>> m_pMails;
    std::string m_strIndexPath;
    uint32_t m_dwDeleteMask = 0;
    CTime m_timeIndex;
    // The unique ids of the mailbox, read with the index (store/UidList.h).
    CUidList m_uids;

private:
    const CStoreContext* m_pContext;
    // bMailboxLocked: the caller holds the mailbox's lock (a repair is made under it).
    bool ReadIndex(bool bMailboxLocked = false);
    bool ReclaimLeftover(const std::string& strPath);
    // A new, empty index; false when an index appeared meanwhile (read it), except on
    // the last try, when that is raised as an index that cannot be had.
    bool StartNewIndex(bool bLastTry);
    void ReadOrStartIndex();
    void NumberPending(const std::set<std::string>* pTaken = nullptr);
    bool StoreMessage(std::string& strText, std::string& strNote, bool bSync);
    static bool IsLeftoverAge(const std::string& strPath);
    void RemoveMarked(const std::set<std::string>& marks, std::vector<std::string>& toRemove);
    std::string MarkKey(const CMail& mail) const;
    void WriteUidsFor(const CMail& mail);

    // Marks kept by message file name with the record's time, size, recipient and unique
    // id (MarkKey), so a later message that reuses the name is never taken for the
    // marked one. They survive a re-read of the index and reach past 32 messages.
    std::set<std::string> m_markedFiles;
    // With m_bReadsAway: the user the records of a rebuilt index are addressed to.
    std::string m_strRecipient;
    // Set by ReadIndex when the index it read was one it had just rebuilt.
    bool m_bRepaired = false;
    // The index file as it was read: a change is seen even within the same second.
    CFileStatus m_indexStatus;
    bool m_bIndexFile = false;
    // The lock file's count of index writes when this object last read or wrote the
    // index under the lock; unknown (false) otherwise.
    unsigned long long m_ullGeneration = 0;
    bool m_bGenerationKnown = false;
    bool m_bUnderLock = false;           // RefreshIndexUnder is reading under the held lock
};
