// tests/store/StoreReadsTest.cpp
//
// CStoreReads, the threads of POP3 sessions' mailbox reads: which file systems count as
// local (where a session opens its message files on the loop itself), and a stop that
// stays bounded while a read never comes back (a hung mount), the loop going on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/Reactor.h"
#include "store/StoreReads.h"
#include "tests/support/TestSupport.h"

namespace {

std::atomic<bool> g_bRelease{false};
std::atomic<int> g_nStuck{0};
std::atomic<bool> g_bStuckDone{false};   // not on a stack: the let-go thread may answer late

// A read of a path holding "stuck" hangs until the test lets it go.
void HangingRead(const std::string& strPath)
{
    if (strPath.find("stuck") == std::string::npos)
        return;
    ++g_nStuck;
    while (!g_bRelease)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

struct CFileSystemCase {
    const char* pszPath;
    bool bLocal;
};

class StoreReadsFileSystem : public ::testing::TestWithParam<CFileSystemCase> {};

TEST_P(StoreReadsFileSystem, LocalOnlyForDisksAndMemory)
{
    EXPECT_EQ(CStoreReads::IsLocalFileSystem(GetParam().pszPath), GetParam().bLocal) << GetParam().pszPath;
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreReadsFileSystem, ::testing::Values(
    CFileSystemCase{"/dev/shm", true},                   // tmpfs
    CFileSystemCase{"/proc/self", false},                // neither disk nor memory of files
    CFileSystemCase{"/sys", false},
    CFileSystemCase{"/no/such/directory", false}));

// A hook stands for a slow file system: while one is set, nothing counts as local, so
// that a test's slow reads are made where a network mount's would be.
TEST(StoreReads, NothingIsLocalWhileAReadHookIsSet)
{
    ASSERT_TRUE(CStoreReads::IsLocalFileSystem("/dev/shm"));
    CStoreReads::SetReadHook(HangingRead);
    EXPECT_FALSE(CStoreReads::IsLocalFileSystem("/dev/shm"));
    CStoreReads::SetReadHook(nullptr);
    EXPECT_TRUE(CStoreReads::IsLocalFileSystem("/dev/shm"));
}

// A read that never comes back does not hold the stop past its bound: the stuck thread
// is let go with its queue, the loop goes on, and a later read gets a new pool.
TEST(StoreReads, StopIsBoundedByAStuckRead)
{
    CStoreReads& reads = CStoreReads::Get();
    CStoreReads::SetReadHook(HangingRead);
    reads.Submit([] { CStoreReads::BeforeRead("/mail/stuck/stuck.mbx"); }, [] { g_bStuckDone = true; });
    while (g_nStuck == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reads.Stop(50);
    EXPECT_EQ(reads.GetPending(), 0);
    EXPECT_FALSE(g_bStuckDone);

    bool bLaterDone = false;
    reads.Submit([] {}, [&bLaterDone] { bLaterDone = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bLaterDone && std::chrono::steady_clock::now() < deadline) {
        const unsigned nId = CReactor::Get().SetOneShot(20, [] { CReactor::Get().Quit(); });
        CReactor::Get().Run();
        CReactor::Get().CancelOneShot(nId);
    }
    EXPECT_TRUE(bLaterDone);
    reads.Stop(5000);
    CStoreReads::SetReadHook(nullptr);
    g_bRelease = true;                    // the abandoned thread ends; its queue stays
}
