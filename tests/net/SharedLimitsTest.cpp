// tests/net/SharedLimitsTest.cpp
//
// CSharedLimits: its place table against a plain map under many addresses (the probing
// and the removals that shift entries back), places counted per worker and given back
// when a worker is forgotten, and the shared region seen by a forked child, as the
// workers of one kelvrad see it.
#include <map>
#include <random>
#include <string>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/SharedLimits.h"

namespace {

// Thousands of addresses on two services taken and given at random, the table far
// fuller than any probe run would be by chance: every count matches the model's after
// every step, and an address whose last place went is gone from the table.
TEST(SharedLimits, PlaceTableMatchesAModelUnderManyAddresses)
{
    CSharedLimits limits;
    std::map<std::pair<int, std::string>, int> model;
    std::mt19937 random(7);
    constexpr int kAddresses = 12000;          // on two services: below kMostPlaceAddresses
    for (int nStep = 0; nStep < 200000; ++nStep) {
        const int nService = 1 + static_cast<int>(random() % 2);
        const std::string strAddress = "10." + std::to_string(random() % kAddresses);
        int& nWanted = model[{nService, strAddress}];
        if (random() % 3 != 0) {
            const bool bTaken = limits.TakePlace(nService, strAddress, 3);
            ASSERT_EQ(bTaken, nWanted < 3) << nStep;
            nWanted += bTaken;
        } else {
            limits.GivePlace(nService, strAddress);
            nWanted = nWanted > 0 ? nWanted - 1 : 0;
        }
        ASSERT_EQ(limits.GetPlaceCount(nService, strAddress), nWanted) << nStep << " " << strAddress;
    }
    int nHeld[3] = {0, 0, 0};
    for (const auto& [key, nCount] : model) {
        ASSERT_EQ(limits.GetPlaceCount(key.first, key.second), nCount) << key.second;
        nHeld[key.first] += nCount > 0;
    }
    EXPECT_EQ(limits.GetPlaceAddressCount(1), nHeld[1]);
    EXPECT_EQ(limits.GetPlaceAddressCount(2), nHeld[2]);
}

// The limit holds over the places of all workers together; forgetting one worker gives
// back its places only.
TEST(SharedLimits, PlacesCountPerWorkerAndGoWithTheirWorker)
{
    CSharedLimits limits;
    CSharedLimits::SetWorker(1);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limits.TakePlace(1, "127.0.0.1", 5));
    CSharedLimits::SetWorker(2);
    EXPECT_TRUE(limits.TakePlace(1, "127.0.0.1", 5));
    EXPECT_TRUE(limits.TakePlace(1, "127.0.0.1", 5));
    EXPECT_FALSE(limits.TakePlace(1, "127.0.0.1", 5));        // 3 + 2 of 5
    EXPECT_TRUE(limits.TakePlace(1, "::1", 5));
    limits.ForgetWorker(1);
    EXPECT_EQ(limits.GetPlaceCount(1, "127.0.0.1"), 2);
    EXPECT_TRUE(limits.TakePlace(1, "127.0.0.1", 5));
    limits.ForgetWorker(2);
    EXPECT_EQ(limits.GetPlaceCount(1, "127.0.0.1"), 0);
    EXPECT_EQ(limits.GetPlaceCount(1, "::1"), 0);
    EXPECT_EQ(limits.GetPlaceAddressCount(1), 0);
    CSharedLimits::SetWorker(0);
}

// The region made by MakeShared before a fork is the child's too: the places and the
// failures a child records are seen by the parent, which gives back the places of the
// child once it has ended, as the supervisor does.
TEST(SharedLimits, SharedRegionIsSeenAcrossFork)
{
    ASSERT_TRUE(CSharedLimits::MakeShared());
    CSharedLimits& limits = CSharedLimits::Process();
    ASSERT_TRUE(limits.TakePlace(2, "127.0.0.1", 4));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CSharedLimits::SetWorker(3);
        bool bOk = limits.TakePlace(2, "127.0.0.1", 4) && limits.TakePlace(2, "127.0.0.1", 4);
        bOk = bOk && limits.RecordFailure("127.0.0.1", 0, 1000, 15000, 900000000000LL, 100) == 1000;
        ::_exit(bOk ? 0 : 1);            // dies holding its places
    }
    int nStatus = -1;
    ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    EXPECT_EQ(limits.GetPlaceCount(2, "127.0.0.1"), 3);
    EXPECT_TRUE(limits.TakePlace(2, "127.0.0.1", 4));
    EXPECT_FALSE(limits.TakePlace(2, "127.0.0.1", 4));
    // The child's failure is the address's first: the next one waits after its answer.
    EXPECT_EQ(limits.RecordFailure("127.0.0.1", 0, 1000, 15000, 900000000000LL, 100), 3000);
    limits.ForgetWorker(3);
    EXPECT_EQ(limits.GetPlaceCount(2, "127.0.0.1"), 2);
    limits.GivePlace(2, "127.0.0.1");
    limits.GivePlace(2, "127.0.0.1");
    EXPECT_EQ(limits.GetPlaceAddressCount(2), 0);
}

}  // namespace
