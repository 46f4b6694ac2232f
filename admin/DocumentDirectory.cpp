// admin/DocumentDirectory.cpp
#include "admin/DocumentDirectory.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "admin/KelvraDoc.h"
#include "admin/UserAdmin.h"
#include "platform/Profile.h"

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

namespace {

// The mail root as the profile names it, looked up again at most once a second: every
// mailbox selection asks for it, and each look at the profile is a stat of its file
// (on the loop, for a delivery or a log-on). A change this process writes is seen at
// once; one another process makes, within a second. Asked on the loop and on the
// store's threads.
class CMailRootCache {
public:
    std::string Get()
    {
        const auto now = std::chrono::steady_clock::now();
        const unsigned long ulWrites = CProfile::WriteCount();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bKnown || ulWrites != m_ulWrites || now - m_looked >= kRecheck) {
            m_strRoot = GetMailRoot();
            m_looked = now;
            m_ulWrites = ulWrites;
            m_bKnown = true;
        }
        return m_strRoot;
    }

private:
    static constexpr std::chrono::seconds kRecheck{1};
    std::mutex m_mutex;
    bool m_bKnown = false;
    std::chrono::steady_clock::time_point m_looked;
    unsigned long m_ulWrites = 0;
    std::string m_strRoot;
};

}  // namespace

CDocumentStoreContext::CDocumentStoreContext(const CKelvraDoc* pDoc) : m_directory(pDoc)
{
    m_context.m_pDirectory = &m_directory;
    auto pRoot = std::make_shared<CMailRootCache>();
    m_context.m_fnMailRoot = [pRoot] { return pRoot->Get(); };
}
