// platform/FileLock.cpp
//
// CFileLock over fcntl record locks: F_OFD_SETLK where the kernel has it, F_SETLK
// otherwise. A lock is always the whole file (l_start 0, l_len 0), exclusive.
#include "platform/FileLock.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PathAt.h"

CFileLock::~CFileLock()
{
    Unlock();
}

std::string CFileLock::LockPathFor(const std::string& strFile)
{
    return strFile + ".lock";
}

// One try; 0, or -1 with errno. A kernel without OFD locks answers EINVAL, and then
// the process-owned lock is tried instead.
static int TryLock(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return 0;
    if (errno != EINVAL)
        return -1;
    lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &lock);
}

bool CFileLock::Lock(const std::string& strPath, int nTimeoutMs)
{
    Unlock();
    // A lock file is ours alone: never a link (which would create or lock its target) and
    // never anything but a regular file (a FIFO's open would wait for a writer). Below the
    // mail root it is opened relative to its mailbox directory (platform/PathAt.h).
    CPathAt at;
    if (!at.Resolve(strPath))
        return false;
    const int fd = ::openat(at.Dir(), at.Name(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                            0666);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    using CClock = std::chrono::steady_clock;
    const CClock::time_point deadline = CClock::now() + std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
    int nPauseMs = 1;
    for (;;) {
        if (TryLock(fd) == 0) {
            m_fd = fd;
            return true;
        }
        const int nErrno = errno == EAGAIN || errno == EACCES ? EWOULDBLOCK : errno;
        if (nErrno != EWOULDBLOCK || (nTimeoutMs >= 0 && CClock::now() >= deadline)) {
            ::close(fd);
            errno = nErrno;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(nPauseMs));
        nPauseMs = nPauseMs * 2 > kMaxPauseMs ? kMaxPauseMs : nPauseMs * 2;
    }
}

// Eight bytes, little-endian, at the start of the file.
bool CFileLock::ReadCount(unsigned long long& ullCount) const
{
    unsigned char bytes[8] = {};
    const ssize_t n = m_fd >= 0 ? ::pread(m_fd, bytes, sizeof bytes, 0) : -1;
    if (n < 0)
        return false;
    ullCount = 0;
    for (int i = 7; i >= 0; --i)
        ullCount = ullCount << 8 | bytes[i];
    return true;
}

// A count that cannot be written leaves the old one: a later reader then reads the
// guarded file again only by its status, as without the count.
void CFileLock::WriteCount(unsigned long long ullCount)
{
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(ullCount >> (8 * i));
    if (m_fd >= 0 && ::pwrite(m_fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Nothing else to do: see above.
    }
}

void CFileLock::Unlock()
{
    if (m_fd >= 0) {
        ::close(m_fd);      // the lock goes with its open file description
        m_fd = -1;
    }
}
