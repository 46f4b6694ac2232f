// tests/platform/WorkQueueTest.cpp
//
// CWorkQueue with the real reactor: work runs off the loop thread, done functions come
// back on it through the reactor's own wait, in order for a one-thread queue; a failing
// job is reported and still answered; Drain is bounded and Stop joins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Reactor.h"
#include "platform/Wnd.h"
#include "platform/WorkQueue.h"

namespace {

class CFailureSink : public CSocketSink {
public:
    void OnSocketMessage(int, uint32_t) override {}
    void OnSocketTimer(unsigned) override { ++m_nTimers; }
    int m_nTimers = 0;
    void ReportDispatchFailure(const std::string& strWhat) override { m_failures.push_back(strWhat); }
    std::vector<std::string> m_failures;
};

class WorkQueue : public ::testing::Test {
protected:
    void SetUp() override { CReactor::Get().SetSink(&m_sink); }
    void TearDown() override { CReactor::Get().SetSink(nullptr); }

    // Runs the reactor's own loop until fnDone() holds (bounded).
    static bool RunUntil(const std::function<bool()>& fnDone)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fnDone() && std::chrono::steady_clock::now() < deadline) {
            const unsigned nId = CReactor::Get().SetOneShot(20, [] { CReactor::Get().Quit(); });
            CReactor::Get().Run();
            CReactor::Get().CancelOneShot(nId);
        }
        return fnDone();
    }

    CFailureSink m_sink;
};

TEST_F(WorkQueue, WorkRunsBesideTheLoopAndDoneComesBackOnItInOrder)
{
    CWorkQueue queue("kelvra-test", 1);
    const std::thread::id loopThread = std::this_thread::get_id();
    std::vector<int> order;
    std::atomic<int> nOffLoop{0};
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(queue.Submit(
            [&nOffLoop, loopThread] { nOffLoop += std::this_thread::get_id() != loopThread; },
            [&order, i, loopThread] {
                EXPECT_EQ(std::this_thread::get_id(), loopThread);
                order.push_back(i);
            }));
    }
    EXPECT_EQ(queue.GetPending(), 50);
    ASSERT_TRUE(RunUntil([&] { return order.size() == 50; }));
    EXPECT_EQ(nOffLoop.load(), 50);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(queue.GetPending(), 0);
}

TEST_F(WorkQueue, SeveralThreadsShareTheJobs)
{
    CWorkQueue queue("kelvra-test", 4);
    std::atomic<int> nInside{0};
    std::atomic<int> nMostInside{0};
    int nDone = 0;
    for (int i = 0; i < 8; ++i) {
        queue.Submit([&] {
            const int n = ++nInside;
            int nSeen = nMostInside.load();
            while (n > nSeen && !nMostInside.compare_exchange_weak(nSeen, n))
                ;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            --nInside;
        }, [&] { ++nDone; });
    }
    ASSERT_TRUE(queue.Drain(10000));
    EXPECT_EQ(nDone, 8);
    EXPECT_GT(nMostInside.load(), 1);
}

// Threads start only as jobs need them: jobs that come one at a time, each after the
// last is done, all run on one thread (the state it keeps stays warm), and jobs that
// are in hand together get a thread each, never more than the queue's bound.
TEST_F(WorkQueue, ThreadsStartOnlyForJobsThatFindNoneWaiting)
{
    CWorkQueue queue("kelvra-test", 6);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    auto note = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
    };
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(queue.Submit(note, nullptr));
        ASSERT_TRUE(queue.Drain(10000));
    }
    EXPECT_EQ(threads.size(), 1u);

    // Four jobs that each wait until all four are inside: only four threads let them end.
    std::atomic<int> nInside{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(queue.Submit([&] {
            note();
            ++nInside;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (nInside.load() < 4 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }, nullptr));
    }
    ASSERT_TRUE(queue.Drain(15000));
    EXPECT_EQ(nInside.load(), 4);
    EXPECT_GE(threads.size(), 4u);
    // Twenty jobs at once: the bound holds.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(queue.Submit([&] { note(); std::this_thread::sleep_for(std::chrono::milliseconds(2)); }, nullptr));
    ASSERT_TRUE(queue.Drain(10000));
    EXPECT_LE(threads.size(), 6u);
}

TEST_F(WorkQueue, AFailingJobIsReportedAndStillAnswered)
{
    CWorkQueue queue("kelvra-test", 1);
    bool bAnswered = false;
    queue.Submit([] { throw std::runtime_error("disk on fire"); }, [&] { bAnswered = true; });
    ASSERT_TRUE(RunUntil([&] { return bAnswered; }));
    ASSERT_EQ(m_sink.m_failures.size(), 1u);
    EXPECT_NE(m_sink.m_failures[0].find("disk on fire"), std::string::npos);
}

TEST_F(WorkQueue, DrainIsBoundedAndStopJoinsAfterTheJobInHand)
{
    CWorkQueue queue("kelvra-test", 1);
    std::atomic<bool> bRelease{false};
    bool bFirstDone = false;
    bool bSecondDone = false;
    queue.Submit([&] { while (!bRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                 [&] { bFirstDone = true; });
    queue.Submit([] {}, [&] { bSecondDone = true; });
    EXPECT_FALSE(queue.Drain(50));
    EXPECT_FALSE(bFirstDone);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bRelease = true;
    });
    queue.Stop(5000);
    releaser.join();
    EXPECT_TRUE(bFirstDone);
    EXPECT_TRUE(bSecondDone);
    EXPECT_FALSE(queue.Submit([] {}, [] {}));
    EXPECT_EQ(queue.GetPending(), 0);
}

// Done functions run in the loop's ordinary dispatch, as a dispatch of their own: a
// socket object one of them destroys is freed only after it returns.
TEST_F(WorkQueue, DoneRunsAsADispatchOfTheLoop)
{
    CWorkQueue queue("kelvra-test", 1);
    int nDepth = -1;
    bool bDeferredRan = false;
    bool bDeferredRanInside = true;
    queue.Submit([] {}, [&] {
        nDepth = CReactor::Get().GetDispatchDepth();
        CReactor::Get().DeferUntilOuter([&bDeferredRan] { bDeferredRan = true; });
        bDeferredRanInside = bDeferredRan;
    });
    ASSERT_TRUE(RunUntil([&] { return bDeferredRan; }));
    EXPECT_EQ(nDepth, 1);
    EXPECT_FALSE(bDeferredRanInside);
}

}  // namespace
