// net/SharedLimits.cpp
//
// CSharedLimits: one mapped region with a robust process-shared mutex and two tables
// of fixed size with open addressing (linear probing; a removal shifts the entries
// behind it back, so no tombstones pile up). A slot is keyed by service and address
// text; the place table's slots hold one count per worker, the failure table's the
// count, the last failure and the time the next answer is due.
#include "net/SharedLimits.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>

constexpr size_t kAddressBytes = 48;            // an IPv6 text (45) and its NUL, rounded
constexpr int kMostCounted = 64;                // the delay is at its longest long before
constexpr int64_t kNsPerMs = 1000000;

namespace {

struct CLimitSlot {
    uint8_t m_bUsed;
    uint8_t m_nService;                         // 0 in the failure table
    char m_szAddress[kAddressBytes];
    uint32_t m_places[CSharedLimits::kMaxWorkers];
    int32_t m_nFailures;
    int64_t m_llLastNs;
    int64_t m_llDueNs;
};

struct CTable {
    CLimitSlot* m_pSlots;
    size_t m_nCapacity;
};

}  // namespace

struct CSharedLimits::CRegion {
    pthread_mutex_t m_mutex;
    uint32_t m_nPlaceAddresses;
    uint32_t m_nFailureAddresses;
    CLimitSlot m_places[kPlaceSlots];
    CLimitSlot m_failures[kFailureSlots];

    CTable Places() { return {m_places, kPlaceSlots}; }
    CTable Failures() { return {m_failures, kFailureSlots}; }
};

static CSharedLimits* g_pProcess = nullptr;
static int g_nWorker = 0;

// ---- one table ------------------------------------------------------------------------

static size_t HomeOf(const CTable& table, uint8_t nService, const char* pszAddress)
{
    uint64_t ullHash = 1469598103934665603ull ^ nService;      // FNV-1a
    for (const char* p = pszAddress; *p; ++p)
        ullHash = (ullHash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    return static_cast<size_t>(ullHash % table.m_nCapacity);
}

static void KeyOf(const std::string& strAddress, char (&szKey)[kAddressBytes])
{
    std::memset(szKey, 0, sizeof szKey);
    std::memcpy(szKey, strAddress.data(), std::min(strAddress.size(), sizeof szKey - 1));
}

static CLimitSlot* FindSlot(const CTable& table, uint8_t nService, const char* pszKey)
{
    size_t i = HomeOf(table, nService, pszKey);
    for (size_t n = 0; n < table.m_nCapacity; ++n, i = (i + 1) % table.m_nCapacity) {
        CLimitSlot& slot = table.m_pSlots[i];
        if (!slot.m_bUsed)
            return nullptr;
        if (slot.m_nService == nService && std::strcmp(slot.m_szAddress, pszKey) == 0)
            return &slot;
    }
    return nullptr;
}

// The caller knows the key is not there and that the table has room.
static CLimitSlot* InsertSlot(const CTable& table, uint8_t nService, const char* pszKey)
{
    size_t i = HomeOf(table, nService, pszKey);
    while (table.m_pSlots[i].m_bUsed)
        i = (i + 1) % table.m_nCapacity;
    CLimitSlot& slot = table.m_pSlots[i];
    std::memset(&slot, 0, sizeof slot);
    slot.m_bUsed = 1;
    slot.m_nService = nService;
    std::memcpy(slot.m_szAddress, pszKey, kAddressBytes);
    slot.m_szAddress[kAddressBytes - 1] = '\0';
    return &slot;
}

// Removes the slot and moves back every entry of the run behind it that would not be
// found any more across the hole.
static void EraseSlot(const CTable& table, CLimitSlot* pSlot)
{
    size_t i = static_cast<size_t>(pSlot - table.m_pSlots);
    size_t j = i;
    for (;;) {
        j = (j + 1) % table.m_nCapacity;
        CLimitSlot& next = table.m_pSlots[j];
        if (!next.m_bUsed)
            break;
        const size_t k = HomeOf(table, next.m_nService, next.m_szAddress);
        const bool bStays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (bStays)
            continue;
        table.m_pSlots[i] = next;
        i = j;
    }
    table.m_pSlots[i].m_bUsed = 0;
}

static uint32_t PlacesOf(const CLimitSlot& slot)
{
    uint32_t nTotal = 0;
    for (const uint32_t n : slot.m_places)
        nTotal += n;
    return nTotal;
}

// Puts every entry that fKeep keeps back in where a lookup finds it; two entries of
// one key (a removal cut short by a dead worker) become one. Gives the entries kept.
static uint32_t RebuildTable(const CTable& table, bool (*fKeep)(const CLimitSlot&, int64_t, int64_t),
                             int64_t llNowNs = 0, int64_t llRememberedNs = 0)
{
    std::vector<CLimitSlot> kept;
    for (size_t i = 0; i < table.m_nCapacity; ++i)
        if (table.m_pSlots[i].m_bUsed && fKeep(table.m_pSlots[i], llNowNs, llRememberedNs))
            kept.push_back(table.m_pSlots[i]);
    for (size_t i = 0; i < table.m_nCapacity; ++i)
        table.m_pSlots[i].m_bUsed = 0;
    uint32_t nKept = 0;
    for (const CLimitSlot& old : kept) {
        CLimitSlot* pSlot = FindSlot(table, old.m_nService, old.m_szAddress);
        if (!pSlot) {
            pSlot = InsertSlot(table, old.m_nService, old.m_szAddress);
            *pSlot = old;
            ++nKept;
            continue;
        }
        for (int w = 0; w < CSharedLimits::kMaxWorkers; ++w)
            pSlot->m_places[w] = std::max(pSlot->m_places[w], old.m_places[w]);
        pSlot->m_nFailures = std::max(pSlot->m_nFailures, old.m_nFailures);
        pSlot->m_llLastNs = std::max(pSlot->m_llLastNs, old.m_llLastNs);
        pSlot->m_llDueNs = std::max(pSlot->m_llDueNs, old.m_llDueNs);
    }
    return nKept;
}

static bool HoldsPlaces(const CLimitSlot& slot, int64_t, int64_t)
{
    return PlacesOf(slot) > 0;
}

static bool AnyEntry(const CLimitSlot&, int64_t, int64_t)
{
    return true;
}

// ---- the region and its lock ----------------------------------------------------------

class CSharedLimits::CLock {
public:
    explicit CLock(CRegion* pRegion) : m_pRegion(pRegion)
    {
        if (pthread_mutex_lock(&m_pRegion->m_mutex) == EOWNERDEAD) {
            // Its holder died inside: whatever it was changing, the slots are rebuilt.
            m_pRegion->m_nPlaceAddresses = RebuildTable(m_pRegion->Places(), HoldsPlaces);
            m_pRegion->m_nFailureAddresses = RebuildTable(m_pRegion->Failures(), AnyEntry);
            pthread_mutex_consistent(&m_pRegion->m_mutex);
        }
    }
    ~CLock() { pthread_mutex_unlock(&m_pRegion->m_mutex); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

private:
    CRegion* m_pRegion;
};

// Anonymous pages, zero until written: a table costs memory only where it is used.
CSharedLimits::CRegion* CSharedLimits::MapRegion(bool bShared)
{
    void* p = ::mmap(nullptr, sizeof(CRegion), PROT_READ | PROT_WRITE,
                     (bShared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    CRegion* pRegion = static_cast<CRegion*>(p);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, bShared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&pRegion->m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return pRegion;
}

CSharedLimits::CSharedLimits() : m_pRegion(MapRegion(false))
{
    if (!m_pRegion)
        throw std::bad_alloc();
}

CSharedLimits::~CSharedLimits()
{
    pthread_mutex_destroy(&m_pRegion->m_mutex);
    ::munmap(m_pRegion, sizeof(CRegion));
}

CSharedLimits& CSharedLimits::Process()
{
    if (!g_pProcess)
        g_pProcess = new CSharedLimits();
    return *g_pProcess;
}

bool CSharedLimits::MakeShared()
{
    CRegion* pRegion = MapRegion(true);
    if (!pRegion)
        return false;
    delete g_pProcess;                  // nothing has counted in it yet
    g_pProcess = new CSharedLimits(pRegion);
    return true;
}

void CSharedLimits::SetWorker(int nWorker)
{
    g_nWorker = std::clamp(nWorker, 0, kMaxWorkers - 1);
}

// ---- connection places ----------------------------------------------------------------

bool CSharedLimits::TakePlace(int nService, const std::string& strAddress, int nMax)
{
    char szKey[kAddressBytes];
    KeyOf(strAddress, szKey);
    CLock lock(m_pRegion);
    const CTable table = m_pRegion->Places();
    CLimitSlot* pSlot = FindSlot(table, static_cast<uint8_t>(nService), szKey);
    if (!pSlot) {
        if (m_pRegion->m_nPlaceAddresses >= kMostPlaceAddresses)
            return true;                // the table is full: let it in uncounted
        pSlot = InsertSlot(table, static_cast<uint8_t>(nService), szKey);
        ++m_pRegion->m_nPlaceAddresses;
    }
    if (nMax > 0 && PlacesOf(*pSlot) >= static_cast<uint32_t>(nMax))
        return false;                   // it holds places: the entry stays
    ++pSlot->m_places[g_nWorker];
    return true;
}

void CSharedLimits::GivePlace(int nService, const std::string& strAddress)
{
    char szKey[kAddressBytes];
    KeyOf(strAddress, szKey);
    CLock lock(m_pRegion);
    const CTable table = m_pRegion->Places();
    CLimitSlot* pSlot = FindSlot(table, static_cast<uint8_t>(nService), szKey);
    if (!pSlot)
        return;
    if (pSlot->m_places[g_nWorker] > 0)
        --pSlot->m_places[g_nWorker];
    if (PlacesOf(*pSlot) == 0) {
        EraseSlot(table, pSlot);
        --m_pRegion->m_nPlaceAddresses;
    }
}

int CSharedLimits::GetPlaceCount(int nService, const std::string& strAddress)
{
    char szKey[kAddressBytes];
    KeyOf(strAddress, szKey);
    CLock lock(m_pRegion);
    const CLimitSlot* pSlot = FindSlot(m_pRegion->Places(), static_cast<uint8_t>(nService), szKey);
    return pSlot ? static_cast<int>(PlacesOf(*pSlot)) : 0;
}

int CSharedLimits::GetPlaceAddressCount(int nService)
{
    CLock lock(m_pRegion);
    int nCount = 0;
    for (const CLimitSlot& slot : m_pRegion->m_places)
        nCount += slot.m_bUsed && slot.m_nService == nService && PlacesOf(slot) > 0;
    return nCount;
}

void CSharedLimits::ForgetWorker(int nWorker)
{
    if (nWorker < 0 || nWorker >= kMaxWorkers)
        return;
    CLock lock(m_pRegion);
    for (CLimitSlot& slot : m_pRegion->m_places)
        slot.m_places[nWorker] = 0;
    m_pRegion->m_nPlaceAddresses = RebuildTable(m_pRegion->Places(), HoldsPlaces);
}

// ---- log-on failures ------------------------------------------------------------------

static bool IsRemembered(const CLimitSlot& slot, int64_t llNowNs, int64_t llRememberedNs)
{
    return llNowNs - slot.m_llLastNs < llRememberedNs;
}

int CSharedLimits::RecordFailure(const std::string& strAddress, int64_t llNowNs, int nFirstMs, int nLongestMs,
                                 int64_t llRememberedNs, size_t nMaxAddresses)
{
    char szKey[kAddressBytes];
    KeyOf(strAddress, szKey);
    nMaxAddresses = std::clamp<size_t>(nMaxAddresses, 1, kFailureSlots * 3 / 4);
    CLock lock(m_pRegion);
    const CTable table = m_pRegion->Failures();
    CLimitSlot* pSlot = FindSlot(table, 0, szKey);
    if (!pSlot) {
        if (m_pRegion->m_nFailureAddresses >= nMaxAddresses) {
            // Full: the expired entries go, and if that frees nothing, the address that
            // failed longest ago.
            m_pRegion->m_nFailureAddresses = RebuildTable(table, IsRemembered, llNowNs, llRememberedNs);
            if (m_pRegion->m_nFailureAddresses >= nMaxAddresses) {
                CLimitSlot* pOldest = nullptr;
                for (CLimitSlot& slot : m_pRegion->m_failures)
                    if (slot.m_bUsed && (!pOldest || slot.m_llLastNs < pOldest->m_llLastNs))
                        pOldest = &slot;
                EraseSlot(table, pOldest);
                --m_pRegion->m_nFailureAddresses;
            }
        }
        pSlot = InsertSlot(table, 0, szKey);
        ++m_pRegion->m_nFailureAddresses;
    } else if (llNowNs - pSlot->m_llLastNs >= llRememberedNs) {
        pSlot->m_nFailures = 0;
    }
    pSlot->m_nFailures = std::min(pSlot->m_nFailures + 1, kMostCounted);
    pSlot->m_llLastNs = llNowNs;
    int64_t llDelayMs = nFirstMs;
    for (int i = 1; i < pSlot->m_nFailures && llDelayMs < nLongestMs; ++i)
        llDelayMs *= 2;
    llDelayMs = std::min<int64_t>(llDelayMs, nLongestMs);
    // After the answer due before, so that parallel connections do not add up; never
    // further ahead than a session can wait for it.
    int64_t llDueNs = std::max(llNowNs, pSlot->m_llDueNs) + llDelayMs * kNsPerMs;
    llDueNs = std::min(llDueNs, llNowNs + llRememberedNs);
    pSlot->m_llDueNs = llDueNs;
    return static_cast<int>((llDueNs - llNowNs + kNsPerMs - 1) / kNsPerMs);
}

int CSharedLimits::GetFailureCount(const std::string& strAddress, int64_t llNowNs, int64_t llRememberedNs)
{
    char szKey[kAddressBytes];
    KeyOf(strAddress, szKey);
    CLock lock(m_pRegion);
    const CLimitSlot* pSlot = FindSlot(m_pRegion->Failures(), 0, szKey);
    if (!pSlot || llNowNs - pSlot->m_llLastNs >= llRememberedNs)
        return 0;
    return pSlot->m_nFailures;
}

size_t CSharedLimits::GetFailureAddressCount()
{
    CLock lock(m_pRegion);
    return m_pRegion->m_nFailureAddresses;
}

void CSharedLimits::ClearFailures()
{
    CLock lock(m_pRegion);
    for (CLimitSlot& slot : m_pRegion->m_failures)
        slot.m_bUsed = 0;
    m_pRegion->m_nFailureAddresses = 0;
}
