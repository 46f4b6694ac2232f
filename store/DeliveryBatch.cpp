// store/DeliveryBatch.cpp
//
// CDeliveryBatch: deliveries that share their syncs, in rounds (the order, why it is
// safe and which thread does what are in the header). The loop side only collects
// deliveries; the sync side keeps one CMailServer per mailbox whose index stays loaded
// between rounds and is read again only when the file is not the version it last read
// or wrote (a POP3 commit, another process), and numbers and makes the message files
// under the mailbox's lock.
#include "store/DeliveryBatch.h"

#include <algorithm>
#include <set>

#include <unistd.h>

#include "platform/Archive.h"
#include "platform/Exception.h"
#include "platform/File.h"
#include "platform/FileLock.h"
#include "platform/OperatorMessage.h"
#include "store/IndexRepair.h"
#include "store/Mail.h"
#include "store/MailServer.h"
#include "store/SerialNo.h"
#include "store/TextSpool.h"

static const char kIndexCreateError[] = ".mbx create error!";
static const char kMailboxLocked[] = "the mailbox is locked by another process";
static const char kNumbersInUse[] = "every message number of the mailbox is in use";

// --- the text ------------------------------------------------------------------------

std::shared_ptr<CDeliveryText> CDeliveryText::InMemory(std::string strText)
{
    std::shared_ptr<CDeliveryText> pText(new CDeliveryText);
    pText->m_ullSize = strText.size();
    pText->m_strText = std::move(strText);
    return pText;
}

std::shared_ptr<CDeliveryText> CDeliveryText::Spooled(CTextSpool& spool)
{
    std::shared_ptr<CDeliveryText> pText(new CDeliveryText);
    pText->m_ullSize = spool.GetSize();
    pText->m_strSubject = spool.GetSubject();
    pText->m_pSpool = spool.GetSpoolFile();
    pText->m_bUsable = spool.IsWritten() && pText->m_pSpool;
    pText->m_bPrepared = true;           // on the spool thread, at the text's end
    spool.ApplySerial(pText->m_strNote);
    return pText;
}

bool CDeliveryText::IsTooBig() const { return m_ullSize > CMailServer::MaxTextBytes(); }

std::string CDeliveryText::GetNote() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strNote;
}

const std::string& CDeliveryText::Prepared()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bPrepared) {
        m_bPrepared = true;
        ApplySerialNo(m_strText, m_strNote);   // its length never changes
    }
    return m_strText;
}

// --- the batch -----------------------------------------------------------------------

namespace {

// One recipient's delivery, as Add takes it: its record (the file name still its
// mailbox's base, ending in ".") and its text.
struct CDelivery {
    int m_nTicket = 0;
    std::unique_ptr<CMail> m_pRecord;
    std::shared_ptr<CDeliveryText> m_pText;
};

// One mailbox's part of a round.
struct CMailboxWork {
    std::string m_strIndexPath;
    std::string m_strRecipient;                        // of a rebuilt index's records
    std::vector<CDelivery> m_deliveries;               // in the order of Add
    // Of the deliveries whose files step 1 made (all of them before it), in order:
    std::vector<std::unique_ptr<CMail>> m_records;
    std::vector<std::string> m_files;                  // their message files
    // Still open from their writing; a spooled text's descriptor is shared by every
    // recipient's delivery (each round fsyncs it; the last holder closes it).
    std::vector<std::shared_ptr<CFile>> m_open;
    std::vector<bool> m_shared;
    std::vector<int> m_tickets;
    std::string m_strIndexFile;                        // the index path, links resolved
    std::string m_strTemp;                             // the new index, once written
    CFile m_tempFile;                                  // open from its writing to its sync
    std::string m_strUidFile;                          // the side file of unique ids
    std::string m_strUidTemp;                          // its new version, once written
    CFileStatus m_written;                             // the new index's status
    std::unique_ptr<CFileLock> m_pLock;                // the mailbox's, from step 0 to 3
    bool m_bFailed = false;
    bool m_bListed = false;                            // the new index renamed into place
    bool m_bDone = false;                              // stored: its directory synced
};

}  // namespace

struct CDeliveryBatch::CRound {
    std::vector<std::unique_ptr<CMailboxWork>> m_mailboxes;
    std::map<std::string, CMailboxWork*> m_byIndexPath;
    int m_nTickets = 0;
    std::vector<CCommit> m_commits;
    std::vector<COutcome> m_outcomes;                  // by ticket, once run
    std::vector<CRepairReport> m_repairs;              // what repairs in it have to tell
};

void CDeliveryBatch::CRoundDeleter::operator()(CRound* pRound) const { delete pRound; }

CDeliveryBatch::CDeliveryBatch() : m_pForming(new CRound) {}

CDeliveryBatch::~CDeliveryBatch() = default;

bool CDeliveryBatch::IsEmpty() const
{
    return m_pForming->m_nTickets == 0 && m_pForming->m_commits.empty();
}

int CDeliveryBatch::GetDeliveryCount() const { return m_pForming->m_nTickets; }

int CDeliveryBatch::Add(const std::string& strAddress, std::string strText)
{
    return Add(strAddress, CDeliveryText::InMemory(std::move(strText)));
}

// Only what needs no file: the mailbox is found in the directory in memory.
int CDeliveryBatch::Add(const std::string& strAddress, const std::shared_ptr<CDeliveryText>& pText)
{
    if (pText->IsTooBig())
        return kTextTooBig;
    if (!pText->IsUsable())
        return -1;
    CMailServer selector;
    selector.NewMail();
    if (!selector.SelectMailbox(strAddress.substr(0, strAddress.find('@')), nullptr))
        return -1;
    CDelivery delivery;
    delivery.m_pRecord = std::move(selector.m_pPending);
    delivery.m_pRecord->m_strTo = strAddress;
    delivery.m_pText = pText;

    CRound& round = *m_pForming;
    CMailboxWork*& pBox = round.m_byIndexPath[selector.m_strIndexPath];
    if (!pBox) {
        round.m_mailboxes.push_back(std::make_unique<CMailboxWork>());
        pBox = round.m_mailboxes.back().get();
        pBox->m_strIndexPath = selector.m_strIndexPath;
        pBox->m_strRecipient = selector.RecipientForRepair();   // once per mailbox of the round
    }
    delivery.m_nTicket = round.m_nTickets++;
    // Sized as tickets are given, failed until the round says otherwise: whatever
    // becomes of the round, every ticket has an outcome to read.
    round.m_outcomes.push_back(COutcome{});
    pBox->m_tickets.push_back(delivery.m_nTicket);
    pBox->m_deliveries.push_back(std::move(delivery));
    return pBox->m_tickets.back();
}

int CDeliveryBatch::AddCommit(std::unique_ptr<CMailServer> pServer)
{
    pServer->m_bOnLoopThread = false;                 // FinishRound tells, on the loop
    m_pForming->m_commits.push_back(CCommit{std::move(pServer), false, std::string()});
    return static_cast<int>(m_pForming->m_commits.size()) - 1;
}

CDeliveryBatch::CRoundPtr CDeliveryBatch::TakeRound()
{
    CRoundPtr pRound = std::move(m_pForming);
    m_pForming.reset(new CRound);
    return pRound;
}

CMailServer& CDeliveryBatch::IndexFor(const std::string& strIndexPath)
{
    std::unique_ptr<CMailServer>& pIndex = m_indexes[strIndexPath];
    if (!pIndex) {
        pIndex = std::make_unique<CMailServer>();
        pIndex->m_strIndexPath = strIndexPath;
        pIndex->m_bOnLoopThread = false;
        pIndex->m_bReadsAway = true;     // repairs what it cannot read; the round tells
    }
    return *pIndex;
}

namespace {

// The text of the exception being handled, whatever its type.
std::string CurrentFailure()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

void Fail(CMailboxWork& box, CDeliveryBatch::EResult nResult, const std::string& strWhat,
          std::vector<CDeliveryBatch::COutcome>& outcomes, bool bRemoveFiles)
{
    box.m_bFailed = true;
    box.m_open.clear();                                // closed, errors no longer matter
    box.m_tempFile.Close();
    for (const int nTicket : box.m_tickets) {
        outcomes[static_cast<size_t>(nTicket)].m_nResult = nResult;
        outcomes[static_cast<size_t>(nTicket)].m_strWhat = strWhat;
    }
    for (std::string* pTemp : {&box.m_strTemp, &box.m_strUidTemp}) {
        if (!pTemp->empty())
            CFile::RemoveQuietly(*pTemp);
        pTemp->clear();
    }
    if (bRemoveFiles) {
        // Named by no index on disk: a file whose data may be torn must not stay.
        for (const std::string& strFile : box.m_files)
            CFile::RemoveQuietly(strFile);
    }
}

void TakeRepairs(CMailServer& index, std::vector<CRepairReport>& repairs)
{
    for (CRepairReport& report : index.m_repairs)
        repairs.push_back(std::move(report));
    index.m_repairs.clear();
}

// The next number after nLast that nothing holds; 0 when all are in use.
int NextFree(const CMailServer::CNumberSet& inUse, int nLast)
{
    for (int nTry = 0; nTry < CMailServer::kMaxNumber; ++nTry) {
        const int nNumber = nLast + 1;
        nLast = nNumber == CMailServer::kMaxNumber ? 0 : nNumber;
        if (!inUse.test(static_cast<size_t>(nNumber)))
            return nNumber;
    }
    return 0;
}

enum class EMade { made, taken, failed };

// A message file made new (O_EXCL), under the mailbox's lock with its index read: a
// name found taken that the index does not list is a crash's leftover, reclaimed once
// old enough (else the caller takes the next number).
EMade CreateNew(CFile& file, const std::string& strPath, CMailServer& index, std::string& strWhat)
{
    const unsigned nMode = CFile::modeCreate | CFile::modeCreateNew | CFile::modeWrite | CFile::shareDenyWrite;
    CFileException error(CFileException::none, 0, strPath);
    if (file.Open(strPath, nMode, &error))
        return EMade::made;
    if (error.m_lOsError == EEXIST && index.ReclaimUnlisted(strPath) && file.Open(strPath, nMode, &error))
        return EMade::made;
    if (error.m_lOsError == EEXIST)
        return EMade::taken;
    strWhat = error.what();
    return EMade::failed;
}

// A message file just made gets its text, and its writeback starts (so that the
// round's first sync finds it on its way); a torn file must not look like a message,
// so one whose text fails to come or to be written is removed.
template <typename FnText>
void WriteNew(CFile& file, const std::string& strPath, const FnText& fnText)
{
    try {
        const std::string& strText = fnText();
        file.Write(strText.data(), strText.size());
        file.StartWriteback();
    } catch (...) {
        file.Close();
        CFile::RemoveQuietly(strPath);
        throw;
    }
}

// A spooled text gets a second name: a link never replaces one. A mailbox on another
// file system than the spool's gets a copy.
EMade LinkNew(const CSpoolFilePtr& pSpool, const std::string& strPath, CMailServer& index,
              std::shared_ptr<CFile>& pFile, bool& bShared, std::string& strWhat)
{
    const CSpoolFile& spool = *pSpool;
    for (int nTry = 0; nTry < 2; ++nTry) {
        try {
            CFile::Link(spool.m_strPath, strPath);
            pFile = std::shared_ptr<CFile>(pSpool, &pSpool->m_file);   // the descriptor that wrote it
            bShared = true;
            return EMade::made;
        } catch (const CFileException& e) {
            if (e.m_lOsError == EEXIST) {
                if (nTry == 0 && index.ReclaimUnlisted(strPath))
                    continue;
                return EMade::taken;
            }
            if (e.m_lOsError != EXDEV && e.m_lOsError != EPERM && e.m_lOsError != EMLINK)
                throw;
        }
        break;
    }
    pFile = std::make_shared<CFile>();
    const EMade made = CreateNew(*pFile, strPath, index, strWhat);
    if (made != EMade::made)
        return made;
    WriteNew(*pFile, strPath, [&spool]() { return CFile::ReadWholeFile(spool.m_strPath); });
    bShared = false;
    return EMade::made;
}

// Step 1 for one mailbox, under its lock with its index read: each delivery's message
// file under the next number no record and no file holds, written from the text in
// memory (its writeback started, so that the round's first sync finds it on its way)
// or linked to the spool. A delivery whose file cannot be made fails alone; what
// remains are the deliveries the rest of the round carries.
void MakeFiles(CMailServer& index, CMailboxWork& box, std::vector<CDeliveryBatch::COutcome>& outcomes)
{
    CMailServer::CNumberSet inUse;
    index.GetNumbersInIndex(inUse);
    int nLast =
        index.m_nLastNumber >= 0 && index.m_nLastNumber < CMailServer::kMaxNumber ? index.m_nLastNumber : 0;
    box.m_tickets.clear();
    for (CDelivery& delivery : box.m_deliveries) {
        CDeliveryBatch::COutcome& outcome = outcomes[static_cast<size_t>(delivery.m_nTicket)];
        CMail& record = *delivery.m_pRecord;
        CDeliveryText& text = *delivery.m_pText;
        const std::string strBase = record.m_strFileName;      // ends in "."
        try {
            std::shared_ptr<CFile> pFile;
            bool bShared = false;
            EMade made = EMade::taken;
            std::string strWhat = kNumbersInUse;
            int nNumber = 0;
            while (made == EMade::taken) {
                nNumber = NextFree(inUse, nLast);
                if (nNumber == 0)
                    break;
                inUse.set(static_cast<size_t>(nNumber));      // taken or made: not again
                record.m_strFileName = strBase + std::to_string(nNumber);
                if (text.IsSpooled()) {
                    made = LinkNew(text.GetSpoolFile(), record.m_strFileName, index, pFile, bShared, strWhat);
                    continue;
                }
                pFile = std::make_shared<CFile>();
                made = CreateNew(*pFile, record.m_strFileName, index, strWhat);
                if (made != EMade::made)
                    continue;
                // The serial step only once a file is had, as a single delivery's.
                WriteNew(*pFile, record.m_strFileName, [&text]() -> const std::string& { return text.Prepared(); });
            }
            if (made != EMade::made) {
                outcome = CDeliveryBatch::COutcome{CDeliveryBatch::notStored, strWhat};
                continue;
            }
            nLast = nNumber == CMailServer::kMaxNumber ? 0 : nNumber;
            record.m_strSubject = text.IsSpooled() ? text.GetSubject() : CMailServer::SubjectOf(text.Prepared());
            record.m_dwSize = static_cast<uint32_t>(text.GetSize());   // fits: checked at Add
            box.m_tickets.push_back(delivery.m_nTicket);
            box.m_files.push_back(record.m_strFileName);
            box.m_open.push_back(std::move(pFile));
            box.m_shared.push_back(bShared);
            box.m_records.push_back(std::move(delivery.m_pRecord));
        } catch (...) {
            outcome = CDeliveryBatch::COutcome{CDeliveryBatch::storeError, CurrentFailure()};
        }
    }
    index.m_nLastNumber = nLast;
}

}  // namespace

// Any failure inside a round, of whatever type, fails exactly the deliveries of the
// mailbox it belongs to; one that escapes a step fails every mailbox not done yet.
void CDeliveryBatch::RunRound(CRound& round)
{
    std::vector<COutcome>& outcomes = round.m_outcomes;
    outcomes.resize(static_cast<size_t>(round.m_nTickets));
    try {
        RunSteps(round);
    } catch (...) {
        const std::string strWhat = CurrentFailure();
        for (const auto& pBox : round.m_mailboxes) {
            if (pBox->m_bFailed || pBox->m_bDone)
                continue;
            // Listed already: the files must stay.
            Fail(*pBox, storeError, strWhat, outcomes, !pBox->m_bListed);
            IndexFor(pBox->m_strIndexPath).ReleaseIndex();
            pBox->m_pLock.reset();
        }
    }
}

void CDeliveryBatch::RunSteps(CRound& round)
{
    std::vector<COutcome>& outcomes = round.m_outcomes;
    // A mailbox whose round failed after its records joined the index in memory: that
    // copy is dropped, and the next round reads the file.
    auto boxFailure = [&](CMailboxWork& box, EResult nResult, const std::string& strWhat, bool bRemoveFiles) {
        Fail(box, nResult, strWhat, outcomes, bRemoveFiles);
        IndexFor(box.m_strIndexPath).ReleaseIndex();
    };

    // 0. Each mailbox's lock, held from looking at its index to the rename of the new
    //    one, so that no other process's round or commit comes in between. Taken in the
    //    order of the index paths, so that two processes' rounds never wait for each
    //    other in a circle. A lock not had within its bound fails that mailbox's
    //    deliveries (the sender is told to try again later); the others go on.
    std::vector<CMailboxWork*> byPath;
    for (const auto& pBox : round.m_mailboxes)
        byPath.push_back(pBox.get());
    std::sort(byPath.begin(), byPath.end(), [](const CMailboxWork* a, const CMailboxWork* b) {
        return a->m_strIndexPath < b->m_strIndexPath;
    });
    for (CMailboxWork* pBox : byPath) {
        pBox->m_pLock = std::make_unique<CFileLock>();
        if (!pBox->m_pLock->Lock(CMailServer::MailboxLockPath(pBox->m_strIndexPath), CMailServer::MailboxLockWaitMs()))
            Fail(*pBox, storeError, kMailboxLocked, outcomes, true);
    }

    // 1. The message files, and the new indexes written but not synced; the index in
    //    memory is checked against the file under the lock.
    for (const auto& pBox : round.m_mailboxes) {
        CMailboxWork& box = *pBox;
        if (box.m_bFailed)
            continue;
        CMailServer& index = IndexFor(box.m_strIndexPath);
        // An index that cannot be read is repaired here, under the lock; what the repair
        // has to tell goes back with the round, for the loop.
        index.SetRepairRecipient(box.m_strRecipient);
        try {
            index.RefreshIndexUnder(*box.m_pLock);
        } catch (...) {
            TakeRepairs(index, round.m_repairs);
            boxFailure(box, storeError, CurrentFailure(), true);
            continue;
        }
        TakeRepairs(index, round.m_repairs);
        try {
            MakeFiles(index, box, outcomes);
            if (box.m_tickets.empty()) {
                box.m_bFailed = true;          // each failed alone; the index stays as it is
                continue;
            }
            for (auto& pRecord : box.m_records) {
                index.m_uids.Assign(*pRecord);
                index.m_pMails->push_back(std::move(pRecord));
            }
            // The new ids appended to the side file in place, or now and then the whole
            // list through a temporary file renamed below (store/UidList.h).
            box.m_strUidFile = CFile::RefuseAllButFile(CUidList::PathFor(index.m_strIndexPath));
            if (!index.m_uids.CanAppend() || !index.m_uids.AppendTo(box.m_strUidFile))
                box.m_strUidTemp = CFile::WriteTemporary(box.m_strUidFile, index.m_uids.Bytes());
            CArchive ar(index.m_strIndexPath);
            index.Serialize(ar);
            box.m_strIndexFile = CFile::RefuseAllButFile(index.m_strIndexPath);
            box.m_strTemp = CFile::WriteTemporary(box.m_strIndexFile, ar.GetBytes(), box.m_tempFile);
            box.m_written = box.m_tempFile.GetStatus();
        } catch (...) {
            boxFailure(box, indexError, CurrentFailure(), true);
        }
    }

    // 2. Every message's data, and every new index's, on stable storage. The index is
    //    synced first: the messages' writeback began when they were written (a spooled
    //    text's begins here), so on a journalling file system the index's sync commits
    //    their blocks too, and theirs then find nothing left but their own flush. Each
    //    file is new and its name becomes durable by the directory sync of step 4, so
    //    fdatasync is enough.
    for (const auto& pBox : round.m_mailboxes) {
        CMailboxWork& box = *pBox;
        if (box.m_bFailed)
            continue;
        for (size_t i = 0; i < box.m_files.size(); ++i)
            if (box.m_open[i] && box.m_shared[i])
                box.m_open[i]->StartWriteback();
        try {
            // The ids' side file is renamed into place unsynced (see store/UidList.h).
            box.m_tempFile.FlushData();
            box.m_tempFile.CloseChecked();
        } catch (...) {
            boxFailure(box, indexError, CurrentFailure(), true);
            continue;
        }
        try {
            // On the descriptors that wrote them, each close checked.
            for (size_t i = 0; i < box.m_files.size(); ++i) {
                if (!box.m_open[i]) {
                    CFile::SyncFile(box.m_files[i]);
                    continue;
                }
                box.m_open[i]->FlushData();
                // A spooled text's descriptor: synced here, closed by its last holder,
                // after a sync that has left its close nothing to report.
                if (!box.m_shared[i])
                    box.m_open[i]->CloseChecked();
                box.m_open[i].reset();
            }
        } catch (...) {
            boxFailure(box, storeError, CurrentFailure(), true);
        }
    }

    // 3. Only now may an index list them.
    for (const auto& pBox : round.m_mailboxes) {
        CMailboxWork& box = *pBox;
        if (box.m_bFailed)
            continue;
        try {
            // The ids first: an index never lists a record whose id is not stored.
            if (!box.m_strUidTemp.empty()) {
                CFile::RenameOver(box.m_strUidTemp, box.m_strUidFile);
                box.m_strUidTemp.clear();
                IndexFor(box.m_strIndexPath).m_uids.WrittenWhole();
            }
            CFile::RenameOver(box.m_strTemp, box.m_strIndexFile);
            box.m_strTemp.clear();
            box.m_bListed = true;
            // A link to an index elsewhere: the file at the path is not the one written.
            if (box.m_strIndexFile == box.m_strIndexPath)
                IndexFor(box.m_strIndexPath).NoteIndexWritten(box.m_written);
            IndexFor(box.m_strIndexPath).NoteWrittenUnder(*box.m_pLock);
        } catch (...) {
            // Renamed already: listed, and its files must stay.
            boxFailure(box, indexError, CurrentFailure(), !box.m_bListed);
        }
    }

    for (const auto& pBox : round.m_mailboxes)
        pBox->m_pLock.reset();         // before the commits below take theirs

    // 4. One directory sync per mailbox: the new index and its messages' entries.
    for (const auto& pBox : round.m_mailboxes) {
        CMailboxWork& box = *pBox;
        if (box.m_bFailed)
            continue;
        try {
            CFile::SyncDirectoryOf(box.m_strIndexFile);
            if (CFile::DirectoryOf(box.m_strIndexPath) != CFile::DirectoryOf(box.m_strIndexFile))
                CFile::SyncDirectoryOf(box.m_strIndexPath);   // the messages' own directory
        } catch (...) {
            // Listed now: the files must stay. The index in memory is the file's.
            Fail(box, indexError, CurrentFailure(), outcomes, false);
            continue;
        }
        // Only now is the delivery stored.
        box.m_bDone = true;
        for (const int nTicket : box.m_tickets)
            outcomes[static_cast<size_t>(nTicket)] = COutcome{stored, std::string()};
    }

    // POP3 commits, each durable on its own, after the deliveries.
    for (CCommit& commit : round.m_commits) {
        try {
            commit.m_bSaved = commit.m_pServer->Commit();
        } catch (...) {
            commit.m_bSaved = false;
            commit.m_strWhat = CurrentFailure();     // nothing was lost: index not written
        }
    }
}

void CDeliveryBatch::FinishRound(CRound& round)
{
    // Last: a message box may run an event loop of its own.
    for (const CRepairReport& report : round.m_repairs)
        TellRepair(report);
    for (const COutcome& outcome : round.m_outcomes)
        if (outcome.m_nResult == indexError)
            AfxMessageBox(kIndexCreateError);     // as each delivery's own index write would
    for (const CCommit& commit : round.m_commits)
        if (commit.m_pServer->m_bIndexWriteFailed)
            AfxMessageBox(kIndexCreateError);
}

const std::vector<CDeliveryBatch::COutcome>& CDeliveryBatch::OutcomesOf(const CRound& round)
{
    return round.m_outcomes;
}

std::vector<CDeliveryBatch::CCommit>& CDeliveryBatch::CommitsOf(CRound& round)
{
    return round.m_commits;
}

std::vector<CDeliveryBatch::COutcome> CDeliveryBatch::Commit()
{
    CRoundPtr pRound = TakeRound();
    RunRound(*pRound);
    FinishRound(*pRound);
    return pRound->m_outcomes;
}
