// platform/PathAt.h
//
// CPathAt: where a path's file lives, as a directory descriptor and a name in it, so that
// the file is opened, created, renamed, linked or removed relative to a directory already
// open (openat, renameat2, linkat, unlinkat, fstatat) and never by its whole path again.
//
// Confined roots (the mail root, given by the store): a path with a directory and a file
// below a confined root ("R/M/F", or deeper) is confined. Its directories are reached from
// a descriptor of R without following any symbolic link and without "..": openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or, on a kernel without openat2 (ENOSYS), one
// openat with O_NOFOLLOW and O_DIRECTORY per component. A link or ".." on the way is
// refused (ELOOP, EXDEV). A directory swapped for a link after it was opened is never
// followed: every step works in the directory the descriptor holds. The last component
// of a confined path is the caller's to open with O_NOFOLLOW (CFile and CFileLock do).
// R itself may be a link, and so may a file directly in R (a profile or a .map kept
// there): those paths, and every path outside a confined root, are used as they are
// (the directory descriptor is AT_FDCWD and the name the whole path).
//
// Roots are process-wide and only ever added (a root the operator has left keeps its
// paths confined, which is never less safe); any thread may resolve.
#pragma once

#include <functional>
#include <string>

class CPathAt {
public:
    CPathAt() = default;
    ~CPathAt();
    CPathAt(const CPathAt&) = delete;
    CPathAt& operator=(const CPathAt&) = delete;

    // Opens the directory of a confined path (nothing to open for any other path).
    // False with errno set when a directory on the way is missing, a link, "..", or
    // cannot be opened.
    bool Resolve(const std::string& strPath);

    bool IsConfined() const { return m_bConfined; }
    // The directory descriptor (AT_FDCWD for a path that is not confined) and the name
    // relative to it. Valid until the next Resolve or the destruction.
    int Dir() const { return m_fdDir; }
    const char* Name() const { return m_strName.c_str(); }
    // A confined path's directory descriptor, handed over to the caller, who closes it
    // (an open file description of its own, to be read from its start); -1 for a path
    // that is not confined.
    int ReleaseDirectory();

    // Paths below strRoot are confined from now on. Trailing slashes do not count.
    static void ConfineBelow(const std::string& strRoot);
    // Tests: resolve by the component walk alone, as on a kernel without openat2.
    static void SetWalkOnly(bool bWalkOnly);
    // Tests: called once a confined path's directory is open and before the caller's step
    // on its last component runs (so a test can swap the directory in between).
    static void SetResolvedHook(std::function<void(const std::string& strPath)> fnHook);

private:
    void Reset();
    bool Resolved(const std::string& strPath, int fdDir, bool bOwned, const std::string& strName);

    int m_fdDir = -100;            // AT_FDCWD
    bool m_bConfined = false;
    bool m_bOwned = false;         // false: the thread's cached mailbox directory
    std::string m_strName;
};
