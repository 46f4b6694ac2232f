// tests/store/SyncCommitTest.cpp
//
// The sync thread beside the loop, driven by the reactor as the daemon drives it: a
// shutdown stays bounded while the thread is stuck in a sync that does not come back
// (a hung mount), and lets it go; a mailbox whose lock is held elsewhere holds none of
// the others; and a text shared by two mailboxes' rounds gets its files there, with
// one serial number.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileLock.h"
#include "platform/Reactor.h"
#include "store/SerialNo.h"
#include "store/SyncCommit.h"
#include "tests/store/StoreFixture.h"

class SyncCommit : public CStoreFixture {};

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
    ASSERT_EQ(CSyncCommit::Get().Add("ann", strText), 0);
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

// Another process holds ann's lock: ann's round waits for it alone, while bob's
// deliveries, one round after another, and a POP3 commit on bob's mailbox are done
// and answered meanwhile. Once the lock is free, ann's delivery is stored too.
TEST_F(SyncCommit, HeldLockHoldsOnlyItsOwnMailbox)
{
    AddMailbox("bob", "bob");
    CMailServer::SetMailboxLockWaitMs(20000);
    CFileLock held;
    ASSERT_TRUE(held.Lock(CMailServer::MailboxLockPath(Path("ann.mbx")), 0));
    std::vector<CDeliveryBatch::EResult> ann, bob;
    auto deliver = [](const char* pszTo, const char* pszText, std::vector<CDeliveryBatch::EResult>& results) {
        std::string strText = pszText, strNote;
        ASSERT_EQ(CSyncCommit::Get().Add(pszTo, strText), 0);
        CSyncCommit::Get().WhenDurable([&results](const std::vector<CDeliveryBatch::COutcome>& outcomes) {
            results.push_back(outcomes.at(0).m_nResult);
        });
    };
    deliver("ann", "waits", ann);
    deliver("bob", "first", bob);
    ASSERT_TRUE(PumpUntil([&] { return bob.size() == 1; }));
    deliver("bob", "second", bob);
    ASSERT_TRUE(PumpUntil([&] { return bob.size() == 2; }));
    auto pPop = std::make_unique<CMailServer>();
    ASSERT_TRUE(pPop->SelectMailbox("bob", nullptr));
    ASSERT_TRUE(pPop->MarkDeleted(1));
    int nCommits = 0;
    bool bSaved = false;
    CSyncCommit::Get().Commit(std::move(pPop), [&](bool bOk, const std::string&) {
        ++nCommits;
        bSaved = bOk;
    });
    ASSERT_TRUE(PumpUntil([&] { return nCommits == 1; }));
    EXPECT_TRUE(bSaved);
    EXPECT_EQ(bob, (std::vector<CDeliveryBatch::EResult>{CDeliveryBatch::stored, CDeliveryBatch::stored}));
    EXPECT_EQ(Listed("bob"), (std::vector<std::string>{Path("bob.2", "bob")}));
    EXPECT_TRUE(ann.empty());            // still waiting for the lock
    EXPECT_FALSE(CTempDir::Exists(Path("ann.mbx")));

    held.Unlock();
    ASSERT_TRUE(PumpUntil([&] { return ann.size() == 1; }));
    EXPECT_EQ(ann[0], CDeliveryBatch::stored);
    EXPECT_EQ(Listed(), (std::vector<std::string>{Path("ann.1")}));
    CSyncCommit::Shutdown(5000);
    CMailServer::SetMailboxLockWaitMs(CMailServer::kMailboxLockWaitMs);
}

// One text with a serial request to two mailboxes whose rounds run side by side on the
// sync threads. No message file exists until its mailbox's round has the lock (here
// ann's is held elsewhere for a while): the loop made none. Both files then hold the
// same number, drawn once, and the reply's note is that number.
TEST_F(SyncCommit, SharedTextMakesItsFilesInTheRoundsWithOneSerialNumber)
{
    AddMailbox("bob", "bob");
    CMailServer::SetMailboxLockWaitMs(20000);
    const int nYear = CurrentSerialYear();
    ASSERT_TRUE(m_profile.WriteString("SerialNo", "K", std::to_string(nYear) + ",00041"));
    CFileLock held;
    ASSERT_TRUE(held.Lock(CMailServer::MailboxLockPath(Path("ann.mbx")), 0));
    const std::string strText = "Subject: one\r\nx-serial_no: xxK#######\r\n\r\nbody";
    const std::shared_ptr<CDeliveryText> pText = CDeliveryText::InMemory(strText);
    ASSERT_EQ(CSyncCommit::Get().Add("ann", pText), 0);
    ASSERT_EQ(CSyncCommit::Get().Add("bob", pText), 1);
    std::vector<CDeliveryBatch::EResult> results;
    CSyncCommit::Get().WhenDurable([&](const std::vector<CDeliveryBatch::COutcome>& outcomes) {
        for (const CDeliveryBatch::COutcome& outcome : outcomes)
            results.push_back(outcome.m_nResult);
    });
    EXPECT_FALSE(CTempDir::Exists(Path("ann.1")));
    ASSERT_TRUE(PumpUntil([&] { return CTempDir::Exists(Path("bob.1", "bob")); }));
    EXPECT_FALSE(CTempDir::Exists(Path("ann.1")));       // its round waits for the lock
    EXPECT_TRUE(results.empty());
    held.Unlock();
    ASSERT_TRUE(PumpUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, (std::vector<CDeliveryBatch::EResult>{CDeliveryBatch::stored, CDeliveryBatch::stored}));
    const std::string strNumber = std::to_string(nYear) + "K00042";
    std::string strStamped = strText;
    strStamped.replace(strStamped.find("xxK#######"), strNumber.size(), strNumber);
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.1")), strStamped);
    EXPECT_EQ(CTempDir::ReadFile(Path("bob.1", "bob")), strStamped);
    EXPECT_EQ(pText->GetNote(), strNumber);
    EXPECT_EQ(m_profile.GetString("SerialNo", "K"), std::to_string(nYear) + ",00042");
    CMailServer::SetMailboxLockWaitMs(CMailServer::kMailboxLockWaitMs);
}
