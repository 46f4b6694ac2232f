// tests/platform/ProfileTest.cpp
//
// The INI profile on a real file: names matched without regard to case, values as
// written, every other line kept through a write, nothing forged by a value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/Profile.h"
#include "tests/support/TestSupport.h"

// The file-backed tests here give a CProfile a path in a fresh temporary directory, then check
// either what GetString returns or the exact bytes left on disk. The last two cover the
// process-wide profile functions and the default path, which depend on shared state and so put it
// back. This sample serves the reading, writing and forgery tests; its uneven spacing, notes and
// blank lines are there to be preserved byte for byte.
static const char kSample[] =
    "; kelvra profile\n"
    "[Mail]\n"
    "Path=/srv/mail\n"
    "MailAda = $argon2id$v=19$x \n"
    "\n"
    "# other program's notes\n"
    "[SerialNo]\n"
    "SALES=115,00012\n"
    "\n"
    "[Recent File List]\n"
    "File1=/home/a/users.map\n";

TEST(Profile, ReadsWithoutRegardToCase)
{
    CTempDir dir;
    CTempDir::WriteFile(dir.File("k.ini"), kSample);
    CProfile profile(dir.File("k.ini"));
    EXPECT_EQ(profile.GetString("Mail", "Path"), "/srv/mail");
    EXPECT_EQ(profile.GetString("MAIL", "path"), "/srv/mail");
    // The line in the file is "MailAda = $argon2id$v=19$x " with a trailing space: blanks around
    // name and value are dropped, and only the first equals sign splits, so "v=19" stays in the
    // value.
    EXPECT_EQ(profile.GetString("mail", "MailAda"), "$argon2id$v=19$x");
    EXPECT_EQ(profile.GetString("serialno", "sales"), "115,00012");
    EXPECT_EQ(profile.GetString("recent file list", "FILE1"), "/home/a/users.map");
    EXPECT_EQ(profile.GetString("Mail", "SALES", "dflt"), "dflt");     // other section
    EXPECT_EQ(profile.GetString("None", "Path", "dflt"), "dflt");
    CProfile missing(dir.File("none.ini"));
    // A file that does not exist reads as an empty profile, so the default comes back.
    EXPECT_EQ(missing.GetString("Mail", "Path", "/Pelorin"), "/Pelorin");
}

// A read looks at the file's status only: bytes changed under an unchanged status
// (same inode, size and time, put back here by hand) are not read again, while another
// writer's replace by rename (a new inode, same size and time), an edit in place that
// changes the size, a removal and a write through the profile itself are all seen.
TEST(Profile, ReadsTheFileAgainOnlyWhenItChanged)
{
    CTempDir dir;
    const std::string strPath = dir.File("k.ini");
    CTempDir::WriteFile(strPath, "[Mail]\nPath=/srv/aaa\n");
    CProfile profile(strPath);
    ASSERT_EQ(profile.GetString("Mail", "Path"), "/srv/aaa");
    struct stat st;
    ASSERT_EQ(::stat(strPath.c_str(), &st), 0);
    // Access time first, then modification time, the order utimensat expects.
    const timespec times[2] = {st.st_atim, st.st_mtim};

    // "/srv/bbb" is as long as "/srv/aaa", and utimensat then restores the modification time. The
    // inode's change time cannot be put back this way, so a profile that also compared it could
    // read the file again here.
    CTempDir::WriteFile(strPath, "[Mail]\nPath=/srv/bbb\n");      // in place, same size
    ASSERT_EQ(::utimensat(AT_FDCWD, strPath.c_str(), times, 0), 0);
    EXPECT_EQ(profile.GetString("Mail", "Path"), "/srv/aaa");      // not read again

    // The new file exists beside the old one, so its inode must differ; it gets the old times
    // before the rename, leaving the inode as the only difference.
    CTempDir::WriteFile(strPath + ".new", "[Mail]\nPath=/srv/ccc\n");
    ASSERT_EQ(::utimensat(AT_FDCWD, (strPath + ".new").c_str(), times, 0), 0);
    ASSERT_EQ(::rename((strPath + ".new").c_str(), strPath.c_str()), 0);
    EXPECT_EQ(profile.GetString("Mail", "Path"), "/srv/ccc");

    // One character longer, so the change shows even if the clock tick is too coarse to alter the
    // time.
    CTempDir::WriteFile(strPath, "[Mail]\nPath=/srv/dddd\n");
    EXPECT_EQ(profile.GetString("Mail", "Path"), "/srv/dddd");
    ASSERT_TRUE(profile.WriteString("Mail", "Path", "/srv/e"));
    EXPECT_EQ(profile.GetString("Mail", "Path"), "/srv/e");
    ASSERT_EQ(::unlink(strPath.c_str()), 0);
    EXPECT_EQ(profile.GetString("Mail", "Path", "gone"), "gone");
}

TEST(Profile, WriteChangesOneLineAndKeepsTheRest)
{
    CTempDir dir;
    const std::string strPath = dir.File("k.ini");
    CTempDir::WriteFile(strPath, kSample);
    CProfile profile(strPath);
    // The line is found despite the different case and keeps its own spelling, SALES, on disk.
    ASSERT_TRUE(profile.WriteString("serialNO", "sales", "115,00013"));
    // A new key goes straight after the section's last filled line, ahead of the blank line that
    // ends it.
    ASSERT_TRUE(profile.WriteString("Mail", "Extra", "v"));
    // A missing section is added at the end of the file, set off by a blank line.
    ASSERT_TRUE(profile.WriteString("New Section", "Key", "a=b"));
    EXPECT_EQ(CTempDir::ReadFile(strPath),
              "; kelvra profile\n"
              "[Mail]\n"
              "Path=/srv/mail\n"
              "MailAda = $argon2id$v=19$x \n"
              "Extra=v\n"
              "\n"
              "# other program's notes\n"
              "[SerialNo]\n"
              "SALES=115,00013\n"
              "\n"
              "[Recent File List]\n"
              "File1=/home/a/users.map\n"
              "\n"
              "[New Section]\n"
              "Key=a=b\n");
    EXPECT_EQ(profile.GetString("new section", "key"), "a=b");
}

TEST(Profile, WriteCreatesFileAndKeepsCrLf)
{
    CTempDir dir;
    CProfile fresh(dir.File("new.ini"));
    // In an empty profile the new section starts at the first byte, with no blank line before it.
    ASSERT_TRUE(fresh.WriteString("Mail", "Path", "/Pelorin"));
    EXPECT_EQ(CTempDir::ReadFile(dir.File("new.ini")), "[Mail]\nPath=/Pelorin\n");

    CTempDir::WriteFile(dir.File("dos.ini"), "[Mail]\r\nPath=/a\r\n");
    CProfile dos(dir.File("dos.ini"));
    EXPECT_EQ(dos.GetString("Mail", "Path"), "/a");
    ASSERT_TRUE(dos.WriteString("Mail", "Path", "/b"));
    // The added line takes the file's CR LF ending, not a bare LF.
    ASSERT_TRUE(dos.WriteString("Mail", "MailAda", "h"));
    EXPECT_EQ(CTempDir::ReadFile(dir.File("dos.ini")), "[Mail]\r\nPath=/b\r\nMailAda=h\r\n");
}

// One write that must fail. The three inputs are std::string so that they can hold a zero byte;
// pszName becomes part of the test's name, so it must be unique and alphanumeric.
struct CForgeCase {
    const char* pszName;
    std::string strSection;
    std::string strKey;
    std::string strValue;
};

class ProfileForgery : public ::testing::TestWithParam<CForgeCase> {};

// A name or value that would split its line is refused and the file stays as it was.
TEST_P(ProfileForgery, IsRefusedAndFileUnchanged)
{
    CTempDir dir;
    CTempDir::WriteFile(dir.File("k.ini"), kSample);
    CProfile profile(dir.File("k.ini"));
    EXPECT_FALSE(profile.WriteString(GetParam().strSection, GetParam().strKey, GetParam().strValue));
    EXPECT_EQ(CTempDir::ReadFile(dir.File("k.ini")), kSample);
}

// Accepted as given, KeyEquals would store "Path=/x=y", which reads back as key Path with value
// "/x=y". In ValueZeroByte the octal escape ends after three digits, so the bytes are '1', zero,
// '2', and the explicit length 3 keeps the constructor from stopping at the zero.
INSTANTIATE_TEST_SUITE_P(Lines, ProfileForgery, ::testing::Values(
    CForgeCase{"ValueNewline", "SerialNo", "A", "1,1\n[Mail]\nPath=/etc"},
    CForgeCase{"ValueCarriageReturn", "SerialNo", "A", "1\r2"},
    CForgeCase{"ValueZeroByte", "SerialNo", "A", std::string("1\0002", 3)},
    CForgeCase{"KeyNewline", "SerialNo", "A\nPath", "x"},
    CForgeCase{"KeyEquals", "SerialNo", "Path=/x", "y"},
    CForgeCase{"KeySection", "SerialNo", "[Mail]", "y"},
    CForgeCase{"KeyComment", "SerialNo", ";c", "y"},
    CForgeCase{"KeyEmpty", "SerialNo", "  ", "y"},
    CForgeCase{"SectionBracket", "Serial]No", "A", "y"},
    CForgeCase{"SectionNewline", "S\n[Mail", "A", "y"}),
    [](const ::testing::TestParamInfo<CForgeCase>& info) { return std::string(info.param.pszName); });

TEST(Profile, AppProfileFunctions)
{
    // With no profile set, reads give the default and writes report failure.
    SetAppProfile(nullptr);
    EXPECT_EQ(GetProfileString("Mail", "Path", "/Pelorin"), "/Pelorin");
    EXPECT_FALSE(WriteProfileString("Mail", "Path", "/x"));
    CTempDir dir;
    CProfile profile(dir.File("k.ini"));
    SetAppProfile(&profile);
    EXPECT_TRUE(WriteProfileString("Mail", "Path", "/x"));
    EXPECT_EQ(GetProfileString("mail", "PATH", "/Pelorin"), "/x");
    // Cleared before the local profile is destroyed, so no later call reaches a dead object.
    SetAppProfile(nullptr);
}

TEST(Profile, DefaultPathFollowsEnvironment)
{
    const char* pszConfig = std::getenv("XDG_CONFIG_HOME");
    const char* pszHome = std::getenv("HOME");
    // Copied because setenv may invalidate what getenv returned; afterwards the pointers only tell
    // whether a variable was set.
    const std::string strSavedConfig = pszConfig ? pszConfig : "";
    const std::string strSavedHome = pszHome ? pszHome : "";

    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(DefaultProfilePath(), "/cfg/kelvra.ini");
    ::setenv("XDG_CONFIG_HOME", "", 1);
    // An empty XDG_CONFIG_HOME counts as unset.
    EXPECT_EQ(DefaultProfilePath(), "/home/u/.config/kelvra.ini");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(DefaultProfilePath(), "/home/u/.config/kelvra.ini");

    // No else is needed here, since the last case already left the variable unset; HOME still
    // holds the test's value and needs one.
    if (pszConfig) ::setenv("XDG_CONFIG_HOME", strSavedConfig.c_str(), 1);
    if (pszHome) ::setenv("HOME", strSavedHome.c_str(), 1);
    else ::unsetenv("HOME");
}
