// store/IndexRepair.cpp
//
// Rebuilding a mailbox index from its message files (why, and the order of the writes,
// are in the header). The broken index is kept by a hard link under its stamped name,
// so it stays in place until the new one is renamed over it: at every instant the
// mailbox has an index, and a delivery never takes it for a new mailbox whose message
// 1 it would overwrite.
#include "store/IndexRepair.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Archive.h"
#include "platform/FileLock.h"
#include "platform/OperatorMessage.h"
#include "store/Mail.h"
#include "store/MailServer.h"

static const char kIndexSuffix[] = ".mbx";
static const char kKeptSuffix[] = ".broken-";
static const char kBackupName[] = "old.";
static const char kSubjectTag[] = "Subject:";
static const char kDamageCut[] = "it ends before its records do";
static const char kDamageGarbage[] = "it holds bytes that are no mailbox index";
static const char kChanged[] = "the index changed while it was repaired";
static const char kLockedElsewhere[] = "its mailbox is locked by another holder";
static constexpr int kMaxNumber = 999;
static constexpr int kMaxKeptNames = 100;         // stamped names tried within one second

static void (*g_pfnRepairTrace)(const std::string&) = nullptr;
static std::atomic<unsigned long> g_nRepairs{0};

unsigned long IndexRepairCount()
{
    return g_nRepairs.load();
}

void SetRepairTraceSink(void (*pfnTrace)(const std::string& strLine))
{
    g_pfnRepairTrace = pfnTrace;
}

std::string DescribeDamage(int nArchiveCause)
{
    return nArchiveCause == CArchiveException::endOfFile ? kDamageCut : kDamageGarbage;
}

namespace {

struct CMessageFileFound {
    int m_nNumber;
    std::string m_strPath;
    struct stat m_st;
};

// The number of a message file name "M.n" (n from 1 to 999, no leading zero), or 0.
int MessageNumber(const std::string& strName, const std::string& strMailbox)
{
    if (strName.size() <= strMailbox.size() + 1 || strName.compare(0, strMailbox.size(), strMailbox) != 0 ||
        strName[strMailbox.size()] != '.')
        return 0;
    const std::string strDigits = strName.substr(strMailbox.size() + 1);
    if (strDigits.size() > 3 || strDigits[0] == '0')
        return 0;
    int nNumber = 0;
    for (const char c : strDigits) {
        if (c < '0' || c > '9')
            return 0;
        nNumber = nNumber * 10 + (c - '0');
    }
    return nNumber <= kMaxNumber ? nNumber : 0;
}

long long MtimeNs(const struct stat& st)
{
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// The message files of the mailbox directory that holds strIndexPath, oldest first;
// false with strWhat set when the directory cannot be read. The directory is opened as
// the store reaches it (never through a link) and its entries are looked at relative to
// that descriptor.
bool FindMessageFiles(const std::string& strIndexPath, const std::string& strMailbox,
                      std::vector<CMessageFileFound>& found, std::string& strWhat)
{
    const std::string strDir = CFile::DirectoryOf(strIndexPath);
    const int fdDir = CFile::OpenDirectoryOf(strIndexPath);
    DIR* pDir = fdDir < 0 ? nullptr : ::fdopendir(fdDir);
    if (!pDir) {
        strWhat = strDir + ": " + std::strerror(errno);
        if (fdDir >= 0)
            ::close(fdDir);
        return false;
    }
    while (const dirent* pEntry = ::readdir(pDir)) {
        const int nNumber = MessageNumber(pEntry->d_name, strMailbox);
        if (nNumber == 0)
            continue;
        CMessageFileFound file{nNumber, strDir + "/" + pEntry->d_name, {}};
        if (::fstatat(fdDir, pEntry->d_name, &file.m_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.m_st.st_mode))
            continue;
        if (static_cast<unsigned long long>(file.m_st.st_size) > 0xFFFFFFFFULL)
            continue;                              // no text of that size was ever stored
        struct stat backup;
        const std::string strBackup = kBackupName + std::to_string(nNumber);
        if (file.m_st.st_nlink > 1 && ::fstatat(fdDir, strBackup.c_str(), &backup, AT_SYMLINK_NOFOLLOW) == 0 &&
            backup.st_ino == file.m_st.st_ino && backup.st_dev == file.m_st.st_dev)
            continue;                              // deleted: its backup holds it
        found.push_back(file);
    }
    ::closedir(pDir);                              // closes fdDir
    std::sort(found.begin(), found.end(), [](const CMessageFileFound& a, const CMessageFileFound& b) {
        const long long llA = MtimeNs(a.m_st), llB = MtimeNs(b.m_st);
        return llA != llB ? llA < llB : a.m_nNumber < b.m_nNumber;
    });
    return true;
}

// The subject as a delivery records it: what follows the first "Subject:" of the text
// up to the first CR or LF after it. Read in blocks: a text is never held whole. Found a
// regular file a moment ago; opened without waiting all the same, should it be a FIFO now.
std::string SubjectOf(const std::string& strPath)
{
    const int fd = CFile::OpenDescriptor(strPath, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        throw CFileException(CFileException::CauseFromErrno(errno), errno, strPath);
    std::string strWindow;
    bool bFound = false;
    char buffer[65536];
    ssize_t nRead;
    while ((nRead = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (nRead < 0) {
            if (errno == EINTR)
                continue;
            const int nErrno = errno;
            ::close(fd);
            throw CFileException(CFileException::CauseFromErrno(nErrno), nErrno, strPath);
        }
        strWindow.append(buffer, static_cast<size_t>(nRead));
        if (!bFound) {
            const size_t nTag = strWindow.find(kSubjectTag);
            if (nTag == std::string::npos) {
                // Keep what could be the start of a tag cut by the block's end.
                const size_t nKeep = sizeof kSubjectTag - 2;
                if (strWindow.size() > nKeep)
                    strWindow.erase(0, strWindow.size() - nKeep);
                continue;
            }
            bFound = true;
            strWindow.erase(0, nTag + sizeof kSubjectTag - 1);
        }
        const size_t nEnd = strWindow.find_first_of("\r\n");
        if (nEnd != std::string::npos) {
            strWindow.erase(nEnd);
            break;
        }
    }
    ::close(fd);
    return bFound ? strWindow : std::string();
}

// A new file holding strBytes, fsynced; false when the name is taken (EEXIST).
bool WriteNewFile(const std::string& strPath, const std::string& strBytes)
{
    const int fd = CFile::OpenDescriptor(strPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        throw CFileException(CFileException::CauseFromErrno(errno), errno, strPath);
    }
    size_t nDone = 0;
    while (nDone < strBytes.size()) {
        const ssize_t n = ::write(fd, strBytes.data() + nDone, strBytes.size() - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || ::fsync(fd) != 0) {
            const int nErrno = n == 0 ? ENOSPC : errno;
            ::close(fd);
            CFile::RemoveQuietly(strPath);
            throw CFileException(CFileException::CauseFromErrno(nErrno), nErrno, strPath);
        }
        nDone += static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
}

// Keeps the broken index under "<index>.broken-<local time>" (and "-2", "-3" ... when
// that is taken): a second link to it where the file system has them, else a copy of
// the bytes read. The name given back is the one made.
std::string KeepBrokenIndex(const std::string& strIndexFile, const std::string& strBytes)
{
    const std::string strStem = strIndexFile + kKeptSuffix + CTime::GetCurrentTime().Format("%Y%m%d-%H%M%S");
    bool bLinks = true;
    for (int k = 1; k <= kMaxKeptNames; ++k) {
        const std::string strName = k == 1 ? strStem : strStem + "-" + std::to_string(k);
        if (bLinks) {
            try {
                CFile::Link(strIndexFile, strName);
                return strName;
            } catch (const CFileException& e) {
                if (e.m_lOsError == EEXIST)
                    continue;
                if (e.m_lOsError != EPERM && e.m_lOsError != ENOTSUP && e.m_lOsError != EMLINK)
                    throw;
                bLinks = false;                    // no hard links here: copy it
            }
        }
        if (WriteNewFile(strName, strBytes))
            return strName;
    }
    throw CFileException(CFileException::genericException, EEXIST, strStem);
}

}  // namespace

bool RebuildIndex(const std::string& strIndexPath, const std::string& strRecipient,
                  const std::string* pBrokenBytes, const CFileStatus* pBrokenStatus, CIndexCheck& check)
{
    const std::string strDir = CFile::DirectoryOf(strIndexPath);
    const std::string strBase = strIndexPath.substr(0, strIndexPath.size() - (sizeof kIndexSuffix - 1));
    const std::string strMailbox = strBase.substr(strBase.rfind('/') + 1);
    std::vector<CMessageFileFound> found;
    if (!FindMessageFiles(strIndexPath, strMailbox, found, check.m_strWhat))
        return false;

    std::string strKeptAs;
    try {
        CMailServer index;
        index.m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
        for (const CMessageFileFound& file : found) {
            auto pMail = std::make_unique<CMail>();
            pMail->m_strTo = strRecipient;
            pMail->m_strSubject = SubjectOf(file.m_strPath);
            pMail->m_strFileName = strBase + "." + std::to_string(file.m_nNumber);
            pMail->m_dwSize = static_cast<uint32_t>(file.m_st.st_size);
            pMail->m_timeReceived = CTime(file.m_st.st_mtim.tv_sec);
            // A record is never durable before its message: it may be one whose
            // delivery stopped before its sync.
            CFile::SyncFile(file.m_strPath);
            index.m_pMails->push_back(std::move(pMail));
        }
        // The counter goes on after the newest message, as after its delivery.
        const int nNewest = found.empty() ? 0 : found.back().m_nNumber;
        index.m_nLastNumber = nNewest == kMaxNumber ? 0 : nNewest;
        CArchive ar(strIndexPath);
        index.Serialize(ar);

        if (pBrokenStatus) {
            CFileStatus now;
            if (!CFile::GetStatus(strIndexPath, now) || !now.SameVersion(*pBrokenStatus)) {
                check.m_strWhat = kChanged;
                return true;                       // someone else wrote it: read it again
            }
        }
        const std::string strIndexFile = CFile::RefuseAllButFile(strIndexPath);
        if (pBrokenBytes)
            strKeptAs = KeepBrokenIndex(strIndexFile, *pBrokenBytes);
        CFile::ReplaceDurably(strIndexPath, ar.GetBytes(), false);
        if (CFile::DirectoryOf(strIndexFile) != strDir)
            CFile::SyncDirectoryOf(strIndexPath);  // the message files' own directory
    } catch (const CException& e) {
        // The stamped name goes only while the broken index is still in place; after a
        // failed directory sync the new index may be there already, and it is kept.
        CFileStatus now;
        if (!strKeptAs.empty() && pBrokenStatus && CFile::GetStatus(strIndexPath, now) &&
            now.SameVersion(*pBrokenStatus))
            CFile::RemoveQuietly(strKeptAs);
        check.m_strWhat = e.what();
        return false;
    }
    check.m_nState = CIndexCheck::repaired;
    check.m_nMessages = static_cast<int>(found.size());
    check.m_strKeptAs = strKeptAs;
    return true;
}

bool RepairUnreadableIndex(const std::string& strIndexPath, const std::string& strBytes,
                           const CFileStatus& status, const std::string& strDamage,
                           bool bMailboxLocked, const std::string& strRecipient, CRepairReport& report)
{
    report = CRepairReport();
    CIndexCheck check;
    check.m_strDamage = strDamage;
    // Without the lock, another process could repair the index and deliver to it
    // between this look at the files and this rename, and its message would drop out
    // of the index. Never waited for: the loop serves everyone meanwhile.
    CFileLock lock;
    bool bReadAgain = false;
    if (!bMailboxLocked && !lock.Lock(CMailServer::MailboxLockPath(strIndexPath), 0))
        check.m_strWhat = errno == EWOULDBLOCK ? kLockedElsewhere : std::strerror(errno);
    else
        bReadAgain = RebuildIndex(strIndexPath, strRecipient, &strBytes, &status, check);
    const std::string strHead = "-E mailbox index " + strIndexPath + " unreadable (" + strDamage + ")";
    if (!bReadAgain) {
        report.m_strTrace = strHead + ", not repaired: " + check.m_strWhat;
        return false;
    }
    if (check.m_nState != CIndexCheck::repaired)
        return true;
    ++g_nRepairs;
    const std::string strCount = std::to_string(check.m_nMessages);
    report.m_bRepaired = true;
    report.m_strTrace = strHead + ": kept as " + check.m_strKeptAs + ", rebuilt from " + strCount + " message files";
    report.m_strMessage = "The mailbox index " + strIndexPath + " could not be read (" + strDamage +
                          "). It was rebuilt from the " + strCount + " message files of its directory; "
                          "the damaged file is kept as " + check.m_strKeptAs + ".";
    return true;
}

void TellRepair(const CRepairReport& report)
{
    if (!report.m_strTrace.empty() && g_pfnRepairTrace)
        g_pfnRepairTrace(report.m_strTrace);
    if (!report.m_strMessage.empty())
        AfxMessageBox(report.m_strMessage);
}

CIndexCheck CheckIndex(const std::string& strIndexPath, const std::string& strRecipient)
{
    CIndexCheck check;
    for (int nTry = 0; nTry < 3; ++nTry) {
        check = CIndexCheck();
        CFile file;
        CFileException error(CFileException::none, -1, strIndexPath);
        if (!file.Open(strIndexPath, CFile::modeRead | CFile::shareDenyWrite | CFile::modeNoFollow, &error)) {
            if (error.m_cause != CFileException::fileNotFound) {
                check.m_nState = CIndexCheck::failed;
                check.m_strWhat = error.what();
                return check;
            }
            // No index: a new mailbox, unless messages are there that it should list.
            std::vector<CMessageFileFound> found;
            const std::string strBase = strIndexPath.substr(0, strIndexPath.size() - (sizeof kIndexSuffix - 1));
            if (!FindMessageFiles(strIndexPath, strBase.substr(strBase.rfind('/') + 1), found, check.m_strWhat)) {
                check.m_nState = CIndexCheck::failed;
                return check;
            }
            if (found.empty()) {
                check.m_nState = CIndexCheck::missing;
                return check;
            }
            check.m_strDamage = "it is missing";
            if (!RebuildIndex(strIndexPath, strRecipient, nullptr, nullptr, check))
                check.m_nState = CIndexCheck::failed;
            return check;
        }
        const CFileStatus status = file.GetStatus();
        std::string strBytes;
        try {
            strBytes = file.ReadAll();
        } catch (const CFileException& e) {
            check.m_nState = CIndexCheck::failed;
            check.m_strWhat = e.what();
            return check;
        }
        file.Close();
        CMailServer index;
        index.m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
        try {
            CArchive ar(strBytes, strIndexPath);
            index.Serialize(ar);
            check.m_nMessages = static_cast<int>(index.m_pMails->size());
            return check;
        } catch (const CArchiveException& e) {
            check.m_strDamage = DescribeDamage(e.m_cause);
        }
        if (!RebuildIndex(strIndexPath, strRecipient, &strBytes, &status, check)) {
            check.m_nState = CIndexCheck::failed;
            return check;
        }
        if (check.m_nState == CIndexCheck::repaired)
            return check;
    }
    check.m_nState = CIndexCheck::failed;
    check.m_strWhat = kChanged;
    return check;
}
