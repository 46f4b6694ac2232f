// platform/PathAt.cpp
//
// CPathAt over openat2(2), called through syscall(2) (glibc has no wrapper for it), with
// the component walk for kernels older than 5.6. The root is opened anew for every path
// (O_PATH, following a link if it is one): an operator may move or replace the mail root,
// and a descriptor kept from an earlier use would write into the old one.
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

static std::mutex g_rootsMutex;
static std::vector<std::string> g_roots;            // guarded; newest last
static std::atomic<bool> g_bWalkOnly{false};
static std::atomic<bool> g_bNoOpenat2{false};       // the kernel said ENOSYS once
static std::atomic<bool> g_bHooked{false};
static std::function<void(const std::string&)> g_fnHook;   // guarded by g_rootsMutex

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
    if (m_bConfined && m_fdDir >= 0)
        ::close(m_fdDir);
    m_fdDir = AT_FDCWD;
    m_bConfined = false;
    m_strName.clear();
}

int CPathAt::ReleaseDirectory()
{
    if (!m_bConfined)
        return -1;
    const int fd = m_fdDir;
    m_fdDir = AT_FDCWD;
    m_bConfined = false;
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
    m_fdDir = fd;
    m_bConfined = true;
    m_strName = parts.back();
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
