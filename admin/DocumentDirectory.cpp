// admin/DocumentDirectory.cpp
#include "admin/DocumentDirectory.h"

#include <algorithm>
#include <vector>

#include "admin/KelvraDoc.h"
#include "admin/UserAdmin.h"

const CKelvraDoc* CDocumentDirectory::Document() const
{
    return m_pDoc ? m_pDoc : GetActiveDocument();
}

bool CDocumentDirectory::FindMailbox(const std::string& strUser, std::string& strMailbox) const
{
    const CKelvraDoc* pDoc = Document();
    return pDoc && pDoc->FindMailbox(strUser, strMailbox);
}

bool CDocumentDirectory::FindLogonHash(const std::string& strUser, std::string& strStored) const
{
    const CKelvraDoc* pDoc = Document();
    return pDoc && pDoc->FindLogonHash(strUser, strStored);
}

bool CDocumentDirectory::CheckPassword(const std::string& strUser, const std::string& strPassword) const
{
    const CKelvraDoc* pDoc = Document();
    return pDoc && pDoc->CheckPassword(strUser, strPassword);
}

std::string CDocumentDirectory::MailboxRecipient(const std::string& strMailbox) const
{
    const CKelvraDoc* pDoc = Document();
    if (!pDoc)
        return strMailbox;
    std::string strMailboxOfUser;
    if (pDoc->FindMailbox(strMailbox, strMailboxOfUser) && strMailboxOfUser == strMailbox)
        return strMailbox;
    std::vector<std::string> users;
    for (const auto& pair : pDoc->m_mailboxes.GetPairs())
        if (pair.second == strMailbox)
            users.push_back(pair.first);
    if (users.empty())
        return strMailbox;
    return *std::min_element(users.begin(), users.end());
}

CDocumentStoreContext::CDocumentStoreContext(const CKelvraDoc* pDoc) : m_directory(pDoc)
{
    m_context.m_pDirectory = &m_directory;
    m_context.m_fnMailRoot = [] { return GetMailRoot(); };
}
