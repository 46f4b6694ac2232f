// store/DeliveryBatch.cpp
//
// CDeliveryBatch: deliveries that share their syncs, in rounds (the order, why it is
// safe and which thread does what are in the header). The loop side numbers messages
// from a set of numbers per mailbox instead of reading the index for every delivery;
// the sync side keeps one CMailServer per mailbox whose index stays loaded between
// rounds and is read again only when the file is not the version it last read or wrote
// (a POP3 commit, another process).
#include "store/DeliveryBatch.h"

#include <algorithm>
#include <set>

#include <unistd.h>

#include "platform/Archive.h"
#include "platform/Exception.h"
#include "platform/File.h"
#include "platform/FileLock.h"
#include "platform/OperatorMessage.h"
#include "store/Mail.h"
#include "store/MailServer.h"
#include "store/TextSpool.h"

static const char kIndexCreateError[] = ".mbx create error!";
static const char kMailboxLocked[] = "the mailbox is locked by another process";

namespace {

// One mailbox's part of a round.
struct CMailboxWork {
    std::string m_strIndexPath;
    std::vector<std::unique_ptr<CMail>> m_records;     // in the order of delivery
    std::vector<std::string> m_files;                  // their message files
    // Still open from their writing; a spooled text's descriptor is shared by every
    // recipient's delivery (each round fsyncs it; the last holder closes it).
    std::vector<std::shared_ptr<CFile>> m_open;
    std::vector<bool> m_shared;
    std::vector<int> m_numbers;                        // and numbers
    std::vector<int> m_tickets;
    int m_nLastNumber = 0;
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

// What a round found in one index once it was done, for the loop's numbering.
struct CReport {
    std::string m_strIndexPath;
    bool m_bKnown = false;                             // false: the loop reads it again
    CMailServer::CNumberSet m_numbers;
    int m_nLastNumber = 0;
    bool m_bExists = false;
    CFileStatus m_status;
};

}  // namespace

struct CDeliveryBatch::CRound {
    std::vector<std::unique_ptr<CMailboxWork>> m_mailboxes;
    std::map<std::string, CMailboxWork*> m_byIndexPath;
    int m_nTickets = 0;
    std::vector<CCommit> m_commits;
    std::vector<std::string> m_touched;                // index paths counted out, once each
    std::vector<COutcome> m_outcomes;                  // by ticket, once run
    std::vector<CReport> m_reports;
};

// The loop's view of one mailbox's numbers.
struct CDeliveryBatch::CNumbers {
    CMailServer::CNumberSet m_inIndex;       // listed by the index as last known
    CMailServer::CNumberSet m_reserved;      // held by deliveries not finished yet
    CMailServer::CNumberSet m_taken;         // files found there, unlisted (another process's)
    int m_nLastNumber = 0;
    bool m_bKnown = false;
    bool m_bExists = false;                  // the index file, as last known
    CFileStatus m_status;
    int m_nOut = 0;                          // rounds out that touch this mailbox

    bool MatchesFile(const std::string& strIndexPath) const
    {
        CFileStatus status;
        const bool bExists = CFile::GetStatus(strIndexPath, status);
        return bExists == m_bExists && (!bExists || status.SameVersion(m_status));
    }

    // The next number after the last one given whose file no record and no unfinished
    // delivery holds; 0 when all are in use.
    int Next() const
    {
        const CMailServer::CNumberSet inUse = m_inIndex | m_reserved | m_taken;
        int nLast = m_nLastNumber >= 0 && m_nLastNumber < CMailServer::kMaxNumber ? m_nLastNumber : 0;
        for (int nTry = 0; nTry < CMailServer::kMaxNumber; ++nTry) {
            const int nNumber = nLast + 1;
            nLast = nNumber == CMailServer::kMaxNumber ? 0 : nNumber;
            if (!inUse.test(static_cast<size_t>(nNumber)))
                return nNumber;
        }
        return 0;
    }
};

void CDeliveryBatch::CRoundDeleter::operator()(CRound* pRound) const { delete pRound; }

CDeliveryBatch::CDeliveryBatch() : m_pForming(new CRound) {}

// Deliveries never committed leave whole message files that no record names: harmless,
// and replaced by the next delivery that takes their numbers.
CDeliveryBatch::~CDeliveryBatch() = default;

bool CDeliveryBatch::IsEmpty() const
{
    return m_pForming->m_nTickets == 0 && m_pForming->m_commits.empty();
}

int CDeliveryBatch::GetDeliveryCount() const { return m_pForming->m_nTickets; }

// The numbers of the mailbox of a selected server. They are read from the index only
// when unknown, or when the file changed while no round of this mailbox is out: a round
// out may replace the index at any moment, and reports what it wrote when it is done.
CDeliveryBatch::CNumbers& CDeliveryBatch::NumbersFor(CMailServer& server, const std::string& strAddress)
{
    std::unique_ptr<CNumbers>& pNumbers = m_numbers[server.m_strIndexPath];
    if (!pNumbers)
        pNumbers = std::make_unique<CNumbers>();
    CNumbers& numbers = *pNumbers;
    if (numbers.m_bKnown && (numbers.m_nOut > 0 || numbers.MatchesFile(server.m_strIndexPath)))
        return numbers;
    CMailServer reader;
    if (reader.OpenMailbox(strAddress) != 0)      // reads the index, or raises why not
        throw CFileException(CFileException::genericException, -1, server.m_strIndexPath);
    reader.GetNumbersInIndex(numbers.m_inIndex);
    numbers.m_nLastNumber = reader.m_nLastNumber;
    numbers.m_bExists = reader.HasIndexFile();
    numbers.m_status = reader.GetIndexStatus();
    numbers.m_bKnown = true;
    return numbers;
}

int CDeliveryBatch::Add(const std::string& strAddress, std::string& strText, std::string& strNote)
{
    auto pServer = std::make_unique<CMailServer>();
    pServer->NewMail();
    if (!pServer->SelectMailbox(strAddress.substr(0, strAddress.find('@')), nullptr))
        return -1;
    CNumbers& numbers = NumbersFor(*pServer, strAddress);
    CMail& record = *pServer->m_pPending;
    record.m_strTo = strAddress;
    pServer->m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
    const std::string strBase = record.m_strFileName;   // ends in "."
    int nNumber = 0;
    for (;;) {
        nNumber = numbers.Next();
        if (nNumber == 0)
            return -1;                                // every number is in use
        record.m_strFileName = strBase + std::to_string(nNumber);
        if (pServer->WriteMessage(strText, strNote))
            break;
        if (pServer->m_bTextTooBig)
            return kTextTooBig;
        if (!pServer->m_bFileNameTaken)
            return -1;
        // Another process's delivery (or a file left over): the next number.
        numbers.m_taken.set(static_cast<size_t>(nNumber));
    }
    std::shared_ptr<CFile> pWritten = std::move(pServer->m_pWritten);
    return Enlist(*pServer, numbers, nNumber, std::move(pWritten), false);
}

// A message file of a mailbox's next number joins the round that forms; its ticket.
int CDeliveryBatch::Enlist(CMailServer& server, CNumbers& numbers, int nNumber, std::shared_ptr<CFile> pFile,
                           bool bShared)
{
    CMailServer* pServer = &server;
    CMail& record = *pServer->m_pPending;
    numbers.m_reserved.set(static_cast<size_t>(nNumber));
    numbers.m_nLastNumber = nNumber == CMailServer::kMaxNumber ? 0 : nNumber;

    CRound& round = *m_pForming;
    CMailboxWork*& pBox = round.m_byIndexPath[pServer->m_strIndexPath];
    if (!pBox) {
        round.m_mailboxes.push_back(std::make_unique<CMailboxWork>());
        pBox = round.m_mailboxes.back().get();
        pBox->m_strIndexPath = pServer->m_strIndexPath;
    }
    const int nTicket = round.m_nTickets++;
    // Sized as tickets are given, failed until the round says otherwise: whatever
    // becomes of the round, every ticket has an outcome to read.
    round.m_outcomes.push_back(COutcome{});
    pBox->m_tickets.push_back(nTicket);
    pBox->m_nLastNumber = numbers.m_nLastNumber;
    pBox->m_numbers.push_back(nNumber);
    pBox->m_files.push_back(record.m_strFileName);
    pBox->m_open.push_back(std::move(pFile));
    pBox->m_shared.push_back(bShared);
    pBox->m_records.push_back(std::move(pServer->m_pPending));
    return nTicket;
}

// The spool's file gets a second name, the mailbox's next free number (a link never
// replaces a name: one taken is another process's delivery or a leftover, and the next
// number is tried). A mailbox on another file system gets a copy.
int CDeliveryBatch::AddSpool(const std::string& strAddress, CTextSpool& spool, std::string& strNote)
{
    if (spool.IsTooBig())
        return kTextTooBig;
    if (!spool.IsWritten())
        return -1;
    auto pServer = std::make_unique<CMailServer>();
    pServer->NewMail();
    if (!pServer->SelectMailbox(strAddress.substr(0, strAddress.find('@')), nullptr))
        return -1;
    CNumbers& numbers = NumbersFor(*pServer, strAddress);
    CMail& record = *pServer->m_pPending;
    record.m_strTo = strAddress;
    record.m_strSubject = spool.GetSubject();
    record.m_dwSize = static_cast<uint32_t>(spool.GetSize());     // fits: not too big
    pServer->m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
    const std::string strBase = record.m_strFileName;   // ends in "."
    spool.ApplySerial(strNote);                          // once, for every recipient
    for (;;) {
        const int nNumber = numbers.Next();
        if (nNumber == 0)
            return -1;                                // every number is in use
        record.m_strFileName = strBase + std::to_string(nNumber);
        try {
            CFile::Link(spool.GetPath(), record.m_strFileName);
            return Enlist(*pServer, numbers, nNumber, spool.GetFile(), true);
        } catch (const CFileException& e) {
            if (e.m_lOsError == EEXIST) {
                numbers.m_taken.set(static_cast<size_t>(nNumber));
                continue;
            }
            if (e.m_lOsError != EXDEV && e.m_lOsError != EPERM && e.m_lOsError != EMLINK)
                throw;
        }
        // No link here: the text is copied, and that copy is this delivery's own file.
        std::string strText = CFile::ReadWholeFile(spool.GetPath());
        std::string strNoNote;
        if (pServer->WriteMessage(strText, strNoNote)) {
            std::shared_ptr<CFile> pWritten = std::move(pServer->m_pWritten);
            return Enlist(*pServer, numbers, nNumber, std::move(pWritten), false);
        }
        if (!pServer->m_bFileNameTaken)
            return -1;
        numbers.m_taken.set(static_cast<size_t>(nNumber));
    }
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
    std::set<std::string> touched;
    for (const auto& pBox : pRound->m_mailboxes)
        touched.insert(pBox->m_strIndexPath);
    for (const CCommit& commit : pRound->m_commits)
        touched.insert(commit.m_pServer->m_strIndexPath);
    for (const std::string& strPath : touched) {
        std::unique_ptr<CNumbers>& pNumbers = m_numbers[strPath];
        if (!pNumbers)
            pNumbers = std::make_unique<CNumbers>();
        ++pNumbers->m_nOut;
        pRound->m_touched.push_back(strPath);
    }
    return pRound;
}

CMailServer& CDeliveryBatch::IndexFor(const std::string& strIndexPath)
{
    std::unique_ptr<CMailServer>& pIndex = m_indexes[strIndexPath];
    if (!pIndex) {
        pIndex = std::make_unique<CMailServer>();
        pIndex->m_strIndexPath = strIndexPath;
        pIndex->m_bOnLoopThread = false;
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
            ::unlink(pTemp->c_str());
        pTemp->clear();
    }
    if (bRemoveFiles) {
        // Named by no index on disk: a file whose data may be torn must not stay.
        for (const std::string& strFile : box.m_files)
            ::unlink(strFile.c_str());
    }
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

    // 1. The new indexes, written but not synced; the index in memory is checked against
    //    the file under the lock.
    for (const auto& pBox : round.m_mailboxes) {
        CMailboxWork& box = *pBox;
        if (box.m_bFailed)
            continue;
        CMailServer& index = IndexFor(box.m_strIndexPath);
        try {
            index.RefreshIndexUnder(*box.m_pLock);
        } catch (...) {
            boxFailure(box, storeError, CurrentFailure(), true);
            continue;
        }
        try {
            index.m_nLastNumber = box.m_nLastNumber;
            // An index repaired meanwhile may list these messages already, from their
            // files: the deliveries' own records take those ones' places.
            const std::set<std::string> names(box.m_files.begin(), box.m_files.end());
            std::erase_if(*index.m_pMails, [&names](const std::unique_ptr<CMail>& pListed) {
                return names.count(pListed->m_strFileName) != 0;
            });
            for (auto& pRecord : box.m_records) {
                index.m_uids.Assign(*pRecord);
                index.m_pMails->push_back(std::move(pRecord));
            }
            box.m_strUidFile = CFile::RefuseAllButFile(CUidList::PathFor(index.m_strIndexPath));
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
            CFile::RenameOver(box.m_strUidTemp, box.m_strUidFile);
            box.m_strUidTemp.clear();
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

    // What each index holds now, for the loop's numbering.
    for (const std::string& strPath : round.m_touched) {
        CReport report;
        report.m_strIndexPath = strPath;
        CMailServer& index = IndexFor(strPath);
        try {
            index.RefreshIndex();
            index.GetNumbersInIndex(report.m_numbers);
            report.m_nLastNumber = index.m_nLastNumber;
            report.m_bExists = index.HasIndexFile();
            report.m_status = index.GetIndexStatus();
            report.m_bKnown = true;
        } catch (...) {
            index.ReleaseIndex();
        }
        round.m_reports.push_back(std::move(report));
    }
}

void CDeliveryBatch::FinishRound(CRound& round)
{
    for (const CReport& report : round.m_reports) {
        CNumbers& numbers = *m_numbers[report.m_strIndexPath];
        if (report.m_bKnown) {
            if (!numbers.m_bKnown)
                numbers.m_nLastNumber = report.m_nLastNumber;
            numbers.m_inIndex = report.m_numbers;
            numbers.m_bExists = report.m_bExists;
            numbers.m_status = report.m_status;
        }
        numbers.m_bKnown = report.m_bKnown;
    }
    for (const auto& pBox : round.m_mailboxes)
        for (const int nNumber : pBox->m_numbers)
            m_numbers[pBox->m_strIndexPath]->m_reserved.reset(static_cast<size_t>(nNumber));
    // Names found taken were other processes' deliveries, listed by now or given up:
    // tried again, they cost one failed create each.
    for (const std::string& strPath : round.m_touched)
        m_numbers[strPath]->m_taken.reset();
    for (const std::string& strPath : round.m_touched)
        --m_numbers[strPath]->m_nOut;

    // Last: a message box may run an event loop of its own.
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
