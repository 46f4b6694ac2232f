// tests/store/UniqueIdTest.cpp
//
// The unique ids of UIDL: stable for a message across readers (log-ons, restarts),
// different for a later message that takes the same number within the same second
// with a text of the same size, never given twice over the life of a mailbox, in the
// allowed characters, and derived from the record for a mailbox without a side file.
#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "store/DeliveryBatch.h"
#include "store/Mail.h"
#include "store/UidList.h"
#include "tests/store/StoreFixture.h"

class UniqueId : public CStoreFixture {
protected:
    // The ids of every message, as a new POP3 session would read them.
    std::vector<std::string> Ids()
    {
        std::vector<std::string> ids;
        CMailServer reader;
        EXPECT_TRUE(reader.SelectMailbox("ann", nullptr));
        int nCount = 0;
        long long llBytes = 0;
        const int nTotal = reader.GetMailStat(nCount, llBytes);
        for (int n = 1; n <= nTotal; ++n) {
            std::string strId;
            EXPECT_TRUE(reader.GetUniqueId(n, strId)) << n;
            ids.push_back(strId);
        }
        return ids;
    }
    void DeleteFirst()
    {
        CMailServer pop;
        ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
        ASSERT_TRUE(pop.MarkDeleted(1));
        ASSERT_TRUE(pop.Commit());
    }
};

TEST_F(UniqueId, StableForAMessageAndNeverGivenAgain)
{
    ASSERT_TRUE(Deliver("ann", "12345"));
    ASSERT_TRUE(Deliver("ann", "abcde"));
    const std::vector<std::string> first = Ids();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0], first[1]);
    EXPECT_EQ(Ids(), first);                           // a second reader sees the same ids
    const std::regex allowed("[\\x21-\\x7e]{1,70}");
    for (const std::string& strId : first)
        EXPECT_TRUE(std::regex_match(strId, allowed)) << strId;

    // Message 1 goes, and the counter is set back (as after 999 deliveries) so that the
    // next delivery takes number 1 again, within the same second and with a text of
    // the same size: only its id can tell it from the message it replaces.
    DeleteFirst();
    std::string strIndex = CTempDir::ReadFile(Path("ann.mbx"));
    strIndex[0] = strIndex[1] = '\0';
    CTempDir::WriteFile(Path("ann.mbx"), strIndex);
    ASSERT_TRUE(Deliver("ann", "12345"));
    ASSERT_EQ(Listed(), (std::vector<std::string>{Path("ann.2"), Path("ann.1")}));
    const std::vector<std::string> second = Ids();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0], first[1]);                    // ann.2 keeps its id
    EXPECT_NE(second[1], first[0]);                    // the new ann.1 has a new one
    EXPECT_NE(second[1], first[1]);
}

// A mailbox from before the side file existed, or whose side file was lost or is not
// ours: every record gets an id of its own time, number and size, and new deliveries
// draw ids that can never equal those.
TEST_F(UniqueId, RecordsTheSideFileDoesNotKnowGetIdsOfTheirOwn)
{
    CTempDir::WriteFile(Path("ann.mbx"), IndexBytes(2, {{"ann", "", Path("ann.1"), 5, 7},
                                                         {"ann", "", Path("ann.2"), 5, 7}}));
    CTempDir::WriteFile(Path("ann.1"), "12345");
    CTempDir::WriteFile(Path("ann.2"), "abcde");
    for (const char* pszSide : {static_cast<const char*>(nullptr), "not a list\n", "kelvra-uid 1 5 2\n1 7 5 bad id\n"}) {
        SCOPED_TRACE(pszSide ? pszSide : "no side file");
        if (pszSide)
            CTempDir::WriteFile(Path("ann.uid"), pszSide);
        EXPECT_EQ(Ids(), (std::vector<std::string>{"7.1.5", "7.2.5"}));
    }
    ASSERT_TRUE(Deliver("ann", "third"));
    const std::vector<std::string> ids = Ids();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], "7.1.5");
    EXPECT_EQ(ids[2].compare(0, 1, "k"), 0) << ids[2];
    // A side file entry whose time or size is not the record's belongs to an earlier
    // message of that number.
    CTempDir::WriteFile(Path("ann.uid"), "kelvra-uid 1 5 9\n1 8 5 k5.1\n2 7 6 k5.2\n");
    EXPECT_EQ(Ids()[0], "7.1.5");
    EXPECT_EQ(Ids()[1], "7.2.5");
}

// The side file is written without a sync of its own, so a crash of the machine can set
// it back to an earlier version, counter and all. A delivery after
// that must still draw an id never given before.
TEST_F(UniqueId, ASideFileSetBackNeverMakesAnIdDrawnTwice)
{
    ASSERT_TRUE(Deliver("ann", "first"));
    const std::string strEarlier = CTempDir::ReadFile(Path("ann.uid"));
    ASSERT_TRUE(Deliver("ann", "second"));
    const std::vector<std::string> given = Ids();
    ASSERT_EQ(given.size(), 2u);

    CTempDir::WriteFile(Path("ann.uid"), strEarlier);     // the last version lost
    ASSERT_TRUE(Deliver("ann", "third"));
    const std::vector<std::string> after = Ids();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], given[0]);                        // still known to the side file
    for (const std::string& strId : given)
        EXPECT_NE(after[2], strId);
    EXPECT_NE(after[1], after[2]);
}

// The side file as a delivery writes it back: the header, then one line per number in
// ascending order, whatever order the file it read had; the widest values of each field
// come through whole (a number of three digits, a time past 32 bits, the largest size,
// an id of 70 characters), and a drawn id joins with its number, time and size.
TEST_F(UniqueId, SideFileWrittenBackLineForLine)
{
    const std::string strLongId(70, 'z');
    CTempDir::WriteFile(Path("ann.uid"), "kelvra-uid 1 1700000000 42\n"
                                         "999 99999999999 4294967295 " + strLongId + "\n"
                                         "7 8 5 k5.1\n"
                                         "10 0 0 x\n");
    CUidList list;
    list.Read(Path("ann.mbx"));
    EXPECT_EQ(list.Bytes(), "kelvra-uid 1 1700000000 42\n"
                            "7 8 5 k5.1\n"
                            "10 0 0 x\n"
                            "999 99999999999 4294967295 " + strLongId + "\n");

    CMail mail;
    mail.m_strFileName = Path("ann.12");
    mail.m_dwSize = 300;
    list.Assign(mail);
    const std::string strBytes = list.Bytes();
    const std::string strLine = "12 " + std::to_string(static_cast<long long>(mail.m_timeReceived.GetTime())) +
                                " 300 " + list.IdOf(mail) + "\n";
    EXPECT_EQ(list.IdOf(mail).compare(0, 12, "k1700000000."), 0) << list.IdOf(mail);
    EXPECT_NE(strBytes.find("\n10 0 0 x\n" + strLine + "999 "), std::string::npos) << strBytes;
    EXPECT_EQ(strBytes.compare(0, 11, "kelvra-uid "), 0);
}

namespace {

ino_t InodeOf(const std::string& strPath)
{
    struct stat st {};
    return ::stat(strPath.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

class UniqueIdInRounds : public UniqueId {
protected:
    void DeliverInRound(const std::string& strText)
    {
        CDeliveryBatch batch;
        ASSERT_GE(batch.Add("ann", strText), 0);
        for (const CDeliveryBatch::COutcome& outcome : batch.Commit())
            ASSERT_EQ(outcome.m_nResult, CDeliveryBatch::stored) << outcome.m_strWhat;
    }
};

// A round appends its ids to the side file in place: after the first, the file stays
// the same file, one line longer a round, and every id stays what it was.
TEST_F(UniqueIdInRounds, RoundsAppendTheirIdsInPlace)
{
    DeliverInRound("one");
    const ino_t inode = InodeOf(Path("ann.uid"));
    const std::vector<std::string> first = Ids();
    DeliverInRound("two");
    DeliverInRound("three");
    EXPECT_EQ(InodeOf(Path("ann.uid")), inode) << "written whole again";
    const std::string strFile = CTempDir::ReadFile(Path("ann.uid"));
    EXPECT_EQ(std::count(strFile.begin(), strFile.end(), '\n'), 4) << strFile;
    const std::vector<std::string> ids = Ids();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], first[0]);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
    for (const std::string& strId : ids)
        EXPECT_EQ(strId.compare(0, 1, "k"), 0) << strId;
}

// A line that a crash (or an append still under way) left without its line end is no
// line: a reader passes over it, and the next round writes the list whole, without it.
TEST_F(UniqueIdInRounds, ALineCutShortIsNoLineAndTheNextRoundWritesTheListWhole)
{
    DeliverInRound("one");
    DeliverInRound("two");
    const std::vector<std::string> before = Ids();
    const std::string strCut = "3 1735142400 10";
    CTempDir::WriteFile(Path("ann.uid"), CTempDir::ReadFile(Path("ann.uid")) + strCut);
    const ino_t inode = InodeOf(Path("ann.uid"));
    EXPECT_EQ(Ids(), before);
    DeliverInRound("three");
    const std::vector<std::string> after = Ids();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[2].compare(0, 1, "k"), 0) << after[2];
    EXPECT_NE(InodeOf(Path("ann.uid")), inode) << "appended after the cut line";
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.uid")).find(strCut + "\n"), std::string::npos);
}

// Appended lines for a number reused again and again: the last is the number's own, the
// counter goes on past the largest drawn value, and once the file holds more lines than
// twice its numbers and 64, the list is to be written whole (two lines again).
TEST(UidListAppend, TheLastLineWinsAndTheFileIsFoldedNowAndThen)
{
    CTempDir dir;
    const std::string strIndex = dir.File("box.mbx");
    CTempDir::WriteFile(dir.File("box.uid"), "kelvra-uid 1 5 3\n1 7 5 k5.1\n2 7 5 k5.99999999999999999\n");
    CUidList list;
    list.Read(strIndex);
    CMail mail;
    mail.m_strFileName = dir.File("box.1");
    mail.m_dwSize = 9;
    list.Assign(mail);
    EXPECT_EQ(list.IdOf(mail), "k5.100000000000000000");
    int nAppends = 0;
    std::string strLast;
    while (list.CanAppend() && nAppends < 200) {
        ASSERT_TRUE(list.AppendTo(dir.File("box.uid")));
        strLast = list.IdOf(mail);
        ++nAppends;
        list.Assign(mail);
    }
    EXPECT_EQ(nAppends, 2 * 2 + 64 - 2);           // two lines were there
    CUidList reread;
    reread.Read(strIndex);
    EXPECT_EQ(reread.IdOf(mail), strLast);
    EXPECT_FALSE(reread.CanAppend());              // nothing drawn since it was read
    reread.Assign(mail);
    EXPECT_FALSE(reread.CanAppend());              // the file is full of old lines
    const std::string strWhole = reread.Bytes();
    EXPECT_EQ(std::count(strWhole.begin(), strWhole.end(), '\n'), 3) << strWhole;
    // Gone meanwhile: nothing is written, the caller writes the list whole.
    ::unlink(dir.File("box.uid").c_str());
    CUidList fresh;
    CTempDir::WriteFile(dir.File("box.uid"), "kelvra-uid 1 5 3\n");
    fresh.Read(strIndex);
    fresh.Assign(mail);
    ASSERT_TRUE(fresh.CanAppend());
    ::unlink(dir.File("box.uid").c_str());
    EXPECT_FALSE(fresh.AppendTo(dir.File("box.uid")));
}
