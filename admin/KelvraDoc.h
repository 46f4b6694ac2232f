// admin/KelvraDoc.h
//
// CKelvraDoc: the user directory. Two string maps (user to mailbox, user to stored
// password) and a time stamp, saved as a ".map" file. The services only read it
// (FindMailbox, CheckPassword); the operator changes it (AddUser, RemoveUser). One
// document lives for the whole run; New keeps the users, Open merges a file into them.
#pragma once

#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/StringMap.h"
#include "platform/Time.h"

class CArchive;

// What the document needs of its view: refresh from the document.
class CDocumentView {
public:
    virtual ~CDocumentView() = default;
    virtual void UpdateData(bool bSaveAndValidate) = 0;
};

class CKelvraDoc {
public:
    CKelvraDoc();
    virtual ~CKelvraDoc() = default;

    virtual void Serialize(CArchive& ar);
    virtual bool OnNewDocument();

    bool FindMailbox(const std::string& strUser, std::string& strMailbox) const;
    bool CheckPassword(const std::string& strUser, const std::string& strPassword) const;
    // The stored password of a user who may log on over POP3: known to both maps, with
    // a mailbox name that stays inside the mail root. False for anyone else. Cheap: the
    // pass itself is the caller's (CPasswordChecks).
    bool FindLogonHash(const std::string& strUser, std::string& strStored) const;
    void AddUser(const std::string& strUser, const std::string& strMailbox,
                 const std::string& strPassword);
    bool RemoveUser(const std::string& strUser);

    // File commands. Open merges the file into the maps (a file cut short keeps what
    // was read and leaves an unnamed, unmodified document) and gives false with the
    // operator's message in strMessage; Save writes durably (temporary file, fsync,
    // rename) and gives false with the message when it could not.
    bool OnOpenDocument(const std::string& strPath, std::string& strMessage);
    bool OnSaveDocument(const std::string& strPath, std::string& strMessage);

    // True when the file at strPath is the one this document last read or wrote and it
    // has changed on disk since (inode, size and nanosecond mtime): another program
    // wrote it, and saving now would drop that program's change.
    bool ChangedOnDisk(const std::string& strPath) const;

    bool IsModified() const { return m_bModified; }
    void SetModifiedFlag(bool bModified = true) { m_bModified = bModified; }
    const std::string& GetPathName() const { return m_strPathName; }
    void SetPathName(const std::string& strPath) { m_strPathName = strPath; }
    // "Pelorin" for an unnamed document, else the file's name.
    std::string GetTitle() const;

    void SetView(CDocumentView* pView) { m_pView = pView; }

    CMapStringToString m_mailboxes;
    CMapStringToString m_passwords;
    CTime m_updateTime;
    // True once a time stamp has been saved or read this run (a file may hold 0).
    bool m_bUpdateTimeKnown = false;

private:
    void ReportUncheckableHashes();

    bool m_bModified = false;
    std::vector<std::string> m_loadedPasswordUsers;   // the last load's password pairs
    std::string m_strPathName;
    // The file as this document last read or wrote it.
    std::string m_strStatusPath;
    CFileStatus m_fileStatus;
    CDocumentView* m_pView = nullptr;
};

// The one document the services read (the active document of the main frame).
CKelvraDoc* GetActiveDocument();
void SetActiveDocument(CKelvraDoc* pDoc);
