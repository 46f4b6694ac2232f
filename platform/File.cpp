// platform/File.cpp
//
// CFile over POSIX descriptors. Every step that changes the disk asks CFileFaults
// first, so a test can make exactly that step fail the way a full or failing disk
// would. Every path is resolved by CPathAt first (platform/PathAt.h) and the step made
// relative to the directory it gives: a file below a mailbox directory is reached
// through a descriptor of that directory and never through a link, neither on the way
// nor as the file itself.
#include "platform/File.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PathAt.h"

// The fault counters are shared by every thread that touches files (the loop and the
// sync thread), so they live under one mutex; the observer runs outside it, on the
// thread that makes the step.
static std::mutex g_faultMutex;
static int g_nFaultStep = 0;
static int g_nFaultErrno = 5;
static int g_nSteps = 0;
static bool g_bFired = false;
static CFileFaults::CObserver g_fnObserver;
static std::atomic<bool> g_bObserved{false};

void CFileFaults::FailAt(int nStep, int nErrno)
{
    std::lock_guard<std::mutex> lock(g_faultMutex);
    g_nFaultStep = nStep;
    g_nFaultErrno = nErrno;
    g_nSteps = 0;
    g_bFired = false;
}

void CFileFaults::Reset()
{
    FailAt(0);
}

int CFileFaults::Steps()
{
    std::lock_guard<std::mutex> lock(g_faultMutex);
    return g_nSteps;
}

bool CFileFaults::Fired()
{
    std::lock_guard<std::mutex> lock(g_faultMutex);
    return g_bFired;
}

void CFileFaults::SetObserver(CObserver fnObserver)
{
    std::lock_guard<std::mutex> lock(g_faultMutex);
    g_bObserved = static_cast<bool>(fnObserver);
    g_fnObserver = std::move(fnObserver);
}

bool CFileFaults::Hit()
{
    return Hit("step", std::string());
}

bool CFileFaults::Hit(const char* pszStep, const std::string& strPath)
{
    if (g_bObserved) {
        CObserver fnObserver;
        {
            std::lock_guard<std::mutex> lock(g_faultMutex);
            fnObserver = g_fnObserver;
        }
        if (fnObserver)
            fnObserver(pszStep, strPath);
    }
    std::lock_guard<std::mutex> lock(g_faultMutex);
    ++g_nSteps;
    if (g_nFaultStep == 0 || g_nSteps != g_nFaultStep)
        return false;
    g_bFired = true;
    errno = g_nFaultErrno;
    return true;
}

[[noreturn]] static void ThrowErrno(int nErrno, const std::string& strPath)
{
    throw CFileException(CFileException::CauseFromErrno(nErrno), nErrno, strPath);
}

// A path that leads through a link or out of the mail root is a bad path, as a link in
// the file's own place is.
[[noreturn]] static void ThrowUnresolved(int nErrno, const std::string& strPath)
{
    if (nErrno == ELOOP || nErrno == EXDEV)
        throw CFileException(CFileException::badPath, nErrno, strPath);
    ThrowErrno(nErrno, strPath);
}

// Resolves strPath into at or throws.
static void ResolveOrThrow(CPathAt& at, const std::string& strPath)
{
    if (!at.Resolve(strPath))
        ThrowUnresolved(errno, strPath);
}

void CFile::ConfineBelow(const std::string& strRoot)
{
    CPathAt::ConfineBelow(strRoot);
}

static CFileStatus StatusOf(const struct stat& st)
{
    CFileStatus status;
    status.m_mtime = CTime(st.st_mtim.tv_sec);
    status.m_llMtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    status.m_ullSize = static_cast<unsigned long long>(st.st_size);
    status.m_ullInode = static_cast<unsigned long long>(st.st_ino);
    return status;
}

CFile::~CFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The lock a share mode asks for: none, LOCK_SH or LOCK_EX.
static int LockFor(unsigned nOpenFlags, bool bWriting)
{
    switch (nOpenFlags & 0x0070) {
    case CFile::shareExclusive: return LOCK_EX;
    case CFile::shareDenyWrite: return bWriting ? LOCK_EX : LOCK_SH;
    case CFile::shareDenyRead:  return LOCK_EX;
    default:                    return 0;
    }
}

// The flags for the last component of a resolved path: a confined file is never a link.
static int FlagsAt(const CPathAt& at, int nFlags)
{
    return at.IsConfined() ? nFlags | O_NOFOLLOW : nFlags;
}

// openat(2) that never waits for a peer and gives only regular files: a FIFO or a device
// where a file is expected would make a blocking open or read wait until something opens
// its other end, and with it the one loop thread and every session. Non-blocking for the
// open only; -1 with errno EINVAL for anything but a regular file.
static int OpenRegular(const CPathAt& at, int nFlags)
{
    const int fd = ::openat(at.Dir(), at.Name(), FlagsAt(at, nFlags) | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int nErrno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = nErrno;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool CFile::Open(const std::string& strPath, unsigned nOpenFlags, CFileException* pError)
{
    Close();
    const unsigned nAccess = nOpenFlags & 0x0003;
    const bool bWriting = nAccess == modeWrite || nAccess == modeReadWrite;
    int nFlags = O_CLOEXEC;
    nFlags |= nAccess == modeWrite ? O_WRONLY : nAccess == modeReadWrite ? O_RDWR : O_RDONLY;
    if (nOpenFlags & modeCreate)
        nFlags |= O_CREAT;
    if ((nOpenFlags & modeCreate) && (nOpenFlags & modeCreateNew))
        nFlags |= O_EXCL;
    if (nOpenFlags & modeNoFollow)
        nFlags |= O_NOFOLLOW;

    auto fail = [&](int nErrno) {
        if (pError)
            *pError = CFileException(nErrno == EWOULDBLOCK ? CFileException::sharingViolation
                                                           : CFileException::CauseFromErrno(nErrno),
                                     nErrno, strPath);
        return false;
    };

    CPathAt at;
    if (!at.Resolve(strPath))
        return fail(errno);
    if (bWriting && CFileFaults::Hit("create", strPath))
        return fail(errno);
    // O_CREAT with O_EXCL makes a new, empty regular file or fails (a link, a FIFO or
    // anything else of that name gives EEXIST): no check of its kind, no truncation.
    const bool bMadeNew = (nFlags & O_EXCL) != 0;
    const int fd = bMadeNew ? ::openat(at.Dir(), at.Name(), FlagsAt(at, nFlags) | O_NOCTTY, 0666)
                            : OpenRegular(at, nFlags);
    if (fd < 0)
        return fail(errno);
    const int nLock = LockFor(nOpenFlags, bWriting);
    if (nLock != 0 && ::flock(fd, nLock | LOCK_NB) != 0) {
        const int nErrno = errno;
        ::close(fd);
        return fail(nErrno);
    }
    // Truncate only once the lock is ours, so a reader holding the file keeps its bytes.
    if ((nOpenFlags & modeCreate) && !(nOpenFlags & modeNoTruncate) && bWriting && !bMadeNew &&
        ::ftruncate(fd, 0) != 0) {
        const int nErrno = errno;
        ::close(fd);
        return fail(nErrno);
    }
    m_fd = fd;
    m_strPath = strPath;
    return true;
}

static std::string RandomSuffix();
static constexpr int kTemporaryNameTries = 100;

bool CFile::CreateUnique(const std::string& strPrefix, CFileException* pError)
{
    Close();
    auto fail = [&](int nErrno, const std::string& strPath) {
        if (pError)
            *pError = CFileException(CFileException::CauseFromErrno(nErrno), nErrno, strPath);
        return false;
    };
    const std::string strTemplate = strPrefix + "XXXXXX";
    CPathAt at;
    if (!at.Resolve(strTemplate))
        return fail(errno, strTemplate);
    if (CFileFaults::Hit("create", strTemplate))
        return fail(errno, strTemplate);
    const std::string strStem = std::string(at.Name()).substr(0, std::string(at.Name()).size() - 6);
    for (int nTry = 0; nTry < kTemporaryNameTries; ++nTry) {
        const std::string strSuffix = RandomSuffix();
        const int fd = ::openat(at.Dir(), (strStem + strSuffix).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        if (fd >= 0) {
            m_fd = fd;
            m_strPath = strPrefix + strSuffix;
            return true;
        }
        if (errno != EEXIST)
            return fail(errno, strTemplate);
    }
    return fail(EEXIST, strTemplate);
}

void CFile::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);      // closing also drops the flock
        m_fd = -1;
    }
}

void CFile::CloseChecked()
{
    if (m_fd < 0)
        return;
    if (CFileFaults::Hit("close", m_strPath)) {
        const int nErrno = errno;
        Close();
        ThrowErrno(nErrno, m_strPath);
    }
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        ThrowErrno(errno, m_strPath);
}

size_t CFile::Read(void* pBuffer, size_t nCount)
{
    size_t nDone = 0;
    char* p = static_cast<char*>(pBuffer);
    while (nDone < nCount) {
        const ssize_t n = ::read(m_fd, p + nDone, nCount - nDone);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno(errno, m_strPath);
        }
        if (n == 0)
            break;
        nDone += static_cast<size_t>(n);
    }
    return nDone;
}

std::string CFile::ReadAll()
{
    std::string strBytes;
    char buffer[65536];
    for (;;) {
        const size_t n = Read(buffer, sizeof buffer);
        strBytes.append(buffer, n);
        if (n < sizeof buffer)
            return strBytes;
    }
}

void CFile::Write(const void* pBuffer, size_t nCount)
{
    if (CFileFaults::Hit("write", m_strPath))
        ThrowErrno(errno, m_strPath);
    size_t nDone = 0;
    const char* p = static_cast<const char*>(pBuffer);
    while (nDone < nCount) {
        const ssize_t n = ::write(m_fd, p + nDone, nCount - nDone);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno(errno, m_strPath);
        }
        nDone += static_cast<size_t>(n);
    }
}

void CFile::WriteAt(const void* pBuffer, size_t nCount, unsigned long long ullOffset)
{
    if (CFileFaults::Hit("write", m_strPath))
        ThrowErrno(errno, m_strPath);
    size_t nDone = 0;
    const char* p = static_cast<const char*>(pBuffer);
    while (nDone < nCount) {
        const ssize_t n = ::pwrite(m_fd, p + nDone, nCount - nDone, static_cast<off_t>(ullOffset + nDone));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno(errno, m_strPath);
        }
        nDone += static_cast<size_t>(n);
    }
}

void CFile::Flush()
{
    if (CFileFaults::Hit("fsync", m_strPath) || ::fsync(m_fd) != 0)
        ThrowErrno(errno, m_strPath);
}

// A fault-eligible "fsync" step like Flush: to a test both make the data durable.
void CFile::FlushData()
{
    if (CFileFaults::Hit("fsync", m_strPath) || ::fdatasync(m_fd) != 0)
        ThrowErrno(errno, m_strPath);
}

// Errors are left to the fsync that must follow before anything counts as stored.
static void StartWritebackOf(int fd)
{
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void CFile::StartWriteback()
{
    if (m_fd >= 0)
        StartWritebackOf(m_fd);
}

unsigned long long CFile::GetLength() const
{
    return GetStatus().m_ullSize;
}

CTime CFile::GetModificationTime() const
{
    return GetStatus().m_mtime;
}

CFileStatus CFile::GetStatus() const
{
    struct stat st;
    if (::fstat(m_fd, &st) != 0)
        ThrowErrno(errno, m_strPath);
    return StatusOf(st);
}

bool CFile::GetStatus(const std::string& strPath, CFileStatus& status)
{
    CPathAt at;
    struct stat st;
    if (!at.Resolve(strPath) ||
        ::fstatat(at.Dir(), at.Name(), &st, at.IsConfined() ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return false;
    status = StatusOf(st);
    return true;
}

void CFile::Rename(const std::string& strOld, const std::string& strNew)
{
    CPathAt from, to;
    ResolveOrThrow(from, strOld);
    ResolveOrThrow(to, strNew);
    if (CFileFaults::Hit("rename", strNew) ||
        ::renameat2(from.Dir(), from.Name(), to.Dir(), to.Name(), RENAME_NOREPLACE) != 0)
        ThrowErrno(errno, strOld);
}

// linkat without AT_SYMLINK_FOLLOW: a link in strOld's place gets a second name itself,
// its target never does.
void CFile::Link(const std::string& strOld, const std::string& strNew)
{
    CPathAt from, to;
    ResolveOrThrow(from, strOld);
    ResolveOrThrow(to, strNew);
    if (CFileFaults::Hit("link", strNew) || ::linkat(from.Dir(), from.Name(), to.Dir(), to.Name(), 0) != 0)
        ThrowErrno(errno, strNew);
}

void CFile::Remove(const std::string& strPath)
{
    CPathAt at;
    ResolveOrThrow(at, strPath);
    if (CFileFaults::Hit("remove", strPath) || ::unlinkat(at.Dir(), at.Name(), 0) != 0)
        ThrowErrno(errno, strPath);
}

bool CFile::RemoveQuietly(const std::string& strPath)
{
    CPathAt at;
    return at.Resolve(strPath) && ::unlinkat(at.Dir(), at.Name(), 0) == 0;
}

std::string CFile::DirectoryOf(const std::string& strPath)
{
    const size_t nSlash = strPath.find_last_of('/');
    if (nSlash == std::string::npos)
        return ".";
    if (nSlash == 0)
        return "/";
    return strPath.substr(0, nSlash);
}

int CFile::OpenDirectoryOf(const std::string& strPath)
{
    CPathAt at;
    if (!at.Resolve(strPath))
        return -1;
    if (at.IsConfined())
        return at.ReleaseDirectory();
    return ::open(DirectoryOf(strPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int CFile::OpenDescriptor(const std::string& strPath, int nFlags, unsigned nMode)
{
    CPathAt at;
    if (!at.Resolve(strPath))
        return -1;
    return ::openat(at.Dir(), at.Name(), FlagsAt(at, nFlags | O_CLOEXEC), static_cast<mode_t>(nMode));
}

// fsync of an open directory; throws with strDir's name.
static void SyncDirectory(int fd, const std::string& strDir)
{
    if (::fsync(fd) != 0) {
        const int nErrno = errno;
        ::close(fd);
        ThrowErrno(nErrno, strDir);
    }
    ::close(fd);
}

// The directory a resolved path lives in: the descriptor it was resolved through, or
// for a path that is not confined the directory part opened by name.
static void SyncDirectoryAt(const CPathAt& at, const std::string& strPath)
{
    const std::string strDir = CFile::DirectoryOf(strPath);
    if (CFileFaults::Hit("dirsync", strDir))
        ThrowErrno(errno, strDir);
    if (at.IsConfined()) {
        if (::fsync(at.Dir()) != 0)
            ThrowErrno(errno, strDir);
        return;
    }
    const int fd = ::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        ThrowErrno(errno, strDir);
    SyncDirectory(fd, strDir);
}

void CFile::SyncDirectoryOf(const std::string& strPath)
{
    CPathAt at;
    if (!at.Resolve(strPath))
        ThrowUnresolved(errno, DirectoryOf(strPath));
    SyncDirectoryAt(at, strPath);
}

std::string CFile::ReadWholeFile(const std::string& strPath, bool bFollowLink)
{
    CFile file;
    CFileException error(CFileException::none, -1, strPath);
    if (!file.Open(strPath, modeRead | shareDenyNone | (bFollowLink ? 0u : modeNoFollow), &error))
        throw error;
    return file.ReadAll();
}

// Writes everything to an open descriptor; false with errno set on failure.
static bool WriteAllTo(int fd, const std::string& strBytes, const std::string& strPath)
{
    if (CFileFaults::Hit("write", strPath))
        return false;
    size_t nDone = 0;
    while (nDone < strBytes.size()) {
        const ssize_t n = ::write(fd, strBytes.data() + nDone, strBytes.size() - nDone);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

// The file a path names: a symbolic link (a profile kept with other dot files, say)
// is followed, so the replace changes the file it points to and the link stays. A
// confined file (below a mailbox directory) is never a link that is followed: it is
// the path itself.
std::string CFile::ResolveLink(const std::string& strPath)
{
    CPathAt at;
    if (at.Resolve(strPath) && at.IsConfined())
        return strPath;
    struct stat st;
    if (::lstat(strPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return strPath;
    char* pszReal = ::realpath(strPath.c_str(), nullptr);
    if (!pszReal)
        return strPath;
    const std::string strReal = pszReal;
    std::free(pszReal);
    return strReal;
}

// The kind of what stands at a resolved path's name: false when nothing does (or its
// directory cannot be reached yet: the step that follows tells why); throws when the
// way to it is a link or leaves the root.
static bool KindAt(CPathAt& at, const std::string& strPath, struct stat& st)
{
    if (!at.Resolve(strPath)) {
        if (errno == ELOOP || errno == EXDEV)
            ThrowUnresolved(errno, strPath);
        return false;
    }
    return ::fstatat(at.Dir(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string CFile::RefuseLink(const std::string& strPath)
{
    CPathAt at;
    struct stat st;
    if (KindAt(at, strPath, st) && S_ISLNK(st.st_mode))
        throw CFileException(CFileException::badPath, ELOOP, strPath);
    return strPath;
}

std::string CFile::RefuseAllButFile(const std::string& strPath)
{
    CPathAt at;
    struct stat st;
    if (!KindAt(at, strPath, st))
        return strPath;                  // none yet: it will be made
    if (S_ISLNK(st.st_mode))
        throw CFileException(CFileException::badPath, ELOOP, strPath);
    if (!S_ISREG(st.st_mode))
        throw CFileException(CFileException::accessDenied, EINVAL, strPath);
    return strPath;
}

// Six characters for a temporary file's name, as mkstemp would draw them.
static std::string RandomSuffix()
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::minstd_rand random(static_cast<unsigned>(
        std::random_device()() ^ std::hash<std::thread::id>()(std::this_thread::get_id())));
    std::string strSuffix(6, 'X');
    for (char& c : strSuffix)
        c = kAlphabet[random() % (sizeof kAlphabet - 1)];
    return strSuffix;
}

// A temporary file next to at's file (already resolved, named strPath), holding
// strBytes, with the permissions of the file it will replace (a first file gets 0666
// less the umask). Returns the open descriptor, its name in at's directory and its whole
// path; on failure nothing is left behind.
static int WriteTemporaryAt(const CPathAt& at, const std::string& strPath, const std::string& strBytes,
                            std::string& strTempName, std::string& strTemp)
{
    if (CFileFaults::Hit("create", strPath))
        ThrowErrno(errno, strPath);
    int fd = -1;
    for (int nTry = 0; fd < 0 && nTry < kTemporaryNameTries; ++nTry) {
        const std::string strSuffix = ".tmp-" + RandomSuffix();
        strTempName = at.Name() + strSuffix;
        strTemp = strPath + strSuffix;
        fd = ::openat(at.Dir(), strTempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST)
            ThrowErrno(errno, strPath);
    }
    if (fd < 0)
        ThrowErrno(EEXIST, strPath);

    struct stat st;
    mode_t mode;
    if (::fstatat(at.Dir(), at.Name(), &st, at.IsConfined() ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0 || !WriteAllTo(fd, strBytes, strTemp)) {
        const int nErrno = errno;
        ::close(fd);
        ::unlinkat(at.Dir(), strTempName.c_str(), 0);
        ThrowErrno(nErrno, strPath);
    }
    return fd;
}

// One resolution for the whole replace: the temporary file, the rename and the
// directory sync all work in the directory that was opened.
void CFile::ReplaceDurably(const std::string& strLinkOrPath, const std::string& strBytes, bool bFollowLink)
{
    CPathAt at;
    ResolveOrThrow(at, strLinkOrPath);
    std::string strPath = strLinkOrPath;
    if (at.IsConfined() || !bFollowLink) {
        struct stat st;
        if (::fstatat(at.Dir(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            throw CFileException(CFileException::badPath, ELOOP, strPath);
    } else {
        strPath = ResolveLink(strLinkOrPath);
        if (strPath != strLinkOrPath)
            ResolveOrThrow(at, strPath);
    }
    std::string strTempName, strTemp;
    const int fd = WriteTemporaryAt(at, strPath, strBytes, strTempName, strTemp);
    if (CFileFaults::Hit("fsync", strTemp) || ::fsync(fd) != 0) {
        const int nErrno = errno;
        ::close(fd);
        ::unlinkat(at.Dir(), strTempName.c_str(), 0);
        ThrowErrno(nErrno, strPath);
    }
    if (::close(fd) != 0) {
        const int nErrno = errno;
        ::unlinkat(at.Dir(), strTempName.c_str(), 0);
        ThrowErrno(nErrno, strPath);
    }
    if (CFileFaults::Hit("rename", strPath) || ::renameat(at.Dir(), strTempName.c_str(), at.Dir(), at.Name()) != 0) {
        const int nErrno = errno;
        ::unlinkat(at.Dir(), strTempName.c_str(), 0);
        ThrowErrno(nErrno, strPath);
    }
    SyncDirectoryAt(at, strPath);
}

std::string CFile::WriteTemporary(const std::string& strPath, const std::string& strBytes)
{
    CPathAt at;
    ResolveOrThrow(at, strPath);
    std::string strTempName, strTemp;
    const int fd = WriteTemporaryAt(at, strPath, strBytes, strTempName, strTemp);
    if (::close(fd) != 0) {
        const int nErrno = errno;
        ::unlinkat(at.Dir(), strTempName.c_str(), 0);
        ThrowErrno(nErrno, strPath);
    }
    return strTemp;
}

std::string CFile::WriteTemporary(const std::string& strPath, const std::string& strBytes, CFile& file)
{
    CPathAt at;
    ResolveOrThrow(at, strPath);
    std::string strTempName, strTemp;
    const int fd = WriteTemporaryAt(at, strPath, strBytes, strTempName, strTemp);
    file.Close();
    file.m_fd = fd;
    file.m_strPath = strTemp;
    return strTemp;
}

void CFile::SyncFile(const std::string& strPath)
{
    CPathAt at;
    ResolveOrThrow(at, strPath);
    if (CFileFaults::Hit("fsync", strPath))
        ThrowErrno(errno, strPath);
    // fsync works on a descriptor of any access mode; a file its owner may not read
    // can still be opened for writing.
    int fd = OpenRegular(at, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = OpenRegular(at, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        ThrowErrno(errno, strPath);
    if (::fsync(fd) != 0) {
        const int nErrno = errno;
        ::close(fd);
        ThrowErrno(nErrno, strPath);
    }
    if (::close(fd) != 0 && errno != EINTR)
        ThrowErrno(errno, strPath);
}

void CFile::RenameOver(const std::string& strOld, const std::string& strNew)
{
    CPathAt from, to;
    ResolveOrThrow(from, strOld);
    ResolveOrThrow(to, strNew);
    if (CFileFaults::Hit("rename", strNew) || ::renameat(from.Dir(), from.Name(), to.Dir(), to.Name()) != 0)
        ThrowErrno(errno, strNew);
}

void CFile::CreateDurably(const std::string& strPath, const std::string& strBytes)
{
    CFile file;
    CFileException error(CFileException::none, -1, strPath);
    if (!file.Open(strPath, modeCreate | modeWrite | shareDenyWrite, &error))
        throw error;
    file.Write(strBytes.data(), strBytes.size());
    file.Flush();
    file.CloseChecked();
    SyncDirectoryOf(strPath);
}
