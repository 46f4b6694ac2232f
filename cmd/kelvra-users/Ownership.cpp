// cmd/kelvra-users/Ownership.cpp
#include "cmd/kelvra-users/Ownership.h"

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "admin/UserAdmin.h"
#include "platform/FileLock.h"

// Switches a process running as root to the uid that owns the mail root, then tests file access
// under that identity. ActAsMailRootOwner does both in that order, since the tests mean something
// only once the ids have changed; the two small helpers serve its path checks. The switch lasts
// for the rest of the process, so main calls it before it opens the map file or takes a lock.
static std::string DirectoryOf(const std::string& strPath)
{
    const size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos)
        return ".";
    // "/map" must give "/", because substr(0, 0) would be empty; "/etc/map" gives "/etc".
    return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

static bool Exists(const std::string& strPath)
{
    struct stat st;
    return ::stat(strPath.c_str(), &st) == 0;
}

std::string ActAsMailRootOwner(const std::string& strProfile, const std::string& strMapFile, bool bWrites)
{
    if (::geteuid() != 0)
        return "";
    const std::string strRoot = GetMailRoot();
    struct stat root;
    // A mail root that is unset or cannot be examined names no owner to become, so the ids stay as
    // they are.
    if (strRoot.empty() || ::stat(strRoot.c_str(), &root) != 0 || root.st_uid == 0)
        return "";                       // root's own mail root: files stay root's
    const passwd* pEntry = ::getpwuid(root.st_uid);
    // An owner without a passwd entry is still usable: its number stands in for the name, and the
    // directory's group for the primary group.
    const std::string strUser = pEntry ? pEntry->pw_name : std::to_string(root.st_uid);
    const gid_t gid = pEntry ? pEntry->pw_gid : root.st_gid;
    // Groups go first, as changing them needs the privilege that setresuid gives up. Real,
    // effective and saved ids are all set, so there is no way back to root, and access(), which
    // tests the real ids, answers for the owner.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(root.st_uid, root.st_uid, root.st_uid) != 0)
        return "cannot act as " + strUser + ", the owner of the mail root " + strRoot + ": " + std::strerror(errno);

    const std::string strAs = "acting as " + strUser + ", the owner of the mail root " + strRoot + ", ";
    if (Exists(strProfile) && ::access(strProfile.c_str(), R_OK) != 0)
        return strAs + "cannot read the profile " + strProfile + ": let " + strUser + " read it (chgrp " + strUser +
               " " + strProfile + "; chmod g+r " + strProfile + ")";
    if (Exists(strMapFile) && ::access(strMapFile.c_str(), R_OK) != 0)
        return strAs + "cannot read " + strMapFile + ": give it to " + strUser + " (chown " + strUser + ": " +
               strMapFile + ")";
    if (!bWrites)
        return "";
    const std::string strDir = DirectoryOf(strMapFile);
    // Creating a file in a directory takes both write and search permission.
    if (::access(strDir.c_str(), W_OK | X_OK) != 0)
        return strAs + "cannot write in " + strDir + ", where " + strMapFile + " and its lock are made: give it to " +
               strUser + " (chown " + strUser + ": " + strDir + ")";
    const std::string strLock = CFileLock::LockPathFor(strMapFile);
    // A lock file not there yet passes, since the directory check above covers making it.
    if (Exists(strLock) && ::access(strLock.c_str(), R_OK | W_OK) != 0)
        return strAs + "cannot open the lock " + strLock + ": give it to " + strUser + " (chown " + strUser + ": " +
               strLock + ")";
    return "";
}
