// store/MailServer.cpp
//
// CMailServer: one mailbox for one client. A mailbox is the directory R/M under the
// mail root R, holding the index M.mbx, the messages M.1 to M.999 and the backups
// old.n of deleted messages.
//
// Durability: an operation reports success only when its data is on stable storage.
// A message file is written and fsynced before SaveMessage gives true; its directory
// entry becomes durable with the index, which lives in the same directory and is
// always replaced whole (temporary file, fsync, rename, directory fsync), so it is
// either the old or the new one, and a record is never durable before its message. Commit first links every marked
// message to its old.n name, makes the links durable, writes the index without those
// records, and only then unlinks the message files: at any instant each marked message
// is still listed or has its backup.
//
// Errors: results are true/false or a count; file and archive failures of reading pass
// to the caller as CFileException / CArchiveException, as do failures writing a message.
#include "store/MailServer.h"

#include <atomic>
#include <cerrno>

#include <unistd.h>

#include "store/UserDirectory.h"
#include "platform/Archive.h"
#include "platform/OperatorMessage.h"
#include "store/IndexRepair.h"
#include "store/SerialNo.h"
#include "store/StoreReads.h"

static const char kIndexCreateError[] = ".mbx create error!";
static const char kMailClass[] = "CMail";
static const char kSubjectTag[] = "Subject:";
static constexpr long long kLeftoverAgeS = 600;
static constexpr int kIndexLockTries = 5;
static constexpr unsigned kIndexLockWaitUs = 200;
static constexpr uint16_t kMailSchema = 1;

static const CStoreContext* g_pInstalledContext = nullptr;   // loop thread only

CMailServer::CMailServer(const CStoreContext* pContext) : m_pContext(pContext) {}

const CStoreContext* CStoreContext::Installed()
{
    return g_pInstalledContext;
}

void CStoreContext::Install(const CStoreContext* pContext)
{
    g_pInstalledContext = pContext;
}

bool IsSafeMailboxName(const std::string& strMailbox)
{
    return !strMailbox.empty() && strMailbox != "." && strMailbox != ".." &&
           strMailbox.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

const CStoreContext& CStoreContext::Resolve(const CStoreContext* pContext)
{
    static const CStoreContext kNone;
    if (pContext)
        return *pContext;
    return g_pInstalledContext ? *g_pInstalledContext : kNone;
}

const CStoreContext& CMailServer::Context() const
{
    return CStoreContext::Resolve(m_pContext);
}

CMailServer::~CMailServer() = default;

void CMailServer::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar.WriteWord(static_cast<uint16_t>(m_nLastNumber));
        const size_t nCount = m_pMails ? m_pMails->size() : 0;
        if (nCount > 0xFFFF)
            throw CArchiveException(CArchiveException::badIndex, ar.GetFileName());
        ar.WriteWord(static_cast<uint16_t>(nCount));
        for (size_t i = 0; i < nCount; ++i) {
            ar.WriteClassTag(kMailClass, kMailSchema);
            (*m_pMails)[i]->Serialize(ar);
        }
        return;
    }
    m_nLastNumber = ar.ReadWord();
    const uint16_t wCount = ar.ReadWord();
    for (uint32_t i = 0; i < wCount; ++i) {
        ar.ReadClassTag(kMailClass, kMailSchema);
        auto pMail = std::make_unique<CMail>();
        pMail->Serialize(ar);
        m_pMails->push_back(std::move(pMail));
    }
}

bool CMailServer::NewMail()
{
    if (m_pPending)
        return false;
    m_pPending = std::make_unique<CMail>();
    return true;
}

bool CMailServer::SelectMailbox(const std::string& strUser, const std::string* pPassword)
{
    const CStoreContext& context = Context();
    const CUserDirectory* pDirectory = context.m_pDirectory;
    std::string strMailbox;
    if (!pDirectory || !pDirectory->FindMailbox(strUser, strMailbox))
        return false;
    // A name from a file that would lead outside the mail root is no mailbox at all.
    if (!IsSafeMailboxName(strMailbox))
        return false;
    if (pPassword && !pDirectory->CheckPassword(strUser, *pPassword))
        return false;
    if (m_bReadsAway)
        m_strRecipient = pDirectory->MailboxRecipient(strMailbox);   // the directory is the loop's

    // A new selection starts with no index and no marks of an earlier one.
    ReleaseIndex();
    m_markedFiles.clear();
    m_dwDeleteMask = 0;
    // Every file of the mailbox is then reached from the root without following a link
    // (platform/PathAt.h): its directory swapped for a link is refused, not written through.
    const std::string strRoot = context.MailRoot();
    CFile::ConfineBelow(strRoot);
    const std::string strBase = strRoot + "/" + strMailbox + "/" + strMailbox;
    m_strIndexPath = strBase + ".mbx";
    if (m_pPending)
        m_pPending->m_strFileName = strBase + ".";
    return true;
}

bool CMailServer::Logon(const std::string& strUser, const std::string& strPassword)
{
    return SelectMailbox(strUser, &strPassword);
}

int CMailServer::OpenMailbox(const std::string& strAddress)
{
    const std::string strUser = strAddress.substr(0, strAddress.find('@'));
    if (!SelectMailbox(strUser, nullptr)) {
        m_pPending.reset();
        return 1;
    }
    ReadOrStartIndex();
    if (m_pPending) {
        NumberPending();
        m_pPending->m_strTo = strAddress;
    }
    return 0;
}

// The next number after m_nLastNumber whose file no record of the index names. When
// all 999 are taken the record keeps its name ending in "." and SaveMessage refuses.
void CMailServer::NumberPending(const std::set<std::string>* pTaken)
{
    std::set<std::string> inUse;
    for (const auto& pMail : *m_pMails)
        inUse.insert(pMail->m_strFileName);
    if (pTaken)
        inUse.insert(pTaken->begin(), pTaken->end());
    const std::string strBase = m_pPending->m_strFileName;     // ends in "."
    int nLast = m_nLastNumber >= 0 && m_nLastNumber < kMaxNumber ? m_nLastNumber : 0;
    for (int nTry = 0; nTry < kMaxNumber; ++nTry) {
        const int nNumber = nLast + 1;
        nLast = nNumber == kMaxNumber ? 0 : nNumber;
        const std::string strName = strBase + std::to_string(nNumber);
        if (!inUse.count(strName)) {
            m_nLastNumber = nLast;
            m_pPending->m_strFileName = strName;
            return;
        }
    }
}

// Writing and syncing are separate steps so that deliveries may share a sync. The
// message file's directory is not synced here: the index's directory sync that must
// follow before the message counts as delivered is the same directory's. Writeback
// starts at once, so that the round's first fsync (its index's) commits this file's
// blocks with its own, and the message's own fsync finds little left to do.
static void WriteMessageFile(CFile& file, const std::string& strText, size_t nLength)
{
    file.Write(strText.data(), nLength);
    file.StartWriteback();
}

// The fsync on the descriptor that wrote the data, and the close's own result: a
// network file system may report a failed write at either.
static void SyncMessageFile(CFile& file)
{
    file.Flush();
    file.CloseChecked();
}

static std::atomic<unsigned long long> g_ullMaxTextBytes{CMailServer::kMaxTextBytes};

unsigned long long CMailServer::MaxTextBytes()
{
    return g_ullMaxTextBytes;
}

void CMailServer::SetMaxTextBytes(unsigned long long ullBytes)
{
    g_ullMaxTextBytes = ullBytes;
}

// A name found taken counts as in use, and the next free number is tried.
bool CMailServer::SaveMessage(std::string& strText, std::string& strNote)
{
    std::set<std::string> taken;
    for (int nTry = 0; nTry < kMaxNumber; ++nTry) {
        if (StoreMessage(strText, strNote, true))
            return true;
        if (!m_bFileNameTaken)
            return false;
        taken.insert(m_pPending->m_strFileName);
        std::string& strName = m_pPending->m_strFileName;
        strName.erase(strName.rfind('.') + 1);    // back to the base ending in "."
        NumberPending(&taken);
    }
    return false;
}

bool CMailServer::WriteMessage(std::string& strText, std::string& strNote)
{
    return StoreMessage(strText, strNote, false);
}

std::string CMailServer::SubjectOf(const std::string& strText)
{
    const size_t nSubject = strText.find(kSubjectTag);
    if (nSubject == std::string::npos)
        return std::string();
    const size_t nStart = nSubject + sizeof kSubjectTag - 1;
    const size_t nEnd = strText.find_first_of("\r\n", nStart);
    return strText.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
}

bool CMailServer::StoreMessage(std::string& strText, std::string& strNote, bool bSync)
{
    m_pWritten.reset();
    if (!m_pMails || !m_pPending)
        return false;
    m_bFileNameTaken = false;
    // The index keeps a size in 32 bits: a longer text would be listed with a wrapped
    // size and sent cut. Refused before any file or serial number is spent on it.
    m_bTextTooBig = static_cast<unsigned long long>(strText.size()) > MaxTextBytes();
    if (m_bTextTooBig)
        return false;
    const std::string strPath = m_pPending->m_strFileName;
    if (strPath.empty() || strPath.back() == '.')
        return false;                  // every number is in use
    // Made new (O_EXCL): a file of this name that no record names may be another
    // process's delivery not yet listed, and is never replaced then; the caller takes
    // the next free number. Only one left over for long is reclaimed.
    auto pFile = std::make_unique<CFile>();
    CFile& file = *pFile;
    const unsigned nMode = CFile::modeCreate | CFile::modeCreateNew | CFile::modeWrite | CFile::shareDenyWrite;
    CFileException error(CFileException::none, 0, strPath);
    if (!file.Open(strPath, nMode, &error)) {
        if (error.m_lOsError != EEXIST)
            return false;
        if (!ReclaimLeftover(strPath) || !file.Open(strPath, nMode, &error)) {
            m_bFileNameTaken = error.m_lOsError == EEXIST;
            return false;
        }
    }
    const size_t nLength = strText.size();
    ApplySerialNo(strText, strNote);
    try {
        WriteMessageFile(file, strText, nLength);
        if (bSync)
            SyncMessageFile(file);
    } catch (const CFileException&) {
        file.Close();
        CFile::RemoveQuietly(strPath);   // a torn file must not look like a message
        throw;
    }
    if (!bSync)
        m_pWritten = std::move(pFile);   // synced and closed by the round, on this descriptor
    m_pPending->m_strSubject = SubjectOf(strText);
    m_pPending->m_dwSize = static_cast<uint32_t>(nLength);   // fits: checked above
    return true;
}

// Reads the index file into a new list; false when it cannot be opened. Readers share
// the file (a shared lock): it is only ever replaced whole, by rename, so two readers
// (two processes, or two threads) need not fail each other; a program that holds it
// exclusively still makes the open fail. An index that cannot be decoded is repaired
// (IndexRepair.h) by an object used on the loop thread, which tells what it did at
// once, and by one whose reads are made away from the loop (m_bReadsAway), which keeps
// that for the loop (a POP3 session's, a delivery round's); only when the repair
// fails, or for any other object (a POP3 commit on a sync thread), does its archive
// error pass to the caller. Two threads may read
// one index at the same instant, and each takes the file's lock for itself: a lock held
// by the other is waited out for a few tries.
bool CMailServer::ReadIndex(bool bMailboxLocked)
{
    m_bRepaired = false;
    CStoreReads::BeforeRead(m_strIndexPath);
    CFile file;
    CFileException error(CFileException::none, -1, m_strIndexPath);
    for (int nTry = 0;; ++nTry) {
        if (file.Open(m_strIndexPath, CFile::modeRead | CFile::shareDenyWrite | CFile::modeNoFollow, &error))
            break;
        // A link as the index or on the way to it (the mailbox directory) is refused,
        // never taken for a mailbox without an index.
        if (error.m_lOsError == ELOOP || error.m_lOsError == EXDEV)
            throw CFileException(CFileException::badPath, error.m_lOsError, m_strIndexPath);
        if (error.m_cause != CFileException::sharingViolation || nTry == kIndexLockTries)
            return false;
        ::usleep(kIndexLockWaitUs);
    }
    const CFileStatus status = file.GetStatus();
    const std::string strBytes = file.ReadAll();
    file.Close();
    m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
    try {
        CArchive ar(strBytes, m_strIndexPath);
        Serialize(ar);
    } catch (const CArchiveException& e) {
        ReleaseIndex();
        // Unreadable: kept aside and rebuilt from the message files, then read anew.
        if (!m_bOnLoopThread && !m_bReadsAway)
            throw;
        // Made under the lock a round already holds (RefreshIndexUnder), else under its own.
        CRepairReport report;
        const bool bReadAgain = RepairUnreadableIndex(m_strIndexPath, strBytes, status, DescribeDamage(e.m_cause),
                                                      bMailboxLocked || m_bUnderLock, RecipientForRepair(), report);
        if (m_bReadsAway)
            m_repairs.push_back(report);
        else
            TellRepair(report);
        if (!bReadAgain)
            throw;
        const bool bRepaired = report.m_bRepaired;
        if (!ReadIndex(bMailboxLocked))
            return false;
        m_bRepaired = m_bRepaired || bRepaired;
        return true;
    }
    m_uids.Read(m_strIndexPath);
    m_indexStatus = status;
    m_timeIndex = status.m_mtime;
    m_bIndexFile = true;
    return true;
}

// The user a rebuilt index's records are addressed to: the mailbox's own recipient in
// the user directory, which only the loop thread may ask (an object reading away from
// it asked at its selection).
std::string CMailServer::RecipientForRepair() const
{
    if (m_bReadsAway)
        return m_strRecipient;
    const std::string strBase = m_strIndexPath.substr(0, m_strIndexPath.rfind('.'));
    const std::string strMailbox = strBase.substr(strBase.rfind('/') + 1);
    const CUserDirectory* pDirectory = Context().m_pDirectory;
    return pDirectory ? pDirectory->MailboxRecipient(strMailbox) : strMailbox;
}

bool CMailServer::ReadIndexAway()
{
    if (m_pMails)
        return true;
    if (m_strIndexPath.empty())
        return false;
    return ReadIndex();
}

void CMailServer::TellRepairs()
{
    std::vector<CRepairReport> repairs;
    repairs.swap(m_repairs);
    for (const CRepairReport& report : repairs)
        TellRepair(report);
}

int CMailServer::NumberOf(const CMail& mail)
{
    const std::string& strName = mail.m_strFileName;
    const size_t nDot = strName.rfind('.');
    if (nDot == std::string::npos || nDot + 1 >= strName.size() || strName.size() - nDot > 4)
        return 0;
    int nNumber = 0;
    for (size_t i = nDot + 1; i < strName.size(); ++i) {
        if (strName[i] < '0' || strName[i] > '9')
            return 0;
        nNumber = nNumber * 10 + (strName[i] - '0');
    }
    return nNumber <= kMaxNumber ? nNumber : 0;
}

static std::atomic<int> g_nMailboxLockWaitMs{CMailServer::kMailboxLockWaitMs};   // read by sync threads

int CMailServer::MailboxLockWaitMs()
{
    return g_nMailboxLockWaitMs;
}

void CMailServer::SetMailboxLockWaitMs(int nMs)
{
    g_nMailboxLockWaitMs = nMs;
}

std::string CMailServer::MailboxLockPath(const std::string& strIndexPath)
{
    return CFileLock::LockPathFor(strIndexPath);
}

// The file's status alone can miss a change: a new index may get the inode of the one
// it replaced, the same size, and a time stamp of the same clock tick. The lock file's
// count of writes cannot.
void CMailServer::RefreshIndexUnder(CFileLock& lock)
{
    unsigned long long ullCount = 0;
    const bool bCount = lock.ReadCount(ullCount);
    if (!bCount || !m_bGenerationKnown || ullCount != m_ullGeneration)
        ReleaseIndex();
    m_bUnderLock = true;                 // a repair needs no lock of its own then
    try {
        RefreshIndex();
    } catch (...) {
        m_bUnderLock = false;
        throw;
    }
    m_bUnderLock = false;
    m_ullGeneration = ullCount;
    m_bGenerationKnown = bCount;
}

void CMailServer::NoteWrittenUnder(CFileLock& lock)
{
    unsigned long long ullCount = 0;
    if (!lock.ReadCount(ullCount)) {
        m_bGenerationKnown = false;
        return;
    }
    lock.WriteCount(ullCount + 1);
    m_ullGeneration = ullCount + 1;
    m_bGenerationKnown = true;
}

// A file that no record names and that nobody has written for kLeftoverAgeS is left
// over (a crash between message and index, an index that could not be written, a
// commit cut short after its backup link): no delivery lives that long between its
// file and its index. It is removed so its number serves again, but only under the
// mailbox's lock, taken without waiting, with the index read afresh under it: no
// other process removes or lists it meanwhile. Its data may still be a backup's
// (old.n, a link), which keeps it. True when it was removed.
bool CMailServer::IsLeftoverAge(const std::string& strPath)
{
    CFileStatus status;
    return CFile::GetStatus(strPath, status) &&
           status.m_llMtimeNs / 1000000000LL <= CTime::GetCurrentTime().GetTime() - kLeftoverAgeS;
}

bool CMailServer::ReclaimUnlisted(const std::string& strPath)
{
    if (!m_pMails || !IsLeftoverAge(strPath))
        return false;
    for (const auto& pMail : *m_pMails)
        if (pMail->m_strFileName == strPath)
            return false;
    return CFile::RemoveQuietly(strPath);
}

bool CMailServer::ReclaimLeftover(const std::string& strPath)
{
    if (!IsLeftoverAge(strPath))
        return false;
    CFileLock lock;
    if (!lock.Lock(MailboxLockPath(m_strIndexPath), 0))
        return false;
    CMailServer reader;                 // this object's own list may be a round's
    reader.m_strIndexPath = m_strIndexPath;
    reader.m_bOnLoopThread = false;
    try {
        reader.RefreshIndex();
    } catch (const CException&) {
        return false;
    }
    for (const auto& pMail : *reader.m_pMails)
        if (pMail->m_strFileName == strPath)
            return false;
    return CFile::RemoveQuietly(strPath);
}

void CMailServer::RefreshIndex()
{
    CFileStatus status;
    const bool bExists = CFile::GetStatus(m_strIndexPath, status);
    if (m_pMails && bExists == m_bIndexFile && (!bExists || status.SameVersion(m_indexStatus)))
        return;
    ReleaseIndex();
    ReadOrStartIndex();
}

// The index as it is, or a new one when there is none. Another process may make the
// first index between a failed read and the look for one: it is read then, not taken
// for an index that cannot be had.
void CMailServer::ReadOrStartIndex()
{
    for (int nTry = 0;; ++nTry) {
        if (ReadIndex() || StartNewIndex(nTry == kIndexLockTries))
            return;
    }
}

// No index could be read: a new mailbox, if its directory is there (reached as its files
// are, never through a link) and no index file exists that could not be had (in use, not
// readable), which is raised with its cause.
bool CMailServer::StartNewIndex(bool bLastTry)
{
    const std::string strDir = CFile::DirectoryOf(m_strIndexPath);
    const int fdDir = CFile::OpenDirectoryOf(m_strIndexPath);
    if (fdDir < 0)
        throw CFileException(CFileException::badPath, errno == ELOOP || errno == EXDEV ? errno : ENOENT, strDir);
    ::close(fdDir);
    if (CFile::GetStatus(m_strIndexPath, m_indexStatus)) {
        CFile file;
        CFileException error(CFileException::genericException, -1, m_strIndexPath);
        if (file.Open(m_strIndexPath, CFile::modeRead | CFile::shareDenyWrite | CFile::modeNoFollow, &error) &&
            !bLastTry)
            return false;                // made meanwhile: read it
        throw error;
    }
    m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
    m_uids.Read(m_strIndexPath);         // a side file may outlive a lost index
    m_timeIndex = CTime();
    m_indexStatus = CFileStatus();
    m_bIndexFile = false;
    m_nLastNumber = 0;
    return true;
}

void CMailServer::NoteIndexWritten(const CFileStatus& status)
{
    m_indexStatus = status;
    m_timeIndex = status.m_mtime;
    m_bIndexFile = true;
}

void CMailServer::GetNumbersInIndex(CNumberSet& numbers) const
{
    numbers.reset();
    if (!m_pMails)
        return;
    for (const auto& pMail : *m_pMails)
        numbers.set(static_cast<size_t>(NumberOf(*pMail)));
    numbers.reset(0);
}

bool CMailServer::LoadIndex(bool bKeep)
{
    if (m_pMails) {
        if (bKeep)
            return true;
        // A mailbox that had no index when it was read may have one now: another
        // process's delivery made it meanwhile, and writing this list over it would
        // lose its records.
        CFileStatus status;
        const bool bExists = CFile::GetStatus(m_strIndexPath, status);
        if (!m_bIndexFile && !bExists)
            return true;
        if (m_bIndexFile && bExists && status.SameVersion(m_indexStatus))
            return true;
        ReleaseIndex();
    }
    if (m_strIndexPath.empty() || (bKeep && m_bReadsAway))
        return false;                    // such a list is read by ReadIndexAway alone
    return ReadIndex();
}

bool CMailServer::SaveIndex()
{
    if (!m_pMails)
        return false;
    const bool bPending = m_pPending != nullptr;
    if (bPending)
        m_pMails->push_back(std::move(m_pPending));
    try {
        if (bPending)
            WriteUidsFor(*m_pMails->back());
        CArchive ar(m_strIndexPath);
        Serialize(ar);
        CFile::ReplaceDurably(m_strIndexPath, ar.GetBytes(), false);
        // An index that is a link elsewhere: the message files' own directory still
        // needs its sync for their entries.
        if (CFile::DirectoryOf(CFile::ResolveLink(m_strIndexPath)) != CFile::DirectoryOf(m_strIndexPath))
            CFile::SyncDirectoryOf(m_strIndexPath);
    } catch (const CException&) {
        // The pending record stays with the object; the old index stays on disk.
        if (bPending) {
            m_pPending = std::move(m_pMails->back());
            m_pMails->pop_back();
        }
        m_bIndexWriteFailed = true;
        if (m_bOnLoopThread)
            AfxMessageBox(kIndexCreateError);
        ReleaseIndex();
        return false;
    }
    ReleaseIndex();
    return true;
}

// The new record's id reaches stable storage before the index that lists it; the
// index's own directory sync makes the rename durable.
void CMailServer::WriteUidsFor(const CMail& mail)
{
    m_uids.Assign(mail);
    const std::string strPath = CFile::RefuseAllButFile(CUidList::PathFor(m_strIndexPath));
    const std::string strTemp = CFile::WriteTemporary(strPath, m_uids.Bytes());
    try {
        CFile::SyncFile(strTemp);
        CFile::RenameOver(strTemp, strPath);
        m_uids.WrittenWhole();
    } catch (const CException&) {
        CFile::RemoveQuietly(strTemp);
        throw;
    }
}

void CMailServer::ReleaseIndex()
{
    m_pMails.reset();
}
