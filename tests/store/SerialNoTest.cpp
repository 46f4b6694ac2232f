// tests/store/SerialNoTest.cpp
//
// Serial numbers: a table of message texts and profile entries through the serial
// step at a fixed year number, then stamping through a real delivery to two
// recipients with the profile file on disk.
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "store/SerialNo.h"
#include "admin/ProfileSerials.h"
#include "tests/store/StoreFixture.h"

// One row of the table. The expected note tells three outcomes apart: the serial itself after a
// stamp, empty when a request was refused, and still "untouched" when the text held no request at
// all.
struct CSerialCase {
    const char* pszName;
    std::string strEntry;       // value of SerialNo/<key> in the profile; empty: no entry
    // Names the profile entry to seed and read back, which need not be the key in the text:
    // EmptyKey seeds SALES while its request names no key.
    std::string strKey;
    std::string strText;
    int nYear;
    std::string strTextAfter;
    std::string strNoteAfter;   // the note starts as "untouched"
    std::string strEntryAfter;  // "-" when the profile file must be unchanged
};

// Runs the serial step against a real profile file in a temporary directory. The step takes
// neither profile nor series as an argument, so both are installed globally for the length of one
// test.
class SerialStep : public ::testing::TestWithParam<CSerialCase> {
protected:
    void SetUp() override
    {
        SetAppProfile(&m_profile);
        CSerialSeries::Install(&m_series);
    }
    void TearDown() override
    {
        // Both globals point at members of this fixture, so they are cleared before those members
        // are destroyed.
        CSerialSeries::Install(nullptr);
        SetAppProfile(nullptr);
    }
    // Declared first because m_profile builds its path from it; members are initialised in
    // declaration order.
    CTempDir m_dir;
    CProfile m_profile{m_dir.File("kelvra.ini")};
    CProfileSerialSeries m_series;
};

TEST_P(SerialStep, StampsDrawsOrLeavesAlone)
{
    const CSerialCase& c = GetParam();
    // The OTHER entry keeps the section present even in rows that seed no entry of their own.
    CTempDir::WriteFile(m_profile.GetPath(), "[SerialNo]\nOTHER=1,1\n" +
                        (c.strEntry.empty() ? std::string() : c.strKey + "=" + c.strEntry + "\n"));
    const std::string strProfileBefore = CTempDir::ReadFile(m_profile.GetPath());
    std::string strText = c.strText;
    std::string strNote = "untouched";
    ApplySerialNo(strText, strNote, c.nYear);
    EXPECT_EQ(strText, c.strTextAfter);
    // Stamping overwrites characters in place, so the length must hold whether the serial is
    // shorter or longer than its placeholder.
    EXPECT_EQ(strText.size(), c.strText.size());
    EXPECT_EQ(strNote, c.strNoteAfter);
    // For "-" the whole file is compared, so a stray new entry or a rewritten line fails too;
    // otherwise only the drawn entry is read back.
    if (c.strEntryAfter == "-")
        EXPECT_EQ(CTempDir::ReadFile(m_profile.GetPath()), strProfileBefore);
    else
        EXPECT_EQ(m_profile.GetString("SerialNo", c.strKey), c.strEntryAfter);
}

// A request is an x, one more character, then the key up to the first '#', cut at twenty
// characters. The serial is year, key and a sequence of at least five digits: "84,00012" gives
// 84SALES00013. A different stored year, earlier or later, restarts at 00001. An unusable key or
// entry turns the leading x into 0, while a lack of room leaves the text alone. Only the end of
// the text limits room: in ShortFillerOverwritesLineEnd the nine characters of 84AB00002 cover
// "xxAB#", the line break and "re", leaving "st".
INSTANTIATE_TEST_SUITE_P(Cases, SerialStep, ::testing::Values(
    CSerialCase{"SameYear", "84,00012", "SALES", "x-serial_no: xxSALES#####\r\nbody", 84,
                "x-serial_no: 84SALES00013\r\nbody", "84SALES00013", "84,00013"},
    CSerialCase{"NewYearRestarts", "84,00057", "SALES", "x-serial_no: xxSALES#####\r\n", 85,
                "x-serial_no: 85SALES00001\r\n", "85SALES00001", "85,00001"},
    CSerialCase{"FutureYearRestarts", "120,00009", "K", "x-serial_no: x-K#######", 115,
                "x-serial_no: 115K00001#", "115K00001", "115,00001"},
    CSerialCase{"ThreeDigitYear", "115,00099", "SALES", "Subject: a\r\nx-serial_no: xxSALES######\r\n", 115,
                "Subject: a\r\nx-serial_no: 115SALES00100\r\n", "115SALES00100", "115,00100"},
    CSerialCase{"NoHeader", "84,00012", "SALES", "x-serial-no: xxSALES#####", 84,
                "x-serial-no: xxSALES#####", "untouched", "-"},
    CSerialCase{"NotARequest", "84,00012", "SALES", "x-serial_no: yxSALES#####", 84,
                "x-serial_no: yxSALES#####", "untouched", "-"},
    CSerialCase{"HeaderAtEnd", "84,00012", "SALES", "x-serial_no: ", 84, "x-serial_no: ", "untouched", "-"},
    CSerialCase{"NoEntry", "", "SALES", "x-serial_no: xxSALES#####", 84,
                "x-serial_no: 0xSALES#####", "", "-"},
    CSerialCase{"EntryWithoutComma", "8400012", "SALES", "x-serial_no: xxSALES#####", 84,
                "x-serial_no: 0xSALES#####", "", "-"},
    CSerialCase{"EmptyKey", "84,00001", "SALES", "x-serial_no: xx#########", 84,
                "x-serial_no: 0x#########", "", "-"},
    CSerialCase{"FirstTwentyCharactersAreTheKey", "84,00001", "ABCDEFGHIJKLMNOPQRST",
                "x-serial_no: xxABCDEFGHIJKLMNOPQRSTUVWXYZ#", 84,
                "x-serial_no: 84ABCDEFGHIJKLMNOPQRST00002Z#", "84ABCDEFGHIJKLMNOPQRST00002", "84,00002"},
    CSerialCase{"ShortFillerOverwritesLineEnd", "84,00001", "AB", "x-serial_no: xxAB#\r\nrest", 84,
                "x-serial_no: 84AB00002st", "84AB00002", "84,00002"},
    CSerialCase{"NoRoomAtEndNothingDrawn", "84,00001", "AB", "x-serial_no: xxAB##", 84,
                "x-serial_no: xxAB##", "", "-"},
    CSerialCase{"KeyRunsToEndNothingDrawn", "84,00001", "AB", "x-serial_no: xxAB", 84,
                "x-serial_no: xxAB", "", "-"},
    CSerialCase{"SequencePastFiveDigitsGoesOn", "84,123456", "AB", "x-serial_no: xxAB#########", 84,
                "x-serial_no: 84AB123457###", "84AB123457", "84,123457"},
    CSerialCase{"LeadingBlanksInEntry", " 84, 00041", "AB", "x-serial_no: xxAB#####", 84,
                "x-serial_no: 84AB00042", "84AB00042", "84,00042"}),
    [](const ::testing::TestParamInfo<CSerialCase>& info) { return std::string(info.param.pszName); });

// A key that could write a line of its own into the profile finds no entry, and the
// file stays byte for byte as it was.
TEST(SerialKeys, ForgedKeysHaveNoEntry)
{
    CTempDir dir;
    CProfile profile(dir.File("kelvra.ini"));
    SetAppProfile(&profile);
    CProfileSerialSeries series;
    CSerialSeries::Install(&series);
    const std::string strProfile = "[SerialNo]\nA=84,00001\n[Mail]\nPath=/srv/mail\n";
    CTempDir::WriteFile(profile.GetPath(), strProfile);
    // Several of these would become the existing key A if cut at the offending character, and
    // would then draw from its entry. The explicit length keeps the NUL byte in its key.
    const std::string keys[] = {"A\r\n[Mail]", "A]", "[Mail", "A=B", "A;", std::string("A\0", 2),
                                "Path\n"};
    for (const std::string& strKey : keys) {
        EXPECT_FALSE(IsUsableSerialKey(strKey));
        // The '#' and twelve dots leave 13 characters after the key, more than the five digits
        // need, so the refusal comes from the key and not from lack of room.
        std::string strText = "x-serial_no: xx" + strKey + "#" + std::string(12, '.');
        const std::string strExpected = "x-serial_no: 0x" + strKey + "#" + std::string(12, '.');
        std::string strNote = "n";
        ApplySerialNo(strText, strNote, 84);
        EXPECT_EQ(strText, strExpected);
        EXPECT_EQ(strNote, "");
        // AssignSerialNo is called directly as well, since it must refuse the key without the
        // header parsing in front of it.
        std::string strSerial = strKey;
        AssignSerialNo(strSerial, 84);
        EXPECT_EQ(strSerial, "");
    }
    EXPECT_EQ(CTempDir::ReadFile(profile.GetPath()), strProfile);
    // A plain key must still pass, or a check that refuses everything would satisfy the loop
    // above.
    EXPECT_TRUE(IsUsableSerialKey("SALES"));
    CSerialSeries::Install(nullptr);
    SetAppProfile(nullptr);
}

TEST(SerialKeys, AssignSerialNoUpdatesEntry)
{
    CTempDir dir;
    CProfile profile(dir.File("kelvra.ini"));
    SetAppProfile(&profile);
    CProfileSerialSeries series;
    CSerialSeries::Install(&series);
    ASSERT_TRUE(profile.WriteString("SerialNo", "SALES", "84,00012"));
    // One string serves as input and output: the key goes in, and the serial, or an empty string
    // on refusal, comes back.
    std::string strSerial = "SALES";
    AssignSerialNo(strSerial, 84);
    EXPECT_EQ(strSerial, "84SALES00013");
    EXPECT_EQ(profile.GetString("SerialNo", "SALES"), "84,00013");
    strSerial = "NONE";
    AssignSerialNo(strSerial, 84);
    EXPECT_EQ(strSerial, "");
    // The default "missing" tells an absent entry from one that exists but is empty.
    EXPECT_EQ(profile.GetString("SerialNo", "NONE", "missing"), "missing");    // never created
    CSerialSeries::Install(nullptr);
    SetAppProfile(nullptr);
}

// Eight processes draw from one profile at once: every number is handed out once, and
// the entry ends at the count of all draws.
TEST(SerialKeys, ProcessesDrawingAtOnceNeverShareANumber)
{
    constexpr int kProcesses = 8;
    constexpr int kDraws = 25;
    CTempDir dir;
    CProfile profile(dir.File("kelvra.ini"));
    ASSERT_TRUE(profile.WriteString("SerialNo", "SALES", "84,00000"));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            // Each child opens the file through its own profile object, so the draws can only be
            // coordinated through the file system, not through shared memory.
            CProfile own(dir.File("kelvra.ini"));
            SetAppProfile(&own);
            CProfileSerialSeries series;
            CSerialSeries::Install(&series);
            for (int n = 0; n < kDraws; ++n) {
                std::string strSerial = "SALES";
                AssignSerialNo(strSerial, 84);
                strSerial += "\n";            // one short write: whole on the pipe
                // Writes of up to PIPE_BUF bytes are atomic on a pipe, so these 13-byte lines from
                // different children cannot mix.
                if (write(fds[1], strSerial.data(), strSerial.size()) < 0)
                    _exit(2);
            }
            // Leaves without running destructors or the rest of the test program, so the child's
            // copy of dir is never destroyed while its siblings still draw.
            _exit(0);
        }
        children.push_back(pid);
    }
    // The read loop ends only when no write end is open, so the parent must close its own or it
    // would wait forever.
    close(fds[1]);
    std::string strAll;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        strAll.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    // Children are reaped after the pipe is drained, so none can be stuck on a full pipe while the
    // parent waits for it. Status 2 means a failed write.
    for (const pid_t pid : children) {
        int nStatus = 0;
        waitpid(pid, &nStatus, 0);
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    }
    std::set<std::string> numbers;
    std::istringstream lines(strAll);
    int nLines = 0;
    for (std::string strLine; std::getline(lines, strLine); ++nLines) {
        // Two year digits, five of key and five of sequence make 12; an empty or broken serial
        // shows up here.
        EXPECT_EQ(strLine.size(), 12u) << strLine;
        EXPECT_TRUE(numbers.insert(strLine).second) << strLine << " handed out twice";
    }
    EXPECT_EQ(nLines, kProcesses * kDraws);
    // Starting from 00000, 8 processes times 25 draws end at 200; a lost update would leave a
    // lower count.
    EXPECT_EQ(profile.GetString("SerialNo", "SALES"), "84,00200");
}

class SerialDelivery : public CStoreFixture {};

// One request for two recipients draws one number; both message files carry it.
TEST_F(SerialDelivery, StampsFileAndProfileOnce)
{
    std::tm tm {};
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &tm);
    // The year number is the calendar year minus 1911, so 2024 gives 113. The entry is seeded with
    // the current one because any other year would restart the sequence at 00001.
    const std::string strYear = std::to_string(tm.tm_year + 1900 - 1911);
    EXPECT_EQ(CurrentSerialYear(), tm.tm_year + 1900 - 1911);
    AddMailbox("bob", "bob");
    ASSERT_TRUE(m_profile.WriteString("SerialNo", "SALES", strYear + ",00012"));

    // The filler is sized so that the serial fits exactly: with year 113, "xxSALES" and six '#'
    // make 13 characters, as does 113SALES00013.
    std::string strText = "Subject: order\r\nx-serial_no: xxSALES" + std::string(strYear.size() + 3, '#') +
                          "\r\n\r\nbody";
    const std::string strStamped = "Subject: order\r\nx-serial_no: " + strYear + "SALES00013\r\n\r\nbody";
    std::string strNote;
    ASSERT_TRUE(Deliver("ann@pc7", strText, strNote));
    EXPECT_EQ(strNote, strYear + "SALES00013");
    // After the first delivery the header in strText begins with a year digit instead of x, so the
    // second finds no request: it draws nothing and leaves the note it was given.
    std::string strNoteBob = strNote;
    ASSERT_TRUE(Deliver("bob@pc7", strText, strNoteBob));
    EXPECT_EQ(strNoteBob, strYear + "SALES00013");
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.1")), strStamped);
    EXPECT_EQ(CTempDir::ReadFile(Path("bob.1", "bob")), strStamped);
    EXPECT_EQ(m_profile.GetString("SerialNo", "SALES"), strYear + ",00013");
}

// A message file that cannot be created draws no number.
TEST_F(SerialDelivery, NoNumberWhenFileCannotBeCreated)
{
    ASSERT_TRUE(m_profile.WriteString("SerialNo", "K", "84,00001"));
    CMailServer server;
    ASSERT_TRUE(server.NewMail());
    // The mailbox is opened while its directory still exists, since opening without one raises a
    // file error; the failure wanted here is the later creation of the message file.
    ASSERT_EQ(server.OpenMailbox("ann"), 0);
    ::rmdir((m_strRoot + "/ann").c_str());
    // This request has a matching entry and enough room, so it would draw if the serial step were
    // reached. The note staying "n" shows it was not, as a refused request would have emptied it.
    std::string strText = "x-serial_no: xxK########", strNote = "n";
    EXPECT_FALSE(server.SaveMessage(strText, strNote));
    EXPECT_EQ(strText, "x-serial_no: xxK########");
    EXPECT_EQ(strNote, "n");
    EXPECT_EQ(m_profile.GetString("SerialNo", "K"), "84,00001");
}
