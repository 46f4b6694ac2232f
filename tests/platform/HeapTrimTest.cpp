// tests/platform/HeapTrimTest.cpp
//
// CHeapTrim on this process's own heap: 64 MB freed in 32 KB blocks, each with a small
// block still in use behind it (as sessions leave their long-lived neighbours), stays
// resident until a check trims it; a second check right after finds nothing new and
// leaves the heap alone; a heap with little free is never trimmed. Skipped under the
// sanitizers, whose allocators stand in for glibc's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/HeapTrim.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = true;
#endif

long ResidentMb()
{
    FILE* pFile = std::fopen("/proc/self/statm", "r");
    unsigned long ulSize = 0, ulResident = 0;
    EXPECT_EQ(std::fscanf(pFile, "%lu %lu", &ulSize, &ulResident), 2);
    std::fclose(pFile);
    return static_cast<long>(ulResident * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) >> 20);
}

TEST(HeapTrim, FreedCrowdIsGivenBackOnceAndASmallHeapNever)
{
    if (!kGlibcMalloc)
        GTEST_SKIP() << "a sanitizer's allocator";
    CHeapTrim trim;
    EXPECT_FALSE(trim.CheckNow());                   // a test process's heap: little free
    constexpr size_t kBlock = 32 * 1024;
    constexpr int kBlocks = 2048;                     // 64 MB
    std::vector<void*> big, small;
    for (int i = 0; i < kBlocks; ++i) {
        big.push_back(std::malloc(kBlock));
        std::memset(big.back(), 1, kBlock);
        small.push_back(std::malloc(64));
    }
    const long lWith = ResidentMb();
    for (void* p : big)
        std::free(p);
    const long lFreed = ResidentMb();
    EXPECT_GT(lFreed, lWith - 16) << "the freed blocks stay resident by themselves";
    EXPECT_TRUE(trim.CheckNow());
    EXPECT_LT(ResidentMb(), lFreed - 48);
    EXPECT_FALSE(trim.CheckNow());                   // nothing grew since
    for (void* p : small)
        std::free(p);
}

}  // namespace
