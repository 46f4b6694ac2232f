// tests/admin/KelvraUsersTest.cpp
//
// kelvra-users run as a process over a temporary profile, mail root and ".map" file:
// what it prints, its exit status, and what it leaves on disk, for the changes of the
// directory and for the check of the mailbox indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "admin/KelvraDoc.h"
#include "platform/FileLock.h"
#include "tests/support/TestSupport.h"

#ifndef KELVRA_USERS_PATH
#error "KELVRA_USERS_PATH must name the kelvra-users executable"
#endif

struct CRun {
    int nExit = -1;
    std::string strOut;
    std::string strErr;
};

// Runs the tool with strInput on standard input; killed (by its pid) after 30 s.
static CRun RunTool(const std::vector<std::string>& args, const std::string& strInput)
{
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return {};
    // A tool that refuses before it reads its standard input may have exited before the
    // input is written: the write then fails with EPIPE instead of ending this process.
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KELVRA_USERS_PATH));
        for (const std::string& str : args)
            argv.push_back(const_cast<char*>(str.c_str()));
        argv.push_back(nullptr);
        execv(KELVRA_USERS_PATH, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!strInput.empty() && write(in[1], strInput.data(), strInput.size()) < 0 && errno != EPIPE)
        ADD_FAILURE() << "write to tool failed";
    close(in[1]);

    CRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int nOpen = 2;
    while (nOpen > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 200) <= 0)
            continue;
        for (pollfd& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = read(p.fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(p.fd);
                p.fd = -1;
                --nOpen;
            } else {
                (p.fd == out[0] ? run.strOut : run.strErr).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int nStatus = 0;
    if (nOpen > 0) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "kelvra-users did not finish in time";
    }
    waitpid(pid, &nStatus, 0);
    run.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return run;
}

class KelvraUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strRoot = m_dir.File("root");
        ASSERT_EQ(::mkdir(m_strRoot.c_str(), 0755), 0);
        CTempDir::WriteFile(m_strProfile, "[Mail]\nPath=" + m_strRoot + "\n");
    }
    CRun Run(const std::vector<std::string>& args, const std::string& strInput = std::string())
    {
        std::vector<std::string> all = {"--profile", m_strProfile, m_strMap};
        all.insert(all.end(), args.begin(), args.end());
        return RunTool(all, strInput);
    }
    static bool IsDirectory(const std::string& strPath)
    {
        struct stat st;
        return ::stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    CTempDir m_dir;
    std::string m_strRoot;
    std::string m_strProfile = m_dir.File("kelvra.ini");
    std::string m_strMap = m_dir.File("users.map");
};

TEST_F(KelvraUsers, AddListRemove)
{
    CRun run = Run({"add", "ann", "ann"}, "Secret\nignored second line\n");
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(run.strErr, "");
    EXPECT_TRUE(IsDirectory(m_strRoot + "/ann"));
    run = Run({"add", "bob", "ann"}, "pw\r\n");       // shares ann's mailbox
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(run.strErr, "kelvra-users: " + m_strRoot + "/ann already exist!\n");

    run = Run({"list"});
    EXPECT_EQ(run.nExit, 0);
    EXPECT_EQ(run.strOut, "ann\tann\nbob\tann\n");

    // The file is a real directory file: the window's document reads it, passwords work.
    CKelvraDoc doc;
    std::string strMessage;
    ASSERT_TRUE(doc.OnOpenDocument(m_strMap, strMessage)) << strMessage;
    EXPECT_TRUE(doc.CheckPassword("ann", "Secret"));
    EXPECT_FALSE(doc.CheckPassword("ann", "Secret\n"));
    EXPECT_TRUE(doc.CheckPassword("bob", "pw"));
    EXPECT_EQ(CTempDir::ReadFile(m_strMap).find("Secret"), std::string::npos);

    run = Run({"remove", "ann"});
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(Run({"list"}).strOut, "bob\tann\n");
    EXPECT_TRUE(IsDirectory(m_strRoot + "/ann"));      // the mail stays
}

struct CBadCase {
    const char* pszName;
    std::vector<std::string> args;
    const char* pszInput;
    const char* pszError;     // expected standard error, or null for the usage text
};

class KelvraUsersRefuses : public KelvraUsers, public ::testing::WithParamInterface<CBadCase> {};

// Every refusal exits 1 with one line (or the usage) and leaves the file as it was.
TEST_P(KelvraUsersRefuses, WithOneLineAndNoChange)
{
    ASSERT_EQ(Run({"add", "ann", "ann"}, "pw\n").nExit, 0);
    const std::string strBefore = CTempDir::ReadFile(m_strMap);
    const CRun run = Run(GetParam().args, GetParam().pszInput);
    EXPECT_EQ(run.nExit, 1);
    if (GetParam().pszError)
        EXPECT_EQ(run.strErr, std::string("kelvra-users: ") + GetParam().pszError + "\n");
    else
        EXPECT_EQ(run.strErr.rfind("usage: kelvra-users", 0), 0u) << run.strErr;
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(CTempDir::ReadFile(m_strMap), strBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, KelvraUsersRefuses, ::testing::Values(
    CBadCase{"ExistingUser", {"add", "ann", "box"}, "pw\n", "Key exist already,please remove it first!"},
    CBadCase{"DotDotMailbox", {"add", "eve", ".."}, "pw\n", "The mailbox name cannot be \".\" or \"..\"!"},
    CBadCase{"SlashMailbox", {"add", "eve", "../x"}, "pw\n",
             "The mailbox name cannot contain \"/\", \"\\\" or a zero byte!"},
    CBadCase{"ArrowUser", {"add", "a-->b", "box"}, "pw\n", "The user name cannot contain \"-->\"!"},
    CBadCase{"EmptyUser", {"add", "", "box"}, "pw\n", "User name and mailbox must not be empty!"},
    CBadCase{"NoPassword", {"add", "eve", "box"}, "", "No password on standard input!"},
    CBadCase{"UnknownUser", {"remove", "zed"}, "", "Error when remove this user(account)!"},
    CBadCase{"UnknownCommand", {"rename", "ann"}, "", nullptr},
    CBadCase{"AddMissingMailbox", {"add", "eve"}, "pw\n", nullptr},
    CBadCase{"ListExtra", {"list", "x"}, "", nullptr}),
    [](const ::testing::TestParamInfo<CBadCase>& info) { return std::string(info.param.pszName); });

TEST_F(KelvraUsers, BadOrMissingFiles)
{
    CRun run = Run({"list"});
    EXPECT_EQ(run.nExit, 1);
    EXPECT_EQ(run.strErr, "kelvra-users: " + m_strMap + " Cannot find this file. "
                          "Please verify that the correct path and file name are given.\n");

    CTempDir::WriteFile(m_strMap, std::string("\x01\x00\x00\x00\x05\x00", 6));
    run = Run({"add", "eve", "eve"}, "pw\n");
    EXPECT_EQ(run.nExit, 1);
    EXPECT_EQ(run.strErr, "kelvra-users: Unexpected file format.\n");
    EXPECT_EQ(CTempDir::ReadFile(m_strMap), std::string("\x01\x00\x00\x00\x05\x00", 6));

    // A missing mail root: the user is saved, but the failure is reported.
    ::unlink(m_strMap.c_str());
    CTempDir::WriteFile(m_strProfile, "[Mail]\nPath=" + m_dir.File("gone") + "\n");
    run = Run({"add", "eve", "eve"}, "pw\n");
    EXPECT_EQ(run.nExit, 1);
    EXPECT_EQ(run.strErr, "kelvra-users: " + m_dir.File("gone") + "/eve create error!\n");
    EXPECT_EQ(Run({"list"}).strOut, "eve\teve\n");
}

// check: one line per mailbox (a shared one once), a broken index repaired with its
// messages listed, and the exit status saying whether all was sound (0), something was
// repaired (1) or something could not be (2).
TEST_F(KelvraUsers, CheckRepairsBrokenIndexesAndSaysWhatItFound)
{
    for (const char* pszUser : {"ann", "dan", "eve"})
        ASSERT_EQ(Run({"add", pszUser, pszUser}, "pw\n").nExit, 0);
    ASSERT_EQ(Run({"add", "cy", "shared"}, "pw\n").nExit, 0);
    ASSERT_EQ(Run({"add", "bob", "shared"}, "pw\n").nExit, 0);
    CTempDir::WriteFile(m_strRoot + "/ann/ann.mbx", Hex("07 00 00 00"));
    const std::string strShared = m_strRoot + "/shared/";
    CTempDir::WriteFile(strShared + "shared.2", "Subject: a\r\n\r\nolder");
    CTempDir::WriteFile(strShared + "shared.1", "newer");
    const timespec older[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (strShared + "shared.2").c_str(), older, 0), 0);
    CTempDir::WriteFile(strShared + "shared.mbx", Hex("01 00 01 00 FF FF 01"));      // cut to 7 bytes

    CRun run = Run({"check"});
    EXPECT_EQ(run.nExit, 1) << run.strErr;
    const std::string strKeptPrefix = "shared: index unreadable (it ends before its records do): kept as " +
                                      strShared + "shared.mbx.broken-";
    const size_t nShared = run.strOut.find("shared: ");
    ASSERT_NE(nShared, std::string::npos) << run.strOut;
    EXPECT_EQ(run.strOut.substr(0, nShared), "ann: index sound, 0 messages\n"
                                             "dan: no index and no messages yet\n"
                                             "eve: no index and no messages yet\n");
    EXPECT_EQ(run.strOut.substr(nShared, strKeptPrefix.size()), strKeptPrefix);
    EXPECT_TRUE(run.strOut.ends_with(", rebuilt from 2 message files\n")) << run.strOut;
    const size_t nKept = run.strOut.find(strShared, nShared);
    const std::string strKept = run.strOut.substr(nKept, run.strOut.find(',', nKept) - nKept);
    EXPECT_EQ(CTempDir::ReadFile(strKept), Hex("01 00 01 00 FF FF 01"));
    // Oldest first, for the first of the mailbox's users; the counter after the newest.
    const std::string strIndex = CTempDir::ReadFile(strShared + "shared.mbx");
    const std::string strFirst = Hex("01 00 02 00 FF FF 01 00 05 00 43 4D 61 69 6C 03 62 6F 62 00 02 20 61");
    EXPECT_EQ(strIndex.substr(0, strFirst.size()), strFirst);
    EXPECT_NE(strIndex.find(strShared + "shared.2"), std::string::npos);
    EXPECT_EQ(run.strErr, "");

    run = Run({"check"});
    EXPECT_EQ(run.nExit, 0);
    EXPECT_EQ(run.strOut, "ann: index sound, 0 messages\n"
                          "dan: no index and no messages yet\n"
                          "eve: no index and no messages yet\n"
                          "shared: index sound, 2 messages\n");

    ::unlink((m_strRoot + "/eve/eve.mbx.lock").c_str());     // the check's own lock file
    ASSERT_EQ(::rmdir((m_strRoot + "/eve").c_str()), 0);
    run = Run({"check"});
    EXPECT_EQ(run.nExit, 2);
    EXPECT_NE(run.strOut.find("eve: cannot be checked, not repaired: " + m_strRoot + "/eve: "), std::string::npos)
        << run.strOut;
    EXPECT_NE(run.strOut.find("shared: index sound, 2 messages\n"), std::string::npos);
}

// Twenty adds and ten removes started at once on one file: each run reads the file under
// the lock as the run before left it, so no user is lost and no removed one comes back.
TEST_F(KelvraUsers, ConcurrentRunsLoseNothing)
{
    constexpr int kAdds = 20;
    constexpr int kRemoves = 10;
    for (int i = 0; i < kRemoves; ++i)
        ASSERT_EQ(Run({"add", "old" + std::to_string(i), "old"}, "pw\n").nExit, 0);
    ASSERT_EQ(Run({"add", "keep", "keep"}, "pw\n").nExit, 0);

    std::vector<CRun> runs(kAdds + kRemoves);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAdds + kRemoves; ++i) {
        threads.emplace_back([this, i, &runs] {
            if (i < kAdds)
                runs[static_cast<size_t>(i)] = Run({"add", "new" + std::to_string(i), "box" + std::to_string(i)},
                                                   "pw" + std::to_string(i) + "\n");
            else
                runs[static_cast<size_t>(i)] = Run({"remove", "old" + std::to_string(i - kAdds)});
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const CRun& run : runs)
        EXPECT_EQ(run.nExit, 0) << run.strErr;

    std::string strExpected = "keep\tkeep\n";
    std::vector<std::string> lines;
    for (int i = 0; i < kAdds; ++i)
        lines.push_back("new" + std::to_string(i) + "\tbox" + std::to_string(i) + "\n");
    std::sort(lines.begin(), lines.end());
    for (const std::string& strLine : lines)
        strExpected += strLine;
    EXPECT_EQ(Run({"list"}).strOut, strExpected);

    CKelvraDoc doc;
    std::string strMessage;
    ASSERT_TRUE(doc.OnOpenDocument(m_strMap, strMessage)) << strMessage;
    for (int i = 0; i < kAdds; ++i) {
        EXPECT_TRUE(doc.CheckPassword("new" + std::to_string(i), "pw" + std::to_string(i))) << i;
        EXPECT_TRUE(IsDirectory(m_strRoot + "/box" + std::to_string(i))) << i;
    }
    EXPECT_EQ(doc.m_passwords.GetCount(), kAdds + 1);
}

// A run meets the lock held by another program (the window saving, say) and waits for
// it instead of writing over that program's change.
TEST_F(KelvraUsers, WaitsForTheLockOfAnotherProgram)
{
    ASSERT_EQ(Run({"add", "ann", "ann"}, "pw\n").nExit, 0);
    CFileLock lock;
    ASSERT_TRUE(lock.Lock(m_strMap + ".lock", 0));
    CRun run;
    std::thread thread([&] { run = Run({"add", "bob", "bob"}, "pw\n"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Meanwhile the holder replaces the file with a user of its own.
    CKelvraDoc doc;
    std::string strMessage;
    ASSERT_TRUE(doc.OnOpenDocument(m_strMap, strMessage));
    doc.AddUser("cy", "cy", "pw");
    ASSERT_TRUE(doc.OnSaveDocument(m_strMap, strMessage)) << strMessage;
    EXPECT_EQ(Run({"list"}).strOut, "ann\tann\ncy\tcy\n");    // bob not yet: it waits
    lock.Unlock();
    thread.join();
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(Run({"list"}).strOut, "ann\tann\nbob\tbob\ncy\tcy\n");
}

// check, too, waits for the lock: it works on the directory as it stands after the
// holder's turn.
TEST_F(KelvraUsers, CheckWaitsForTheLock)
{
    ASSERT_EQ(Run({"add", "ann", "ann"}, "pw\n").nExit, 0);
    CFileLock lock;
    ASSERT_TRUE(lock.Lock(m_strMap + ".lock", 0));
    std::atomic<bool> bDone{false};
    CRun run;
    std::thread thread([&] {
        run = Run({"check"});
        bDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(bDone);
    lock.Unlock();
    thread.join();
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(run.strOut, "ann: no index and no messages yet\n");

    // And for each mailbox, the lock a running server holds while it changes the index.
    ASSERT_TRUE(lock.Lock(m_strRoot + "/ann/ann.mbx.lock", 0));
    bDone = false;
    std::thread second([&] {
        run = Run({"check"});
        bDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(bDone);
    lock.Unlock();
    second.join();
    EXPECT_EQ(run.nExit, 0) << run.strErr;
}

TEST(KelvraUsersHelp, PrintsUsageAndSucceeds)
{
    const CRun run = RunTool({"--help"}, "");
    EXPECT_EQ(run.nExit, 0);
    EXPECT_EQ(run.strOut.rfind("usage: kelvra-users [--profile FILE] MAPFILE list|add USER MAILBOX|remove USER|check\n", 0), 0u);
    EXPECT_EQ(RunTool({}, "").nExit, 1);
}

// Run as root on a mail root that belongs to another user (the service's), the tool
// acts as that user: what it makes belongs to it, and what that user cannot reach is
// named with its fix before anything is changed.
TEST_F(KelvraUsers, AsRootOnAnotherUsersMailRootActsAsThatUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: only root can act as the owner of the mail root";
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(m_strRoot.c_str(), 65534, 65534), 0);
    const std::string strEtc = m_dir.File("etc");
    ASSERT_EQ(::mkdir(strEtc.c_str(), 0750), 0);
    const std::string strAs = "kelvra-users: acting as nobody, the owner of the mail root " + m_strRoot + ", ";

    // The map's directory is root's: nothing may be made there.
    ASSERT_EQ(::chmod(m_strProfile.c_str(), 0644), 0);
    CRun run = Run({"add", "ann", "ann"}, "pw\n");
    EXPECT_EQ(run.nExit, 1);
    EXPECT_EQ(run.strErr, strAs + "cannot write in " + m_dir.Path() + ", where " + m_strMap +
                              " and its lock are made: give it to nobody (chown nobody: " + m_dir.Path() + ")\n");
    EXPECT_FALSE(CTempDir::Exists(m_strMap));
    EXPECT_FALSE(IsDirectory(m_strRoot + "/ann"));

    // The profile is root's alone.
    ASSERT_EQ(::chown(strEtc.c_str(), 65534, 65534), 0);
    m_strMap = strEtc + "/users.map";
    ASSERT_EQ(::chmod(m_strProfile.c_str(), 0600), 0);
    run = Run({"add", "ann", "ann"}, "pw\n");
    EXPECT_EQ(run.nExit, 1);
    EXPECT_EQ(run.strErr, strAs + "cannot read the profile " + m_strProfile + ": let nobody read it (chgrp nobody " +
                              m_strProfile + "; chmod g+r " + m_strProfile + ")\n");

    // Set up as the package does: every file made belongs to the mail root's owner.
    ASSERT_EQ(::chmod(m_strProfile.c_str(), 0644), 0);
    run = Run({"add", "ann", "ann"}, "pw\n");
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    run = Run({"check"});
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    for (const std::string& strMade : {m_strMap, m_strMap + ".lock", m_strRoot + "/ann"}) {
        struct stat st {};
        ASSERT_EQ(::stat(strMade.c_str(), &st), 0) << strMade;
        EXPECT_EQ(st.st_uid, 65534u) << strMade;
        EXPECT_EQ(st.st_gid, 65534u) << strMade;
    }
    run = Run({"list"});
    EXPECT_EQ(run.strOut, "ann\tann\n");
}
