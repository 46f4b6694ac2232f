// admin/DocumentDirectory.h
//
// CDocumentDirectory: a CKelvraDoc seen as the store and the services see a user
// directory (store/UserDirectory.h). Made for one document, or for the active one (the
// document the shell shows), looked up at each question so that File New and File Open
// take effect at once.
#pragma once

#include "store/UserDirectory.h"

class CKelvraDoc;

class CDocumentDirectory : public CUserDirectory {
public:
    // Null: the active document (GetActiveDocument), whichever it is at the time.
    explicit CDocumentDirectory(const CKelvraDoc* pDoc = nullptr) : m_pDoc(pDoc) {}

    bool FindMailbox(const std::string& strUser, std::string& strMailbox) const override;
    bool FindLogonHash(const std::string& strUser, std::string& strStored) const override;
    bool CheckPassword(const std::string& strUser, const std::string& strPassword) const override;
    std::string MailboxRecipient(const std::string& strMailbox) const override;

private:
    const CKelvraDoc* Document() const;
    const CKelvraDoc* m_pDoc;
};

// The context of one document (or the active one) with the profile's mail root
// (GetMailRoot), looked up again at most once a second, and never by the loop itself
// once known (DocumentDirectory.cpp).
class CDocumentStoreContext {
public:
    explicit CDocumentStoreContext(const CKelvraDoc* pDoc = nullptr);
    const CStoreContext& Get() const { return m_context; }

private:
    CDocumentDirectory m_directory;
    CStoreContext m_context;
};
