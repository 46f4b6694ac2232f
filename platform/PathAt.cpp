// platform/PathAt.cpp
//
// CPathAt over openat2(2), called through syscall(2) (glibc has no wrapper for it), with
// the component walk for kernels older than 5.6. The root is opened anew for every
// resolution (O_PATH, following a link if it is one): an operator may move or replace
// the mail root, and a descriptor kept from an earlier use would write into the old one.
//
// A delivery makes a dozen steps in one mailbox directory, and a resolution costs four
// system calls (the root's open and close, openat2, the directory's close). So each
// thread keeps the descriptor of the last mailbox directory it resolved (R/M, one level
// below the root: the store's own) and takes it again only after one lstat of "R/M" shows
// the same directory there, not a link: then the directory the descriptor holds is the
// one at R/M now, as a new resolution would find it. Anything else (a link, another
// directory, nothing) resolves anew.
#include "platform/PathAt.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Never destroyed: a queue thread may still resolve a path (a spool file's removal)
// while the process runs its static destructors at exit.
static std::mutex& g_rootsMutex = *new std::mutex;
static std::vector<std::string>& g_roots = *new std::vector<std::string>;   // guarded; newest last
static std::atomic<bool> g_bWalkOnly{false};
static std::atomic<bool> g_bNoOpenat2{false};       // the kernel said ENOSYS once
static std::atomic<bool> g_bHooked{false};
static std::function<void(const std::string&)>& g_fnHook =
    *new std::function<void(const std::string&)>;   // guarded by g_rootsMutex

namespace {

// The last mailbox directory a thread resolved: its path, descriptor and identity.
struct CDirectoryCache {
    std::string m_strDir;
    int m_fd = -1;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    int m_nBorrowers = 0;      // CPathAt objects of this thread working in m_fd now

    ~CDirectoryCache() { Forget(); }
    void Forget()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_strDir.clear();
    }
    // The descriptor if strDir is still the directory it holds, else -1.
    int Find(const std::string& strDir) const
    {
        struct stat st {};
        if (m_fd < 0 || strDir != m_strDir || ::fstatat(AT_FDCWD, strDir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_dev != m_dev || st.st_ino != m_ino)
            return -1;
        return m_fd;
    }
    // Keeps fd (now owned here); false when it cannot replace the one kept, still in use
    // by a step of this thread (a rename between two mailboxes), or when its identity
    // cannot be had: the caller keeps fd then.
    bool Keep(const std::string& strDir, int fd)
    {
        if (m_nBorrowers > 0)
            return false;
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return false;
        Forget();
        m_strDir = strDir;
        m_fd = fd;
        m_dev = st.st_dev;
        m_ino = st.st_ino;
        return true;
    }
};

thread_local CDirectoryCache t_lastDirectory;

}  // namespace

// Without its trailing slashes; "/" stays "/".
static std::string Normalized(const std::string& strRoot)
{
    std::string strNorm = strRoot;
    while (strNorm.size() > 1 && strNorm.back() == '/')
        strNorm.pop_back();
    return strNorm;
}

void CPathAt::ConfineBelow(const std::string& strRoot)
{
    if (strRoot.empty())
        return;
    const std::string strNorm = Normalized(strRoot);
    std::lock_guard<std::mutex> lock(g_rootsMutex);
    for (const std::string& strKnown : g_roots)
        if (strKnown == strNorm)
            return;
    g_roots.push_back(strNorm);
}

void CPathAt::SetWalkOnly(bool bWalkOnly)
{
    g_bWalkOnly = bWalkOnly;
}

void CPathAt::SetResolvedHook(std::function<void(const std::string& strPath)> fnHook)
{
    std::lock_guard<std::mutex> lock(g_rootsMutex);
    g_bHooked = static_cast<bool>(fnHook);
    g_fnHook = std::move(fnHook);
}

// The longest confined root that strPath lies below, and the rest of the path after it
// (without leading slashes); false when it lies below none.
static bool FindRoot(const std::string& strPath, std::string& strRoot, std::string& strRest)
{
    std::lock_guard<std::mutex> lock(g_rootsMutex);
    size_t nBest = 0;
    for (const std::string& strKnown : g_roots) {
        const bool bBelow = strKnown == "/" ? strPath.size() > 1 && strPath[0] == '/'
                                            : strPath.size() > strKnown.size() + 1 &&
                                                  strPath.compare(0, strKnown.size(), strKnown) == 0 &&
                                                  strPath[strKnown.size()] == '/';
        if (bBelow && strKnown.size() >= nBest) {
            nBest = strKnown.size();
            strRoot = strKnown;
        }
    }
    if (nBest == 0)
        return false;
    const size_t nStart = strPath.find_first_not_of('/', strRoot.size());
    strRest = nStart == std::string::npos ? std::string() : strPath.substr(nStart);
    return true;
}

// The components of a relative path; empty ones (doubled slashes) and "." dropped.
static std::vector<std::string> Components(const std::string& strRest)
{
    std::vector<std::string> parts;
    size_t nStart = 0;
    while (nStart <= strRest.size()) {
        size_t nEnd = strRest.find('/', nStart);
        if (nEnd == std::string::npos)
            nEnd = strRest.size();
        const std::string strPart = strRest.substr(nStart, nEnd - nStart);
        if (!strPart.empty() && strPart != ".")
            parts.push_back(strPart);
        nStart = nEnd + 1;
    }
    return parts;
}

// The directory strDirs (components joined by "/") below fdRoot, through openat2: no
// symbolic link on the way, nothing outside fdRoot. -1 with errno; ENOSYS when the
// kernel has no openat2.
static int OpenBeneath(int fdRoot, const std::string& strDirs)
{
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, fdRoot, strDirs.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EINTR)
            return static_cast<int>(fd);
    }
}

// The same, one component at a time, each opened with O_NOFOLLOW relative to the last.
static int WalkBeneath(int fdRoot, const std::vector<std::string>& dirs)
{
    int fd = fdRoot;
    for (const std::string& strPart : dirs) {
        const int fdNext = ::openat(fd, strPart.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int nErrno = errno;
        struct stat st {};
        // A link met with O_DIRECTORY may be told as "not a directory": it is a link.
        const bool bLink = fdNext < 0 && nErrno == ENOTDIR &&
                           ::fstatat(fd, strPart.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        if (fd != fdRoot)
            ::close(fd);
        if (fdNext < 0) {
            errno = bLink ? ELOOP : nErrno;
            return -1;
        }
        fd = fdNext;
    }
    return fd == fdRoot ? ::dup(fdRoot) : fd;
}

CPathAt::~CPathAt()
{
    Reset();
}

void CPathAt::Reset()
{
    if (m_bConfined && m_bOwned && m_fdDir >= 0)
        ::close(m_fdDir);
    if (m_bConfined && !m_bOwned)
        --t_lastDirectory.m_nBorrowers;
    m_fdDir = AT_FDCWD;
    m_bConfined = false;
    m_bOwned = false;
    m_strName.clear();
}

int CPathAt::ReleaseDirectory()
{
    if (!m_bConfined)
        return -1;
    // The kept descriptor is opened again rather than duplicated: a duplicate would share
    // its reading position, and a listing of the directory would start where the last one
    // ended.
    const int fd = m_bOwned ? m_fdDir : ::openat(m_fdDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!m_bOwned)
        --t_lastDirectory.m_nBorrowers;
    m_fdDir = AT_FDCWD;
    m_bConfined = false;
    m_bOwned = false;
    return fd;
}

bool CPathAt::Resolve(const std::string& strPath)
{
    Reset();
    std::string strRoot, strRest;
    std::vector<std::string> parts;
    if (FindRoot(strPath, strRoot, strRest))
        parts = Components(strRest);
    if (parts.size() < 2) {
        m_strName = strPath;                 // not confined: the path as it is
        return true;
    }
    for (const std::string& strPart : parts) {
        if (strPart == "..") {
            errno = EXDEV;                   // as openat2 tells a way out of the root
            return false;
        }
    }
    // A mailbox directory (one level below the root) this thread used last and finds
    // unchanged at its path.
    const std::string strMailboxDir = parts.size() == 2 ? strRoot + (strRoot == "/" ? "" : "/") + parts[0]
                                                         : std::string();
    const int fdKnown = strMailboxDir.empty() ? -1 : t_lastDirectory.Find(strMailboxDir);
    if (fdKnown >= 0)
        return Resolved(strPath, fdKnown, false, parts.back());
    const int fdRoot = ::open(strRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fdRoot < 0)
        return false;
    const std::vector<std::string> dirs(parts.begin(), parts.end() - 1);
    int fd = -1;
    if (!g_bWalkOnly && !g_bNoOpenat2) {
        std::string strDirs;
        for (const std::string& strPart : dirs)
            strDirs += (strDirs.empty() ? "" : "/") + strPart;
        fd = OpenBeneath(fdRoot, strDirs);
        // No openat2 here (an old kernel, or a filter that answers ENOSYS): the walk, from
        // now on.
        if (fd < 0 && errno == ENOSYS)
            g_bNoOpenat2 = true;
    }
    if (fd < 0 && (g_bWalkOnly || g_bNoOpenat2))
        fd = WalkBeneath(fdRoot, dirs);
    const int nErrno = errno;
    ::close(fdRoot);
    if (fd < 0) {
        errno = nErrno;
        return false;
    }
    if (!strMailboxDir.empty() && t_lastDirectory.Keep(strMailboxDir, fd))
        return Resolved(strPath, fd, false, parts.back());
    return Resolved(strPath, fd, true, parts.back());
}

bool CPathAt::Resolved(const std::string& strPath, int fdDir, bool bOwned, const std::string& strName)
{
    m_fdDir = fdDir;
    m_bConfined = true;
    m_bOwned = bOwned;
    if (!bOwned)
        ++t_lastDirectory.m_nBorrowers;
    m_strName = strName;
    if (g_bHooked) {
        std::function<void(const std::string&)> fnHook;
        {
            std::lock_guard<std::mutex> lock(g_rootsMutex);
            fnHook = g_fnHook;
        }
        if (fnHook)
            fnHook(strPath);
    }
    return true;
}
