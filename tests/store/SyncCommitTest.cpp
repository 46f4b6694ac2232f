// tests/store/SyncCommitTest.cpp
//
// The sync thread beside the loop, driven by the reactor as the daemon drives it: a
// shutdown stays bounded while the thread is stuck in a sync that does not come back
// (a hung mount), and lets it go.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Reactor.h"
#include "store/SyncCommit.h"
#include "tests/store/StoreFixture.h"

class SyncCommit : public CStoreFixture {
protected:
    // Runs the loop until fnDone says so, for at most about five seconds.
    bool PumpUntil(const std::function<bool()>& fnDone)
    {
        for (int i = 0; i < 1000; ++i) {
            CReactor::Get().RunReady();
            if (fnDone())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST_F(SyncCommit, ShutdownLetsAStuckSyncThreadGo)
{
    std::atomic<bool> bInside{false}, bRelease{false};
    std::atomic<int> nFsyncs{0};
    CFileFaults::SetObserver([&](const std::string& strStep, const std::string&) {
        if (strStep != "fsync" || nFsyncs++ != 0)
            return;
        bInside = true;                  // stuck until the test lets it go (10 s at most)
        for (int i = 0; i < 2000 && !bRelease; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bInside = false;
    });
    bool bAnswered = false;
    std::string strText = "stuck", strNote;
    ASSERT_EQ(CSyncCommit::Get().Add("ann", strText, strNote), 0);
    CSyncCommit::Get().WhenDurable([&](const std::vector<CDeliveryBatch::COutcome>&) { bAnswered = true; });
    ASSERT_TRUE(PumpUntil([&] { return bInside.load(); }));

    CSyncCommit::Shutdown(100);
    EXPECT_TRUE(bInside);                // it returned while the thread is still stuck
    EXPECT_FALSE(bAnswered);
    EXPECT_TRUE(CSyncCommit::IsIdle());  // a new instance would start afresh

    bRelease = true;                     // the let-go thread finishes its round alone
    for (int i = 0; i < 1000 && !(CTempDir::Exists(Path("ann.mbx")) && !bInside); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Listed(), (std::vector<std::string>{Path("ann.1")}));
    CFileFaults::SetObserver(nullptr);
}
