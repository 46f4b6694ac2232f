// admin/UserAdmin.h
//
// The operator's ADD and REMOVE on the user directory, shared by the desktop view and
// kelvra-users so that both make the same checks and say the same words.
#pragma once

#include <string>

#include "store/UserDirectory.h"

class CKelvraDoc;

// Why a name is refused, or empty when it is acceptable. A mailbox name that is empty,
// ".", "..", or holds "/", "\" or a zero byte would reach outside the mail root; a
// user name holding "-->" would make the list line ambiguous.
std::string CheckMailboxName(const std::string& strMailbox);
std::string CheckUserName(const std::string& strUser);
// IsSafeMailboxName (store/UserDirectory.h): the store's own test of the same rule.

enum class EAddResult { added, refused, addedWithMessage };

// Enters the user (the fields already found non-empty, the passwords already found
// equal) and creates the mailbox directory under the mail root read now. strMessage
// is the operator message: "Key exist already,please remove it first!" (refused),
// a name check (refused), or the path followed by " create error!" / " already exist!"
// (added, with message).
EAddResult AddUserWithMailbox(CKelvraDoc& doc, const std::string& strUser,
                              const std::string& strMailbox, const std::string& strPassword,
                              std::string& strMessage);

// The user name of a list line "user-->mailbox": the user whose mailbox entry makes
// exactly this line, found in the directory (never split ambiguously). Empty if none.
std::string UserOfListLine(const CKelvraDoc& doc, const std::string& strLine);

// The mail root: profile "Mail"/"Path", default "/Pelorin".
std::string GetMailRoot();
