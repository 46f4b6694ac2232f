// tests/net/PosixSocketTest.cpp
//
// The socket helpers' process set-up: standard descriptors are made open before any
// socket exists (handle 0 means "no socket"), the descriptor limit is raised, and
// sockets come out non-blocking and close-on-exec.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/PosixSocket.h"

namespace {

// In a child with standard input and output closed, the first socket must not become
// descriptor 0 or 1; both are /dev/null afterwards. Exit code 0 means all held.
TEST(PosixSocket, ClosedStandardDescriptorsAreReopenedBeforeTheFirstSocket)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(0);
        close(1);
        EnsureStandardDescriptors();
        const int fd = PosixSocket(AF_INET, SOCK_STREAM, 0);
        struct stat info {};
        struct stat null {};
        stat("/dev/null", &null);
        int nCode = 0;
        if (fd <= 2)
            nCode = 1;
        else if (fstat(0, &info) != 0 || info.st_rdev != null.st_rdev)
            nCode = 2;
        else if (fstat(1, &info) != 0 || info.st_rdev != null.st_rdev)
            nCode = 3;
        _exit(nCode);
    }
    int nStatus = -1;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}

TEST(PosixSocket, SocketsAreNonBlockingAndCloseOnExec)
{
    const int fd = PosixSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GT(fd, 2);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
}

TEST(PosixSocket, DescriptorLimitIsRaisedToTheHardLimit)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_max > 64) {
            limit.rlim_cur = 64;         // start low, as a plain login would
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        RaiseDescriptorLimit();
        getrlimit(RLIMIT_NOFILE, &limit);
        _exit(limit.rlim_cur == limit.rlim_max ? 0 : 1);
    }
    int nStatus = -1;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}

}  // namespace
