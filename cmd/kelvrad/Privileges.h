// cmd/kelvrad/Privileges.h
//
// CPrivilegeDrop: which user kelvrad serves as, and the one-way change to it.
// kelvrad started as root binds its ports as root and then becomes the user named by
// --user NAME or, without it, by "User" of [Mail]: supplementary groups cleared, the
// group set, then the user, each of real, effective and saved ids, and the change checked
// to be irreversible (root cannot be had back, no capability is left, no new privileges
// can be gained by exec). Root without a user named is refused: the daemon parses
// network input, and "User=root" must say that serving as root is meant.
// Started as any other user (systemd's User= with CAP_NET_BIND_SERVICE as an ambient
// capability), it stays that user and gives up its capabilities once the ports are
// bound; a user named that is not the one it runs as is refused, since only root can
// change user.
//
// Order of use: Prepare() once the profile is read, before anything is bound, so that a
// refusal comes before any port is opened; Drop() after the listeners exist and before
// any session is served or any worker forked. Both give false with the operator's
// message in strMessage.
#pragma once

#include <string>

#include <sys/types.h>

class CPrivilegeDrop {
public:
    // strUserOption: --user NAME, empty when not given.
    bool Prepare(const std::string& strUserOption, std::string& strMessage);
    bool Drop(std::string& strMessage);
    // The trace line that says whom the daemon serves as, after Drop().
    std::string Describe() const;
    // After Drop(): "" when the mail root can be written, else the operator message
    // that says what to fix (the daemon goes on; each delivery then fails on its own).
    std::string MailRootProblem() const;

private:
    bool ChangeUser(std::string& strMessage);
    bool DropCapabilities(std::string& strMessage);

    std::string m_strUser;      // whom the daemon serves as
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_bChange = false;     // started as root, serving as another user
    bool m_bKeepRoot = false;   // started as root, User=root
};
