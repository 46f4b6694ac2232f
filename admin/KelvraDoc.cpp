// admin/KelvraDoc.cpp
//
// CKelvraDoc: the user directory and its ".map" file: time stamp, the mailbox pairs,
// the password pairs, each map written in its own hash-table order. Open merges the
// file into the maps; Save writes the whole file to a temporary file and renames it
// over the old one, so a failed or interrupted save leaves the old file whole.
// Errors: the file commands give false with the operator's message; Serialize lets
// CArchiveException pass to them.
#include "admin/KelvraDoc.h"

#include <cerrno>
#include <set>

#include "admin/Password.h"
#include "admin/UserAdmin.h"
#include "platform/Archive.h"
#include "platform/File.h"
#include "platform/OperatorMessage.h"

static const char kUnexpectedFormat[] = "Unexpected file format.";
static const char kFailedToOpen[] = "Failed to open document.";
static const char kCannotFind[] =
    "%1\nCannot find this file.\nPlease verify that the correct path and file name are given.";
static const char kFailedToSave[] = "Failed to save document.";
static const char kDiskFull[] = "Destination disk drive is full.";
static const char kTooManyUsers[] =
    "The directory holds more than 65535 users and cannot be saved; remove users first.";
static const char kUntitled[] = "Pelorin";
// The bound is the one Password.h sets, so that the message never says another.
static const std::string kUncheckableHashes =
    "These users cannot log on: their stored password hashes are unreadable or cost more than"
    " this server computes (at most m=" + std::to_string(kMaxStoredMemoryKiB) +
    ", t=" + std::to_string(kMaxStoredPasses) + ", p=" + std::to_string(kMaxStoredLanes) + "): ";

static constexpr int kMaxPairs = 0xFFFF;

static CKelvraDoc* g_pActiveDocument = nullptr;

CKelvraDoc* GetActiveDocument()
{
    return g_pActiveDocument;
}

void SetActiveDocument(CKelvraDoc* pDoc)
{
    g_pActiveDocument = pDoc;
}

CKelvraDoc::CKelvraDoc()
{
}

static void StoreMap(CArchive& ar, const CMapStringToString& map)
{
    if (map.GetCount() > kMaxPairs)
        throw CArchiveException(CArchiveException::genericException, ar.GetFileName());
    ar.WriteWord(static_cast<uint16_t>(map.GetCount()));
    for (const auto& pair : map.GetPairs()) {
        ar.WriteString(pair.first);
        ar.WriteString(pair.second);
    }
}

// Pairs go in one by one, so those read before a short end stay in the map.
// pKeys, when given, collects the keys as they are read.
static void LoadMap(CArchive& ar, CMapStringToString& map, std::vector<std::string>* pKeys = nullptr)
{
    const uint16_t wCount = ar.ReadWord();
    for (uint32_t i = 0; i < wCount; ++i) {
        const std::string strKey = ar.ReadString();
        const std::string strValue = ar.ReadString();
        map.SetAt(strKey, strValue);
        if (pKeys)
            pKeys->push_back(strKey);
    }
}

void CKelvraDoc::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        m_updateTime = CTime::GetCurrentTime();
        m_bUpdateTimeKnown = true;
        if (m_pView)
            m_pView->UpdateData(false);
        ar.WriteTime(m_updateTime);
        StoreMap(ar, m_mailboxes);
        StoreMap(ar, m_passwords);
    } else {
        m_updateTime = ar.ReadTime();
        m_bUpdateTimeKnown = true;
        m_loadedPasswordUsers.clear();
        LoadMap(ar, m_mailboxes);
        LoadMap(ar, m_passwords, &m_loadedPasswordUsers);
    }
}

bool CKelvraDoc::OnNewDocument()
{
    // The maps are kept: New only forgets the file name and the modified flag.
    m_strPathName.clear();
    m_bModified = false;
    return true;
}

bool CKelvraDoc::FindMailbox(const std::string& strUser, std::string& strMailbox) const
{
    return m_mailboxes.Lookup(strUser, strMailbox);
}

bool CKelvraDoc::CheckPassword(const std::string& strUser, const std::string& strPassword) const
{
    std::string strStored;
    if (!m_passwords.Lookup(strUser, strStored))
        return false;
    return VerifyPassword(strStored, strPassword);
}

bool CKelvraDoc::FindLogonHash(const std::string& strUser, std::string& strStored) const
{
    std::string strMailbox;
    if (!m_mailboxes.Lookup(strUser, strMailbox) || !IsSafeMailboxName(strMailbox))
        return false;
    return m_passwords.Lookup(strUser, strStored);
}

void CKelvraDoc::AddUser(const std::string& strUser, const std::string& strMailbox,
                         const std::string& strPassword)
{
    // Hash first, so both maps change together in one step.
    const std::string strStored = HashPassword(strPassword);
    m_mailboxes.SetAt(strUser, strMailbox);
    m_passwords.SetAt(strUser, strStored);
    SetModifiedFlag();
}

bool CKelvraDoc::RemoveUser(const std::string& strUser)
{
    if (!m_mailboxes.RemoveKey(strUser))
        return false;
    m_passwords.RemoveKey(strUser);
    SetModifiedFlag();
    return true;
}

bool CKelvraDoc::OnOpenDocument(const std::string& strPath, std::string& strMessage)
{
    CFile file;
    CFileException error(CFileException::none, -1, strPath);
    if (!file.Open(strPath, CFile::modeRead | CFile::shareDenyWrite, &error)) {
        if (error.m_cause == CFileException::fileNotFound) {
            strMessage = kCannotFind;
            strMessage.replace(0, 2, strPath);
        } else {
            strMessage = kFailedToOpen;
        }
        return false;
    }
    std::string strBytes;
    CFileStatus status;
    try {
        status = file.GetStatus();
        strBytes = file.ReadAll();
    } catch (const CFileException&) {
        strMessage = kFailedToOpen;
        return false;
    }
    file.Close();
    m_strStatusPath = strPath;
    m_fileStatus = status;

    CArchive ar(strBytes, strPath);
    try {
        Serialize(ar);
    } catch (const CArchiveException&) {
        // What was read stays; the document is now new and unnamed.
        ReportUncheckableHashes();
        strMessage = kUnexpectedFormat;
        m_strPathName.clear();
        m_bModified = false;
        return false;
    }
    ReportUncheckableHashes();
    m_strPathName = strPath;
    m_bModified = false;
    strMessage.clear();
    return true;
}

bool CKelvraDoc::OnSaveDocument(const std::string& strPath, std::string& strMessage)
{
    if (m_mailboxes.GetCount() > kMaxPairs || m_passwords.GetCount() > kMaxPairs) {
        strMessage = kTooManyUsers;
        return false;
    }
    CArchive ar(strPath);
    Serialize(ar);
    try {
        CFile::ReplaceDurably(strPath, ar.GetBytes());
    } catch (const CFileException& e) {
        strMessage = e.m_cause == CFileException::diskFull ? kDiskFull : kFailedToSave;
        return false;
    }
    m_strStatusPath = strPath;
    if (!CFile::GetStatus(strPath, m_fileStatus))
        m_strStatusPath.clear();
    m_strPathName = strPath;
    m_bModified = false;
    strMessage.clear();
    return true;
}

bool CKelvraDoc::ChangedOnDisk(const std::string& strPath) const
{
    if (strPath.empty() || strPath != m_strStatusPath)
        return false;
    CFileStatus now;
    if (!CFile::GetStatus(strPath, now))
        return false;                    // gone: nothing of another program to lose
    return !now.SameVersion(m_fileStatus);
}

// The users of the file just read whose stored password will never be computed: one
// message names them all, so the operator learns why their log-ons fail.
void CKelvraDoc::ReportUncheckableHashes()
{
    std::set<std::string> named;
    std::string strUsers;
    for (const std::string& strUser : m_loadedPasswordUsers) {
        std::string strStored;
        if (!m_passwords.Lookup(strUser, strStored) || ClassifyStoredHash(strStored) == EStoredHash::kUsable ||
            !named.insert(strUser).second)
            continue;
        strUsers += (strUsers.empty() ? "" : ", ") + strUser;
    }
    m_loadedPasswordUsers.clear();
    if (!strUsers.empty())
        AfxMessageBox(kUncheckableHashes + strUsers);
}

std::string CKelvraDoc::GetTitle() const
{
    if (m_strPathName.empty())
        return kUntitled;
    const size_t nSlash = m_strPathName.find_last_of('/');
    return nSlash == std::string::npos ? m_strPathName : m_strPathName.substr(nSlash + 1);
}
