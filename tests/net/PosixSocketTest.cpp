// tests/net/PosixSocketTest.cpp
//
// The socket helpers' process set-up: standard descriptors are made open before any
// socket exists (handle 0 means "no socket"), the descriptor limit is raised, and
// sockets come out non-blocking and close-on-exec; a shared listener that a worker
// adopted goes with the worker's socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/PosixSocket.h"
#include "tests/support/TestSupport.h"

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

// A worker adopts the supervisor's listener, as it does at its start: while the adopted
// socket is open the port takes connections; once it is closed (the worker stopping
// its servers) the port refuses them and may be bound again, although the process
// lives on (a stopping worker still finishing its syncs). Before, the worker's
// inherited copy held the listener until it exited, and a daemon started again
// meanwhile found its port taken. In a child: the shared listeners are process state.
TEST(PosixSocket, AnAdoptedSharedListenerGoesWithTheAdoptingSocket)
{
    const int nPort = FindFreePort();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(nPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto connects = [&address]() {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            const bool bConnected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            close(fd);
            return bConnected;
        };
        if (PosixListenShared(address, 16) < 0)
            _exit(1);
        const int hServer = PosixSocket(AF_INET, SOCK_STREAM, 0);
        if (PosixBindOrAdopt(hServer, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            _exit(2);
        if (!PosixIsSharedListener(hServer) || !connects())
            _exit(3);
        close(hServer);
        if (connects())
            _exit(4);                      // a copy still listens
        const int hAgain = socket(AF_INET, SOCK_STREAM, 0);
        if (bind(hAgain, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            _exit(5);
        _exit(0);
    }
    int nStatus = -1;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}

}  // namespace
