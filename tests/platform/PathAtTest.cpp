// tests/platform/PathAtTest.cpp
//
// Files below a confined root, through CFile and CFileLock on real directories: every
// step on a file of a real directory works, a way through a link (the mailbox directory
// itself, or a directory further down, whether it points outside the root or inside it)
// or through ".." is refused and writes nothing anywhere, with openat2 and with the
// component walk of kernels without it. And the window itself: a directory swapped for
// a link after it was opened is never written through, because the step works in the
// directory the descriptor holds; and a directory replaced between two steps is seen by
// the second, though the thread keeps the descriptor it resolved last.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/File.h"
#include "platform/FileLock.h"
#include "platform/PathAt.h"
#include "tests/support/TestSupport.h"

namespace {

// root/box (a real mailbox directory with its index), root/deep/a (a real directory two
// levels down), root/linkbox -> outside, root/deep/lnk -> root/box (a link inside the
// root), root/users.map -> outside/real.map (a file directly in the root may be a link),
// and outside/ holding what a followed link would reach.
class CTree {
public:
    CTree()
    {
        m_strRoot = m_dir.File("root");
        m_strOutside = m_dir.File("outside");
        for (const std::string& strDir : {m_strRoot, m_strOutside, m_strRoot + "/box", m_strRoot + "/deep",
                                          m_strRoot + "/deep/a"})
            std::filesystem::create_directory(strDir);
        CTempDir::WriteFile(m_strRoot + "/box/box.mbx", "index");
        CTempDir::WriteFile(m_strRoot + "/deep/a/box.mbx", "index");
        CTempDir::WriteFile(m_strOutside + "/box.mbx", "outside index");
        CTempDir::WriteFile(m_strOutside + "/real.map", "map");
        std::filesystem::create_directory_symlink(m_strOutside, m_strRoot + "/linkbox");
        std::filesystem::create_directory_symlink(m_strRoot + "/box", m_strRoot + "/deep/lnk");
        std::filesystem::create_symlink(m_strOutside + "/real.map", m_strRoot + "/users.map");
        CFile::ConfineBelow(m_strRoot);
        m_outsideBefore = Snapshot(m_strOutside);
    }

    const std::string& Root() const { return m_strRoot; }
    const std::string& Outside() const { return m_strOutside; }
    std::string At(const std::string& strRelative) const { return m_strRoot + "/" + strRelative; }
    bool OutsideUntouched() const { return Snapshot(m_strOutside) == m_outsideBefore; }

    // Every file below a directory with its bytes, names relative to it.
    static std::map<std::string, std::string> Snapshot(const std::string& strTop)
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(strTop))
            if (entry.is_regular_file() && !entry.is_symlink())
                files[std::filesystem::relative(entry.path(), strTop).string()] =
                    CTempDir::ReadFile(entry.path().string());
        return files;
    }

private:
    CTempDir m_dir;
    std::string m_strRoot, m_strOutside;
    std::map<std::string, std::string> m_outsideBefore;
};

// Runs the walk of kernels without openat2 while it lives.
class CWalkOnly {
public:
    explicit CWalkOnly(bool bWalk) { CPathAt::SetWalkOnly(bWalk); }
    ~CWalkOnly() { CPathAt::SetWalkOnly(false); }
};

// One step of the store on a file, by its path: its OS error, 0 when it succeeded.
struct CStep {
    const char* pszName;
    std::function<int(const std::string& strPath)> fnRun;
};

int ErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
        return 0;
    } catch (const CFileException& e) {
        return e.m_lOsError;
    }
}

const CStep kSteps[] = {
    {"open for reading", [](const std::string& strPath) {
         CFile file;
         CFileException error(CFileException::none, 0, strPath);
         return file.Open(strPath, CFile::modeRead | CFile::shareDenyWrite, &error) ? 0 : error.m_lOsError;
     }},
    {"create new", [](const std::string& strPath) {
         CFile file;
         CFileException error(CFileException::none, 0, strPath);
         return file.Open(strPath + ".7", CFile::modeCreate | CFile::modeCreateNew | CFile::modeWrite, &error)
                    ? 0 : error.m_lOsError;
     }},
    {"create unique", [](const std::string& strPath) {
         CFile file;
         CFileException error(CFileException::none, 0, strPath);
         return file.CreateUnique(CFile::DirectoryOf(strPath) + "/spool-", &error) ? 0 : error.m_lOsError;
     }},
    {"read whole", [](const std::string& strPath) { return ErrorOf([&] { CFile::ReadWholeFile(strPath); }); }},
    {"replace durably", [](const std::string& strPath) {
         return ErrorOf([&] { CFile::ReplaceDurably(strPath, "new index", true); });
     }},
    {"temporary, sync, rename over", [](const std::string& strPath) {
         return ErrorOf([&] {
             const std::string strTemp = CFile::WriteTemporary(strPath, "new index");
             CFile::SyncFile(strTemp);
             CFile::RenameOver(strTemp, strPath);
         });
     }},
    {"create durably", [](const std::string& strPath) {
         return ErrorOf([&] { CFile::CreateDurably(strPath + ".uid", "ids"); });
     }},
    {"link to a backup", [](const std::string& strPath) {
         return ErrorOf([&] { CFile::Link(strPath, CFile::DirectoryOf(strPath) + "/old.1"); });
     }},
    {"rename to a backup", [](const std::string& strPath) {
         return ErrorOf([&] { CFile::Rename(strPath, CFile::DirectoryOf(strPath) + "/old.1"); });
     }},
    {"remove", [](const std::string& strPath) { return ErrorOf([&] { CFile::Remove(strPath); }); }},
    {"remove quietly", [](const std::string& strPath) { return CFile::RemoveQuietly(strPath) ? 0 : errno; }},
    {"directory sync", [](const std::string& strPath) { return ErrorOf([&] { CFile::SyncDirectoryOf(strPath); }); }},
    {"status", [](const std::string& strPath) {
         CFileStatus status;
         return CFile::GetStatus(strPath, status) ? 0 : errno;
     }},
    {"refuse all but a file", [](const std::string& strPath) {
         return ErrorOf([&] { CFile::RefuseAllButFile(strPath); });
     }},
    {"lock file", [](const std::string& strPath) {
         CFileLock lock;
         return lock.Lock(CFileLock::LockPathFor(strPath), 0) ? 0 : errno;
     }},
    {"bare descriptor", [](const std::string& strPath) {
         const int fd = CFile::OpenDescriptor(strPath, O_RDONLY | O_NONBLOCK);
         if (fd < 0)
             return errno;
         ::close(fd);
         return 0;
     }},
    {"directory descriptor", [](const std::string& strPath) {
         const int fd = CFile::OpenDirectoryOf(strPath);
         if (fd < 0)
             return errno;
         ::close(fd);
         return 0;
     }},
};

struct CWayCase {
    const char* pszWay;           // below the root, up to the index
    int nErrno;                   // 0: every step succeeds
};

const CWayCase kWays[] = {
    {"box/box.mbx", 0},
    {"box//box.mbx", 0},                    // a doubled slash is no other way
    {"deep/a/box.mbx", 0},
    {"linkbox/box.mbx", ELOOP},             // the mailbox directory is a link out of the root
    {"deep/lnk/box.mbx", ELOOP},            // a link further down, though it stays inside
    {"box/../linkbox/box.mbx", EXDEV},
    {"deep/../box/box.mbx", EXDEV},         // ".." is refused even where it stays inside
};

class ConfinedWays : public ::testing::TestWithParam<std::tuple<CWayCase, bool>> {};

TEST_P(ConfinedWays, EveryStepWorksInARealDirectoryAndNoneGoesThroughALink)
{
    const CWayCase& way = std::get<0>(GetParam());
    const CWalkOnly walk(std::get<1>(GetParam()));
    for (const CStep& step : kSteps) {
        CTree tree;
        const std::map<std::string, std::string> rootBefore = CTree::Snapshot(tree.Root());
        const int nErrno = step.fnRun(tree.At(way.pszWay));
        EXPECT_EQ(nErrno, way.nErrno) << step.pszName << " on " << way.pszWay << ": " << std::strerror(nErrno);
        EXPECT_TRUE(tree.OutsideUntouched()) << step.pszName << " on " << way.pszWay;
        if (way.nErrno != 0) {
            // Refused before anything was made, inside the root as well.
            EXPECT_EQ(CTree::Snapshot(tree.Root()), rootBefore) << step.pszName << " on " << way.pszWay;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, ConfinedWays, ::testing::Combine(::testing::ValuesIn(kWays), ::testing::Bool()),
                         [](const auto& info) {
                             std::string strName = std::string(std::get<0>(info.param).pszWay) +
                                                   (std::get<1>(info.param) ? "_walk" : "_openat2");
                             for (char& c : strName)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return strName;
                         });

TEST(ConfinedRoot, TheRootAndFilesDirectlyInItMayBeLinks)
{
    CTree tree;
    CTempDir other;
    const std::string strLinkedRoot = other.File("mail");
    std::filesystem::create_directory_symlink(tree.Root(), strLinkedRoot);
    CFile::ConfineBelow(strLinkedRoot + "/");      // a trailing slash is the same root
    for (const bool bWalk : {false, true}) {
        const CWalkOnly walk(bWalk);
        CFile::ReplaceDurably(strLinkedRoot + "/box/box.mbx", bWalk ? "walked" : "beneath", false);
        EXPECT_EQ(CTempDir::ReadFile(tree.At("box/box.mbx")), bWalk ? "walked" : "beneath");
    }
    // The .map kept in the root is the operator's: a replace writes the file it names.
    CFile::ReplaceDurably(tree.At("users.map"), "new map", true);
    EXPECT_EQ(CTempDir::ReadFile(tree.Outside() + "/real.map"), "new map");
    EXPECT_TRUE(std::filesystem::is_symlink(tree.At("users.map")));
    // A mailbox file that is itself a link is refused even when a caller asks to follow.
    std::filesystem::create_symlink(tree.Outside() + "/box.mbx", tree.At("box/box.uid"));
    EXPECT_EQ(ErrorOf([&] { CFile::ReplaceDurably(tree.At("box/box.uid"), "ids", true); }), ELOOP);
    EXPECT_EQ(ErrorOf([&] { CFile::ReadWholeFile(tree.At("box/box.uid"), true); }), ELOOP);
    EXPECT_EQ(CFile::ResolveLink(tree.At("box/box.uid")), tree.At("box/box.uid"));
    EXPECT_EQ(CTempDir::ReadFile(tree.Outside() + "/box.mbx"), "outside index");
}

// The directory is swapped for a link to outside once its descriptor is open and before
// the step on its file runs: a step that reopened the directory by its path (the check-
// then-open of an lstat and an open by name) would write outside; these write in the
// directory that was opened, which now lives on as root/box.old.
class CSwapAfterResolve {
public:
    explicit CSwapAfterResolve(const CTree& tree) : m_tree(tree)
    {
        CPathAt::SetResolvedHook([this](const std::string& strPath) {
            if (m_bSwapped || strPath.find("/box/") == std::string::npos)
                return;
            m_bSwapped = true;
            std::filesystem::rename(m_tree.At("box"), m_tree.At("box.old"));
            std::filesystem::create_directory_symlink(m_tree.Outside(), m_tree.At("box"));
        });
    }
    ~CSwapAfterResolve() { CPathAt::SetResolvedHook(nullptr); }
    bool Swapped() const { return m_bSwapped; }

private:
    const CTree& m_tree;
    bool m_bSwapped = false;
};

struct CWindowCase {
    const char* pszName;
    std::function<void(const std::string& strIndex)> fnStep;
    const char* pszMade;          // the file the step makes, below the opened directory
                                  // (ending in "-": the start of its name)
    const char* pszBytes;
};

const CWindowCase kWindowCases[] = {
    {"replace durably", [](const std::string& strIndex) { CFile::ReplaceDurably(strIndex, "new index", false); },
     "box.mbx", "new index"},
    {"create new", [](const std::string& strIndex) {
         CFile file;
         ASSERT_TRUE(file.Open(CFile::DirectoryOf(strIndex) + "/box.3",
                               CFile::modeCreate | CFile::modeCreateNew | CFile::modeWrite));
         file.Write("message", 7);
     },
     "box.3", "message"},
    {"temporary file", [](const std::string& strIndex) {
         CFile file;
         const std::string strTemp = CFile::WriteTemporary(strIndex, "temporary", file);
         EXPECT_EQ(strTemp.rfind(strIndex + ".tmp-", 0), 0u);
     },
     "box.mbx.tmp-", "temporary"},
    {"create unique", [](const std::string& strIndex) {
         CFile file;
         ASSERT_TRUE(file.CreateUnique(CFile::DirectoryOf(strIndex) + "/spool-"));
         EXPECT_EQ(file.GetFilePath().rfind(CFile::DirectoryOf(strIndex) + "/spool-", 0), 0u);
         EXPECT_EQ(file.GetFilePath().size(), CFile::DirectoryOf(strIndex).size() + 13);   // "/spool-" and six
         file.Write("spooled", 7);
     },
     "spool-", "spooled"},
    {"lock file", [](const std::string& strIndex) {
         CFileLock lock;
         ASSERT_TRUE(lock.Lock(CFileLock::LockPathFor(strIndex), 0));
         lock.WriteCount(7);
     },
     "box.mbx.lock", "\x07"},
};

class ConfinedWindow : public ::testing::TestWithParam<std::tuple<CWindowCase, bool>> {};

TEST_P(ConfinedWindow, StepWorksInTheDirectoryThatWasOpened)
{
    const CWindowCase& step = std::get<0>(GetParam());
    const CWalkOnly walk(std::get<1>(GetParam()));
    CTree tree;
    {
        const CSwapAfterResolve swap(tree);
        step.fnStep(tree.At("box/box.mbx"));
        ASSERT_TRUE(swap.Swapped()) << step.pszName;
    }
    EXPECT_TRUE(tree.OutsideUntouched()) << step.pszName;
    const std::map<std::string, std::string> inOld = CTree::Snapshot(tree.At("box.old"));
    bool bFound = false;
    for (const auto& [strName, strBytes] : inOld)
        if ((strName == step.pszMade ||
             (std::string(step.pszMade).back() == '-' && strName.rfind(step.pszMade, 0) == 0)) &&
            strBytes.rfind(step.pszBytes, 0) == 0)
            bFound = true;
    EXPECT_TRUE(bFound) << step.pszName << ": the file is not in the directory that was opened";
    // Afterwards the way is a link, and every new step refuses it.
    EXPECT_EQ(kSteps[0].fnRun(tree.At("box/box.mbx")), ELOOP);
}

INSTANTIATE_TEST_SUITE_P(Steps, ConfinedWindow,
                         ::testing::Combine(::testing::ValuesIn(kWindowCases), ::testing::Bool()),
                         [](const auto& info) {
                             std::string strName = std::string(std::get<0>(info.param).pszName) +
                                                   (std::get<1>(info.param) ? "_walk" : "_openat2");
                             for (char& c : strName)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return strName;
                         });

// A rename or a link resolves both its names: the swap after the first leaves the second
// a way through a link, and the step is refused with nothing written outside.
TEST(ConfinedRoot, RenameWhoseSecondNameMeetsTheSwappedLinkIsRefused)
{
    for (const bool bWalk : {false, true}) {
        const CWalkOnly walk(bWalk);
        CTree tree;
        const std::string strTemp = CFile::WriteTemporary(tree.At("box/box.mbx"), "new index");
        {
            const CSwapAfterResolve swap(tree);
            EXPECT_EQ(ErrorOf([&] { CFile::RenameOver(strTemp, tree.At("box/box.mbx")); }), ELOOP);
            EXPECT_EQ(ErrorOf([&] { CFile::Link(tree.At("box/box.mbx"), tree.At("box/old.1")); }), ELOOP);
        }
        EXPECT_TRUE(tree.OutsideUntouched());
        EXPECT_EQ(CTempDir::ReadFile(tree.At("box.old/box.mbx")), "index");
    }
}

// Each thread keeps the directory it resolved last: a step after the directory was
// replaced, by another directory or by a link, must see the replacement, and a step
// that spans two mailboxes must not lose either directory.
TEST(ConfinedRoot, ADirectoryReplacedBetweenTwoStepsIsSeenByTheSecond)
{
    for (const bool bWalk : {false, true}) {
        const CWalkOnly walk(bWalk);
        CTree tree;
        CFile::ReplaceDurably(tree.At("box/box.mbx"), "one", false);
        std::filesystem::rename(tree.At("box"), tree.At("box.old"));
        std::filesystem::create_directory(tree.At("box"));
        CFile::ReplaceDurably(tree.At("box/box.mbx"), "two", false);
        EXPECT_EQ(CTempDir::ReadFile(tree.At("box/box.mbx")), "two");
        EXPECT_EQ(CTempDir::ReadFile(tree.At("box.old/box.mbx")), "one");

        // The directory moved out of the root and a link to it put in its place.
        std::filesystem::rename(tree.At("box"), tree.Outside() + "/moved");
        std::filesystem::create_directory_symlink(tree.Outside() + "/moved", tree.At("box"));
        const std::map<std::string, std::string> outsideBefore = CTree::Snapshot(tree.Outside());
        for (const CStep& step : kSteps)
            EXPECT_EQ(step.fnRun(tree.At("box/box.mbx")), ELOOP) << step.pszName;
        EXPECT_EQ(CTree::Snapshot(tree.Outside()), outsideBefore);

        // A rename from one mailbox into another, then a step in each.
        std::filesystem::create_directory(tree.At("bob"));
        CTempDir::WriteFile(tree.At("box.old/ann.1"), "ann's");
        CFile::Rename(tree.At("box.old/ann.1"), tree.At("bob/bob.1"));
        CFile::ReplaceDurably(tree.At("box.old/box.mbx"), "three", false);
        CFile::ReplaceDurably(tree.At("bob/bob.mbx"), "bob's index", false);
        EXPECT_EQ(CTempDir::ReadFile(tree.At("bob/bob.1")), "ann's");
        EXPECT_EQ(CTempDir::ReadFile(tree.At("box.old/box.mbx")), "three");
        EXPECT_EQ(CTempDir::ReadFile(tree.At("bob/bob.mbx")), "bob's index");
        EXPECT_FALSE(CTempDir::Exists(tree.At("box.old/ann.1")));
    }
}

// A directory descriptor handed out lists its directory from the start each time, though
// the thread keeps the directory open between the two.
TEST(ConfinedRoot, EveryDirectoryDescriptorListsTheWholeDirectory)
{
    CTree tree;
    CTempDir::WriteFile(tree.At("box/box.1"), "m1");
    for (int nTry = 0; nTry < 2; ++nTry) {
        const int fd = CFile::OpenDirectoryOf(tree.At("box/box.mbx"));
        ASSERT_GE(fd, 0);
        DIR* pDir = ::fdopendir(fd);
        ASSERT_NE(pDir, nullptr);
        std::set<std::string> names;
        while (const dirent* pEntry = ::readdir(pDir))
            names.insert(pEntry->d_name);
        ::closedir(pDir);
        EXPECT_EQ(names, (std::set<std::string>{".", "..", "box.mbx", "box.1"})) << nTry;
    }
}

}  // namespace
