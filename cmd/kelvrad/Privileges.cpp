// cmd/kelvrad/Privileges.cpp
//
// The user is looked up once, at Prepare; Drop only makes system calls and checks their
// effect, so that nothing between binding and serving reads a file as root.
// Capabilities are read and cleared with the raw capget/capset calls of the kernel's
// version-3 interface (two 32-bit words), which needs no library.
#include "cmd/kelvrad/Privileges.h"

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/Profile.h"

static const char kRootRefused[] =
    "kelvrad will not serve as root: name the user it should serve as with User= in [Mail] "
    "of the profile or with --user NAME (it binds its ports first, then becomes that user); "
    "User=root serves as root all the same.";

static std::string ErrnoText(const char* pszWhat)
{
    return std::string(pszWhat) + " failed: " + std::strerror(errno);
}

static std::string NameOfUid(uid_t uid)
{
    const passwd* pEntry = ::getpwuid(uid);
    return pEntry ? pEntry->pw_name : std::to_string(uid);
}

bool CPrivilegeDrop::Prepare(const std::string& strUserOption, std::string& strMessage)
{
    const std::string strWanted = strUserOption.empty() ? GetProfileString("Mail", "User", "") : strUserOption;
    const std::string strSource = strUserOption.empty() ? "User=" + strWanted + " in [Mail]" : "--user " + strWanted;
    const uid_t uidNow = ::geteuid();
    if (strWanted.empty()) {
        if (uidNow == 0) {
            strMessage = kRootRefused;
            return false;
        }
        m_strUser = NameOfUid(uidNow);
        m_uid = uidNow;
        m_gid = ::getegid();
        return true;
    }
    errno = 0;
    const passwd* pEntry = ::getpwnam(strWanted.c_str());
    if (pEntry == nullptr) {
        strMessage = strSource + ": there is no such user" + (errno ? std::string(" (") + std::strerror(errno) + ")" : "");
        return false;
    }
    m_strUser = strWanted;
    m_uid = pEntry->pw_uid;
    m_gid = pEntry->pw_gid;
    if (uidNow == 0) {
        m_bKeepRoot = m_uid == 0;
        m_bChange = !m_bKeepRoot;
        return true;
    }
    if (m_uid != uidNow) {
        strMessage = strSource + ": kelvrad runs as " + NameOfUid(uidNow) +
                     " and cannot become another user (only root can)";
        return false;
    }
    return true;
}

bool CPrivilegeDrop::Drop(std::string& strMessage)
{
    if (m_bKeepRoot)
        return true;
    if (m_bChange && !ChangeUser(strMessage))
        return false;
    if (!DropCapabilities(strMessage))
        return false;
    // From here an exec of a set-user-id program could not give anything back either.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        strMessage = ErrnoText("prctl(PR_SET_NO_NEW_PRIVS)");
        return false;
    }
    return true;
}

// Groups first: once the user is no longer root, neither the groups nor the group
// could be changed any more.
bool CPrivilegeDrop::ChangeUser(std::string& strMessage)
{
    const std::string strWho = " to become " + m_strUser;
    if (::setgroups(0, nullptr) != 0) {
        strMessage = ErrnoText("setgroups") + strWho;
        return false;
    }
    if (::setresgid(m_gid, m_gid, m_gid) != 0) {
        strMessage = ErrnoText("setresgid") + strWho;
        return false;
    }
    if (::setresuid(m_uid, m_uid, m_uid) != 0) {
        strMessage = ErrnoText("setresuid") + strWho;
        return false;
    }
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    const bool bIds = ::getresuid(&ruid, &euid, &suid) == 0 && ::getresgid(&rgid, &egid, &sgid) == 0 &&
                      ruid == m_uid && euid == m_uid && suid == m_uid &&
                      rgid == m_gid && egid == m_gid && sgid == m_gid && ::getgroups(0, nullptr) == 0;
    // The way back must be shut: a process that can still become root has dropped nothing.
    const bool bShut = ::setuid(0) != 0 && ::setgid(0) != 0;
    if (!bIds || !bShut) {
        strMessage = "the change of user" + strWho + " did not hold; kelvrad will not serve";
        return false;
    }
    return true;
}

// Ambient capabilities (systemd's AmbientCapabilities=) and any still permitted go: the
// listeners exist, and nothing else the daemon does needs one.
bool CPrivilegeDrop::DropCapabilities(std::string& strMessage)
{
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        strMessage = ErrnoText("prctl(PR_CAP_AMBIENT_CLEAR_ALL)");
        return false;
    }
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] {};
    if (::syscall(SYS_capset, &header, data) != 0) {
        strMessage = ErrnoText("capset");
        return false;
    }
    __user_cap_data_struct left[2] {};
    if (::syscall(SYS_capget, &header, left) != 0) {
        strMessage = ErrnoText("capget");
        return false;
    }
    for (const __user_cap_data_struct& word : left) {
        if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) {
            strMessage = "capabilities are left after the change to " + m_strUser + "; kelvrad will not serve";
            return false;
        }
    }
    return true;
}

std::string CPrivilegeDrop::MailRootProblem() const
{
    const std::string strRoot = GetProfileString("Mail", "Path", "");
    if (strRoot.empty() || ::access(strRoot.c_str(), W_OK | X_OK) == 0)
        return "";
    return "The mail root " + strRoot + " cannot be written by " + m_strUser + " (" + std::strerror(errno) +
           "); no mail can be delivered until it can: chown -R " + m_strUser + ": " + strRoot;
}

std::string CPrivilegeDrop::Describe() const
{
    if (m_bKeepRoot)
        return "+I Serving as root (User=root)";
    return "+I Serving as user " + m_strUser + " (uid " + std::to_string(m_uid) + ", gid " +
           std::to_string(m_gid) + "), no capabilities";
}
