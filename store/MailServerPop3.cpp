// store/MailServerPop3.cpp
//
// CMailServer's POP3 side: the listing (STAT, LIST, UIDL), DELE marks and the QUIT
// commit, which removes only what the session marked and still finds as it was.
#include "store/MailServer.h"

#include <atomic>
#include <cerrno>

#include <unistd.h>

#include "store/UserDirectory.h"
#include "platform/Archive.h"
#include "platform/OperatorMessage.h"
#include "store/IndexRepair.h"
#include "store/SerialNo.h"

static const char kBackupPrefix[] = "/old.";   // a removed message is kept as old.N

int CMailServer::GetMailStat(int& nCount, long long& llBytes)
{
    nCount = 0;
    llBytes = 0;
    if (!LoadIndex(true))
        return 0;
    for (const auto& pMail : *m_pMails) {
        if (!pMail->m_bDeleted) {
            ++nCount;
            llBytes += pMail->m_dwSize;
        }
    }
    return static_cast<int>(m_pMails->size());
}

bool CMailServer::GetMailInfo(int n, CMail& mail)
{
    if (!LoadIndex(true))
        return false;
    if (n < 1 || n > static_cast<int>(m_pMails->size()))
        return false;
    const CMail& stored = *(*m_pMails)[static_cast<size_t>(n - 1)];
    if (stored.m_bDeleted)
        return false;
    mail.m_strTo = stored.m_strTo;
    mail.m_strSpare = stored.m_strSpare;
    mail.m_strSubject = stored.m_strSubject;
    mail.m_strFileName = stored.m_strFileName;
    mail.m_wFlag = stored.m_wFlag;
    mail.m_dwSize = stored.m_dwSize;
    mail.m_timeReceived = stored.m_timeReceived;
    return true;
}

bool CMailServer::GetUniqueId(int n, std::string& strId)
{
    CMail mail;
    if (!GetMailInfo(n, mail))
        return false;
    strId = m_uids.IdOf(mail);
    return true;
}

// What a mark names: the message file, the record's time, size and recipient, and the
// message's unique id as the side file gives it. The id is drawn anew by every delivery,
// so a later message that took the same number (and so the same file name) within the
// same second, with a text of the same size, is never taken for the one marked: the
// commit reads index and ids again under the mailbox's lock and removes only records
// whose key is still the one the session saw.
std::string CMailServer::MarkKey(const CMail& mail) const
{
    std::string strKey = mail.m_strFileName;
    strKey += '\0';
    strKey += std::to_string(mail.m_timeReceived.GetTime());
    strKey += '\0';
    strKey += std::to_string(mail.m_dwSize);
    strKey += '\0';
    strKey += mail.m_strTo;
    strKey += '\0';
    strKey += m_uids.IdOf(mail);
    return strKey;
}

bool CMailServer::MarkDeleted(int n)
{
    if (!LoadIndex(true))
        return false;
    if (n < 1 || n > static_cast<int>(m_pMails->size()))
        return false;
    CMail& mail = *(*m_pMails)[static_cast<size_t>(n - 1)];
    mail.m_bDeleted = true;
    if (n <= 32)
        m_dwDeleteMask |= uint32_t{1} << (n - 1);
    m_markedFiles.insert(MarkKey(mail));
    return true;
}

int CMailServer::UndeleteAll()
{
    if (!m_pMails)
        return 0;
    int nCleared = 0;
    for (const auto& pMail : *m_pMails) {
        if (pMail->m_bDeleted) {
            pMail->m_bDeleted = false;
            ++nCleared;
        }
    }
    m_dwDeleteMask = 0;
    m_markedFiles.clear();
    return nCleared;
}

bool CMailServer::Commit()
{
    const std::set<std::string> marks = std::move(m_markedFiles);
    m_markedFiles.clear();
    m_dwDeleteMask = 0;
    ReleaseIndex();
    if (marks.empty())
        return true;
    // Held from reading the index to the rename of the new one, so that no delivery or
    // commit of another process (here, or through another machine's mount) comes in
    // between. Not had within its bound: nothing is deleted, and the caller hears so.
    CFileLock lock;
    if (!lock.Lock(MailboxLockPath(m_strIndexPath), MailboxLockWaitMs()))
        return false;
    // Always read the index again: another session or a delivery may have changed it
    // within the same second, and the marks name records, not positions.
    // A commit is made on a sync thread, where nothing is told: an index it cannot
    // decode is not repaired here, and its error is the commit's answer.
    m_bReadsAway = false;
    if (!ReadIndex(true))
        return false;
    if (m_bRepaired) {
        // Rebuilt just now: its records carry their files' times, not those the marks
        // were made on, so none can be matched for sure. Nothing is deleted, and the
        // caller hears so.
        ReleaseIndex();
        return false;
    }
    std::vector<std::string> toRemove;
    try {
        RemoveMarked(marks, toRemove);
        CFile::SyncDirectoryOf(m_strIndexPath);   // the backups exist before the records go
    } catch (const CFileException&) {
        ReleaseIndex();
        throw;
    }
    if (!SaveIndex())
        return false;
    NoteWrittenUnder(lock);
    for (const std::string& strPath : toRemove) {
        try {
            CFile::Remove(strPath);
        } catch (const CFileException&) {
            // The record is gone and the backup exists: a leftover file is harmless,
            // and the next delivery that takes its number replaces it.
        }
    }
    return true;
}

// From the last record down to the first, so positions still to visit keep their
// meaning. A marked record leaves the list once its message has a backup name (a hard
// link) or, when that name is taken, is due for removal without one. A record whose file
// is not in the mailbox's own directory (an index written by hand, or one from before
// the mail root moved) leaves the list and its file is left alone: the store links and
// removes files of its mailbox directories only.
void CMailServer::RemoveMarked(const std::set<std::string>& marks, std::vector<std::string>& toRemove)
{
    const std::string strDir = CFile::DirectoryOf(m_strIndexPath);
    for (size_t k = m_pMails->size(); k-- > 0;) {
        const CMail& mail = *(*m_pMails)[k];
        if (!marks.count(MarkKey(mail)))
            continue;
        const std::string& strFile = mail.m_strFileName;
        if (CFile::DirectoryOf(strFile) != strDir) {
            m_pMails->erase(m_pMails->begin() + static_cast<long>(k));
            continue;
        }
        const std::string strBackup = strDir + kBackupPrefix + strFile.substr(strFile.rfind('.') + 1);
        try {
            CFile::Link(strFile, strBackup);
            toRemove.push_back(strFile);
        } catch (const CFileException& e) {
            CFileStatus status;
            if (e.m_lOsError == EEXIST || (e.m_lOsError == EXDEV && e.m_cause != CFileException::badPath)) {
                toRemove.push_back(strFile);           // backup name taken or unreachable
            } else if (e.m_lOsError == ENOENT && !CFile::GetStatus(strFile, status)) {
                // The message file is gone already: only the record is left to drop.
            } else if (e.m_lOsError == EPERM || e.m_lOsError == EMLINK || e.m_lOsError == ENOTSUP) {
                CFile::Rename(strFile, strBackup);     // no hard links here: move it
            } else {
                throw;                                 // nothing lost: index not written
            }
        }
        m_pMails->erase(m_pMails->begin() + static_cast<long>(k));
    }
}
