// tests/store/IndexRepairTest.cpp
//
// A mailbox index that cannot be read is kept aside and rebuilt from the message files:
// a table of damages, each met first by a delivery or by a POP3 session; the records the
// rebuild makes; the files it must not take for messages; a repair failing at each of
// its file steps (nothing lost, the broken index left in place) and the order of those
// steps; none while another holder has the mailbox's lock; a delivery of the shared
// batch that a repair listed meanwhile; the recipient a rebuilt record carries; and
// the offline check.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "admin/DocumentDirectory.h"
#include "platform/Archive.h"
#include "platform/FileLock.h"
#include "store/DeliveryBatch.h"
#include "store/IndexRepair.h"
#include "tests/store/StoreFixture.h"

using CNames = std::vector<std::string>;

namespace {

std::vector<std::string> g_repairTrace;

void RecordRepairTrace(const std::string& strLine)
{
    g_repairTrace.push_back(strLine);
}

void SetMtime(const std::string& strPath, time_t t)
{
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, strPath.c_str(), times, 0), 0) << strPath;
}

}  // namespace

class IndexRepair : public CStoreFixture {
protected:
    void SetUp() override
    {
        CStoreFixture::SetUp();
        g_repairTrace.clear();
        SetRepairTraceSink(RecordRepairTrace);
        // Three deliveries; the second is deleted by a POP3 commit (its backup old.2).
        ASSERT_TRUE(Deliver("ann@pc7", "Subject: one\r\n\r\nfirst"));
        ASSERT_TRUE(Deliver("ann@pc7", "second"));
        ASSERT_TRUE(Deliver("ann@pc7", "third\r\nSubject: late"));
        CMailServer pop;
        ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
        ASSERT_TRUE(pop.MarkDeleted(2));
        ASSERT_TRUE(pop.Commit());
        // Written in this order, whatever their numbers say.
        SetMtime(Path("ann.3"), 1000000050);
        SetMtime(Path("ann.1"), 1000000100);
        // Files that are no messages: backups, a leftover link of a backup, names
        // that only look like numbers, the writer's temporary file, a directory.
        CTempDir::WriteFile(Path("old.9"), "backup");
        ASSERT_EQ(::link(Path("old.9").c_str(), Path("ann.9").c_str()), 0);
        for (const char* pszName : {"ann.01", "ann.1000", "ann.0", "ann.x", "ann.mbx.tmp-AbC123", "ann.", "bob.4"})
            CTempDir::WriteFile(Path(pszName), "noise");
        ASSERT_EQ(::mkdir(Path("ann.5").c_str(), 0755), 0);
    }

    void TearDown() override
    {
        SetRepairTraceSink(nullptr);
        CStoreFixture::TearDown();
    }

    CNames KeptNames()
    {
        CNames names;
        for (const auto& entry : std::filesystem::directory_iterator(m_strRoot + "/ann")) {
            const std::string strName = entry.path().filename().string();
            if (strName.rfind("ann.mbx.broken-", 0) == 0)
                names.push_back(strName);
        }
        return names;
    }

    // The rebuilt list as a POP3 session sees it.
    void ExpectRebuilt()
    {
        CMailServer reader;
        ASSERT_TRUE(reader.SelectMailbox("ann", nullptr));
        ASSERT_TRUE(reader.LoadIndex(false));
        EXPECT_EQ(reader.m_nLastNumber, 1);                  // after the newest, ann.1
        ASSERT_EQ(reader.m_pMails->size(), 2u);
        const CMail& first = *(*reader.m_pMails)[0];
        EXPECT_EQ(first.m_strFileName, Path("ann.3"));
        EXPECT_EQ(first.m_strTo, "ann");
        EXPECT_EQ(first.m_strSpare, "");
        EXPECT_EQ(first.m_strSubject, " late");
        EXPECT_EQ(first.m_wFlag, 1);
        EXPECT_EQ(first.m_dwSize, 20u);
        EXPECT_EQ(first.m_timeReceived.GetTime(), 1000000050);
        const CMail& second = *(*reader.m_pMails)[1];
        EXPECT_EQ(second.m_strFileName, Path("ann.1"));
        EXPECT_EQ(second.m_strSubject, " one");
        EXPECT_EQ(second.m_dwSize, 21u);
        EXPECT_EQ(second.m_timeReceived.GetTime(), 1000000100);
    }
};

struct CDamageCase {
    const char* pszName;
    int nCut;                    // keep this many bytes of the sound index (less than 0:
                                 // all but that many) ...
    const char* pszGarbageHex;   // ... or write these bytes instead
    bool bByDelivery;            // met first by a delivery, else by a POP3 session
};

class IndexDamage : public IndexRepair, public ::testing::WithParamInterface<CDamageCase> {};

TEST_P(IndexDamage, IsKeptAsideAndRebuiltThenServed)
{
    const std::string strSound = CTempDir::ReadFile(Path("ann.mbx"));
    const int nCut = GetParam().nCut;
    const std::string strBroken =
        GetParam().pszGarbageHex ? Hex(GetParam().pszGarbageHex)
                                 : strSound.substr(0, nCut >= 0 ? size_t(nCut) : strSound.size() - size_t(-nCut));
    CTempDir::WriteFile(Path("ann.mbx"), strBroken);

    if (GetParam().bByDelivery) {
        ASSERT_TRUE(Deliver("ann@pc7", "after the repair"));
    } else {
        CMailServer pop;
        ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
        int nCount = 0;
        long long llBytes = 0;
        EXPECT_EQ(pop.GetMailStat(nCount, llBytes), 2);
        EXPECT_EQ(llBytes, 41);
        ExpectRebuilt();
        ASSERT_TRUE(Deliver("ann@pc7", "after the repair"));
    }
    // The delivery took the number after the newest message, and the next free one.
    EXPECT_EQ(Listed(), (CNames{Path("ann.3"), Path("ann.1"), Path("ann.2")}));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.2")), "after the repair");
    EXPECT_EQ(CTempDir::ReadFile(Path("old.2")), "second");
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.9")), "backup");

    const CNames kept = KeptNames();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(CTempDir::ReadFile(Path(kept[0])), strBroken);
    ASSERT_EQ(g_repairTrace.size(), 1u);
    EXPECT_EQ(g_repairTrace[0], "-E mailbox index " + Path("ann.mbx") + " unreadable (" +
                                    std::string(GetParam().pszGarbageHex ? "it holds bytes that are no mailbox index"
                                                                      : "it ends before its records do") +
                                    "): kept as " + Path(kept[0]) + ", rebuilt from 2 message files");
    ASSERT_EQ(m_sink.m_messages.size(), 1u);
    EXPECT_NE(m_sink.m_messages[0].find(Path(kept[0])), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Damages, IndexDamage, ::testing::Values(
    CDamageCase{"SevenBytes", 7, nullptr, true},
    CDamageCase{"SevenBytesByPop3", 7, nullptr, false},
    CDamageCase{"CutInLastRecord", -5, nullptr, true},
    CDamageCase{"CutInLastRecordByPop3", -5, nullptr, false},
    CDamageCase{"Garbage", 0, "13 37 20 6E 6F 20 69 6E 64 65 78 FF FE 01", true},
    CDamageCase{"WrongFirstTagByPop3", 0, "02 00 01 00 01 80 00 00 00", false},
    CDamageCase{"Empty", 0, nullptr, true},
    CDamageCase{"EmptyByPop3", 0, nullptr, false}),
    [](const ::testing::TestParamInfo<CDamageCase>& info) { return std::string(info.param.pszName); });

// Every file step of the repair made to fail in turn: the delivery fails as before the
// repair existed, every message file stays, and the broken index is still in place
// with no stamped copy left behind. Once nothing fails, the repair goes through.
TEST_F(IndexRepair, FailingAtEachStepLosesNothing)
{
    const std::string strBroken = CTempDir::ReadFile(Path("ann.mbx")).substr(0, 7);
    int nStep = 1;
    for (;; ++nStep) {
        ASSERT_LT(nStep, 30) << "the fault never stopped firing";
        CTempDir::WriteFile(Path("ann.mbx"), strBroken);
        g_repairTrace.clear();
        CFileFaults::FailAt(nStep, ENOSPC);
        CMailServer delivery;
        ASSERT_TRUE(delivery.NewMail());
        bool bRaised = false;
        try {
            delivery.OpenMailbox("ann");
        } catch (const CArchiveException&) {
            bRaised = true;
        }
        const bool bFired = CFileFaults::Fired();
        CFileFaults::Reset();
        if (!bFired) {
            EXPECT_FALSE(bRaised);
            break;
        }
        EXPECT_TRUE(bRaised) << "step " << nStep;
        // The broken bytes are the index still, or (the new index renamed in, only its
        // directory sync failed) kept under the stamped name.
        const CNames kept = KeptNames();
        if (CTempDir::ReadFile(Path("ann.mbx")) == strBroken) {
            EXPECT_EQ(kept, CNames{}) << "step " << nStep;
        } else {
            ASSERT_EQ(kept.size(), 1u) << "step " << nStep;
            EXPECT_EQ(CTempDir::ReadFile(Path(kept[0])), strBroken);
            ASSERT_EQ(::unlink(Path(kept[0]).c_str()), 0);
        }
        EXPECT_EQ(CTempDir::ReadFile(Path("ann.1")), "Subject: one\r\n\r\nfirst");
        EXPECT_EQ(CTempDir::ReadFile(Path("ann.3")), "third\r\nSubject: late");
        ASSERT_EQ(g_repairTrace.size(), 1u);
        EXPECT_NE(g_repairTrace[0].find("unreadable (it ends before its records do), not repaired: "),
                  std::string::npos);
        EXPECT_EQ(m_sink.m_messages, CNames{});      // only a repair done is told
    }
    EXPECT_GE(nStep, 6);      // two message syncs, the link, the index's create, fsync, rename
    ExpectRebuilt();
    EXPECT_EQ(KeptNames().size(), 1u);
}

// The rebuilt index may list a message only once its data is on disk, and the broken
// index is linked aside before the new one replaces it.
TEST_F(IndexRepair, StepsComeInTheirSafeOrder)
{
    CTempDir::WriteFile(Path("ann.mbx"), "garbage");
    CNames steps;
    CFileFaults::SetObserver([&steps](const std::string& strStep, const std::string& strPath) {
        steps.push_back(strStep + " " + std::filesystem::path(strPath).filename().string());
    });
    CMailServer pop;
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    EXPECT_TRUE(pop.LoadIndex(false));
    CFileFaults::SetObserver(nullptr);
    ASSERT_EQ(KeptNames().size(), 1u);
    for (std::string& strStep : steps)                   // the temporary file's random name
        if (strStep.find(" ann.mbx.tmp-") != std::string::npos)
            strStep.erase(strStep.find(" ann.mbx.tmp-") + 13);
    EXPECT_EQ(steps, (CNames{"fsync ann.3", "fsync ann.1", "link " + KeptNames()[0], "create ann.mbx",
                             "write ann.mbx.tmp-", "fsync ann.mbx.tmp-", "rename ann.mbx", "dirsync ann"}));
}

// A POP3 session whose index breaks between its DELE and its QUIT: the rebuilt
// records cannot be matched to its marks for sure, so the commit deletes nothing and
// says so; a new session can delete the message.
TEST_F(IndexRepair, CommitOnAnIndexRebuiltMeanwhileDeletesNothingAndSaysSo)
{
    CMailServer pop;
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    ASSERT_TRUE(pop.MarkDeleted(1));
    CTempDir::WriteFile(Path("ann.mbx"), "garbage");
    EXPECT_FALSE(pop.Commit());
    EXPECT_EQ(pop.m_pMails, nullptr);
    ExpectRebuilt();
    EXPECT_TRUE(CTempDir::Exists(Path("ann.1")));
    EXPECT_FALSE(CTempDir::Exists(Path("old.1")));
    ASSERT_TRUE(pop.MarkDeleted(2));                     // ann.1, oldest after ann.3
    EXPECT_TRUE(pop.Commit());
    EXPECT_EQ(Listed(), CNames{Path("ann.3")});
    EXPECT_EQ(CTempDir::ReadFile(Path("old.1")), "Subject: one\r\n\r\nfirst");
}

// An object whose index is read away from the loop (a POP3 session's): LoadIndex(true)
// never touches the file; ReadIndexAway, run on another thread, repairs it there with
// the recipient found at the selection, and tells nothing until TellRepairs, on this
// thread, traces the one line and shows the one message. A commit of such an object,
// made on a sync thread, repairs nothing: nothing there could tell it.
TEST_F(IndexRepair, ReadAwayRepairsThereAndTellsOnTheLoop)
{
    m_doc.m_mailboxes.SetAt("amy", "ann");
    m_doc.m_mailboxes.RemoveKey("ann");                  // the mailbox's own user is now amy
    CTempDir::WriteFile(Path("ann.mbx"), "garbage");
    CMailServer pop;
    pop.m_bReadsAway = true;
    ASSERT_TRUE(pop.SelectMailbox("amy", nullptr));
    m_doc.m_mailboxes.RemoveKey("amy");                  // asked at the selection, not later
    int nCount = 0;
    long long llBytes = 0;
    EXPECT_EQ(pop.GetMailStat(nCount, llBytes), 0);
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.mbx")), "garbage");
    EXPECT_TRUE(KeptNames().empty());

    bool bRead = false;
    std::thread reader([&] { bRead = pop.ReadIndexAway(); });
    reader.join();
    ASSERT_TRUE(bRead);
    EXPECT_EQ(KeptNames().size(), 1u);
    EXPECT_TRUE(g_repairTrace.empty());
    EXPECT_TRUE(m_sink.m_messages.empty());
    EXPECT_EQ(pop.GetMailStat(nCount, llBytes), 2);
    EXPECT_EQ(llBytes, 41);
    CMail mail;
    ASSERT_TRUE(pop.GetMailInfo(1, mail));
    EXPECT_EQ(mail.m_strTo, "amy");
    pop.TellRepairs();
    pop.TellRepairs();
    ASSERT_EQ(g_repairTrace.size(), 1u);
    EXPECT_EQ(g_repairTrace[0].rfind("-E mailbox index " + Path("ann.mbx") + " unreadable (", 0), 0u);
    ASSERT_EQ(m_sink.m_messages.size(), 1u);
    EXPECT_NE(m_sink.m_messages[0].find(Path(KeptNames()[0])), std::string::npos);

    ASSERT_TRUE(pop.MarkDeleted(1));
    CTempDir::WriteFile(Path("ann.mbx"), "garbage again");
    pop.m_bOnLoopThread = false;                         // as a round takes it
    EXPECT_THROW(pop.Commit(), CArchiveException);
    pop.TellRepairs();
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.mbx")), "garbage again");
    EXPECT_EQ(g_repairTrace.size(), 1u);
    EXPECT_EQ(m_sink.m_messages.size(), 1u);
}

// Every writer of an index holds its mailbox's lock. A repair while another holder
// has it (another process's delivery or commit) would write over what that holder
// writes meanwhile: the index is left for a later read, the loop not waiting for it.
TEST_F(IndexRepair, NoRepairWhileAnotherHolderHasTheMailboxLock)
{
    CTempDir::WriteFile(Path("ann.mbx"), "garbage");
    {
        CFileLock other;
        ASSERT_TRUE(other.Lock(CMailServer::MailboxLockPath(Path("ann.mbx")), 0));
        CMailServer pop;
        ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
        EXPECT_THROW(pop.LoadIndex(false), CArchiveException);
        EXPECT_EQ(CTempDir::ReadFile(Path("ann.mbx")), "garbage");
        EXPECT_TRUE(KeptNames().empty());
        ASSERT_EQ(g_repairTrace.size(), 1u);
        EXPECT_NE(g_repairTrace[0].find(", not repaired: its mailbox is locked by another holder"),
                  std::string::npos) << g_repairTrace[0];
    }
    ExpectRebuilt();                                     // the lock free: repaired
    EXPECT_EQ(KeptNames().size(), 1u);
}

// A delivery of the shared batch waiting for its round when a POP3 session repairs the
// index: the round numbers it after the rebuilt index, under the lock, and it is
// listed once beside the messages the repair found.
TEST_F(IndexRepair, BatchDeliveryWaitingWhileARepairIsListedOnce)
{
    CDeliveryBatch batch;
    std::string strText = "Subject: batch\r\n\r\nin flight";
    ASSERT_EQ(batch.Add("ann@pc7", strText), 0);
    CTempDir::WriteFile(Path("ann.mbx"), "garbage");
    CMailServer pop;
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    ASSERT_TRUE(pop.LoadIndex(false));
    EXPECT_EQ(pop.m_pMails->size(), 2u);                 // ann.3 and ann.1: the batch made no file yet
    const std::vector<CDeliveryBatch::COutcome> outcomes = batch.Commit();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].m_nResult, CDeliveryBatch::stored);
    CMailServer reader;
    ASSERT_TRUE(reader.SelectMailbox("ann", nullptr));
    ASSERT_TRUE(reader.LoadIndex(false));
    CNames names, recipients;
    for (const auto& pMail : *reader.m_pMails) {
        names.push_back(pMail->m_strFileName);
        recipients.push_back(pMail->m_strTo);
    }
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3u);
    EXPECT_EQ(CTempDir::ReadFile(names[2]), strText);
    EXPECT_EQ(recipients, (CNames{"ann", "ann", "ann@pc7"}));
}

TEST_F(IndexRepair, RecipientIsTheMailboxsOwnUser)
{
    m_doc.m_mailboxes.SetAt("zed", "shared");
    m_doc.m_mailboxes.SetAt("bob", "shared");
    m_doc.m_mailboxes.SetAt("cat", "ann");               // ann's own user wins
    EXPECT_EQ(CDocumentDirectory(&m_doc).MailboxRecipient("ann"), "ann");
    EXPECT_EQ(CDocumentDirectory(&m_doc).MailboxRecipient("shared"), "bob");  // the first in byte order
    EXPECT_EQ(CDocumentDirectory(&m_doc).MailboxRecipient("nobody"), "nobody");
    m_doc.m_mailboxes.SetAt("shared", "elsewhere");       // a user named like it, not its user
    EXPECT_EQ(CDocumentDirectory(&m_doc).MailboxRecipient("shared"), "bob");
}

// The offline check: a sound index is left alone, a broken one repaired, a missing one
// rebuilt only when messages are there to list, and one that cannot be read at all
// reported.
TEST_F(IndexRepair, CheckFindsSoundBrokenAndMissingIndexes)
{
    const std::string strSound = CTempDir::ReadFile(Path("ann.mbx"));
    CIndexCheck check = CheckIndex(Path("ann.mbx"), "ann");
    EXPECT_EQ(check.m_nState, CIndexCheck::sound);
    EXPECT_EQ(check.m_nMessages, 2);
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.mbx")), strSound);

    CTempDir::WriteFile(Path("ann.mbx"), strSound.substr(0, 7));
    check = CheckIndex(Path("ann.mbx"), "ann");
    EXPECT_EQ(check.m_nState, CIndexCheck::repaired);
    EXPECT_EQ(check.m_nMessages, 2);
    EXPECT_EQ(check.m_strDamage, "it ends before its records do");
    ASSERT_EQ(KeptNames().size(), 1u);
    EXPECT_EQ(check.m_strKeptAs, Path(KeptNames()[0]));
    ExpectRebuilt();
    EXPECT_EQ(g_repairTrace, CNames{});                  // offline: no trace, no message box
    EXPECT_EQ(m_sink.m_messages, CNames{});

    ASSERT_EQ(::unlink(Path("ann.mbx").c_str()), 0);
    check = CheckIndex(Path("ann.mbx"), "ann");
    EXPECT_EQ(check.m_nState, CIndexCheck::repaired);
    EXPECT_EQ(check.m_strDamage, "it is missing");
    EXPECT_EQ(check.m_strKeptAs, "");
    ExpectRebuilt();

    AddMailbox("dan", "dan");
    check = CheckIndex(Path("dan.mbx", "dan"), "dan");
    EXPECT_EQ(check.m_nState, CIndexCheck::missing);
    EXPECT_FALSE(CTempDir::Exists(Path("dan.mbx", "dan")));

    check = CheckIndex(Path("eve.mbx", "eve"), "eve");   // no directory
    EXPECT_EQ(check.m_nState, CIndexCheck::failed);
    EXPECT_NE(check.m_strWhat, "");

    CFile holder;                                        // another program holds the index
    ASSERT_TRUE(holder.Open(Path("ann.mbx"), CFile::modeRead | CFile::shareExclusive));
    check = CheckIndex(Path("ann.mbx"), "ann");
    EXPECT_EQ(check.m_nState, CIndexCheck::failed);
}
