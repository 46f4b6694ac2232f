// tests/store/DeliveryRoundTest.cpp
//
// Deliveries in rounds, with the three steps of a round taken apart as the sync thread
// takes them (TakeRound and FinishRound here, RunRound in between, all on the test's
// thread so each interleaving is exact): deliveries added while a round is out are
// numbered past it, an index that the round out creates or replaces is the one the
// next round appends to, the index kept in memory notices a change made by someone
// else, a full mailbox stays full across the round out, a step that fails inside the
// round out fails its own deliveries only, and a round syncs what a crash needs synced
// in the order it needs, and nothing more.
#include <cerrno>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "store/DeliveryBatch.h"
#include "tests/store/StoreFixture.h"

using CNames = std::vector<std::string>;

class DeliveryRound : public CStoreFixture {
protected:
    int Add(CDeliveryBatch& batch, const std::string& strText, const std::string& strTo = "ann")
    {
        std::string strCopy = strText, strNote;
        return batch.Add(strTo, strCopy);
    }
    // Runs a round taken earlier and hands its outcomes back.
    std::vector<CDeliveryBatch::EResult> Finish(CDeliveryBatch& batch, CDeliveryBatch::CRound& round)
    {
        batch.RunRound(round);
        batch.FinishRound(round);
        std::vector<CDeliveryBatch::EResult> results;
        for (const CDeliveryBatch::COutcome& outcome : CDeliveryBatch::OutcomesOf(round))
            results.push_back(outcome.m_nResult);
        return results;
    }
    CNames Names(const std::vector<int>& numbers, const std::string& strBox = "ann")
    {
        CNames names;
        for (const int n : numbers)
            names.push_back(Path(strBox + "." + std::to_string(n), strBox));
        return names;
    }
};

// The round out creates the mailbox's first index while the next round forms, and then
// replaces it while a third forms; then the index is read again under a delivery that
// waits: no number is given twice and every index write appends to the one before it.
TEST_F(DeliveryRound, NumbersPastTheRoundOutAndIndexesInOrder)
{
    CDeliveryBatch batch;
    ASSERT_EQ(Add(batch, "one"), 0);
    CDeliveryBatch::CRoundPtr pFirst = batch.TakeRound();
    ASSERT_EQ(Add(batch, "two"), 0);                      // formed while the first is out
    batch.RunRound(*pFirst);                              // the index exists from here on
    ASSERT_EQ(Add(batch, "three"), 1);
    batch.FinishRound(*pFirst);
    CDeliveryBatch::CRoundPtr pSecond = batch.TakeRound();
    ASSERT_EQ(Add(batch, "four"), 0);
    EXPECT_EQ(Finish(batch, *pSecond), (std::vector<CDeliveryBatch::EResult>{CDeliveryBatch::stored,
                                                                            CDeliveryBatch::stored}));
    // Someone else rewrites the index while "four" waits: it is read again, and its
    // counter (3) must not hand out the number "four" holds.
    CTempDir::WriteFile(Path("ann.mbx"), CTempDir::ReadFile(Path("ann.mbx")));
    ASSERT_EQ(Add(batch, "five"), 1);
    EXPECT_EQ(batch.Commit().size(), 2u);

    EXPECT_EQ(Listed(), Names({1, 2, 3, 4, 5}));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.5")), "five");
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.1")), "one");
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.2")), "two");
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.3")), "three");
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.4")), "four");
}

// Between rounds a POP3 session commits a deletion and another writer adds a record to
// the index by hand: the next round appends to what the file holds now, not to the
// copy kept from the round before, and numbers past the record it did not write.
TEST_F(DeliveryRound, IndexKeptInMemoryIsReadAgainWhenTheFileChanged)
{
    CDeliveryBatch batch;
    Add(batch, "one");
    Add(batch, "two");
    batch.Commit();
    CMailServer pop;
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    ASSERT_TRUE(pop.MarkDeleted(1));
    ASSERT_TRUE(pop.Commit());
    Add(batch, "three");
    batch.Commit();
    EXPECT_EQ(Listed(), Names({2, 3}));

    // Within the same second as the round's own write.
    CTempDir::WriteFile(Path("ann.4"), "by hand");
    CTempDir::WriteFile(Path("ann.mbx"), IndexBytes(4, {{"ann", "", Path("ann.2"), 3, 7},
                                                        {"ann", "", Path("ann.3"), 5, 7},
                                                        {"ann", "", Path("ann.4"), 7, 7}}));
    Add(batch, "five");
    batch.Commit();
    EXPECT_EQ(Listed(), Names({2, 3, 4, 5}));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.4")), "by hand");
}

// 998 numbers are listed and the 999th goes out in a round: nothing more fits, neither
// in the round formed while that one is out nor after it, and the other mailboxes go
// on. A delivery with no number left fails alone, in its round.
TEST_F(DeliveryRound, FullMailboxStaysFullAcrossTheRoundOut)
{
    AddMailbox("bob", "bob");
    std::vector<CRecordBytes> records;
    for (int n = 1; n <= 998; ++n)
        records.push_back({"ann", "", Path("ann." + std::to_string(n)), 4, 7});
    CTempDir::WriteFile(Path("ann.mbx"), IndexBytes(998, records));
    CDeliveryBatch batch;
    ASSERT_EQ(Add(batch, "last one"), 0);
    CDeliveryBatch::CRoundPtr pRound = batch.TakeRound();
    EXPECT_EQ(Add(batch, "no room"), 0);
    EXPECT_EQ(Add(batch, "to bob", "bob"), 1);
    EXPECT_EQ(Finish(batch, *pRound), std::vector<CDeliveryBatch::EResult>{CDeliveryBatch::stored});
    CDeliveryBatch::CRoundPtr pFormed = batch.TakeRound();
    EXPECT_EQ(Finish(batch, *pFormed),
              (std::vector<CDeliveryBatch::EResult>{CDeliveryBatch::notStored, CDeliveryBatch::stored}));
    EXPECT_EQ(Add(batch, "still no room"), 0);
    EXPECT_EQ(batch.Commit().at(0).m_nResult, CDeliveryBatch::notStored);
    EXPECT_EQ(Listed().size(), 999u);
    EXPECT_EQ(Listed().back(), Path("ann.999"));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.999")), "last one");
    EXPECT_EQ(Listed("bob"), Names({1}, "bob"));
}

// Each file step of the round out fails in turn while the next round has formed behind
// it (the same mailbox and another): the round out's delivery fails or is stored whole,
// the next round's are stored whatever happened, and no two deliveries share a number.
TEST_F(DeliveryRound, StepFailingInTheRoundOutFailsOnlyItsDeliveries)
{
    AddMailbox("bob", "bob");
    for (int nStep = 1;; ++nStep) {
        SCOPED_TRACE("step " + std::to_string(nStep));
        ASSERT_LT(nStep, 20) << "the fault never stopped firing";
        for (const char* pszBox : {"ann", "bob"}) {
            std::filesystem::remove_all(m_strRoot + "/" + pszBox);
            ASSERT_EQ(::mkdir((m_strRoot + "/" + pszBox).c_str(), 0755), 0);
        }
        CDeliveryBatch batch;
        Add(batch, "out");
        CDeliveryBatch::CRoundPtr pOut = batch.TakeRound();
        Add(batch, "formed");
        Add(batch, "formed for bob", "bob");
        CFileFaults::FailAt(nStep, EIO);
        batch.RunRound(*pOut);
        const bool bFired = CFileFaults::Fired();
        CFileFaults::Reset();
        batch.FinishRound(*pOut);
        const CDeliveryBatch::EResult nOut = CDeliveryBatch::OutcomesOf(*pOut).at(0).m_nResult;
        EXPECT_EQ(nOut != CDeliveryBatch::stored, bFired);
        const std::vector<CDeliveryBatch::COutcome> formed = batch.Commit();
        ASSERT_EQ(formed.size(), 2u);
        EXPECT_EQ(formed[0].m_nResult, CDeliveryBatch::stored);
        EXPECT_EQ(formed[1].m_nResult, CDeliveryBatch::stored);
        EXPECT_EQ(Listed("bob"), Names({1}, "bob"));
        // The formed round numbers under the lock after what the round out left.
        const CNames listed = Listed();
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(CTempDir::ReadFile(listed.back()), "formed");
        if (nOut == CDeliveryBatch::stored) {
            EXPECT_EQ(listed, Names({1, 2}));
            EXPECT_EQ(CTempDir::ReadFile(Path("ann.1")), "out");
        } else {
            // Not acknowledged; listed at most when only the directory sync failed.
            EXPECT_TRUE(listed == Names({1}) || listed == Names({1, 2})) << listed.size();
        }
        if (!bFired)
            break;
    }
}

// Whatever is thrown at whichever step of a round (a file error, an allocation failure,
// something that is no exception class at all), the mailbox it belongs to gets no
// "stored", the other mailbox of the round does, and a delivery reported stored is
// listed with its own text. A failed close of a message file is one of those steps.
TEST_F(DeliveryRound, AnyFailureAtAnyStepFailsExactlyItsMailbox)
{
    AddMailbox("bob", "bob");
    enum EKind { kFileError, kBadAlloc, kNoClass };
    for (const EKind nKind : {kFileError, kBadAlloc, kNoClass}) {
        bool bSawClose = false;
        for (int nStep = 1;; ++nStep) {
            SCOPED_TRACE("kind " + std::to_string(nKind) + " step " + std::to_string(nStep));
            ASSERT_LT(nStep, 40) << "the fault never stopped firing";
            for (const char* pszBox : {"ann", "bob"}) {
                std::filesystem::remove_all(m_strRoot + "/" + pszBox);
                ASSERT_EQ(::mkdir((m_strRoot + "/" + pszBox).c_str(), 0755), 0);
            }
            CDeliveryBatch batch;
            ASSERT_EQ(Add(batch, "for ann"), 0);
            ASSERT_EQ(Add(batch, "for bob", "bob"), 1);
            int nSeen = 0;
            std::string strFaulted;              // the path of the step that failed
            CFileFaults::SetObserver([&](const std::string& strKind, const std::string& strPath) {
                if (++nSeen != nStep)
                    return;
                strFaulted = strPath + "/";          // a directory sync names the directory
                bSawClose = bSawClose || strKind == "close";
                if (nKind == kFileError)
                    CFileFaults::FailAt(1, EIO);     // this very step
                else if (nKind == kBadAlloc)
                    throw std::bad_alloc();
                else
                    throw 7;
            });
            const std::vector<CDeliveryBatch::COutcome> outcomes = batch.Commit();
            CFileFaults::SetObserver(nullptr);
            CFileFaults::Reset();
            ASSERT_EQ(outcomes.size(), 2u);
            const bool bFired = !strFaulted.empty();
            for (const char* pszBox : {"ann", "bob"}) {
                const size_t nTicket = pszBox == std::string("ann") ? 0 : 1;
                const bool bHit = bFired && strFaulted.find("/" + std::string(pszBox) + "/") != std::string::npos;
                EXPECT_EQ(outcomes[nTicket].m_nResult == CDeliveryBatch::stored, !bHit) << pszBox;
                if (outcomes[nTicket].m_nResult == CDeliveryBatch::stored) {
                    EXPECT_EQ(Listed(pszBox), Names({1}, pszBox));
                    EXPECT_EQ(CTempDir::ReadFile(Path(std::string(pszBox) + ".1", pszBox)), "for " + std::string(pszBox));
                } else {
                    EXPECT_FALSE(outcomes[nTicket].m_strWhat.empty());
                }
            }
            if (!bFired)
                break;
        }
        EXPECT_TRUE(bSawClose);
    }
}

// A text longer than the index's 32-bit size field (a lower bound here) is refused
// with its own result before a file is made or a serial number drawn; one at the
// bound is stored.
TEST_F(DeliveryRound, TextTooLongForTheIndexIsRefusedBeforeAnyFile)
{
    CMailServer::SetMaxTextBytes(6);
    CDeliveryBatch batch;
    EXPECT_EQ(Add(batch, "1234567"), CDeliveryBatch::kTextTooBig);
    EXPECT_FALSE(CTempDir::Exists(Path("ann.1")));
    EXPECT_EQ(Add(batch, "123456"), 0);
    CMailServer single;
    std::string strText = "abcdefg", strNote;
    ASSERT_TRUE(single.NewMail());
    ASSERT_EQ(single.OpenMailbox("ann"), 0);
    EXPECT_FALSE(single.SaveMessage(strText, strNote));
    EXPECT_TRUE(single.m_bTextTooBig);
    CMailServer::SetMaxTextBytes(CMailServer::kMaxTextBytes);
    const std::vector<CDeliveryBatch::COutcome> outcomes = batch.Commit();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].m_nResult, CDeliveryBatch::stored);
    EXPECT_EQ(Listed(), Names({1}));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.1")), "123456");
}

// What a crash at any instant of a round needs, and nothing more: in each mailbox every
// message file and the new index are synced once, all before the index is renamed into
// place (the side file of ids first), and the mailbox directory is synced once, after
// that rename. The side file of ids is never synced on its own. Rounds of one and of
// several deliveries, to one mailbox and to two.
struct CRoundShape {
    int nAnn;
    int nBob;
};
class RoundSyncs : public DeliveryRound, public ::testing::WithParamInterface<CRoundShape> {};

TEST_P(RoundSyncs, EachFileSyncedOnceBeforeTheRenameAndTheDirectoryAfter)
{
    AddMailbox("bob", "bob");
    CDeliveryBatch batch;
    CTempDir::WriteFile(Path("ann.mbx"), IndexBytes(1, {{"ann", "", Path("ann.1"), 5, 7}}));
    CTempDir::WriteFile(Path("ann.1"), "first");
    const std::vector<std::pair<std::string, int>> boxes = {{"ann", GetParam().nAnn}, {"bob", GetParam().nBob}};
    for (const auto& [strBox, nCount] : boxes)
        for (int i = 0; i < nCount; ++i)
            ASSERT_GE(Add(batch, "to " + strBox + " " + std::to_string(i), strBox), 0);

    struct CStep {
        std::string strKind;
        std::string strPath;
    };
    std::vector<CStep> steps;
    CFileFaults::SetObserver([&steps](const std::string& strKind, const std::string& strPath) {
        steps.push_back(CStep{strKind, strPath});
    });
    const std::vector<CDeliveryBatch::COutcome> outcomes = batch.Commit();
    CFileFaults::SetObserver(nullptr);
    for (const CDeliveryBatch::COutcome& outcome : outcomes)
        ASSERT_EQ(outcome.m_nResult, CDeliveryBatch::stored) << outcome.m_strWhat;

    auto first = [&steps](const std::string& strKind, const std::string& strPath) {
        for (size_t i = 0; i < steps.size(); ++i)
            if (steps[i].strKind == strKind && steps[i].strPath == strPath)
                return static_cast<int>(i);
        return -1;
    };
    auto count = [&steps](const std::string& strKind, const std::string& strPrefix) {
        int n = 0;
        for (const CStep& step : steps)
            n += step.strKind == strKind && step.strPath.compare(0, strPrefix.size(), strPrefix) == 0;
        return n;
    };
    for (const auto& [strBox, nCount] : boxes) {
        SCOPED_TRACE(strBox);
        const std::string strDir = m_strRoot + "/" + strBox;
        if (nCount == 0) {
            EXPECT_EQ(count("fsync", strDir + "/"), 0);
            EXPECT_EQ(count("dirsync", strDir), 0);
            continue;
        }
        const int nRename = first("rename", Path(strBox + ".mbx", strBox));
        const int nDirSync = first("dirsync", strDir);
        ASSERT_GE(nRename, 0);
        EXPECT_GT(nDirSync, nRename);
        EXPECT_EQ(count("dirsync", strDir), 1);
        const int nUidRename = first("rename", Path(strBox + ".uid", strBox));
        ASSERT_GE(nUidRename, 0);
        EXPECT_LT(nUidRename, nRename);
        EXPECT_EQ(count("fsync", Path(strBox + ".uid", strBox)), 0);
        // The new index: written, then synced, before it is renamed.
        int nIndexWrite = -1, nIndexSync = -1;
        for (size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].strPath.rfind(Path(strBox + ".mbx.tmp-", strBox), 0) != 0)
                continue;
            if (steps[i].strKind == "write")
                nIndexWrite = static_cast<int>(i);
            else if (steps[i].strKind == "fsync" && nIndexSync < 0)
                nIndexSync = static_cast<int>(i);
        }
        EXPECT_GE(nIndexWrite, 0);
        EXPECT_GT(nIndexSync, nIndexWrite);
        EXPECT_LT(nIndexSync, nRename);
        // Each message of the round: synced once, before the rename.
        const int nBase = strBox == "ann" ? 1 : 0;            // ann.1 was there before
        for (int n = nBase + 1; n <= nBase + nCount; ++n) {
            const std::string strFile = Path(strBox + "." + std::to_string(n), strBox);
            const int nSync = first("fsync", strFile);
            EXPECT_GE(nSync, 0) << strFile;
            EXPECT_LT(nSync, nRename) << strFile;
            EXPECT_EQ(count("fsync", strFile), 1) << strFile;
        }
        EXPECT_EQ(count("fsync", strDir + "/"), nCount + 1);   // the messages and the index, no more
    }
    EXPECT_EQ(Listed(), Names([&] {
                  std::vector<int> numbers{1};
                  for (int n = 2; n <= 1 + GetParam().nAnn; ++n)
                      numbers.push_back(n);
                  return numbers;
              }()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, RoundSyncs,
                         ::testing::Values(CRoundShape{1, 0}, CRoundShape{3, 0}, CRoundShape{2, 2},
                                           CRoundShape{0, 1}),
                         [](const ::testing::TestParamInfo<CRoundShape>& info) {
                             return "ann" + std::to_string(info.param.nAnn) + "bob" + std::to_string(info.param.nBob);
                         });
