// platform/HeapTrim.cpp
//
// CHeapTrim: mallinfo2 for the free bytes of all arenas, /proc/self/statm for the
// resident size, malloc_trim(0) to give the free pages back.
#include "platform/HeapTrim.h"

#include <cstdio>

#include <malloc.h>
#include <unistd.h>

#include "platform/Reactor.h"

// Each run of the one-shot timer checks the heap and then arms the next; a trim records the free
// and resident bytes it leaves, the baseline for later checks.
static size_t ResidentBytes()
{
    FILE* pFile = std::fopen("/proc/self/statm", "r");
    if (!pFile)
        return 0;
    unsigned long ulSize = 0, ulResident = 0;
    const int nRead = std::fscanf(pFile, "%lu %lu", &ulSize, &ulResident);
    std::fclose(pFile);
    return nRead == 2 ? static_cast<size_t>(ulResident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

void CHeapTrim::Start()
{
    Stop();
    m_nTimer = CReactor::Get().SetOneShot(kCheckMs, [this] {
        // The timer has fired, so its id is cleared before Start, whose Stop would otherwise
        // cancel a spent one.
        m_nTimer = 0;
        CheckNow();
        Start();
    });
}

void CHeapTrim::Stop()
{
    if (m_nTimer != 0)
        CReactor::Get().CancelOneShot(m_nTimer);
    m_nTimer = 0;
}

bool CHeapTrim::CheckNow()
{
    const size_t nFree = mallinfo2().fordblks;
    const size_t nResident = ResidentBytes();
    if (nFree < kMinFreeBytes)
        return false;
    // After a trim that left 10 MB free and 50 MB resident, 20 and 60 return here; 26 MB free
    // trims.
    if (nFree < m_nFreeAtTrim + kMinFreeBytes && nResident < m_nResidentAtTrim + kMinFreeBytes)
        return false;
    malloc_trim(0);
    m_nFreeAtTrim = mallinfo2().fordblks;
    m_nResidentAtTrim = ResidentBytes();
    return true;
}
