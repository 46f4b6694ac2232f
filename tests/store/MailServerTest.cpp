// tests/store/MailServerTest.cpp
//
// Mailbox operations over a temporary mail root: deliveries and their numbers, the
// POP3 view of an index, marks and commits, sessions that interleave on one mailbox,
// and the names that must never reach the file system.
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Archive.h"
#include "store/IndexRepair.h"
#include "tests/store/StoreFixture.h"

using CNames = std::vector<std::string>;

class MailServer : public CStoreFixture {};

TEST_F(MailServer, FirstDeliveryWritesMessageOneAndIndex)
{
    const uint32_t tBefore = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_TRUE(Deliver("ann@pc7", "Subject: Hi\r\n\r\nHello"));
    const uint32_t tAfter = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.1")), "Subject: Hi\r\n\r\nHello");

    const std::string strName = Path("ann.1");
    const std::string strIndex = CTempDir::ReadFile(Path("ann.mbx"));
    const std::string strHead = Hex("01 00 01 00 FF FF 01 00 05 00 43 4D 61 69 6C") +
                                Hex("07 61 6E 6E 40 70 63 37 00 03 20 48 69") + Counted(strName) +
                                Hex("01 00 14 00 00 00");
    ASSERT_EQ(strIndex.size(), strHead.size() + 4);
    EXPECT_EQ(strIndex.substr(0, strHead.size()), strHead);
    const std::string strTime = strIndex.substr(strHead.size());
    const uint32_t tRecord = static_cast<uint8_t>(strTime[0]) | static_cast<uint8_t>(strTime[1]) << 8 |
                             static_cast<uint8_t>(strTime[2]) << 16 |
                             static_cast<uint32_t>(static_cast<uint8_t>(strTime[3])) << 24;
    EXPECT_GE(tRecord, tBefore);
    EXPECT_LE(tRecord, tAfter);
}

TEST_F(MailServer, SecondDeliveryAppendsAndOldRecordsKeepTheirRoot)
{
    ASSERT_TRUE(Deliver("ann", "one"));
    const std::string strOldRoot = m_strRoot;
    m_strRoot = m_dir.File("root2");
    ASSERT_EQ(::mkdir(m_strRoot.c_str(), 0755), 0);
    ASSERT_TRUE(m_profile.WriteString("Mail", "Path", m_strRoot));
    AddMailbox("ann", "ann");
    // The index moved with the root: copy it so the second delivery finds message 1.
    CTempDir::WriteFile(Path("ann.mbx"), CTempDir::ReadFile(strOldRoot + "/ann/ann.mbx"));
    ASSERT_TRUE(Deliver("ann", "two"));
    EXPECT_EQ(Listed(), (CNames{strOldRoot + "/ann/ann.1", Path("ann.2")}));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.2")), "two");
}

TEST_F(MailServer, UnknownUserNothingIsWritten)
{
    CMailServer server;
    ASSERT_TRUE(server.NewMail());
    EXPECT_FALSE(server.NewMail());
    EXPECT_EQ(server.OpenMailbox("Ann@pc7"), 1);           // only ann is a user
    EXPECT_EQ(server.m_pPending, nullptr);
    std::string strText = "x", strNote = "n";
    EXPECT_FALSE(server.SaveMessage(strText, strNote));
    EXPECT_EQ(strNote, "n");
    EXPECT_FALSE(CTempDir::Exists(Path("ann.mbx")));
    EXPECT_FALSE(CTempDir::Exists(Path("ann.1")));
}

TEST_F(MailServer, NumbersWrapAfter999AndSkipThoseStillListed)
{
    // Message 1 is still kept while the counter stands at 998.
    CTempDir::WriteFile(Path("ann.mbx"), IndexBytes(998, {{"ann", "", Path("ann.1"), 3, 1}}));
    CTempDir::WriteFile(Path("ann.1"), "old");
    ASSERT_TRUE(Deliver("ann", "nine nine nine"));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.mbx")).substr(0, 4), Hex("00 00 02 00"));
    ASSERT_TRUE(Deliver("ann", "after wrap"));
    EXPECT_EQ(Listed(), (CNames{Path("ann.1"), Path("ann.999"), Path("ann.2")}));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.1")), "old");
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.2")), "after wrap");
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.mbx")).substr(0, 4), Hex("02 00 03 00"));
}

TEST_F(MailServer, DeliveryFailsWhenAll999NumbersAreListed)
{
    std::vector<CRecordBytes> records;
    for (int n = 1; n <= 999; ++n)
        records.push_back({"ann", "", Path("ann." + std::to_string(n)), 0, 0});
    const std::string strIndex = IndexBytes(5, records);
    CTempDir::WriteFile(Path("ann.mbx"), strIndex);
    CMailServer server;
    ASSERT_TRUE(server.NewMail());
    ASSERT_EQ(server.OpenMailbox("ann"), 0);
    std::string strText = "x-serial_no: xxK#######", strNote;
    EXPECT_FALSE(server.SaveMessage(strText, strNote));
    EXPECT_EQ(strText, "x-serial_no: xxK#######");
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.mbx")), strIndex);
    EXPECT_FALSE(CTempDir::Exists(Path("ann.6")));
}

TEST_F(MailServer, TextIsBytesAndSubjectIsRestOfLine)
{
    const std::string strText("a\0b\r\nSubject: last", 18);
    ASSERT_TRUE(Deliver("ann", strText));
    ASSERT_TRUE(Deliver("ann", "Subject: Hi\r\nSubject: no"));
    ASSERT_TRUE(Deliver("ann", "no subject line"));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.1")), strText);
    CMailServer session;
    ASSERT_TRUE(session.SelectMailbox("ann", nullptr));
    CMail mail;
    ASSERT_TRUE(session.GetMailInfo(1, mail));
    EXPECT_EQ(mail.m_strSubject, " last");
    EXPECT_EQ(mail.m_dwSize, 18u);
    EXPECT_EQ(mail.m_strTo, "ann");
    ASSERT_TRUE(session.GetMailInfo(2, mail));
    EXPECT_EQ(mail.m_strSubject, " Hi");
    ASSERT_TRUE(session.GetMailInfo(3, mail));
    EXPECT_EQ(mail.m_strSubject, "");
}

TEST_F(MailServer, StatInfoMarksAndUndelete)
{
    CMailServer session;
    EXPECT_EQ(session.UndeleteAll(), 0);
    int nCount = -1;
    long long llBytes = -1;
    ASSERT_TRUE(session.SelectMailbox("ann", nullptr));
    EXPECT_EQ(session.GetMailStat(nCount, llBytes), 0);        // no index file yet
    EXPECT_EQ(nCount, 0);
    EXPECT_EQ(llBytes, 0);

    for (size_t nSize : {120, 30, 2000})
        ASSERT_TRUE(Deliver("ann", std::string(nSize, 'm')));
    CMailServer pop;
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    EXPECT_TRUE(pop.MarkDeleted(2));
    EXPECT_TRUE(pop.MarkDeleted(2));                           // again: still true
    EXPECT_EQ(pop.GetMailStat(nCount, llBytes), 3);
    EXPECT_EQ(nCount, 2);
    EXPECT_EQ(llBytes, 2120);
    CMail mail;
    for (int n : {0, -1, 4, 2})
        EXPECT_FALSE(pop.GetMailInfo(n, mail)) << n;
    for (int n : {0, -1, 4})
        EXPECT_FALSE(pop.MarkDeleted(n)) << n;
    EXPECT_TRUE(pop.GetMailInfo(3, mail));
    EXPECT_EQ(mail.m_dwSize, 2000u);
    EXPECT_TRUE(pop.MarkDeleted(3));
    EXPECT_EQ(pop.m_dwDeleteMask, 6u);
    EXPECT_EQ(pop.UndeleteAll(), 2);
    EXPECT_EQ(pop.UndeleteAll(), 0);
    EXPECT_TRUE(pop.Commit());                                 // nothing marked now
    EXPECT_EQ(Listed().size(), 3u);
}

TEST_F(MailServer, CommitMovesMarkedToBackupsWellPast32)
{
    for (int i = 1; i <= 40; ++i)
        ASSERT_TRUE(Deliver("ann", "message " + std::to_string(i)));
    CMailServer pop;
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    for (int n : {3, 33, 40})
        ASSERT_TRUE(pop.MarkDeleted(n));
    EXPECT_EQ(pop.m_dwDeleteMask, 4u);           // only positions below 32 have a bit
    ASSERT_TRUE(pop.Commit());
    EXPECT_EQ(pop.m_pMails, nullptr);
    EXPECT_EQ(pop.m_dwDeleteMask, 0u);

    CNames expected;
    for (int i = 1; i <= 40; ++i)
        if (i != 3 && i != 33 && i != 40)
            expected.push_back(Path("ann." + std::to_string(i)));
    EXPECT_EQ(Listed(), expected);
    for (int n : {3, 33, 40}) {
        EXPECT_FALSE(CTempDir::Exists(Path("ann." + std::to_string(n))));
        EXPECT_EQ(CTempDir::ReadFile(Path("old." + std::to_string(n))), "message " + std::to_string(n));
    }
    EXPECT_FALSE(CTempDir::Exists(Path("old.4")));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.mbx")).substr(0, 4), Hex("28 00 25 00"));
}

TEST_F(MailServer, TwoSessionsCommitOnlyTheirOwnMarks)
{
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(Deliver("ann", "m" + std::to_string(i)));
    CMailServer first, second;
    ASSERT_TRUE(first.SelectMailbox("ann", nullptr));
    ASSERT_TRUE(second.SelectMailbox("ann", nullptr));
    ASSERT_TRUE(first.MarkDeleted(2));                 // ann.2
    ASSERT_TRUE(second.MarkDeleted(1));                // ann.1
    ASSERT_TRUE(second.MarkDeleted(2));                // ann.2 as well
    // Within the same second: the second session shortens the index, then mail comes.
    ASSERT_TRUE(second.Commit());
    EXPECT_EQ(Listed(), (CNames{Path("ann.3"), Path("ann.4")}));
    ASSERT_TRUE(Deliver("ann", "m5"));
    // Position 2 is now ann.4; the first session marked ann.2, which is gone already.
    ASSERT_TRUE(first.Commit());
    EXPECT_EQ(Listed(), (CNames{Path("ann.3"), Path("ann.4"), Path("ann.5")}));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.4")), "m4");
    EXPECT_EQ(CTempDir::ReadFile(Path("old.2")), "m2");
}

// The race of two processes on one mailbox: both sessions marked ann.1, the second
// committed first, and a new message took the freed number, within the same second and
// with a text of the same size (the record's time is set to the old one's here, so the
// second cannot tick over). Only the unique id tells the two apart: the first session's
// commit must leave the new message alone and still carry out its other mark.
TEST_F(MailServer, CommitNeverRemovesANewMessageUnderAMarkedName)
{
    ASSERT_TRUE(Deliver("ann", "m1"));
    ASSERT_TRUE(Deliver("ann", "m2"));
    CMailServer first, second;
    ASSERT_TRUE(first.SelectMailbox("ann", nullptr));
    ASSERT_TRUE(second.SelectMailbox("ann", nullptr));
    CMail listed;
    ASSERT_TRUE(first.GetMailInfo(1, listed));
    ASSERT_TRUE(first.MarkDeleted(1));
    ASSERT_TRUE(first.MarkDeleted(2));
    ASSERT_TRUE(second.MarkDeleted(1));
    ASSERT_TRUE(second.Commit());

    // The counter set back (as after 999 deliveries): the next delivery is ann.1 again.
    std::string strIndex = CTempDir::ReadFile(Path("ann.mbx"));
    strIndex[0] = strIndex[1] = '\0';
    CTempDir::WriteFile(Path("ann.mbx"), strIndex);
    ASSERT_TRUE(Deliver("ann", "Y1"));
    {
        CMailServer writer;
        ASSERT_TRUE(writer.SelectMailbox("ann", nullptr));
        ASSERT_TRUE(writer.LoadIndex(false));
        ASSERT_EQ(writer.m_pMails->size(), 2u);
        CMail& fresh = *writer.m_pMails->back();
        ASSERT_EQ(fresh.m_strFileName, Path("ann.1"));
        const std::string strFreshTime = std::to_string(fresh.m_timeReceived.GetTime());
        fresh.m_timeReceived = listed.m_timeReceived;
        ASSERT_TRUE(writer.SaveIndex());
        std::string strUids = CTempDir::ReadFile(Path("ann.uid"));
        const size_t nAt = strUids.find("\n1 " + strFreshTime + " 2 ");
        ASSERT_NE(nAt, std::string::npos) << strUids;
        strUids.replace(nAt + 3, strFreshTime.size(), std::to_string(listed.m_timeReceived.GetTime()));
        CTempDir::WriteFile(Path("ann.uid"), strUids);
    }

    ASSERT_TRUE(first.Commit());
    EXPECT_EQ(Listed(), (CNames{Path("ann.1")}));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.1")), "Y1");
    EXPECT_EQ(CTempDir::ReadFile(Path("old.1")), "m1");
    EXPECT_EQ(CTempDir::ReadFile(Path("old.2")), "m2");
    EXPECT_FALSE(CTempDir::Exists(Path("ann.2")));
}

TEST_F(MailServer, MailArrivingBeforeCommitIsKept)
{
    ASSERT_TRUE(Deliver("ann", "m1"));
    ASSERT_TRUE(Deliver("ann", "m2"));
    CMailServer pop;
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    ASSERT_TRUE(pop.MarkDeleted(1));
    ASSERT_TRUE(pop.MarkDeleted(2));
    ASSERT_TRUE(Deliver("ann", "m3"));
    ASSERT_TRUE(pop.Commit());
    EXPECT_EQ(Listed(), (CNames{Path("ann.3")}));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.mbx")).substr(0, 4), Hex("03 00 01 00"));
}

TEST_F(MailServer, TakenBackupNameRemovesWithoutBackupMissingFileDropsRecord)
{
    ASSERT_TRUE(Deliver("ann", "m1"));
    ASSERT_TRUE(Deliver("ann", "m2"));
    ASSERT_TRUE(Deliver("ann", "m3"));
    CTempDir::WriteFile(Path("old.1"), "earlier backup");
    ASSERT_EQ(::unlink(Path("ann.3").c_str()), 0);
    CMailServer pop;
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    ASSERT_TRUE(pop.MarkDeleted(1));
    ASSERT_TRUE(pop.MarkDeleted(3));
    ASSERT_TRUE(pop.Commit());
    EXPECT_EQ(Listed(), (CNames{Path("ann.2")}));
    EXPECT_FALSE(CTempDir::Exists(Path("ann.1")));
    EXPECT_EQ(CTempDir::ReadFile(Path("old.1")), "earlier backup");
    EXPECT_FALSE(CTempDir::Exists(Path("old.3")));
}

// A commit cut short after writing the index leaves ann.2 unlisted but sharing its
// data with old.2. Left over for longer than any delivery lives, the name is taken
// again and the file replaced, never written into; written just now, it may be another
// process's delivery on its way to the index, and the next free number is taken.
TEST_F(MailServer, LeftoverFileIsReplacedWhenOldAndSkippedWhenNew)
{
    for (const bool bOld : {true, false}) {
        for (const char* pszName : {"ann.mbx", "ann.1", "ann.2", "ann.3", "old.2"})
            ::unlink(Path(pszName).c_str());
        CTempDir::WriteFile(Path("ann.mbx"), IndexBytes(1, {{"ann", "", Path("ann.1"), 2, 1}}));
        CTempDir::WriteFile(Path("ann.1"), "m1");
        CTempDir::WriteFile(Path("ann.2"), "backed up");
        ASSERT_EQ(::link(Path("ann.2").c_str(), Path("old.2").c_str()), 0);
        if (bOld) {
            const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, Path("ann.2").c_str(), times, 0), 0);
        }
        ASSERT_TRUE(Deliver("ann", "new"));
        const std::string strNew = Path(bOld ? "ann.2" : "ann.3");
        EXPECT_EQ(Listed(), (CNames{Path("ann.1"), strNew})) << bOld;
        EXPECT_EQ(CTempDir::ReadFile(strNew), "new") << bOld;
        EXPECT_EQ(CTempDir::ReadFile(Path("old.2")), "backed up") << bOld;
        if (!bOld) {
            EXPECT_EQ(CTempDir::ReadFile(Path("ann.2")), "backed up");
        }
    }
}

TEST_F(MailServer, NoCommitOrNoMarksLeavesFilesAlone)
{
    ASSERT_TRUE(Deliver("ann", "m1"));
    CFileStatus before;
    ASSERT_TRUE(CFile::GetStatus(Path("ann.mbx"), before));
    {
        CMailServer pop;
        ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
        ASSERT_TRUE(pop.MarkDeleted(1));
    }                                                // destroyed without Commit
    CMailServer pop;
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    int nCount = 0;
    long long llBytes = 0;
    EXPECT_EQ(pop.GetMailStat(nCount, llBytes), 1);
    EXPECT_TRUE(pop.Commit());
    // Log on again after QUIT: no marks carried over, nothing deleted.
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    EXPECT_TRUE(pop.Commit());
    CFileStatus after;
    ASSERT_TRUE(CFile::GetStatus(Path("ann.mbx"), after));
    EXPECT_TRUE(after.SameVersion(before));
    EXPECT_TRUE(CTempDir::Exists(Path("ann.1")));
}

// An index may name any path (written by hand, or from before the mail root moved). A
// commit drops a marked record whose file is not in the mailbox's own directory and
// leaves that file alone: never linked to a backup, never removed, whether it lies
// outside the root or in another mailbox.
TEST_F(MailServer, CommitLeavesAloneAFileOutsideItsMailbox)
{
    AddMailbox("bob", "bob");
    const std::string strOutside = m_dir.File("secret");
    CTempDir::WriteFile(strOutside, "not mail");
    CTempDir::WriteFile(Path("bob.1", "bob"), "bob's");
    CTempDir::WriteFile(Path("ann.1"), "m1");
    CTempDir::WriteFile(Path("ann.mbx"), IndexBytes(3, {{"ann", "", Path("ann.1"), 2, 1},
                                                        {"ann", "", strOutside, 8, 1},
                                                        {"ann", "", Path("bob.1", "bob"), 5, 1},
                                                        {"ann", "", Path("../bob/bob.1"), 5, 1}}));
    CMailServer pop;
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    for (int n = 1; n <= 4; ++n)
        ASSERT_TRUE(pop.MarkDeleted(n)) << n;
    ASSERT_TRUE(pop.Commit());
    EXPECT_EQ(Listed(), CNames{});
    EXPECT_EQ(CTempDir::ReadFile(Path("old.1")), "m1");
    EXPECT_EQ(CTempDir::ReadFile(strOutside), "not mail");
    EXPECT_EQ(CTempDir::ReadFile(Path("bob.1", "bob")), "bob's");
    struct stat st {};
    ASSERT_EQ(::stat(strOutside.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);                       // no backup name made for it
    EXPECT_FALSE(CTempDir::Exists(Path("old.1", "bob")));
}

// The mailbox directory replaced by a link, to a directory outside the root or to
// another mailbox inside it: every way into the mailbox is refused (a delivery, a POP3
// listing, a commit, the index check) with a bad path, and no file changes anywhere.
TEST_F(MailServer, MailboxDirectoryThatIsALinkIsRefusedEveryWay)
{
    AddMailbox("bob", "bob");
    ASSERT_TRUE(Deliver("ann", "m1"));
    ASSERT_TRUE(Deliver("bob", "b1"));
    const std::string strOutside = m_dir.File("outside");
    std::filesystem::copy(m_strRoot + "/ann", strOutside);
    std::filesystem::remove_all(m_strRoot + "/ann");
    auto snapshot = [](const std::string& strTop) {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(strTop))
            files[entry.path().filename().string()] = CTempDir::ReadFile(entry.path().string());
        return files;
    };
    for (const std::string& strTarget : {strOutside, m_strRoot + "/bob"}) {
        std::filesystem::remove(m_strRoot + "/ann");
        std::filesystem::create_directory_symlink(strTarget, m_strRoot + "/ann");
        const auto outsideBefore = snapshot(strOutside);
        const auto bobBefore = snapshot(m_strRoot + "/bob");

        CMailServer delivery;
        ASSERT_TRUE(delivery.NewMail());
        try {
            delivery.OpenMailbox("ann");
            ADD_FAILURE() << "opened through the link to " << strTarget;
        } catch (const CFileException& e) {
            EXPECT_EQ(e.m_cause, CFileException::badPath) << strTarget;
            EXPECT_EQ(e.m_lOsError, ELOOP) << strTarget;
        }
        std::string strText = "m2", strNote;
        EXPECT_FALSE(delivery.SaveMessage(strText, strNote));
        CMailServer pop;
        ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
        EXPECT_THROW(pop.MarkDeleted(1), CFileException);
        EXPECT_TRUE(pop.Commit());                    // nothing was marked
        const CIndexCheck check = CheckIndex(Path("ann.mbx"), "ann");
        EXPECT_EQ(check.m_nState, CIndexCheck::failed) << strTarget;

        EXPECT_EQ(snapshot(strOutside), outsideBefore) << strTarget;
        EXPECT_EQ(snapshot(m_strRoot + "/bob"), bobBefore) << strTarget;
    }
}

TEST_F(MailServer, LogonChecksPasswordExactly)
{
    AddMailbox("bob", "ann", "Secret");
    AddMailbox("carl", "carl");                      // a mailbox but no password
    CMailServer pop;
    EXPECT_FALSE(pop.Logon("bob", "secret"));
    EXPECT_EQ(pop.m_strIndexPath, "");
    EXPECT_FALSE(pop.Logon("Bob", "Secret"));
    EXPECT_FALSE(pop.Logon("carl", ""));
    EXPECT_TRUE(pop.Logon("bob", "Secret"));
    EXPECT_EQ(pop.m_strIndexPath, Path("ann.mbx"));
    EXPECT_EQ(pop.m_pMails, nullptr);                // no index read at log-on
}

TEST_F(MailServer, UnsafeMailboxNamesFromAFileAreUnknown)
{
    const char* const names[] = {"..", ".", "../ann", "ann/../ann", "a\\b", ""};
    for (const char* pszMailbox : names) {
        m_doc.m_mailboxes.SetAt("eve", pszMailbox);
        m_doc.m_passwords.SetAt("eve", HashPassword("pw"));
        CMailServer delivery;
        ASSERT_TRUE(delivery.NewMail());
        EXPECT_EQ(delivery.OpenMailbox("eve@pc7"), 1) << pszMailbox;
        CMailServer pop;
        EXPECT_FALSE(pop.Logon("eve", "pw")) << pszMailbox;
    }
    EXPECT_FALSE(CTempDir::Exists(m_strRoot + "/.mbx"));
    EXPECT_FALSE(CTempDir::Exists(m_dir.File("..mbx")));
    EXPECT_FALSE(CTempDir::Exists(Path("ann.mbx")));
}

TEST_F(MailServer, IndexThatCannotBeOpenedRaisesFileError)
{
    m_doc.m_mailboxes.SetAt("dan", "dan");            // no directory for dan
    CMailServer delivery;
    ASSERT_TRUE(delivery.NewMail());
    EXPECT_THROW(delivery.OpenMailbox("dan"), CFileException);
    EXPECT_EQ(delivery.m_pMails, nullptr);

    ASSERT_TRUE(Deliver("ann", "m1"));
    CFile holder;                                     // another program holds the index
    ASSERT_TRUE(holder.Open(Path("ann.mbx"), CFile::modeRead | CFile::shareExclusive));
    CMailServer second;
    ASSERT_TRUE(second.NewMail());
    try {
        second.OpenMailbox("ann");
        FAIL() << "no file error";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_cause, CFileException::sharingViolation);
    }
    CMailServer pop;
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    EXPECT_FALSE(pop.LoadIndex(false));
    EXPECT_FALSE(pop.MarkDeleted(1));
    holder.Close();
    EXPECT_TRUE(pop.MarkDeleted(1));
}

TEST_F(MailServer, SaveIndexFailureTellsOperatorAndKeepsPending)
{
    ASSERT_TRUE(Deliver("ann", "m1"));
    const std::string strIndex = CTempDir::ReadFile(Path("ann.mbx"));
    CMailServer server;
    ASSERT_TRUE(server.NewMail());
    ASSERT_EQ(server.OpenMailbox("ann"), 0);
    std::string strText = "hello", strNote;
    ASSERT_TRUE(server.SaveMessage(strText, strNote));
    CFileFaults::FailAt(1, ENOSPC);                   // the index's temporary file
    EXPECT_FALSE(server.SaveIndex());
    EXPECT_TRUE(CFileFaults::Fired());
    CFileFaults::Reset();
    EXPECT_EQ(m_sink.m_messages, CNames{".mbx create error!"});
    ASSERT_NE(server.m_pPending, nullptr);
    EXPECT_EQ(server.m_pPending->m_strFileName, Path("ann.2"));
    EXPECT_EQ(server.m_pMails, nullptr);
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.mbx")), strIndex);
    // The number was not saved, but its file stays: it could be another process's
    // delivery on its way, so the next delivery takes the next free number.
    ASSERT_TRUE(Deliver("ann", "again"));
    EXPECT_EQ(Listed(), (CNames{Path("ann.1"), Path("ann.3")}));
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.3")), "again");
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.2")), "hello");
}
