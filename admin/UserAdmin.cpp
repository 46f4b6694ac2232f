// admin/UserAdmin.cpp
//
// ADD and REMOVE as the operator runs them, from the window or from kelvra-users.
// A mailbox name becomes one directory name under the mail root, so a name that could
// point anywhere else is refused here and treated as unknown by the store.
#include "admin/UserAdmin.h"

#include <cerrno>

#include <sys/stat.h>

#include "admin/KelvraDoc.h"
#include "platform/Profile.h"

static const char kKeyExists[] = "Key exist already,please remove it first!";
static const char kCreateError[] = " create error!";
static const char kAlreadyExist[] = " already exist!";
static const char kMailboxEmpty[] = "The mailbox name is empty!";
static const char kMailboxDots[] = "The mailbox name cannot be \".\" or \"..\"!";
static const char kMailboxChars[] =
    "The mailbox name cannot contain \"/\", \"\\\" or a zero byte!";
static const char kUserEmpty[] = "The user name is empty!";
static const char kUserArrow[] = "The user name cannot contain \"-->\"!";
static const char kDefaultMailRoot[] = "/Pelorin";
static const char kListSeparator[] = "-->";

std::string CheckMailboxName(const std::string& strMailbox)
{
    if (strMailbox.empty())
        return kMailboxEmpty;
    if (strMailbox == "." || strMailbox == "..")
        return kMailboxDots;
    if (!IsSafeMailboxName(strMailbox))
        return kMailboxChars;
    return std::string();
}

std::string CheckUserName(const std::string& strUser)
{
    if (strUser.empty())
        return kUserEmpty;
    if (strUser.find(kListSeparator) != std::string::npos)
        return kUserArrow;
    return std::string();
}

EAddResult AddUserWithMailbox(CKelvraDoc& doc, const std::string& strUser,
                              const std::string& strMailbox, const std::string& strPassword,
                              std::string& strMessage)
{
    strMessage.clear();
    if (doc.m_mailboxes.Contains(strUser)) {
        strMessage = kKeyExists;
        return EAddResult::refused;
    }
    strMessage = CheckUserName(strUser);
    if (strMessage.empty())
        strMessage = CheckMailboxName(strMailbox);
    if (!strMessage.empty())
        return EAddResult::refused;

    doc.AddUser(strUser, strMailbox, strPassword);
    const std::string strPath = GetMailRoot() + "/" + strMailbox;
    if (::mkdir(strPath.c_str(), 0700) == 0)
        return EAddResult::added;
    strMessage = strPath + (errno == ENOENT ? kCreateError : kAlreadyExist);
    return EAddResult::addedWithMessage;
}

std::string UserOfListLine(const CKelvraDoc& doc, const std::string& strLine)
{
    std::string strFound;
    int nMatches = 0;
    for (const auto& pair : doc.m_mailboxes.GetPairs()) {
        if (pair.first + kListSeparator + pair.second == strLine) {
            strFound = pair.first;
            ++nMatches;
        }
    }
    // Two users whose lines read the same (names from a file holding "-->"): neither
    // is taken, so REMOVE never removes a user other than the one shown.
    return nMatches == 1 ? strFound : std::string();
}

// An empty value counts as missing: it would put mailboxes at the top of the file system.
std::string GetMailRoot()
{
    const std::string strRoot = GetProfileString("Mail", "Path", kDefaultMailRoot);
    return strRoot.empty() ? kDefaultMailRoot : strRoot;
}
