// tests/platform/FileLockTest.cpp
//
// CFileLock on a real lock file: two locks exclude each other within one process and
// across processes, a holder that is killed frees the lock, the wait is bounded, a
// release lets the next one in, and a link or a FIFO is never taken for a lock file.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/FileLock.h"
#include "tests/support/TestSupport.h"

TEST(FileLock, TwoLocksInOneProcessExcludeEachOther)
{
    CTempDir dir;
    const std::string strPath = CFileLock::LockPathFor(dir.File("users.map"));
    EXPECT_EQ(strPath, dir.File("users.map.lock"));
    CFileLock first, second;
    ASSERT_TRUE(first.Lock(strPath, 0));
    EXPECT_TRUE(CTempDir::Exists(strPath));
    EXPECT_FALSE(second.Lock(strPath, 0));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_FALSE(second.IsLocked());
    first.Unlock();
    EXPECT_TRUE(second.Lock(strPath, 0));
}

TEST(FileLock, WaitIsBoundedAndEndsWhenTheHolderLetsGo)
{
    CTempDir dir;
    const std::string strPath = dir.File("box.lock");
    CFileLock holder, waiter;
    ASSERT_TRUE(holder.Lock(strPath, 0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiter.Lock(strPath, 100));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::seconds(5));
    holder.Unlock();
    EXPECT_TRUE(waiter.Lock(strPath, 100));
}

// A child process holds the lock until it is killed; the parent cannot have it before,
// and has it at once after.
TEST(FileLock, OtherProcessHoldsItUntilKilled)
{
    CTempDir dir;
    const std::string strPath = dir.File("box.lock");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CFileLock lock;
        const char c = lock.Lock(strPath, 0) ? '1' : '0';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, '1');
    CFileLock lock;
    EXPECT_FALSE(lock.Lock(strPath, 50));
    kill(pid, SIGKILL);
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    EXPECT_TRUE(lock.Lock(strPath, 1000));
}

TEST(FileLock, MissingDirectoryFailsWithItsError)
{
    CTempDir dir;
    CFileLock lock;
    EXPECT_FALSE(lock.Lock(dir.File("no/such/box.lock"), 1000));
    EXPECT_EQ(errno, ENOENT);
}

// A lock file that is a symbolic link is refused (its target is neither made nor
// locked), and so is a FIFO, at once: a blocking open would wait for a writer.
TEST(FileLock, LinkOrFifoAsLockFileIsRefused)
{
    CTempDir dir;
    ASSERT_EQ(::symlink(dir.File("target").c_str(), dir.File("box.lock").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.File("fifo.lock").c_str(), 0600), 0);
    ::alarm(10);
    CFileLock lock;
    EXPECT_FALSE(lock.Lock(dir.File("box.lock"), 100));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(CTempDir::Exists(dir.File("target")));
    EXPECT_FALSE(lock.Lock(dir.File("fifo.lock"), 100));
    EXPECT_EQ(errno, EINVAL);
    ::alarm(0);
    EXPECT_TRUE(lock.Lock(dir.File("plain.lock"), 100));
}
