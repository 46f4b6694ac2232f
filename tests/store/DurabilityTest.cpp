// tests/store/DurabilityTest.cpp
//
// An acknowledged message is never lost. Every fault-eligible file step of a delivery
// and of a commit is made to fail in turn; afterwards the mailbox must be in its old
// or its new state (never a torn or half-listed one), a reported success must mean the
// new state, and every marked message must still be listed or have its backup.
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Archive.h"
#include "tests/store/StoreFixture.h"

using CNames = std::vector<std::string>;

class Durability : public CStoreFixture {
protected:
    // Puts the mailbox back to the given files exactly, removing everything else.
    void ResetMailbox(const std::vector<std::pair<std::string, std::string>>& files)
    {
        std::filesystem::remove_all(m_strRoot + "/ann");
        ASSERT_EQ(::mkdir((m_strRoot + "/ann").c_str(), 0755), 0);
        for (const auto& file : files)
            CTempDir::WriteFile(Path(file.first), file.second);
    }

    CNames DirectoryNames()
    {
        CNames names;
        for (const auto& entry : std::filesystem::directory_iterator(m_strRoot + "/ann"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Durability, DeliveryFailingAtEachStep)
{
    const std::string strOldIndex = IndexBytes(1, {{"ann", "", Path("ann.1"), 5, 7}});
    int nStep = 1;
    for (;; ++nStep) {
        ASSERT_LT(nStep, 40) << "the fault never stopped firing";
        ResetMailbox({{"ann.mbx", strOldIndex}, {"ann.1", "first"}});
        m_sink.m_messages.clear();
        CFileFaults::FailAt(nStep, EIO);
        bool bDelivered = false;
        try {
            bDelivered = Deliver("ann@pc7", "second message");
        } catch (const CFileException&) {
            bDelivered = false;
        }
        const bool bFired = CFileFaults::Fired();
        CFileFaults::Reset();
        if (bFired) {
            EXPECT_FALSE(bDelivered) << "a failed step was reported as success, step " << nStep;
        }

        const std::string strIndex = CTempDir::ReadFile(Path("ann.mbx"));
        const CNames listed = Listed();
        if (strIndex == strOldIndex) {
            EXPECT_FALSE(bDelivered) << "success without the record, step " << nStep;
            EXPECT_EQ(listed, CNames{Path("ann.1")});
        } else {
            // The new state: the record is there and so are all of its bytes.
            ASSERT_EQ(listed, (CNames{Path("ann.1"), Path("ann.2")})) << "step " << nStep;
            EXPECT_EQ(CTempDir::ReadFile(Path("ann.2")), "second message") << "step " << nStep;
        }
        EXPECT_EQ(CTempDir::ReadFile(Path("ann.1")), "first");
        // No temporary file is left behind. A message file is kept only when it is
        // whole: listed, or (the index write failed) unlisted, to be replaced by the
        // next delivery that takes its number. The side file of unique ids may be
        // new while the index is old: it then only holds an id nothing lists.
        for (const std::string& strName : DirectoryNames()) {
            EXPECT_TRUE(strName == "ann.mbx" || strName == "ann.1" || strName == "ann.2" || strName == "ann.uid")
                << strName << " left at step " << nStep;
        }
        if (CTempDir::Exists(Path("ann.2"))) {
            EXPECT_EQ(CTempDir::ReadFile(Path("ann.2")), "second message") << "step " << nStep;
        }
        if (!bFired) {
            EXPECT_TRUE(bDelivered);
            break;
        }
    }
    // Create, write, fsync and checked close of the message; temporary file, write,
    // fsync and rename of the side file of unique ids; temporary file, write, fsync,
    // rename and directory fsync of the index.
    EXPECT_EQ(nStep, 14);
}

// The order is what makes a crash safe: the message's data is on disk before the
// index that lists it can be renamed into place, and the one directory sync (after
// the rename) makes both the message's entry and the new index durable.
TEST_F(Durability, DeliveryStepsComeInTheirSafeOrder)
{
    CTempDir::WriteFile(Path("ann.mbx"), IndexBytes(1, {{"ann", "", Path("ann.1"), 5, 7}}));
    CTempDir::WriteFile(Path("ann.1"), "first");
    std::vector<std::string> steps;
    const std::string strBox = m_strRoot + "/ann";
    CFileFaults::SetObserver([&](const std::string& strStep, const std::string& strPath) {
        std::string strName = strPath.compare(0, strBox.size(), strBox) == 0 ? strPath.substr(strBox.size()) : strPath;
        const size_t nTemp = strName.find(".tmp-");
        if (nTemp != std::string::npos)
            strName = strName.substr(0, nTemp) + ".tmp";
        steps.push_back(strStep + " " + (strName.empty() ? "." : strName));
    });
    const bool bDelivered = Deliver("ann@pc7", "second message");
    CFileFaults::SetObserver(nullptr);
    ASSERT_TRUE(bDelivered);
    EXPECT_EQ(steps, (CNames{"create /ann.2", "write /ann.2", "fsync /ann.2", "close /ann.2",
                             "create /ann.uid", "write /ann.uid.tmp", "fsync /ann.uid.tmp", "rename /ann.uid",
                             "create /ann.mbx", "write /ann.mbx.tmp", "fsync /ann.mbx.tmp",
                             "rename /ann.mbx", "dirsync ."}));
}

TEST_F(Durability, CommitFailingAtEachStep)
{
    const std::string strOldIndex = IndexBytes(3, {{"ann", "", Path("ann.1"), 2, 7},
                                                   {"ann", "", Path("ann.2"), 2, 7},
                                                   {"ann", "", Path("ann.3"), 2, 7}});
    const std::string strNewIndex = IndexBytes(3, {{"ann", "", Path("ann.2"), 2, 7}});
    int nStep = 1;
    for (;; ++nStep) {
        ASSERT_LT(nStep, 40) << "the fault never stopped firing";
        ResetMailbox({{"ann.mbx", strOldIndex}, {"ann.1", "m1"}, {"ann.2", "m2"}, {"ann.3", "m3"}});
        CMailServer pop;
        ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
        ASSERT_TRUE(pop.MarkDeleted(1));
        ASSERT_TRUE(pop.MarkDeleted(3));
        CFileFaults::FailAt(nStep, EIO);
        bool bCommitted = false;
        try {
            bCommitted = pop.Commit();
        } catch (const CFileException&) {
            bCommitted = false;
        }
        const bool bFired = CFileFaults::Fired();
        CFileFaults::Reset();

        const std::string strIndex = CTempDir::ReadFile(Path("ann.mbx"));
        ASSERT_TRUE(strIndex == strOldIndex || strIndex == strNewIndex) << "step " << nStep;
        if (bCommitted) {
            EXPECT_EQ(strIndex, strNewIndex) << "step " << nStep;
        }
        EXPECT_EQ(CTempDir::ReadFile(Path("ann.2")), "m2");
        if (strIndex == strOldIndex) {
            // The old state: every listed message still has its file.
            EXPECT_EQ(CTempDir::ReadFile(Path("ann.1")), "m1") << "step " << nStep;
            EXPECT_EQ(CTempDir::ReadFile(Path("ann.3")), "m3") << "step " << nStep;
        }
        for (const char* pszNumber : {"1", "3"}) {
            const std::string strMessage = std::string("m") + pszNumber;
            const bool bListed = strIndex == strOldIndex &&
                                 CTempDir::ReadFile(Path(std::string("ann.") + pszNumber)) == strMessage;
            const bool bBackup = CTempDir::ReadFile(Path(std::string("old.") + pszNumber)) == strMessage;
            EXPECT_TRUE(bListed || bBackup) << "message " << pszNumber << " lost at step " << nStep;
            if (bCommitted) {
                EXPECT_TRUE(bBackup) << "step " << nStep;
            }
        }
        if (!bFired) {
            EXPECT_TRUE(bCommitted);
            EXPECT_EQ(DirectoryNames(), (CNames{"ann.2", "ann.mbx", "ann.mbx.lock", "old.1", "old.3"}));
            break;
        }
    }
    // Two links, the directory fsync, the index's five steps, two removals.
    EXPECT_EQ(nStep, 11);
}
