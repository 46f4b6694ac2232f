// tests/platform/FileTest.cpp
//
// CFile on real files: share modes as locks between two opens, truncation only under
// the lock, renames that never replace, the durable replace that leaves either the
// old or the new file whichever of its steps fails, and regular files only.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/File.h"
#include "tests/support/TestSupport.h"

static int CountEntries(const std::string& strDir)
{
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(strDir))
        ++n;
    return n;
}

struct CShareCase {
    const char* pszName;
    unsigned nFirst;
    unsigned nSecond;
    bool bSecondOpens;
};

class ShareModes : public ::testing::TestWithParam<CShareCase> {};

TEST_P(ShareModes, SecondOpenMeetsTheFirstOnesLock)
{
    CTempDir dir;
    const std::string strPath = dir.File("f");
    CTempDir::WriteFile(strPath, "old bytes");
    CFile first, second;
    // The first writer has truncated; a refused second create must keep what it wrote.
    ASSERT_TRUE(first.Open(strPath, GetParam().nFirst));
    if (GetParam().nFirst & CFile::modeCreate)
        first.Write("mine", 4);
    const std::string strBefore = CTempDir::ReadFile(strPath);
    CFileException error(CFileException::none, -1, "");
    EXPECT_EQ(second.Open(strPath, GetParam().nSecond, &error), GetParam().bSecondOpens);
    if (!GetParam().bSecondOpens) {
        EXPECT_EQ(error.m_cause, CFileException::sharingViolation);
        EXPECT_EQ(error.m_strFileName, strPath);
        // A create that is refused must not have truncated the file.
        EXPECT_EQ(CTempDir::ReadFile(strPath), strBefore);
    }
    first.Close();
    EXPECT_TRUE(second.Open(strPath, GetParam().nSecond));   // the lock went with the close
}

constexpr unsigned kReadDenyWrite = CFile::modeRead | CFile::shareDenyWrite;
constexpr unsigned kReadExclusive = CFile::modeRead | CFile::shareExclusive;
constexpr unsigned kReadDenyNone = CFile::modeRead | CFile::shareDenyNone;
constexpr unsigned kCreateDenyWrite = CFile::modeCreate | CFile::modeWrite | CFile::shareDenyWrite;

INSTANTIATE_TEST_SUITE_P(Pairs, ShareModes, ::testing::Values(
    CShareCase{"TwoReadersDenyingWrite", kReadDenyWrite, kReadDenyWrite, true},
    CShareCase{"WriterBlocksReaderDenyingWrite", kCreateDenyWrite, kReadDenyWrite, false},
    CShareCase{"WriterLetsPlainReaderIn", kCreateDenyWrite, kReadDenyNone, true},
    CShareCase{"ReaderBlocksCreate", kReadDenyWrite, kCreateDenyWrite, false},
    CShareCase{"ExclusiveBlocksReader", kReadExclusive, kReadDenyWrite, false},
    CShareCase{"ReaderBlocksExclusive", kReadDenyWrite, kReadExclusive, false},
    CShareCase{"TwoWritersDenyingWrite", kCreateDenyWrite, kCreateDenyWrite, false}),
    [](const ::testing::TestParamInfo<CShareCase>& info) { return std::string(info.param.pszName); });

TEST(File, OpenFailureCarriesCause)
{
    CTempDir dir;
    CFile file;
    CFileException error(CFileException::none, -1, "");
    EXPECT_FALSE(file.Open(dir.File("missing"), CFile::modeRead, &error));
    EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
    EXPECT_EQ(error.m_lOsError, ENOENT);
    EXPECT_FALSE(file.Open(dir.File("no/such/dir"), CFile::modeCreate | CFile::modeWrite, &error));
    EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
    EXPECT_THROW(CFile::ReadWholeFile(dir.File("missing")), CFileException);
}

// A FIFO, a directory or a device where a file is expected fails at once with its
// cause, for every way a file is opened: a blocking open of a FIFO would wait for a
// writer (the alarm turns such a wait into a failure of this test instead of a hang).
// A symbolic link to a regular file is still followed.
TEST(File, OnlyRegularFilesOpenAndNothingWaits)
{
    CTempDir dir;
    const std::string strFifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(strFifo.c_str(), 0600), 0);
    ::mkdir(dir.File("sub").c_str(), 0700);
    CTempDir::WriteFile(dir.File("real"), "bytes");
    ASSERT_EQ(::symlink(dir.File("real").c_str(), dir.File("link").c_str()), 0);
    struct CCase { std::string strPath; int nErrno; };
    const CCase cases[] = {{strFifo, EINVAL}, {dir.File("sub"), EISDIR}, {"/dev/null", EINVAL}};
    ::alarm(10);
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.strPath);
        for (const unsigned nMode : {CFile::modeRead | CFile::shareDenyWrite, CFile::modeRead | CFile::shareDenyNone,
                                     CFile::modeWrite | CFile::modeCreate | CFile::modeNoTruncate}) {
            CFile file;
            CFileException error(CFileException::none, -1, "");
            EXPECT_FALSE(file.Open(c.strPath, nMode, &error)) << nMode;
            if ((nMode & CFile::modeWrite) == 0) {
                EXPECT_EQ(error.m_lOsError, c.nErrno) << nMode;   // for writing: EISDIR, ENXIO, ...
            }
        }
        EXPECT_THROW(CFile::ReadWholeFile(c.strPath), CFileException);
        EXPECT_THROW(CFile::SyncFile(c.strPath), CFileException);
    }
    ::alarm(0);
    EXPECT_EQ(CFile::ReadWholeFile(dir.File("link")), "bytes");
}

// A file about to be replaced must be a regular file or not be there: a link, a FIFO
// or a directory in its place is refused with its reason, and left as it is.
TEST(File, OnlyARegularFileOrNoneMayBeReplaced)
{
    CTempDir dir;
    CTempDir::WriteFile(dir.File("file"), "x");
    ASSERT_EQ(::symlink(dir.File("file").c_str(), dir.File("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.File("dir").c_str(), 0700), 0);
    struct CCase { const char* pszName; int nErrno; };
    for (const CCase& c : {CCase{"file", 0}, CCase{"missing", 0}, CCase{"link", ELOOP}, CCase{"fifo", EINVAL},
                           CCase{"dir", EINVAL}}) {
        SCOPED_TRACE(c.pszName);
        try {
            EXPECT_EQ(CFile::RefuseAllButFile(dir.File(c.pszName)), dir.File(c.pszName));
            EXPECT_EQ(c.nErrno, 0) << "taken";
        } catch (const CFileException& e) {
            EXPECT_EQ(e.m_lOsError, c.nErrno);
        }
    }
    struct stat st {};
    ASSERT_EQ(::lstat(dir.File("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A message file is made with modeCreateNew: only a free name gives a file, new and
// empty and locked as its share mode says; anything already there (a file, a FIFO, a
// directory, a link even to nothing) fails at once with EEXIST and stays as it was.
TEST(File, CreateNewTakesOnlyAFreeName)
{
    CTempDir dir;
    CTempDir::WriteFile(dir.File("real"), "bytes");
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.File("real").c_str(), dir.File("link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.File("nothing").c_str(), dir.File("dangling").c_str()), 0);
    const unsigned nMode = CFile::modeCreate | CFile::modeCreateNew | CFile::modeWrite | CFile::shareDenyWrite;
    ::alarm(10);
    for (const char* pszName : {"real", "fifo", "sub", "link", "dangling"}) {
        SCOPED_TRACE(pszName);
        CFile file;
        CFileException error(CFileException::none, -1, "");
        EXPECT_FALSE(file.Open(dir.File(pszName), nMode, &error));
        EXPECT_EQ(error.m_lOsError, EEXIST);
    }
    ::alarm(0);
    EXPECT_EQ(CTempDir::ReadFile(dir.File("real")), "bytes");
    EXPECT_FALSE(CTempDir::Exists(dir.File("nothing")));

    CFile file;
    ASSERT_TRUE(file.Open(dir.File("new"), nMode));
    EXPECT_EQ(file.GetLength(), 0u);
    CFile reader;
    CFileException error(CFileException::none, -1, "");
    EXPECT_FALSE(reader.Open(dir.File("new"), CFile::modeRead | CFile::shareDenyWrite, &error));
    EXPECT_EQ(error.m_cause, CFileException::sharingViolation);
    file.Write("message", 7);
    file.FlushData();
    file.CloseChecked();
    EXPECT_EQ(CTempDir::ReadFile(dir.File("new")), "message");
    EXPECT_FALSE(file.Open(dir.File("new"), nMode, &error));
    EXPECT_EQ(error.m_lOsError, EEXIST);
    EXPECT_EQ(CTempDir::ReadFile(dir.File("new")), "message");
}

// Where a link must not be followed: modeNoFollow and ReadWholeFile without following
// fail with ELOOP, RefuseLink and ReplaceDurably without following throw, and the link
// and its target stay as they were. A path that is no link passes through.
TEST(File, LinkRefusedWhereItMustNotBeFollowed)
{
    CTempDir dir;
    CTempDir::WriteFile(dir.File("target"), "precious");
    ASSERT_EQ(::symlink(dir.File("target").c_str(), dir.File("link").c_str()), 0);
    CFile file;
    CFileException error(CFileException::none, -1, "");
    EXPECT_FALSE(file.Open(dir.File("link"), CFile::modeRead | CFile::modeNoFollow, &error));
    EXPECT_EQ(error.m_lOsError, ELOOP);
    try {
        CFile::ReadWholeFile(dir.File("link"), false);
        ADD_FAILURE() << "read through the link";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_lOsError, ELOOP);
    }
    EXPECT_THROW(CFile::RefuseLink(dir.File("link")), CFileException);
    EXPECT_THROW(CFile::ReplaceDurably(dir.File("link"), "index bytes", false), CFileException);
    EXPECT_EQ(CTempDir::ReadFile(dir.File("target")), "precious");
    struct stat st {};
    ASSERT_EQ(::lstat(dir.File("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(CountEntries(dir.Path()), 2);                 // no temporary file left
    EXPECT_EQ(CFile::RefuseLink(dir.File("target")), dir.File("target"));
    EXPECT_EQ(CFile::RefuseLink(dir.File("missing")), dir.File("missing"));
    CFile::ReplaceDurably(dir.File("target"), "new", false);
    EXPECT_EQ(CTempDir::ReadFile(dir.File("target")), "new");
}

TEST(File, WriteReadLengthAndTimes)
{
    CTempDir dir;
    const std::string strPath = dir.File("data");
    CFile file;
    ASSERT_TRUE(file.Open(strPath, kCreateDenyWrite));
    const std::string strBytes("a\0b\r\n", 5);
    file.Write(strBytes.data(), strBytes.size());
    file.Flush();
    EXPECT_EQ(file.GetLength(), 5u);
    const CTime timeOpen = file.GetModificationTime();
    file.Close();
    EXPECT_EQ(CFile::ReadWholeFile(strPath), strBytes);

    CFileStatus status;
    ASSERT_TRUE(CFile::GetStatus(strPath, status));
    EXPECT_EQ(status.m_mtime, timeOpen);
    EXPECT_EQ(status.m_ullSize, 5u);
    struct stat st;
    ASSERT_EQ(::stat(strPath.c_str(), &st), 0);
    EXPECT_EQ(status.m_mtime.GetTime(), st.st_mtim.tv_sec);
    EXPECT_FALSE(CFile::GetStatus(dir.File("missing"), status));
}

TEST(File, RenameAndLinkNeverReplace)
{
    CTempDir dir;
    CTempDir::WriteFile(dir.File("a"), "A");
    CTempDir::WriteFile(dir.File("b"), "B");
    try {
        CFile::Rename(dir.File("a"), dir.File("b"));
        FAIL() << "rename replaced a file";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_lOsError, EEXIST);
    }
    EXPECT_THROW(CFile::Link(dir.File("a"), dir.File("b")), CFileException);
    EXPECT_EQ(CTempDir::ReadFile(dir.File("b")), "B");
    CFile::Rename(dir.File("a"), dir.File("c"));
    EXPECT_FALSE(CTempDir::Exists(dir.File("a")));
    EXPECT_EQ(CTempDir::ReadFile(dir.File("c")), "A");
    CFile::Remove(dir.File("c"));
    EXPECT_THROW(CFile::Remove(dir.File("c")), CFileException);
}

TEST(File, ReplaceDurablyKeepsPermissions)
{
    CTempDir dir;
    const std::string strPath = dir.File("users.map");
    CTempDir::WriteFile(strPath, "old");
    ASSERT_EQ(::chmod(strPath.c_str(), 0640), 0);
    CFile::ReplaceDurably(strPath, "new contents");
    EXPECT_EQ(CTempDir::ReadFile(strPath), "new contents");
    struct stat st;
    ASSERT_EQ(::stat(strPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(CountEntries(dir.Path()), 1);
}

TEST(File, ReplaceDurablyWritesThroughSymbolicLink)
{
    CTempDir dir;
    CTempDir::WriteFile(dir.File("real.ini"), "old");
    ASSERT_EQ(::symlink(dir.File("real.ini").c_str(), dir.File("link.ini").c_str()), 0);
    CFile::ReplaceDurably(dir.File("link.ini"), "new");
    struct stat st;
    ASSERT_EQ(::lstat(dir.File("link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(CTempDir::ReadFile(dir.File("real.ini")), "new");
    EXPECT_EQ(CountEntries(dir.Path()), 2);
}

// Each step of the replace fails in turn: the file is then either untouched or wholly
// new, the failure is thrown, and no temporary file is left behind.
TEST(File, ReplaceDurablyFailsCleanlyAtEveryStep)
{
    CTempDir dir;
    const std::string strPath = dir.File("index");
    int nStep = 1;
    for (;; ++nStep) {
        ASSERT_LT(nStep, 20) << "the fault never stopped firing";
        CTempDir::WriteFile(strPath, "old");
        CFileFaults::FailAt(nStep, ENOSPC);
        bool bThrown = false;
        try {
            CFile::ReplaceDurably(strPath, "new");
        } catch (const CFileException& e) {
            bThrown = true;
            EXPECT_EQ(e.m_cause, CFileException::diskFull);
        }
        const bool bFired = CFileFaults::Fired();
        CFileFaults::Reset();
        EXPECT_EQ(bThrown, bFired) << "step " << nStep;
        const std::string strNow = CTempDir::ReadFile(strPath);
        EXPECT_TRUE(strNow == "old" || strNow == "new") << "step " << nStep;
        if (!bThrown) {
            EXPECT_EQ(strNow, "new");
        }
        EXPECT_EQ(CountEntries(dir.Path()), 1) << "step " << nStep;
        if (!bFired)
            break;
    }
    EXPECT_GE(nStep, 5);     // open, write, fsync, rename and the directory fsync
}

// The pieces a shared sync uses: a temporary file that keeps the replaced file's
// permissions and is left behind by no failing step, then sync, rename and directory
// sync, each of which reports its failure.
TEST(File, TemporaryFileStepsReplaceOrLeaveTheOldFile)
{
    CTempDir dir;
    const std::string strPath = dir.File("index");
    CTempDir::WriteFile(strPath, "old");
    ASSERT_EQ(::chmod(strPath.c_str(), 0640), 0);
    for (int nStep = 1; nStep <= 2; ++nStep) {   // the create, the write
        CFileFaults::FailAt(nStep, ENOSPC);
        EXPECT_THROW(CFile::WriteTemporary(strPath, "new"), CFileException) << "step " << nStep;
        CFileFaults::Reset();
        EXPECT_EQ(CountEntries(dir.Path()), 1) << "step " << nStep;
    }
    const std::string strTemp = CFile::WriteTemporary(strPath, "new");
    EXPECT_EQ(CFile::DirectoryOf(strTemp), dir.Path());
    EXPECT_EQ(CTempDir::ReadFile(strTemp), "new");
    EXPECT_EQ(CTempDir::ReadFile(strPath), "old");
    struct stat st;
    ASSERT_EQ(::stat(strTemp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    for (const auto& step : {std::function<void()>([&] { CFile::SyncFile(strTemp); }),
                             std::function<void()>([&] { CFile::RenameOver(strTemp, strPath); }),
                             std::function<void()>([&] { CFile::SyncDirectoryOf(strPath); })}) {
        CFileFaults::FailAt(1, EIO);
        EXPECT_THROW(step(), CFileException);
        CFileFaults::Reset();
    }
    EXPECT_EQ(CTempDir::ReadFile(strPath), "old");
    CFile::SyncFile(strTemp);
    CFile::RenameOver(strTemp, strPath);
    CFile::SyncDirectoryOf(strPath);
    EXPECT_EQ(CTempDir::ReadFile(strPath), "new");
    EXPECT_EQ(CountEntries(dir.Path()), 1);
    EXPECT_THROW(CFile::SyncFile(dir.File("missing")), CFileException);
}

TEST(File, CreateDurablyWritesWholeFile)
{
    CTempDir dir;
    CFile::CreateDurably(dir.File("m.1"), "hello");
    EXPECT_EQ(CTempDir::ReadFile(dir.File("m.1")), "hello");
    EXPECT_THROW(CFile::CreateDurably(dir.File("none/m.1"), "x"), CFileException);
    EXPECT_EQ(CFile::DirectoryOf("/a/b/c"), "/a/b");
    EXPECT_EQ(CFile::DirectoryOf("c"), ".");
    EXPECT_EQ(CFile::DirectoryOf("/c"), "/");
}
