// cmd/kelvra-users/main.cpp
//
// kelvra-users: the user directory from the shell, with the same checks and words as
// the window's ADD and REMOVE.
//   kelvra-users [--profile FILE] MAPFILE list|add USER MAILBOX|remove USER|check
// add reads the password from the first line of standard input when that is not a
// terminal, else asks for it twice without echo. MAPFILE is created when missing, and
// add makes the mailbox directory under the mail root of the profile.
// add, remove and check hold the directory's lock (MAPFILE.lock beside it) from reading the
// file to its durable replacement, so that several runs at once, or a run beside the
// window's Save, each change the file as the one before left it; list reads without it
// (every write replaces the file whole, by rename).
// check looks at the index of every mailbox the directory names, under the mail root
// of the profile, repairs those that cannot be read as the server would (IndexRepair),
// and prints one line per mailbox.
// Run as root on a mail root owned by another user, it acts as that user (Ownership.h).
// Exit status 0 on success, 1 with one line on standard error otherwise; check gives 0
// when every index was sound, 1 when it repaired one, 2 when one could not be checked
// or repaired.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "admin/DocumentDirectory.h"
#include "admin/KelvraDoc.h"
#include "admin/UserAdmin.h"
#include "cmd/kelvra-users/Ownership.h"
#include "platform/File.h"
#include "platform/FileLock.h"
#include "platform/Profile.h"
#include "store/MailServer.h"
#include "store/IndexRepair.h"

static const char kUsage[] =
    "usage: kelvra-users [--profile FILE] MAPFILE list|add USER MAILBOX|remove USER|check\n"
    "  list                 print one \"USER<TAB>MAILBOX\" line per user\n"
    "  add USER MAILBOX     add a user; the password is the first line of standard input,\n"
    "                       or is asked for twice when standard input is a terminal\n"
    "  remove USER          remove a user (the mailbox directory stays)\n"
    "  check                check the index of every mailbox and rebuild those that cannot\n"
    "                       be read from the message files (the old index is kept beside\n"
    "                       it); exit 0 all sound, 1 something repaired, 2 not repaired\n"
    "  --profile FILE       the profile that names the mail root\n"
    "                       (default ${XDG_CONFIG_HOME:-$HOME/.config}/kelvra.ini)\n";
static const char kFieldsEmpty[] = "User name and mailbox must not be empty!";
static const char kNotEqual[] = "Password & Confirm Password Not Equal!";
static const char kNoPassword[] = "No password on standard input!";
static const char kRemoveError[] = "Error when remove this user(account)!";
static const char kLocked[] = "The user directory is locked by another program; try again later.";

// Long enough for a queue of other runs, each a read, a password hash and a durable write.
constexpr int kMapLockWaitMs = 60000;

static int Fail(const std::string& strMessage)
{
    std::string strLine = strMessage;
    std::replace(strLine.begin(), strLine.end(), '\n', ' ');    // one line on stderr
    std::cerr << "kelvra-users: " << strLine << "\n";
    return 1;
}

static int Usage()
{
    std::cerr << kUsage;
    return 1;
}

// One line from the terminal with echo off; false at the end of input.
static bool AskHidden(const char* pszPrompt, std::string& strLine)
{
    std::cerr << pszPrompt << std::flush;
    termios saved {};
    const bool bTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (bTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool bRead = static_cast<bool>(std::getline(std::cin, strLine));
    if (bTerminal)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
    return bRead;
}

// The password of a new user; false with strMessage set when none could be had.
static bool ReadPassword(std::string& strPassword, std::string& strMessage)
{
    if (!isatty(STDIN_FILENO)) {
        if (!std::getline(std::cin, strPassword)) {
            strMessage = kNoPassword;
            return false;
        }
        if (!strPassword.empty() && strPassword.back() == '\r')
            strPassword.pop_back();
        return true;
    }
    std::string strConfirm;
    if (!AskHidden("Password: ", strPassword) || !AskHidden("Confirm password: ", strConfirm)) {
        strMessage = kNoPassword;
        return false;
    }
    if (strPassword != strConfirm) {
        strMessage = kNotEqual;
        return false;
    }
    return true;
}

static int List(const CKelvraDoc& doc)
{
    std::vector<std::pair<std::string, std::string>> pairs = doc.m_mailboxes.GetPairs();
    std::sort(pairs.begin(), pairs.end());
    for (const auto& pair : pairs)
        std::cout << pair.first << '\t' << pair.second << '\n';
    std::cout.flush();
    return std::cout ? 0 : 1;
}

static int Save(CKelvraDoc& doc, const std::string& strMapFile)
{
    std::string strMessage;
    return doc.OnSaveDocument(strMapFile, strMessage) ? 0 : Fail(strMessage);
}

static bool IsDirectory(const std::string& strPath)
{
    struct stat st;
    return ::stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The map file read afresh into doc, under a lock held until lock goes; false (after
// the message) when the lock could not be had or the file could not be read.
static bool LockAndRead(CFileLock& lock, CKelvraDoc& doc, const std::string& strMapFile, bool bMayBeMissing)
{
    if (!lock.Lock(CFileLock::LockPathFor(CFile::ResolveLink(strMapFile)), kMapLockWaitMs)) {
        Fail(errno == EWOULDBLOCK ? std::string(kLocked) : CFileLock::LockPathFor(strMapFile) + ": " + std::strerror(errno));
        return false;
    }
    CFileStatus status;
    if (bMayBeMissing && !CFile::GetStatus(strMapFile, status))
        return true;
    std::string strMessage;
    if (!doc.OnOpenDocument(strMapFile, strMessage)) {
        Fail(strMessage);
        return false;
    }
    return true;
}

static int Add(const CKelvraDoc& early, const std::string& strMapFile, const std::string& strUser,
               const std::string& strMailbox)
{
    if (strUser.empty() || strMailbox.empty())
        return Fail(kFieldsEmpty);
    // The checks that need no password come first, as in the window.
    std::string strMessage;
    if (early.m_mailboxes.Contains(strUser))
        return Fail("Key exist already,please remove it first!");
    strMessage = CheckUserName(strUser);
    if (strMessage.empty())
        strMessage = CheckMailboxName(strMailbox);
    if (!strMessage.empty())
        return Fail(strMessage);

    std::string strPassword;
    if (!ReadPassword(strPassword, strMessage))
        return Fail(strMessage);
    // The password is in hand: only now the lock, and the file as it is now (another
    // run may have added users meanwhile, or this very user).
    CFileLock lock;
    CKelvraDoc doc;
    if (!LockAndRead(lock, doc, strMapFile, true))
        return 1;
    const EAddResult result = AddUserWithMailbox(doc, strUser, strMailbox, strPassword, strMessage);
    if (result == EAddResult::refused)
        return Fail(strMessage);
    if (Save(doc, strMapFile) != 0)
        return 1;
    lock.Unlock();
    // A shared mailbox whose directory exists already is no failure; a missing mail
    // root is: the user is saved, but no mail can be delivered until it exists.
    if (result != EAddResult::addedWithMessage)
        return 0;
    if (!IsDirectory(GetMailRoot() + "/" + strMailbox))
        return Fail(strMessage);
    std::cerr << "kelvra-users: " << strMessage << "\n";     // the operator's note, no failure
    return 0;
}

static int Remove(const std::string& strMapFile, const std::string& strUser)
{
    CFileLock lock;
    CKelvraDoc doc;
    if (!LockAndRead(lock, doc, strMapFile, false))
        return 1;
    if (!doc.RemoveUser(strUser))
        return Fail(kRemoveError);
    return Save(doc, strMapFile);
}

// One line per mailbox of the directory (each once, however many users share it).
static int Check(const CKelvraDoc& doc)
{
    std::vector<std::string> mailboxes;
    for (const auto& pair : doc.m_mailboxes.GetPairs())
        mailboxes.push_back(pair.second);
    std::sort(mailboxes.begin(), mailboxes.end());
    mailboxes.erase(std::unique(mailboxes.begin(), mailboxes.end()), mailboxes.end());
    const std::string strRoot = GetMailRoot();
    CFile::ConfineBelow(strRoot);            // no mailbox directory is a way through a link
    bool bRepaired = false, bFailed = false;
    for (const std::string& strMailbox : mailboxes) {
        std::cout << strMailbox << ": ";
        if (!IsSafeMailboxName(strMailbox)) {
            std::cout << "not checked: the name would lead outside the mail root\n";
            bFailed = true;
            continue;
        }
        const std::string strIndex = strRoot + "/" + strMailbox + "/" + strMailbox + ".mbx";
        // The mailbox's own lock, as a delivery round or a POP3 commit holds it: a repair
        // never writes an index in the middle of a running server's change of it.
        // A lock file that cannot be made (no directory) leaves the check to say why.
        CFileLock mailboxLock;
        if (!mailboxLock.Lock(CMailServer::MailboxLockPath(strIndex), CMailServer::kMailboxLockWaitMs) &&
            errno == EWOULDBLOCK) {
            std::cout << "not checked: the mailbox is locked by another process\n";
            bFailed = true;
            continue;
        }
        const CIndexCheck check = CheckIndex(strIndex, CDocumentDirectory(&doc).MailboxRecipient(strMailbox));
        const std::string strCount = std::to_string(check.m_nMessages);
        switch (check.m_nState) {
        case CIndexCheck::sound:
            std::cout << "index sound, " << strCount << " messages\n";
            break;
        case CIndexCheck::missing:
            std::cout << "no index and no messages yet\n";
            break;
        case CIndexCheck::repaired:
            std::cout << "index unreadable (" << check.m_strDamage << "): ";
            if (!check.m_strKeptAs.empty())
                std::cout << "kept as " << check.m_strKeptAs << ", ";
            std::cout << "rebuilt from " << strCount << " message files\n";
            bRepaired = true;
            break;
        case CIndexCheck::failed:
            std::cout << (check.m_strDamage.empty() ? "cannot be checked" : "index unreadable (" + check.m_strDamage + ")")
                      << ", not repaired: " << check.m_strWhat << "\n";
            bFailed = true;
            break;
        }
    }
    std::cout.flush();
    return bFailed ? 2 : bRepaired ? 1 : 0;
}

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string strProfile = DefaultProfilePath();
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (args.size() >= 2 && args[0] == "--profile") {
        strProfile = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 2)
        return Usage();
    const std::string strMapFile = args[0];
    const std::string strCommand = args[1];
    const size_t nWanted = strCommand == "list" || strCommand == "check" ? 2
                           : strCommand == "add"                         ? 4
                           : strCommand == "remove"                      ? 3
                                                                         : 0;
    if (nWanted == 0 || args.size() != nWanted)
        return Usage();

    CProfile profile(strProfile);
    SetAppProfile(&profile);
    const std::string strOwner = ActAsMailRootOwner(strProfile, strMapFile, strCommand != "list");
    if (!strOwner.empty()) {
        Fail(strOwner);
        return strCommand == "check" ? 2 : 1;
    }
    CKelvraDoc doc;
    CFileStatus status;
    const bool bExists = CFile::GetStatus(strMapFile, status);
    std::string strMessage;
    if ((bExists || strCommand != "add") && !doc.OnOpenDocument(strMapFile, strMessage)) {
        Fail(strMessage);
        return strCommand == "check" ? 2 : 1;      // nothing could be checked
    }

    if (strCommand == "list")
        return List(doc);
    if (strCommand == "check") {
        // Under the directory's lock: the mailboxes checked are those of the file as it
        // is, and no add or remove runs meanwhile.
        CFileLock lock;
        CKelvraDoc locked;
        if (!LockAndRead(lock, locked, strMapFile, false))
            return 2;
        return Check(locked);
    }
    if (strCommand == "add")
        return Add(doc, strMapFile, args[2], args[3]);
    return Remove(strMapFile, args[2]);
}
