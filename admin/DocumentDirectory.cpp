// admin/DocumentDirectory.cpp
#include "admin/DocumentDirectory.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "admin/KelvraDoc.h"
#include "admin/UserAdmin.h"
#include "platform/Profile.h"
#include "platform/WorkQueue.h"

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

// The thread on which the loop's looks at the profile are made: one, never destroyed
// (a look stuck on a hung mount keeps it), made anew in a forked worker, whose parent's
// thread did not come along.
CWorkQueue& ProfileLooks()
{
    static CWorkQueue* s_pQueue = nullptr;
    static pid_t s_pid = 0;
    if (!s_pQueue || s_pid != ::getpid()) {
        s_pQueue = new CWorkQueue("kelvra-profile", 1);
        s_pid = ::getpid();
    }
    return *s_pQueue;
}

// The mail root as the profile names it, looked up again at most once a second: every
// mailbox selection asks for it, and each look at the profile is a stat of its file. A
// change this process writes is seen at once; one another process makes, within about a
// second. Asked on the loop and on the store's threads. The first look, and the one after
// a write of this process's own, are made where they are asked for; after that the loop
// never looks itself: a look that is due goes to the profile thread, and the root known
// serves until it is back, so a slow or hung file system under the profile holds no
// session.
class CMailRootCache : public std::enable_shared_from_this<CMailRootCache> {
public:
    std::string Get()
    {
        const auto now = std::chrono::steady_clock::now();
        const unsigned long ulWrites = CProfile::WriteCount();
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_bKnown && ulWrites == m_ulWrites && now - m_looked < kRecheck)
            return m_strRoot;
        if (m_bKnown && ulWrites == m_ulWrites && !CWorkQueue::IsQueueThread()) {
            if (!m_bLooking) {
                m_bLooking = true;
                lock.unlock();
                std::weak_ptr<CMailRootCache> pWeak = weak_from_this();
                ProfileLooks().Submit([pWeak] {
                    if (const auto pCache = pWeak.lock())
                        pCache->Look();
                }, nullptr);
                lock.lock();
            }
            return m_strRoot;
        }
        lock.unlock();
        Look();
        lock.lock();
        return m_strRoot;
    }

private:
    void Look()
    {
        const unsigned long ulWrites = CProfile::WriteCount();
        std::string strRoot = GetMailRoot();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strRoot = std::move(strRoot);
        m_looked = std::chrono::steady_clock::now();
        m_ulWrites = ulWrites;
        m_bKnown = true;
        m_bLooking = false;
    }

    static constexpr std::chrono::seconds kRecheck{1};
    std::mutex m_mutex;
    bool m_bKnown = false;
    bool m_bLooking = false;             // a look is out on the profile thread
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
