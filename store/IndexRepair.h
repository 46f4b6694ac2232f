// store/IndexRepair.h
//
// Repair of a mailbox index that cannot be read (cut short, overwritten with bytes that
// are no index). Without it every delivery to the mailbox fails and POP3 sees nothing,
// while the messages are still on disk. The repair keeps the broken file under a
// stamped name beside it (a second link, never a removal) and writes a new index built
// from the message files M.1 to M.999 of the directory, under the discipline of every
// index write: the mailbox's lock held, each listed message file fsynced, then a
// temporary file, fsync, rename over the index, directory fsync. Backups old.n are no messages, and neither is a
// message file that is still a link of its own backup (a commit that stopped after it
// made the backup): its deletion was asked for, and its data stays in the backup.
//
// A rebuilt record takes the size and modification time of its file, the subject as a
// delivery finds it, and the mailbox's own recipient (CUserDirectory::MailboxRecipient); the records
// are in the order the files were written. A message that was written but whose
// delivery was never acknowledged is listed as well: nothing on disk tells it apart.
//
// Threads: a repair touches only files and plain data, so it runs wherever the index
// was read (a POP3 session reads its index on a reading thread, a delivery round on a
// sync thread); what it has to tell
// (a trace line, the operator's message) comes back as a CRepairReport and is told on
// the loop thread. The offline tool repairs on its own thread.
#pragma once

#include <string>

#include "platform/File.h"

struct CIndexCheck {
    enum EState {
        sound,           // the index reads as it is
        missing,         // no index file and no message file: a new mailbox
        repaired,        // a new index was written
        failed,          // the index is broken (or missing beside messages), not repaired
    };
    EState m_nState = sound;
    int m_nMessages = 0;          // messages the index lists afterwards
    std::string m_strDamage;      // why the old index could not be used
    std::string m_strKeptAs;      // where the broken index was kept (empty: there was none)
    std::string m_strWhat;        // why reading or repairing failed
};

// Rebuilds strIndexPath (R/M/M.mbx) from the message files beside it. pBrokenBytes and
// pBrokenStatus describe the index file as it was read (null when there is none):
// when the file has changed since, nothing is written and true is given, so that the
// caller reads it again. False, with the reason in check.m_strWhat, when the new index
// could not be written; the old file then stays as it was.
bool RebuildIndex(const std::string& strIndexPath, const std::string& strRecipient,
                  const std::string* pBrokenBytes, const CFileStatus* pBrokenStatus, CIndexCheck& check);

// What an online repair has to tell: its "-E" trace line and, when it rebuilt the
// index, the operator's message (empty when it has nothing to say, as when the index
// had changed meanwhile and is only to be read again). Made wherever the repair ran,
// told on the loop thread (TellRepair), where the trace and the operator live.
struct CRepairReport {
    std::string m_strTrace;
    std::string m_strMessage;
    bool m_bRepaired = false;     // a new index was written
};

// The online repair, from the one place the store reads an index: the index file read
// as strBytes (status) could not be decoded. Rebuilds it with its records addressed to
// strRecipient (CUserDirectory::MailboxRecipient, looked up by the caller on the loop
// thread), and fills report with what is to be told. True when the caller should read
// the index again. The rebuild is made under the mailbox's lock, as every index write
// is: bMailboxLocked when the caller holds it already, else it is taken without
// waiting, and while another holder has it nothing is written (false: a later read
// tries again). Touches only files and its own data: any thread may run it.
bool RepairUnreadableIndex(const std::string& strIndexPath, const std::string& strBytes,
                           const CFileStatus& status, const std::string& strDamage,
                           bool bMailboxLocked, const std::string& strRecipient, CRepairReport& report);

// Loop thread: traces the report's line and shows its message, if it has them.
void TellRepair(const CRepairReport& report);

// The offline check of one mailbox: reads its index and repairs it when it cannot be
// read, or rebuilds a missing one when message files are there.
CIndexCheck CheckIndex(const std::string& strIndexPath, const std::string& strRecipient);

// How many online repairs have rebuilt an index in this process: a caller that must
// know whether the records it reads are rebuilt ones compares it before and after.
unsigned long IndexRepairCount();

// What the archive error of a broken index says, in words.
std::string DescribeDamage(int nArchiveCause);

// Where the online repair's "-E" line goes (the application's trace); none by default.
void SetRepairTraceSink(void (*pfnTrace)(const std::string& strLine));
