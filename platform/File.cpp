// platform/File.cpp
//
// CFile over POSIX descriptors. Every step that changes the disk asks CFileFaults
// first, so a test can make exactly that step fail the way a full or failing disk
// would.
#include "platform/File.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// open(2) that never waits for a peer and gives only regular files: a FIFO or a device
// where a file is expected would make a blocking open or read wait until something opens
// its other end, and with it the one loop thread and every session. Non-blocking for the
// open only; -1 with errno EINVAL for anything but a regular file.
static int OpenRegular(const std::string& strPath, int nFlags)
{
    const int fd = ::open(strPath.c_str(), nFlags | O_NONBLOCK | O_NOCTTY, 0666);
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

    if (bWriting && CFileFaults::Hit("create", strPath))
        return fail(errno);
    // O_CREAT with O_EXCL makes a new, empty regular file or fails (a link, a FIFO or
    // anything else of that name gives EEXIST): no check of its kind, no truncation.
    const bool bMadeNew = (nFlags & O_EXCL) != 0;
    const int fd = bMadeNew ? ::open(strPath.c_str(), nFlags | O_NOCTTY, 0666) : OpenRegular(strPath, nFlags);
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
    struct stat st;
    if (::stat(strPath.c_str(), &st) != 0)
        return false;
    status = StatusOf(st);
    return true;
}

void CFile::Rename(const std::string& strOld, const std::string& strNew)
{
    if (CFileFaults::Hit("rename", strNew) || ::renameat2(AT_FDCWD, strOld.c_str(), AT_FDCWD, strNew.c_str(),
                                          RENAME_NOREPLACE) != 0)
        ThrowErrno(errno, strOld);
}

void CFile::Link(const std::string& strOld, const std::string& strNew)
{
    if (CFileFaults::Hit("link", strNew) || ::link(strOld.c_str(), strNew.c_str()) != 0)
        ThrowErrno(errno, strNew);
}

void CFile::Remove(const std::string& strPath)
{
    if (CFileFaults::Hit("remove", strPath) || ::unlink(strPath.c_str()) != 0)
        ThrowErrno(errno, strPath);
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

void CFile::SyncDirectoryOf(const std::string& strPath)
{
    const std::string strDir = DirectoryOf(strPath);
    if (CFileFaults::Hit("dirsync", strDir))
        ThrowErrno(errno, strDir);
    const int fd = ::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        ThrowErrno(errno, strDir);
    if (::fsync(fd) != 0) {
        const int nErrno = errno;
        ::close(fd);
        ThrowErrno(nErrno, strDir);
    }
    ::close(fd);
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
// is followed, so the replace changes the file it points to and the link stays.
std::string CFile::ResolveLink(const std::string& strPath)
{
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

std::string CFile::RefuseLink(const std::string& strPath)
{
    struct stat st;
    if (::lstat(strPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw CFileException(CFileException::badPath, ELOOP, strPath);
    return strPath;
}

std::string CFile::RefuseAllButFile(const std::string& strPath)
{
    struct stat st;
    if (::lstat(strPath.c_str(), &st) != 0)
        return strPath;                  // none yet: it will be made
    if (S_ISLNK(st.st_mode))
        throw CFileException(CFileException::badPath, ELOOP, strPath);
    if (!S_ISREG(st.st_mode))
        throw CFileException(CFileException::accessDenied, EINVAL, strPath);
    return strPath;
}

// A temporary file next to strPath (already resolved), holding strBytes, with the
// permissions of the file it will replace (a first file gets 0666 less the umask).
// Returns the open descriptor and the name; on failure nothing is left behind.
static int WriteTemporaryFd(const std::string& strPath, const std::string& strBytes, std::string& strTemp)
{
    std::string strTemplate = strPath + ".tmp-XXXXXX";
    std::vector<char> name(strTemplate.begin(), strTemplate.end());
    name.push_back('\0');
    if (CFileFaults::Hit("create", strPath))
        ThrowErrno(errno, strPath);
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        ThrowErrno(errno, strPath);
    strTemp = name.data();

    struct stat st;
    mode_t mode;
    if (::stat(strPath.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0 || !WriteAllTo(fd, strBytes, strTemp)) {
        const int nErrno = errno;
        ::close(fd);
        ::unlink(strTemp.c_str());
        ThrowErrno(nErrno, strPath);
    }
    return fd;
}

void CFile::ReplaceDurably(const std::string& strLinkOrPath, const std::string& strBytes, bool bFollowLink)
{
    const std::string strPath = bFollowLink ? ResolveLink(strLinkOrPath) : RefuseLink(strLinkOrPath);
    std::string strTemp;
    const int fd = WriteTemporaryFd(strPath, strBytes, strTemp);
    if (CFileFaults::Hit("fsync", strTemp) || ::fsync(fd) != 0) {
        const int nErrno = errno;
        ::close(fd);
        ::unlink(strTemp.c_str());
        ThrowErrno(nErrno, strPath);
    }
    if (::close(fd) != 0) {
        const int nErrno = errno;
        ::unlink(strTemp.c_str());
        ThrowErrno(nErrno, strPath);
    }
    if (CFileFaults::Hit("rename", strPath) || ::rename(strTemp.c_str(), strPath.c_str()) != 0) {
        const int nErrno = errno;
        ::unlink(strTemp.c_str());
        ThrowErrno(nErrno, strPath);
    }
    SyncDirectoryOf(strPath);
}

std::string CFile::WriteTemporary(const std::string& strPath, const std::string& strBytes)
{
    std::string strTemp;
    const int fd = WriteTemporaryFd(strPath, strBytes, strTemp);
    if (::close(fd) != 0) {
        const int nErrno = errno;
        ::unlink(strTemp.c_str());
        ThrowErrno(nErrno, strPath);
    }
    return strTemp;
}

std::string CFile::WriteTemporary(const std::string& strPath, const std::string& strBytes, CFile& file)
{
    std::string strTemp;
    const int fd = WriteTemporaryFd(strPath, strBytes, strTemp);
    file.Close();
    file.m_fd = fd;
    file.m_strPath = strTemp;
    return strTemp;
}

void CFile::SyncFile(const std::string& strPath)
{
    if (CFileFaults::Hit("fsync", strPath))
        ThrowErrno(errno, strPath);
    // fsync works on a descriptor of any access mode; a file its owner may not read
    // can still be opened for writing.
    int fd = OpenRegular(strPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = OpenRegular(strPath, O_WRONLY | O_CLOEXEC);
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
    if (CFileFaults::Hit("rename", strNew) || ::rename(strOld.c_str(), strNew.c_str()) != 0)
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
