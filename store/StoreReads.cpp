// store/StoreReads.cpp
//
// CStoreReads over a CWorkQueue made at the first job (why the reads are here is in
// the header).
#include "store/StoreReads.h"

#include <atomic>

#include <sys/vfs.h>
#include <unistd.h>

#include "platform/WorkQueue.h"

static std::atomic<CStoreReads::CReadHook> g_pfnReadHook{nullptr};

CStoreReads::CStoreReads() = default;

CStoreReads::~CStoreReads() = default;

CStoreReads& CStoreReads::Get()
{
    // Never destroyed, nor the queues it let go: a stuck read may outlive main.
    static CStoreReads* s_pReads = new CStoreReads;
    return *s_pReads;
}

void CStoreReads::Submit(std::function<void()> fnWork, std::function<void()> fnDone)
{
    if (!m_pQueue)
        m_pQueue = std::make_unique<CWorkQueue>("kelvra-read", kThreads);
    m_pQueue->Submit(std::move(fnWork), std::move(fnDone));
}

void CStoreReads::Stop(int nTimeoutMs)
{
    if (!m_pQueue)
        return;
    if (!m_pQueue->Drain(nTimeoutMs)) {
        // A thread is in a read that does not come back: it keeps the queue it uses.
        m_pQueue->Abandon();
        m_abandoned.push_back(std::move(m_pQueue));
        return;
    }
    m_pQueue->Stop(0);
    m_pQueue.reset();
}

void CStoreReads::CloseAway(int fd)
{
    if (fd >= 0)
        Submit([fd] { ::close(fd); }, nullptr);
}

int CStoreReads::GetPending() const
{
    return m_pQueue ? m_pQueue->GetPending() : 0;
}

void CStoreReads::SetReadHook(CReadHook pfnHook)
{
    g_pfnReadHook = pfnHook;
}

bool CStoreReads::IsLocalFileSystem(const std::string& strPath)
{
    // The magic numbers of linux/magic.h (and ZFS's own), spelt out here.
    static const unsigned long kLocal[] = {
        0xEF53,         // ext2, ext3, ext4
        0x58465342,     // XFS
        0x9123683E,     // Btrfs
        0xF2F52010,     // F2FS
        0x2FC12FC1,     // ZFS
        0x01021994,     // tmpfs
        0x794C7630,     // overlay
    };
    if (g_pfnReadHook.load())
        return false;
    struct statfs st;
    if (::statfs(strPath.c_str(), &st) != 0)
        return false;
    for (const unsigned long ulMagic : kLocal)
        if (static_cast<unsigned long>(st.f_type) == ulMagic)
            return true;
    return false;
}

void CStoreReads::BeforeRead(const std::string& strPath)
{
    if (const CReadHook pfnHook = g_pfnReadHook.load())
        pfnHook(strPath);
}
