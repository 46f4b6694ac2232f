// store/UserDirectory.h
//
// What the store and the services need of the world above them, given to them at
// start rather than reached for: CUserDirectory, a read-only view of the user directory
// (which mailbox a user has, the stored password hash to check a log-on against, the
// user a mailbox's own records are addressed to), and CStoreContext, that view with the
// mail root. The application makes the context from its document and profile and gives
// it to the servers it starts (each listener hands it to its sessions) and installs it
// as the process's context for the store's own work (the sync side's deliveries); a
// test or a second server gives its own. Loop thread only, as the document is.
#pragma once

#include <functional>
#include <string>

// True when a mailbox name read from a file may be used to build a path: not empty,
// not "." or "..", and without "/", "\" or a zero byte (any of which would reach
// outside the mail root).
bool IsSafeMailboxName(const std::string& strMailbox);

class CUserDirectory {
public:
    virtual ~CUserDirectory() = default;
    // The mailbox of a user; false for a user the directory does not hold.
    virtual bool FindMailbox(const std::string& strUser, std::string& strMailbox) const = 0;
    // The stored password hash of a user who may log on; false when there is none.
    virtual bool FindLogonHash(const std::string& strUser, std::string& strStored) const = 0;
    // Whether the password is the user's (hashes it: not for the loop's hot paths).
    virtual bool CheckPassword(const std::string& strUser, const std::string& strPassword) const = 0;
    // The user a mailbox's own records are addressed to: the user of that name when it
    // owns the mailbox, else the first in order of the users who share it, else the
    // mailbox's name.
    virtual std::string MailboxRecipient(const std::string& strMailbox) const = 0;
};

struct CStoreContext {
    const CUserDirectory* m_pDirectory = nullptr;   // null: no user is known
    std::function<std::string()> m_fnMailRoot;      // asked at every use

    std::string MailRoot() const { return m_fnMailRoot ? m_fnMailRoot() : std::string(); }

    // The context of this process's servers, installed by whoever starts them (null:
    // none, so no user is known and no mail root is set).
    static const CStoreContext* Installed();
    static void Install(const CStoreContext* pContext);
    // pContext, else the installed one, else an empty one.
    static const CStoreContext& Resolve(const CStoreContext* pContext);
};
