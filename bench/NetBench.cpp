// bench/NetBench.cpp
//
// Google Benchmark programs for the network core (not tests):
//   BM_ReactorDispatch  notifications per second from CReactor to a bare sink
//   BM_WinsockDispatch  the same through CWinsock's table to a CSocket's OnEvent
//   BM_LoopbackEcho     round trips of 64 bytes on N concurrent loopback connections,
//                       against an echo server built on CWinsock/CSocket in a child
//                       process (this program started again with --echo-server)
// Everything is bounded: each wait has a time limit, the server quits when its
// control pipe closes or after two minutes, and the child is reaped by its PID.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/Socket.h"
#include "net/SocketUtil.h"
#include "net/Winsock.h"
#include "platform/PosixSocket.h"
#include "platform/Reactor.h"
#include "platform/Wnd.h"

namespace {

// The size of one message, and also the number of echoed bytes that completes a connection's
// round.
constexpr int kMessageBytes = 64;
constexpr int kRoundLimitMs = 30000;
constexpr int kServerLifetimeMs = 120000;
// Well above the 256 connections that ConnectAll starts at a time, so a batch can wait in the
// queue until the server accepts it.
constexpr int kEchoBacklog = 4096;

using CClock = std::chrono::steady_clock;

// Never returns a negative number, because epoll_wait takes -1 as "wait for ever". A deadline that
// passed 5 ms ago gives 0, which makes the wait return at once.
int MillisecondsLeft(CClock::time_point deadline)
{
    const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CClock::now()).count();
    return nLeft > 0 ? static_cast<int>(nLeft) : 0;
}

// K loopback connections whose server ends each hold one unread byte.
struct CReadySockets {
    explicit CReadySockets(int nCount)
    {
        const int fdListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the kernel picks a free one; getsockname then fills addr with
        // the port the clients connect to.
        bind(fdListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fdListener, nCount);
        socklen_t nLen = sizeof addr;
        getsockname(fdListener, reinterpret_cast<sockaddr*>(&addr), &nLen);
        for (int i = 0; i < nCount; ++i) {
            const int fdClient = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A blocking connect on loopback completes from the listen queue before accept4 is
            // called, so one thread can play both ends. Going one pair at a time keeps
            // m_clients[i] and m_servers[i] two ends of the same connection.
            connect(fdClient, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            const int fdServer = accept4(fdListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // A socket without its byte would never be reported as readable and would lower the
            // count unnoticed, so the program stops instead.
            if (write(fdClient, "x", 1) != 1)
                std::abort();
            m_clients.push_back(fdClient);
            m_servers.push_back(fdServer);
        }
        close(fdListener);
    }
    // Closes whatever is still in the two vectors. A caller that passes descriptors to another
    // owner must take them out first.
    ~CReadySockets()
    {
        for (int fd : m_clients)
            close(fd);
        for (int fd : m_servers)
            close(fd);
    }
    std::vector<int> m_clients;
    std::vector<int> m_servers;
};

// Counts notifications and re-arms the read without reading, so the byte stays and
// every round reports every socket again.
class CCountingSink : public CSocketSink {
public:
    void OnSocketMessage(int hSocket, uint32_t dwEventWord) override
    {
        ++m_nCount;
        // The whole word is compared, so a read with error bits set, or a close, is counted but
        // not armed again.
        if (dwEventWord == FD_READ)
            CReactor::Get().EnableRead(hSocket);
    }
    void OnSocketTimer(unsigned) override {}
    void ReportDispatchFailure(const std::string&) override {}
    long m_nCount = 0;
};

void BM_ReactorDispatch(benchmark::State& state)
{
    const int nSockets = static_cast<int>(state.range(0));
    CReadySockets sockets(nSockets);
    CReactor& reactor = CReactor::Get();
    CCountingSink sink;
    CWnd wnd;
    reactor.SetSink(&sink);
    for (int fd : sockets.m_servers)
        reactor.Select(fd, &wnd, FD_READ | FD_CLOSE);
    // An untimed first pass takes the initial notifications, and the count is then zeroed so that
    // only the timed rounds are reported.
    reactor.RunReady();
    sink.m_nCount = 0;
    for (auto _ : state)
        reactor.RunReady();
    // Items are notifications, not rounds: 1000 rounds that each report 64 sockets make 64000.
    state.SetItemsProcessed(sink.m_nCount);
    // The reactor is shared by the whole process and outlives this function, so it must let go of
    // the descriptors, the window and the sink before these locals are destroyed.
    for (int fd : sockets.m_servers)
        reactor.Deselect(fd);
    reactor.SetSink(nullptr);
}
BENCHMARK(BM_ReactorDispatch)->Arg(64)->Arg(256);

// A socket object that only re-arms its read: the cost of the manager's lookup and
// the virtual call on top of the reactor.
class CQuietSocket : public CSocket {
public:
    using CSocket::CSocket;
    void OnEvent(SOCKET hSocket, uint32_t) override
    {
        ++m_nEvents;
        CReactor::Get().EnableRead(hSocket);
    }
    // Static, so that one number sums the events of every socket object. It also survives from one
    // run to the next, which is why the benchmark sets it to 0.
    static long m_nEvents;
};
long CQuietSocket::m_nEvents = 0;

void BM_WinsockDispatch(benchmark::State& state)
{
    const int nSockets = static_cast<int>(state.range(0));
    CReadySockets sockets(nSockets);
    CWinsock winsock(nullptr);
    CWnd wnd;
    for (int fd : sockets.m_servers) {
        auto* pSocket = new CQuietSocket(&winsock);
        // The descriptor is already connected, so it is put straight into both handle fields
        // instead of being opened through the class.
        pSocket->m_hSocket = fd;
        pSocket->m_hDataSocket = fd;
        pSocket->AsyncSelect(&wnd, WM_SOCKET_NOTIFY, FD_READ | FD_CLOSE);
    }
    // Left in the vector, each number would be closed twice, and the second close could hit an
    // unrelated descriptor that had since been given the same number.
    sockets.m_servers.clear();            // the socket objects close them
    CReactor::Get().RunReady();
    CQuietSocket::m_nEvents = 0;
    for (auto _ : state)
        CReactor::Get().RunReady();
    state.SetItemsProcessed(CQuietSocket::m_nEvents);
}
BENCHMARK(BM_WinsockDispatch)->Arg(64)->Arg(256);

// --- the echo server (child process) --------------------------------------------------

// Listener and sessions in one class, as the services do it: a session copies the
// window, arms the 60-second idle timer and echoes every read.
class CEchoSocket : public CSocket {
public:
    using CSocket::CSocket;
    void OnEvent(SOCKET hSocket, uint32_t dwEventWord) override
    {
        // The low 16 bits carry the event and the high bits the error. Everything but a read,
        // accepts included, goes to the base class.
        if ((dwEventWord & 0xffff) != FD_READ) {
            CSocket::OnEvent(hSocket, dwEventWord);
            return;
        }
        // Room for eight 64-byte messages. A longer run of bytes is echoed in pieces, which the
        // client allows for by counting bytes, not messages.
        char area[512];
        const int nRead = Recv(area, sizeof area, 0);
        if (nRead > 0)
            Send(area, nRead, 0);
    }
    CSocket* OnAccept(SOCKET hNewSocket) override
    {
        auto* pSession = new CEchoSocket(m_pWinsock);
        pSession->m_hSocket = hNewSocket;
        pSession->m_hDataSocket = hNewSocket;
        pSession->m_nType = m_nType;
        pSession->m_pWnd = m_pWnd;
        // The table key is 16 bits wide, so sessions stay distinct only while descriptor numbers
        // are below 65536.
        m_pWinsock->SetAt(static_cast<uint16_t>(hNewSocket), pSession);
        pSession->StartTimer(60000);
        return pSession;
    }
};

// Runs in the child. Returns 0 when the parent closed the stop pipe, 1 when the server could not
// start or report its port, and 2 when its lifetime ran out. nStatus sits outside the inner block
// so that it is still there to return after the sockets and the window are destroyed.
int RunEchoServer(int fdReport, int fdStop)
{
    CReactor& reactor = CReactor::Get();
    int nStatus = 0;
    {
        CWinsock winsock(nullptr);
        CWnd wnd;
        CSocketUtil util;
        CSocket* pServer = util.CreateServer(&winsock, SOCK_STREAM, 0, new CEchoSocket(&winsock), "127.0.0.1");
        int nPort = 0;
        // The calls run left to right and stop at the first failure, which leaves nPort at 0.
        if (pServer && pServer->Listen(kEchoBacklog) == 0 &&
            pServer->AsyncSelect(&wnd, WM_SOCKET_NOTIFY, FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE) == 0) {
            sockaddr_in addr{};
            socklen_t nLen = sizeof addr;
            getsockname(pServer->m_hSocket, reinterpret_cast<sockaddr*>(&addr), &nLen);
            nPort = ntohs(addr.sin_port);
        }
        // The port crosses the pipe as a raw int, which works because both ends are the same
        // program. The socket is already listening here, so the parent may connect as soon as it
        // has read the number; 0 tells it that the start failed.
        if (write(fdReport, &nPort, sizeof nPort) != sizeof nPort || nPort == 0)
            return 1;
        close(fdReport);
        // Nothing is ever written to this pipe. It turns readable at end of file, once the last
        // write end is closed, so the server also stops if the parent dies.
        reactor.WatchDescriptor(fdStop, [&reactor] { reactor.Quit(); });   // the parent closed it
        const unsigned nLifetime = reactor.SetOneShot(kServerLifetimeMs, [&reactor, &nStatus] {
            nStatus = 2;
            reactor.Quit();
        });
        reactor.Run();
        reactor.UnwatchDescriptor(fdStop);
        reactor.CancelOneShot(nLifetime);
    }
    return nStatus;
}

// --- the echo client (this process) -----------------------------------------------------

class CEchoServerProcess {
public:
    CEchoServerProcess()
    {
        int fdReport[2];
        int fdStop[2];
        // Close-on-exec matters most for the write end of the stop pipe: a copy left open in the
        // child would keep the pipe from ever reaching end of file.
        if (pipe2(fdReport, O_CLOEXEC) != 0 || pipe2(fdStop, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            const std::string strReport = std::to_string(fdReport[1]);
            const std::string strStop = std::to_string(fdStop[0]);
            // The two ends the child needs lose the flag again, so they stay open across execl
            // under the same numbers that are passed as text.
            fcntl(fdReport[1], F_SETFD, 0);
            fcntl(fdStop[0], F_SETFD, 0);
            // Starts the running binary again. Name, option and two numbers make argc 4, which is
            // what main tests for.
            execl("/proc/self/exe", "kelvra_net_bench", "--echo-server", strReport.c_str(), strStop.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit skips the exit handlers and the stdio buffers
            // copied from the parent, which would otherwise be flushed twice.
            _exit(127);
        }
        // With the parent's copy closed, a child that dies early brings end of file: the read
        // returns 0 bytes and m_nPort is set to 0 instead of the wait running its full 10 s.
        close(fdReport[1]);
        close(fdStop[0]);
        m_fdStop = fdStop[1];
        pollfd pfd{fdReport[0], POLLIN, 0};
        if (poll(&pfd, 1, 10000) == 1 && read(fdReport[0], &m_nPort, sizeof m_nPort) != sizeof m_nPort)
            m_nPort = 0;
        close(fdReport[0]);
    }
    ~CEchoServerProcess()
    {
        if (m_fdStop >= 0)
            close(m_fdStop);             // the server quits when its stop pipe closes
        // Besides having nothing to reap, a pid of -1 must not reach kill below, where it would
        // mean every process this user may signal.
        if (m_pid <= 0)
            return;
        for (int i = 0; i < 200; ++i) {  // up to 10 s
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                return;
            usleep(50000);
        }
        // A child that has not ended by now is killed, and the blocking waitpid collects it so
        // that no zombie is left.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    int m_nPort = 0;

private:
    pid_t m_pid = -1;
    int m_fdStop = -1;
};

// Opens nCount non-blocking connections in batches; false when the time ran out.
bool ConnectAll(int nPort, int nCount, int fdEpoll, std::vector<int>& fds)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto deadline = CClock::now() + std::chrono::seconds(60);
    constexpr int kBatch = 256;
    std::vector<epoll_event> events(kBatch);
    // 1000 connections go out as 256, 256, 256 and 232, each batch finished before the next one
    // starts.
    while (static_cast<int>(fds.size()) < nCount) {
        int nPending = 0;
        for (int i = 0; i < kBatch && static_cast<int>(fds.size()) < nCount; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            // A non-blocking connect normally reports EINPROGRESS; the outcome comes later as
            // writability, hence EPOLLOUT below.
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
                close(fd);
                return false;
            }
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.fd = fd;
            epoll_ctl(fdEpoll, EPOLL_CTL_ADD, fd, &ev);
            // Stored before the connection is complete, so that the caller closes it even when
            // this function returns false.
            fds.push_back(fd);
            ++nPending;
        }
        while (nPending > 0) {
            const int nReady = epoll_wait(fdEpoll, events.data(), kBatch, MillisecondsLeft(deadline));
            if (nReady <= 0)
                return false;
            for (int i = 0; i < nReady; ++i) {
                epoll_event ev{};
                // A connected socket stays writable and would be reported again and again.
                // Switching it to reads makes each one lower nPending once, and leaves it ready
                // for EchoRound.
                ev.events = EPOLLIN;
                ev.data.fd = events[i].data.fd;
                epoll_ctl(fdEpoll, EPOLL_CTL_MOD, events[i].data.fd, &ev);
                --nPending;
            }
        }
    }
    return true;
}

// One round: every connection sends one message, then waits for its echo.
bool EchoRound(int fdEpoll, const std::vector<int>& fds, std::vector<int>& received)
{
    char message[kMessageBytes];
    std::memset(message, 'e', sizeof message);
    for (int fd : fds) {
        // The sockets do not block, so a partial or refused send ends the round as a failure
        // instead of waiting.
        if (send(fd, message, sizeof message, MSG_NOSIGNAL) != kMessageBytes)
            return false;
        received[static_cast<size_t>(fd)] = 0;
    }
    size_t nDone = 0;
    const auto deadline = CClock::now() + std::chrono::milliseconds(kRoundLimitMs);
    std::vector<epoll_event> events(1024);
    char buffer[1024];
    while (nDone < fds.size()) {
        const int nReady = epoll_wait(fdEpoll, events.data(), static_cast<int>(events.size()), MillisecondsLeft(deadline));
        if (nReady <= 0)
            return false;
        for (int i = 0; i < nReady; ++i) {
            const int fd = events[i].data.fd;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            int& nGot = received[static_cast<size_t>(fd)];
            // A connection is counted once, on the read that takes it to 64 bytes: reads of 40 and
            // 24 leave nGot at 40, then 64, and only the second raises nDone.
            const bool bWasShort = nGot < kMessageBytes;
            nGot += static_cast<int>(n);
            if (bWasShort && nGot >= kMessageBytes)
                ++nDone;
        }
    }
    return true;
}

void BM_LoopbackEcho(benchmark::State& state)
{
    const int nConnections = static_cast<int>(state.range(0));
    CEchoServerProcess server;
    if (server.m_nPort == 0) {
        state.SkipWithError("echo server did not start");
        return;
    }
    const int fdEpoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    if (!ConnectAll(server.m_nPort, nConnections, fdEpoll, fds)) {
        state.SkipWithError("could not open the connections");
    } else {
        // Indexed by descriptor number, not by position in fds: if the highest descriptor is 1005,
        // the vector needs 1006 entries.
        std::vector<int> received(static_cast<size_t>(*std::max_element(fds.begin(), fds.end()) + 1), 0);
        EchoRound(fdEpoll, fds, received);   // warm-up: every session accepted and timed
        for (auto _ : state) {
            if (!EchoRound(fdEpoll, fds, received)) {
                state.SkipWithError("a round ran out of time");
                break;
            }
        }
        // One iteration is a round trip on every connection, so 20 iterations over 1000
        // connections count as 20000 items.
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * nConnections);
        state.counters["connections"] = nConnections;
    }
    for (int fd : fds)
        close(fd);
    close(fdEpoll);
}
// The echo work happens in another process and this thread mostly waits, so wall-clock time is the
// measure, not its own CPU time.
BENCHMARK(BM_LoopbackEcho)->Arg(1000)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Tested before the benchmark library sees the arguments, since it would reject the server's
    // option as unrecognized.
    if (argc == 4 && std::strcmp(argv[1], "--echo-server") == 0)
        return RunEchoServer(std::atoi(argv[2]), std::atoi(argv[3]));
    // Ignored signals and descriptor limits are both inherited through fork and exec, so what is
    // set here holds for the echo server too.
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
