// tests/admin/KelvraDocTest.cpp
//
// The user directory and its ".map" file: hand-written bytes for saving and loading,
// merge on open, the failures of open and save with their messages, and the 65535
// user limit.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "admin/KelvraDoc.h"
#include "platform/File.h"
#include "tests/support/TestSupport.h"

using CPairs = std::vector<std::pair<std::string, std::string>>;

// Time 800190309; mailboxes ann->ann, bob->ann; one password ann->h1. 31 bytes.
static const char kMapHex[] =
    "65 EF B1 2F 02 00 03 61 6E 6E 03 61 6E 6E 03 62 6F 62 03 61 6E 6E "
    "01 00 03 61 6E 6E 02 68 31";

// Rebuilds the save time from the first four bytes, lowest byte first, so 65 EF B1 2F gives
// 0x2FB1EF65, which is 800190309. The string must hold at least four bytes.
static uint32_t TimeStampOf(const std::string& strBytes)
{
    // Each char goes through uint8_t before it is widened: where char is signed, a byte such as
    // 0xEF would otherwise become 0xFFFFFFEF and set the bits of the bytes above it.
    return static_cast<uint32_t>(static_cast<uint8_t>(strBytes[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(strBytes[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(strBytes[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(strBytes[3])) << 24;
}

// Notes the flag of each UpdateData call together with the document's time at that moment, so a
// test can tell what was already set when the view was refreshed. It holds the document by
// reference, so the document must outlive it.
class CRecordingView : public CDocumentView {
public:
    explicit CRecordingView(const CKelvraDoc& doc) : m_doc(doc) {}
    void UpdateData(bool bSaveAndValidate) override
    {
        m_calls.push_back(bSaveAndValidate);
        m_timeSeen = m_doc.m_updateTime;
    }
    const CKelvraDoc& m_doc;
    std::vector<bool> m_calls;
    CTime m_timeSeen;
};

// With no users the file is the four-byte time and a two-byte zero count for each of the two maps,
// 4 + 2 + 2 = 8.
TEST(KelvraDocSave, EmptyDirectoryIsEightBytes)
{
    CTempDir dir;
    CKelvraDoc doc;
    CRecordingView view(doc);
    doc.SetView(&view);
    // The clock is read on both sides of the save, so the stamp can be checked against a range
    // without a fixed time.
    const std::time_t tBefore = std::time(nullptr);
    std::string strMessage;
    ASSERT_TRUE(doc.OnSaveDocument(dir.File("empty.map"), strMessage)) << strMessage;
    const std::time_t tAfter = std::time(nullptr);
    const std::string strBytes = CTempDir::ReadFile(dir.File("empty.map"));
    ASSERT_EQ(strBytes.size(), 8u);
    EXPECT_EQ(strBytes.substr(4), Hex("00 00 00 00"));
    EXPECT_GE(TimeStampOf(strBytes), static_cast<uint32_t>(tBefore));
    EXPECT_LE(TimeStampOf(strBytes), static_cast<uint32_t>(tAfter));
    // The view was refreshed with the new time before the bytes were written.
    ASSERT_EQ(view.m_calls, std::vector<bool>{false});
    // Equal times show that the new time was set before the refresh: a view refreshed earlier
    // would have seen the old one.
    EXPECT_EQ(static_cast<uint32_t>(view.m_timeSeen.GetTime()), TimeStampOf(strBytes));
    EXPECT_EQ(doc.GetTitle(), "empty.map");
    EXPECT_FALSE(doc.IsModified());
}

// ann is put in first yet bob is written first, so the order of insertion does not show in the
// file. The mailbox map comes whole, with its own count, before the password map starts with
// another.
TEST(KelvraDocSave, PairsInBucketOrderEachMapOnItsOwn)
{
    CTempDir dir;
    CKelvraDoc doc;
    // ann is in bucket 12, bob in bucket 0: bob comes first in both maps.
    doc.m_mailboxes.SetAt("ann", "ann");
    doc.m_mailboxes.SetAt("bob", "ann");
    doc.m_passwords.SetAt("ann", "h1");
    doc.m_passwords.SetAt("bob", "h2");
    std::string strMessage;
    ASSERT_TRUE(doc.OnSaveDocument(dir.File("u.map"), strMessage));
    const std::string strBytes = CTempDir::ReadFile(dir.File("u.map"));
    // The first four bytes are left out because the time differs from run to run.
    EXPECT_EQ(strBytes.substr(4), Hex("02 00 03 62 6F 62 03 61 6E 6E 03 61 6E 6E 03 61 6E 6E "
                                      "02 00 03 62 6F 62 02 68 32 03 61 6E 6E 02 68 31"));
}

TEST(KelvraDocOpen, ReadsHandWrittenFile)
{
    CTempDir dir;
    CTempDir::WriteFile(dir.File("users.map"), Hex(kMapHex));
    CKelvraDoc doc;
    std::string strMessage;
    ASSERT_TRUE(doc.OnOpenDocument(dir.File("users.map"), strMessage)) << strMessage;
    EXPECT_EQ(doc.m_updateTime.GetTime(), 800190309);
    // The file lists ann before bob; the pairs come back in the map's own order, as they do when
    // saved.
    EXPECT_EQ(doc.m_mailboxes.GetPairs(), (CPairs{{"bob", "ann"}, {"ann", "ann"}}));
    EXPECT_EQ(doc.m_passwords.GetPairs(), (CPairs{{"ann", "h1"}}));
    std::string strMailbox;
    EXPECT_TRUE(doc.FindMailbox("bob", strMailbox));
    EXPECT_EQ(strMailbox, "ann");
    // User names are matched with their case.
    EXPECT_FALSE(doc.FindMailbox("Bob", strMailbox));
    // bob is a known recipient without a password: no log-on for him.
    EXPECT_FALSE(doc.CheckPassword("bob", ""));
    EXPECT_EQ(doc.GetTitle(), "users.map");
    EXPECT_EQ(doc.GetPathName(), dir.File("users.map"));
    EXPECT_FALSE(doc.IsModified());
}

// B goes from "old-b" to "m1" to "mb" as the pairs are read, A is added, and C, which the file
// does not name, stays. The file's password map is empty.
TEST(KelvraDocOpen, MergesIntoUsersInMemoryLaterPairWins)
{
    CTempDir dir;
    // Users A and B, B twice in the mailbox map: the later pair is kept.
    CTempDir::WriteFile(dir.File("ab.map"),
                        Hex("01 00 00 00 03 00 01 41 02 6D 61 01 42 02 6D 31 01 42 02 6D 62 "
                            "00 00"));
    CKelvraDoc doc;
    doc.m_mailboxes.SetAt("B", "old-b");
    doc.m_mailboxes.SetAt("C", "mc");
    // Set beforehand so that the last check shows the open clearing it.
    doc.SetModifiedFlag();
    std::string strMessage;
    ASSERT_TRUE(doc.OnOpenDocument(dir.File("ab.map"), strMessage));
    std::string strMailbox;
    ASSERT_TRUE(doc.FindMailbox("A", strMailbox));
    EXPECT_EQ(strMailbox, "ma");
    ASSERT_TRUE(doc.FindMailbox("B", strMailbox));
    EXPECT_EQ(strMailbox, "mb");
    ASSERT_TRUE(doc.FindMailbox("C", strMailbox));
    EXPECT_EQ(strMailbox, "mc");
    // Two users in memory and three pairs in the file make three entries, not five, since B is one
    // key throughout.
    EXPECT_EQ(doc.m_mailboxes.GetCount(), 3);
    EXPECT_EQ(doc.m_updateTime.GetTime(), 1);
    EXPECT_FALSE(doc.IsModified());
}

struct CCutCase {
    size_t nLength;          // bytes of kMapHex kept
    const char* pszUsers;    // users in the mailbox map afterwards, by first letter
    bool bPassword;          // ann's password pair read
};

class TruncatedMap : public ::testing::TestWithParam<CCutCase> {};

// A short file keeps the pairs read before its end, and leaves the document new and
// unnamed with its modified flag clear.
TEST_P(TruncatedMap, KeepsWhatWasReadAndReportsFormat)
{
    CTempDir dir;
    // The cut is made after the hex is decoded, so the length counts bytes of the file and not
    // characters of the text.
    CTempDir::WriteFile(dir.File("cut.map"), Hex(kMapHex).substr(0, GetParam().nLength));
    CKelvraDoc doc;
    // The name and the flag are given values first; on a new document the checks below would hold
    // even if the failed open reset nothing.
    doc.SetPathName("/earlier/name.map");
    doc.SetModifiedFlag();
    std::string strMessage;
    EXPECT_FALSE(doc.OnOpenDocument(dir.File("cut.map"), strMessage));
    EXPECT_EQ(strMessage, "Unexpected file format.");
    std::string strUsers;
    // The letters follow the map's order, which is why two users read give "ba" although ann's
    // pair comes first in the file.
    for (const auto& pair : doc.m_mailboxes.GetPairs())
        strUsers += pair.first[0];
    EXPECT_EQ(strUsers, GetParam().pszUsers);
    EXPECT_EQ(doc.m_passwords.Contains("ann"), GetParam().bPassword);
    EXPECT_EQ(doc.GetPathName(), "");
    EXPECT_EQ(doc.GetTitle(), "Pelorin");
    EXPECT_FALSE(doc.IsModified());
}

// ann's mailbox pair fills bytes 6 to 13, so a length of 13 loses its last byte and 14 keeps it.
// bob's ends at byte 21, so 21 keeps only ann and 22 both. At 24 the password count is there
// without a pair, and at 30 the hash "h1" lacks its last byte, so the pair is not kept.
INSTANTIATE_TEST_SUITE_P(Cuts, TruncatedMap, ::testing::Values(
    CCutCase{0, "", false}, CCutCase{3, "", false}, CCutCase{4, "", false},
    CCutCase{5, "", false}, CCutCase{9, "", false}, CCutCase{13, "", false},
    CCutCase{14, "a", false}, CCutCase{21, "a", false}, CCutCase{22, "ba", false},
    CCutCase{24, "ba", false}, CCutCase{30, "ba", false}));

// Announced sizes must not be believed before the bytes are there. In the first row a length of
// 0xFFFFFFFF is followed by a single byte, and the third promises 65535 pairs and ends after a ->
// b.
TEST(KelvraDocOpen, CorruptPrefixesFailWithoutHugeAllocation)
{
    const char* const corrupt[] = {
        "01 00 00 00 01 00 FF FF FF FF FF FF FF 61",          // 4 GiB key announced
        "01 00 00 00 01 00 FF FE FF FF FF FF 7F 41 00",       // 2 G UTF-16 units announced
        "01 00 00 00 FF FF 01 61 01 62",                      // 65535 pairs, one there
    };
    for (const char* pszHex : corrupt) {
        // A new document for each row, because an open merges into what is in memory and pairs
        // read from one row would still be there for the next.
        CTempDir dir;
        CTempDir::WriteFile(dir.File("bad.map"), Hex(pszHex));
        CKelvraDoc doc;
        std::string strMessage;
        EXPECT_FALSE(doc.OnOpenDocument(dir.File("bad.map"), strMessage)) << pszHex;
        EXPECT_EQ(strMessage, "Unexpected file format.") << pszHex;
    }
}

// Unlike a file that breaks off while being read, one that cannot be opened at all must not touch
// the users, the path or the flag. The state is checked once at the end, after three failures in a
// row.
TEST(KelvraDocOpen, FileThatCannotBeOpenedLeavesDocumentAsItWas)
{
    CTempDir dir;
    CKelvraDoc doc;
    doc.m_mailboxes.SetAt("kept", "k");
    doc.SetPathName(dir.File("mine.map"));
    doc.SetModifiedFlag();
    std::string strMessage;

    EXPECT_FALSE(doc.OnOpenDocument(dir.File("gone.map"), strMessage));
    EXPECT_EQ(strMessage, dir.File("gone.map") + "\nCannot find this file.\n"
                          "Please verify that the correct path and file name are given.");

    CTempDir::WriteFile(dir.File("held.map"), Hex(kMapHex));
    CFile writer;     // another program writing the file: open is refused
    // The writer has to stay open across the next call, since its exclusive share is what makes
    // the open fail.
    ASSERT_TRUE(writer.Open(dir.File("held.map"), CFile::modeWrite | CFile::shareExclusive));
    EXPECT_FALSE(doc.OnOpenDocument(dir.File("held.map"), strMessage));
    EXPECT_EQ(strMessage, "Failed to open document.");
    writer.Close();

    EXPECT_FALSE(doc.OnOpenDocument(dir.Path(), strMessage));     // a directory
    EXPECT_EQ(strMessage, "Failed to open document.");

    EXPECT_EQ(doc.m_mailboxes.GetPairs(), (CPairs{{"kept", "k"}}));
    EXPECT_EQ(doc.GetPathName(), dir.File("mine.map"));
    EXPECT_TRUE(doc.IsModified());
}

// Two failures at different points: a directory that does not exist, then a full disk while the
// new contents are written over an existing file.
TEST(KelvraDocSave, FailuresKeepModifiedFlagAndOldFile)
{
    CTempDir dir;
    CKelvraDoc doc;
    doc.AddUser("ann", "ann", "pw");
    ASSERT_TRUE(doc.IsModified());
    std::string strMessage;
    EXPECT_FALSE(doc.OnSaveDocument(dir.File("no/such/u.map"), strMessage));
    EXPECT_EQ(strMessage, "Failed to save document.");
    EXPECT_TRUE(doc.IsModified());
    EXPECT_NE(doc.m_updateTime.GetTime(), 0);    // the time of the attempt

    CTempDir::WriteFile(dir.File("u.map"), Hex(kMapHex));
    CFileFaults::FailAt(2, ENOSPC);              // the write of the new contents
    EXPECT_FALSE(doc.OnSaveDocument(dir.File("u.map"), strMessage));
    // Taken before Reset. It shows that the injected fault was reached, so the refusal below is
    // not owed to some other error.
    const bool bFired = CFileFaults::Fired();
    CFileFaults::Reset();
    EXPECT_TRUE(bFired);
    EXPECT_EQ(strMessage, "Destination disk drive is full.");
    EXPECT_EQ(CTempDir::ReadFile(dir.File("u.map")), Hex(kMapHex));
    EXPECT_TRUE(doc.IsModified());
    // Neither save succeeded, so the document has not taken on either path.
    EXPECT_EQ(doc.GetPathName(), "");
}

// The count is a 16-bit field: 65535 is stored as FF FF, while 65536 would wrap to 00 00 and the
// file would seem to hold no users.
TEST(KelvraDocSave, UserLimitRefusesWithoutTruncating)
{
    CTempDir dir;
    CKelvraDoc doc;
    for (int i = 0; i < 65535; ++i)
        doc.m_mailboxes.SetAt("u" + std::to_string(i), "m");
    std::string strMessage;
    ASSERT_TRUE(doc.OnSaveDocument(dir.File("full.map"), strMessage)) << strMessage;
    const std::string strBytes = CTempDir::ReadFile(dir.File("full.map"));
    EXPECT_EQ(strBytes.substr(4, 2), Hex("FF FF"));

    doc.m_mailboxes.SetAt("one-more", "m");
    // The successful save cleared the flag and the map is changed here directly, so it is set by
    // hand to show that the refused save leaves it on.
    doc.SetModifiedFlag();
    EXPECT_FALSE(doc.OnSaveDocument(dir.File("full.map"), strMessage));
    EXPECT_NE(strMessage.find("65535"), std::string::npos) << strMessage;
    // The refusal leaves the full file from the earlier save byte for byte as it was.
    EXPECT_EQ(CTempDir::ReadFile(dir.File("full.map")), strBytes);
    EXPECT_TRUE(doc.IsModified());
}

TEST(KelvraDoc, AddRemoveNewAndRoundTrip)
{
    CTempDir dir;
    CKelvraDoc doc;
    EXPECT_EQ(doc.GetTitle(), "Pelorin");
    doc.AddUser("ann", "box", "Secret");
    // An empty password is still a password: it gets a stored entry and "" then checks as right,
    // whereas a user without an entry is refused even with "".
    doc.AddUser("bob", "box", "");
    EXPECT_TRUE(doc.IsModified());
    std::string strStored;
    ASSERT_TRUE(doc.m_passwords.Lookup("ann", strStored));
    EXPECT_NE(strStored, "Secret");
    EXPECT_TRUE(doc.CheckPassword("ann", "Secret"));
    EXPECT_FALSE(doc.CheckPassword("ann", "secret"));
    EXPECT_TRUE(doc.CheckPassword("bob", ""));

    std::string strMessage;
    ASSERT_TRUE(doc.OnSaveDocument(dir.File("u.map"), strMessage));
    // A second document, so that what is compared can only have come through the file.
    CKelvraDoc loaded;
    ASSERT_TRUE(loaded.OnOpenDocument(dir.File("u.map"), strMessage));
    EXPECT_EQ(loaded.m_mailboxes.GetPairs(), doc.m_mailboxes.GetPairs());
    EXPECT_EQ(loaded.m_updateTime, doc.m_updateTime);
    EXPECT_TRUE(loaded.CheckPassword("ann", "Secret"));

    EXPECT_TRUE(doc.RemoveUser("ann"));
    EXPECT_FALSE(doc.m_passwords.Contains("ann"));
    EXPECT_TRUE(doc.IsModified());
    // The second removal finds nobody and says so by its result.
    EXPECT_FALSE(doc.RemoveUser("ann"));
    EXPECT_TRUE(doc.OnNewDocument());
    EXPECT_TRUE(doc.m_mailboxes.Contains("bob"));       // New keeps the users
    EXPECT_EQ(doc.GetPathName(), "");
    EXPECT_EQ(doc.GetTitle(), "Pelorin");
    EXPECT_FALSE(doc.IsModified());
}

TEST(KelvraDoc, ActiveDocument)
{
    CKelvraDoc doc;
    SetActiveDocument(&doc);
    EXPECT_EQ(GetActiveDocument(), &doc);
    // The pointer is taken back before the local document goes out of scope, or later code would
    // find it dangling.
    SetActiveDocument(nullptr);
    EXPECT_EQ(GetActiveDocument(), nullptr);
}

// Another program replacing the file (a new inode, the same size and second even) is
// seen; the document's own save and open are not; another path is never "changed".
TEST(KelvraDoc, ChangedOnDiskSeesOnlyAnotherProgramsWrite)
{
    CTempDir dir;
    const std::string strPath = dir.File("users.map");
    std::string strMessage;
    CKelvraDoc doc;
    doc.AddUser("ann", "ann", "pw");
    EXPECT_FALSE(doc.ChangedOnDisk(strPath));            // never read or written here
    ASSERT_TRUE(doc.OnSaveDocument(strPath, strMessage)) << strMessage;
    EXPECT_FALSE(doc.ChangedOnDisk(strPath));

    const std::string strBytes = CTempDir::ReadFile(strPath);
    // The contents are equal, so a comparison of bytes would miss this; it is the file itself that
    // has to be recognised as another one.
    CFile::ReplaceDurably(strPath, strBytes);            // same bytes, another file
    EXPECT_TRUE(doc.ChangedOnDisk(strPath));
    EXPECT_FALSE(doc.ChangedOnDisk(dir.File("other.map")));

    // Opening takes the replaced file as the known one, so it no longer counts as changed.
    ASSERT_TRUE(doc.OnOpenDocument(strPath, strMessage)) << strMessage;
    EXPECT_FALSE(doc.ChangedOnDisk(strPath));
    ASSERT_EQ(::unlink(strPath.c_str()), 0);
    EXPECT_FALSE(doc.ChangedOnDisk(strPath));            // gone: nothing to lose
}

// A file whose stored hashes cannot all be computed (over the cost bound, or not an
// argon2id string) gives one operator message naming those users, and only them; a
// sound file gives none.
TEST(KelvraDocOpen, NamesUsersWhoseStoredHashCannotBeComputed)
{
    CTempDir dir;
    CKelvraDoc writer;
    writer.AddUser("ann", "ann", "pw");
    writer.AddUser("bob", "bob", "pw");
    std::string strMessage;
    ASSERT_TRUE(writer.OnSaveDocument(dir.File("sound.map"), strMessage)) << strMessage;
    // The string is well formed but asks for m=4194304 and t=100, far over the limits of 77824 and
    // 8 that the message names.
    writer.m_passwords.SetAt("bomb", "$argon2id$v=19$m=4194304,t=100,p=1$c2FsdHNhbHQ$aGFzaGhhc2g");
    // zed has a password entry and no mailbox, and is still named: the check goes by the stored
    // hashes.
    writer.m_passwords.SetAt("zed", "h1");
    writer.m_mailboxes.SetAt("bomb", "bomb");
    ASSERT_TRUE(writer.OnSaveDocument(dir.File("bomb.map"), strMessage)) << strMessage;

    CRecordingMessageSink sink;
    CKelvraDoc reader;
    ASSERT_TRUE(reader.OnOpenDocument(dir.File("sound.map"), strMessage)) << strMessage;
    EXPECT_TRUE(sink.m_messages.empty());
    ASSERT_TRUE(reader.OnOpenDocument(dir.File("bomb.map"), strMessage)) << strMessage;
    ASSERT_EQ(sink.m_messages.size(), 1u);
    const std::string strPrefix = "These users cannot log on: their stored password hashes are unreadable or"
                                  " cost more than this server computes (at most m=77824, t=8, p=4): ";
    const std::string& strText = sink.m_messages[0];
    ASSERT_EQ(strText.rfind(strPrefix, 0), 0u) << strText;
    const std::string strNames = strText.substr(strPrefix.size());    // in the file's order
    // Either order is accepted, as it depends on how the map arranges the two keys.
    EXPECT_TRUE(strNames == "bomb, zed" || strNames == "zed, bomb") << strNames;
    // Unusable hashes do not spoil the rest of the file: it opens, ann can still log on, and only
    // the users named are refused.
    EXPECT_TRUE(reader.CheckPassword("ann", "pw"));
    EXPECT_FALSE(reader.CheckPassword("bomb", "pw"));
}
