// tests/net/ReactorTest.cpp
//
// CReactor on its own, with a sink that records what it is given: the event words
// over real loopback connections, the arm flags, timers, the nested pump and the
// dispatch guard.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Exception.h"
#include "platform/PosixSocket.h"
#include "platform/Reactor.h"
#include "platform/Wnd.h"
#include "tests/net/NetTestSupport.h"

namespace {

// Exercises the process-wide reactor with real descriptors. The fixture installs the recording
// sink, a test selects its sockets on one window, drives the loop with RunUntil, RunFor, RunReady
// or Run, and then counts the notes the sink has gathered. Functions plugged into the sink let a
// test read, re-arm, throw or deselect from inside a dispatch. Since the reactor outlives every
// test, TearDown takes out the sink, the recorded sockets and timers 7 and 8; watched descriptors
// and guard one-shots are removed by the tests that set them.
struct CNote {
    bool m_bTimer;
    int m_nId;                       // socket handle or timer id
    uint32_t m_dwWord;
    bool operator==(const CNote& other) const = default;
};

// Notes and failures only accumulate. A test that needs a fresh count clears m_notes or compares
// with a count taken earlier.
class CRecordingSink : public CSocketSink {
public:
    // The note is stored before the test's function runs, so an event still counts when its
    // handler throws. The exception test relies on this for its final FD_READ count of 2.
    void OnSocketMessage(int hSocket, uint32_t dwEventWord) override
    {
        m_notes.push_back({false, hSocket, dwEventWord});
        m_nDepthSeen = CReactor::Get().GetDispatchDepth();
        if (m_fnOnMessage)
            m_fnOnMessage(hSocket, dwEventWord);
    }
    void OnSocketTimer(unsigned nTimerId) override
    {
        m_notes.push_back({true, static_cast<int>(nTimerId), 0});
        if (m_fnOnTimer)
            m_fnOnTimer(nTimerId);
    }
    void ReportDispatchFailure(const std::string& strWhat) override { m_failures.push_back(strWhat); }

    // Compares the whole word: an FD_CLOSE with an error in its high bits is not counted as a
    // plain FD_CLOSE.
    int Count(int hSocket, uint32_t dwWord) const
    {
        int n = 0;
        for (const CNote& note : m_notes)
            n += !note.m_bTimer && note.m_nId == hSocket && note.m_dwWord == dwWord;
        return n;
    }
    int TimerCount(unsigned nId) const
    {
        int n = 0;
        for (const CNote& note : m_notes)
            n += note.m_bTimer && note.m_nId == static_cast<int>(nId);
        return n;
    }

    std::vector<CNote> m_notes;
    std::vector<std::string> m_failures;
    std::function<void(int, uint32_t)> m_fnOnMessage;
    std::function<void(unsigned)> m_fnOnTimer;
    int m_nDepthSeen = -1;
};

// A connected pair over 127.0.0.1: m_fdClient (blocking) and m_fdServer (non-blocking,
// as accepted by the server side), plus the listener they came from.
struct CTcpPair {
    // The order matters. The port is read back before Connect uses m_addr, and the client can
    // connect before anything is accepted because the listen queue completes the connection. The
    // listener does not block, so poll waits for that connection before accept4 takes it.
    CTcpPair()
    {
        m_fdListener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fdListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_fdListener, 16);
        socklen_t nLen = sizeof addr;
        getsockname(m_fdListener, reinterpret_cast<sockaddr*>(&addr), &nLen);
        m_addr = addr;
        m_fdClient = Connect();
        pollfd pfd{m_fdListener, POLLIN, 0};
        poll(&pfd, 1, 5000);
        m_fdServer = accept4(m_fdListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    ~CTcpPair()
    {
        // A test that closes an end early sets the member to -1. Otherwise the number would be
        // closed a second time here, when it may already belong to another descriptor.
        for (int fd : {m_fdClient, m_fdServer, m_fdListener})
            if (fd >= 0)
                close(fd);
    }
    int Connect() const
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<const sockaddr*>(&m_addr), sizeof m_addr);
        return fd;
    }
    // A second connection, accepted as the server accepts (PosixAccept: its recvs report
    // what is still queued). The client end goes to *pClient; both are the caller's to close.
    int AcceptServerSide(int* pClient) const
    {
        *pClient = Connect();
        // Accepting takes the oldest waiting connection, so no other may be pending on the
        // listener here, or *pClient and the returned descriptor would not be two ends of one
        // connection.
        pollfd pfd{m_fdListener, POLLIN, 0};
        poll(&pfd, 1, 5000);
        return PosixAccept(m_fdListener, nullptr, nullptr);
    }
    void ClientWrite(const std::string& strBytes) const
    {
        ASSERT_EQ(write(m_fdClient, strBytes.data(), strBytes.size()), static_cast<ssize_t>(strBytes.size()));
    }
    // One recv of at most 4096 bytes. An empty string can mean no data, an error or the end of the
    // stream.
    std::string ServerRead(size_t nMax) const
    {
        char buffer[4096];
        const ssize_t n = recv(m_fdServer, buffer, std::min(nMax, sizeof buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

    int m_fdListener = -1;
    int m_fdClient = -1;
    int m_fdServer = -1;
    sockaddr_in m_addr{};
};

class Reactor : public ::testing::Test {
protected:
    void SetUp() override { m_reactor.SetSink(&m_sink); }
    void TearDown() override
    {
        m_reactor.SetSink(nullptr);
        // The test body has returned, so its local pairs have already closed these descriptors and
        // only the numbers are left to deselect. A test that deselects a socket itself also erases
        // it from m_selected.
        for (int fd : m_selected)
            m_reactor.Deselect(fd);
        m_reactor.KillTimer(&m_wnd, 7);
        m_reactor.KillTimer(&m_wnd, 8);
        // Runs after SetSink(nullptr), so whatever this last turn still finds cannot be recorded
        // in a sink that is about to be destroyed.
        m_reactor.RunReady();
    }
    void SelectAll(int fd)
    {
        ASSERT_EQ(m_reactor.Select(fd, &m_wnd, FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE), 0);
        m_selected.push_back(fd);
    }

    CReactor& m_reactor = CReactor::Get();
    CRecordingSink m_sink;
    CWnd m_wnd;
    std::vector<int> m_selected;
};

TEST_F(Reactor, ReadIsReportedOnceUntilRearmedAndCloseComesAfterTheData)
{
    CTcpPair pair;
    SelectAll(pair.m_fdServer);
    // A fresh connection is writable at once, which gives the first FD_WRITE. Nothing here calls
    // EnableWrite, so the count must still be 1 at the end of the test.
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(pair.m_fdServer, FD_WRITE) == 1; }));
    pair.ClientWrite("abcdef");
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(pair.m_fdServer, FD_READ) == 1; }));
    RunFor(50);
    EXPECT_EQ(m_sink.Count(pair.m_fdServer, FD_READ), 1) << "no second FD_READ before a recv";

    // Takes 2 of the 6 bytes. Re-arming must then report the 4 that remain, although nothing new
    // arrives from the client.
    EXPECT_EQ(pair.ServerRead(2), "ab");
    m_reactor.EnableRead(pair.m_fdServer);
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(pair.m_fdServer, FD_READ) == 2; })) << "data remains";

    close(pair.m_fdClient);             // the peer closes with "cdef" still unread
    pair.m_fdClient = -1;
    RunFor(50);
    EXPECT_EQ(m_sink.Count(pair.m_fdServer, FD_CLOSE), 0) << "FD_CLOSE before the data was read";
    EXPECT_EQ(pair.ServerRead(100), "cdef");
    // With "cdef" read, re-arming finds only the end of the stream: it has to come as FD_CLOSE and
    // not as a third FD_READ, which the last check confirms.
    m_reactor.EnableRead(pair.m_fdServer);
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(pair.m_fdServer, FD_CLOSE) == 1; }));
    RunFor(50);
    EXPECT_EQ(m_sink.Count(pair.m_fdServer, FD_CLOSE), 1) << "FD_CLOSE is reported once";
    EXPECT_EQ(m_sink.Count(pair.m_fdServer, FD_WRITE), 1);
    EXPECT_EQ(m_sink.Count(pair.m_fdServer, FD_READ), 2);
}

TEST_F(Reactor, ResetByThePeerCarriesTheErrorInTheHighBits)
{
    CTcpPair pair;
    SelectAll(pair.m_fdServer);
    // Linger switched on with a time of zero makes close send a reset instead of an orderly end,
    // so the server side gets ECONNRESET.
    const linger hard{1, 0};
    setsockopt(pair.m_fdClient, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(pair.m_fdClient);
    pair.m_fdClient = -1;
    // The low 16 bits hold the event and the high 16 bits the error. Where ECONNRESET is 104, the
    // upper half is 0x0068.
    const uint32_t dwExpected = (static_cast<uint32_t>(ECONNRESET) << 16) | FD_CLOSE;
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(pair.m_fdServer, dwExpected) == 1; }));
}

TEST_F(Reactor, ListenerReportsAcceptUntilRearmedAndAcceptedSocketInheritsSelection)
{
    CTcpPair pair;
    SelectAll(pair.m_fdListener);
    // The pair's first connection was accepted in its constructor, so exactly these two wait. One
    // FD_ACCEPT stands for both until EnableAccept is called.
    const int fdSecond = pair.Connect();
    const int fdThird = pair.Connect();
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(pair.m_fdListener, FD_ACCEPT) == 1; }));
    RunFor(50);
    EXPECT_EQ(m_sink.Count(pair.m_fdListener, FD_ACCEPT), 1);
    EXPECT_EQ(m_sink.Count(pair.m_fdListener, FD_WRITE), 0) << "a listener is never writable";

    // Takes the older of the two, which is why the byte written to fdSecond further down arrives
    // on fdAccepted.
    const int fdAccepted = accept4(pair.m_fdListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(fdAccepted, 0);
    m_reactor.EnableAccept(pair.m_fdListener);
    // The accepted socket gets its events from the listener's selection without a Select of its
    // own. SelectAll is bypassed, so its number is added to m_selected by hand for TearDown.
    m_reactor.InheritSelection(pair.m_fdListener, fdAccepted);
    m_selected.push_back(fdAccepted);
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(pair.m_fdListener, FD_ACCEPT) == 2; })) << "a third is waiting";
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(fdAccepted, FD_WRITE) == 1; }));
    RunFor(50);
    EXPECT_EQ(m_sink.Count(fdAccepted, FD_WRITE), 1) << "FD_WRITE once after accept";
    m_reactor.EnableWrite(fdAccepted);
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(fdAccepted, FD_WRITE) == 2; }));

    ASSERT_EQ(write(fdSecond, "x", 1), 1);
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(fdAccepted, FD_READ) == 1; }));
    for (int fd : {fdSecond, fdThird, fdAccepted})
        close(fd);
}

TEST_F(Reactor, SocketTimerRepeatsUntilKilled)
{
    EXPECT_EQ(m_reactor.SetTimer(&m_wnd, 7, 5), 7u);
    ASSERT_TRUE(RunUntil([&] { return m_sink.TimerCount(7) >= 3; }));
    m_reactor.KillTimer(&m_wnd, 7);
    EXPECT_FALSE(m_reactor.HasTimer(&m_wnd, 7));
    // Counted after the kill, since the timer may have fired more than three times by then. The 40
    // ms that follow would have room for about eight more periods of 5 ms.
    const int nAtKill = m_sink.TimerCount(7);
    RunFor(40);
    EXPECT_EQ(m_sink.TimerCount(7), nAtKill);
}

// A handler that kills a timer or deselects a socket also takes back what was already
// queued for it: a stale expiry or event must not reach whoever takes the id next.
TEST_F(Reactor, KillAndDeselectDropWhatIsAlreadyQueued)
{
    CTcpPair first;
    CTcpPair second;
    SelectAll(first.m_fdServer);
    SelectAll(second.m_fdServer);
    ASSERT_TRUE(RunUntil([&] {
        return m_sink.Count(first.m_fdServer, FD_WRITE) == 1 && m_sink.Count(second.m_fdServer, FD_WRITE) == 1;
    }));
    // From here to RunReady the loop does not run, so both reads and the 1 ms timer become due
    // together and a single turn has to deal with all three.
    m_reactor.SetTimer(&m_wnd, 8, 1);
    first.ClientWrite("1");
    second.ClientWrite("2");
    pollfd pfds[2] = {{first.m_fdServer, POLLIN, 0}, {second.m_fdServer, POLLIN, 0}};
    for (pollfd& pfd : pfds)
        poll(&pfd, 1, 5000);
    usleep(5000);                       // the timer is due as well
    bool bFirstHandler = true;
    m_sink.m_fnOnMessage = [&](int hSocket, uint32_t) {
        if (!bFirstHandler)
            return;
        bFirstHandler = false;
        // Either socket may come first, so the handler drops whichever one did not, and the checks
        // add both counts: 1 + 0 or 0 + 1.
        const int hOther = hSocket == first.m_fdServer ? second.m_fdServer : first.m_fdServer;
        m_reactor.Deselect(hOther);
        m_reactor.KillTimer(&m_wnd, 8);
    };
    m_reactor.RunReady();
    ASSERT_FALSE(bFirstHandler);
    EXPECT_EQ(m_sink.Count(first.m_fdServer, FD_READ) + m_sink.Count(second.m_fdServer, FD_READ), 1);
    // Only the handler kills the timer, so zero also requires that the turn dispatches the socket
    // event ahead of the timer that is due.
    EXPECT_EQ(m_sink.TimerCount(8), 0);
    RunFor(30);
    EXPECT_EQ(m_sink.Count(first.m_fdServer, FD_READ) + m_sink.Count(second.m_fdServer, FD_READ), 1);
}

TEST_F(Reactor, ExceptionInOneHandlerIsReportedAndTheNextEventIsServed)
{
    CTcpPair pair;
    SelectAll(pair.m_fdServer);
    int nCalls = 0;
    m_sink.m_fnOnMessage = [&](int, uint32_t dwWord) {
        // Call 1 is the FD_WRITE and throws the file exception, call 2 is the FD_READ for "x" and
        // throws the runtime error, and call 3, the FD_READ for "y", returns normally. That leaves
        // two failures.
        ++nCalls;
        if (dwWord == FD_WRITE)
            throw CFileException(CFileException::fileNotFound, -1, "M.7");
        if (dwWord == FD_READ && nCalls == 2)
            throw std::runtime_error("bad bytes");
    };
    ASSERT_TRUE(RunUntil([&] { return m_sink.m_failures.size() == 1; }));
    pair.ClientWrite("x");
    ASSERT_TRUE(RunUntil([&] { return m_sink.m_failures.size() == 2; }));
    EXPECT_NE(m_sink.m_failures[0].find("M.7"), std::string::npos) << m_sink.m_failures[0];
    EXPECT_NE(m_sink.m_failures[1].find("bad bytes"), std::string::npos) << m_sink.m_failures[1];
    EXPECT_EQ(m_reactor.GetDispatchDepth(), 0) << "the depth is restored when a handler throws";
    // The handler that threw neither read nor re-armed, so the test does both in its place;
    // without the re-arm "y" would not be reported.
    pair.ServerRead(10);
    m_reactor.EnableRead(pair.m_fdServer);
    pair.ClientWrite("y");
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(pair.m_fdServer, FD_READ) == 2; }));
    EXPECT_EQ(m_sink.m_failures.size(), 2u);
}

// A held FD_READ stays queued, the poll descriptor still shows it, and it runs once
// released; shell descriptors and one-shots run meanwhile, each as a dispatch.
TEST_F(Reactor, HeldReadWaitsWhileShellWorkRuns)
{
    CTcpPair pair;
    SelectAll(pair.m_fdServer);
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(pair.m_fdServer, FD_WRITE) == 1; }));
    int fdPipe[2];
    ASSERT_EQ(pipe(fdPipe), 0);
    ASSERT_EQ(write(fdPipe[1], "p", 1), 1);
    int nShellDepth = -1;
    int nOneShotDepth = -1;
    m_reactor.WatchDescriptor(fdPipe[0], [&] {
        char c;
        if (read(fdPipe[0], &c, 1) == 1)
            nShellDepth = m_reactor.GetDispatchDepth();
    });
    m_reactor.SetOneShot(0, [&] { nOneShotDepth = m_reactor.GetDispatchDepth(); });
    pair.ClientWrite("held");
    // Makes sure the bytes have reached the socket before the hold begins, so that a count of zero
    // later means the read was held and not merely late.
    pollfd pfd{pair.m_fdServer, POLLIN, 0};
    poll(&pfd, 1, 5000);

    m_reactor.HoldRead(pair.m_fdServer);
    ASSERT_TRUE(RunUntil([&] { return nShellDepth != -1 && nOneShotDepth != -1; }));
    EXPECT_EQ(nShellDepth, 1);
    EXPECT_EQ(nOneShotDepth, 1);
    EXPECT_EQ(m_sink.Count(pair.m_fdServer, FD_READ), 0) << "the held read ran";
    // RunUntil takes -1 as no timeout and 0 as no wait at all. A 0 for a held read would keep an
    // outer loop spinning until the release.
    EXPECT_EQ(m_reactor.GetNextTimeoutMs(), -1) << "a held read is no work to wake for";
    m_reactor.ReleaseRead(pair.m_fdServer);
    EXPECT_EQ(m_reactor.GetNextTimeoutMs(), 0) << "a notification is queued";
    pollfd poller{m_reactor.GetPollDescriptor(), POLLIN, 0};
    EXPECT_EQ(poll(&poller, 1, 0), 1) << "the poll descriptor shows the queued work";
    // The earlier FD_WRITE already left a 1 here. After the reset, a depth of 1 can only come from
    // the released read.
    m_sink.m_nDepthSeen = -1;
    m_reactor.RunReady();
    EXPECT_EQ(m_sink.Count(pair.m_fdServer, FD_READ), 1);
    EXPECT_EQ(m_sink.m_nDepthSeen, 1);
    // The callback refers to locals of this test and the pipe's number may be reused, so the watch
    // has to go before the pipe is closed.
    m_reactor.UnwatchDescriptor(fdPipe[0]);
    close(fdPipe[0]);
    close(fdPipe[1]);
}

// A read posted for input the socket object holds itself (EnableReadWithDataQueued),
// from inside its own handler, waits for the next turn, behind the other sockets, and is
// posted once however often it is asked for: a session that keeps reposting cannot keep
// the loop to itself.
TEST_F(Reactor, KnownReadPostedByItsHandlerWaitsATurnAndIsPostedOnce)
{
    CTcpPair first;
    CTcpPair second;
    SelectAll(first.m_fdServer);
    SelectAll(second.m_fdServer);
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(second.m_fdServer, FD_WRITE) == 1; }));
    first.ClientWrite("a");
    second.ClientWrite("b");
    pollfd pfds[2] = {{first.m_fdServer, POLLIN, 0}, {second.m_fdServer, POLLIN, 0}};
    // poll returns as soon as one of the two is readable, so it is repeated until a single call
    // shows both. Only then can one turn serve the two sockets.
    while (poll(pfds, 2, 5000) > 0 && !((pfds[0].revents & POLLIN) && (pfds[1].revents & POLLIN)))
        ;
    m_sink.m_fnOnMessage = [&](int hSocket, uint32_t dwWord) {
        if (hSocket == first.m_fdServer && dwWord == FD_READ) {
            // Nothing is received here: the call alone says that input exists, and two calls may
            // produce only one event.
            m_reactor.EnableReadWithDataQueued(first.m_fdServer);
            m_reactor.EnableReadWithDataQueued(first.m_fdServer);
        }
    };
    // Starts the counts afresh. Turn 1 gives one read on each socket, turn 2 gives the repost and
    // brings the first socket to 2, and turn 3 must add nothing, although the byte "a" is still
    // unread.
    m_sink.m_notes.clear();
    m_reactor.RunReady();
    EXPECT_EQ(m_sink.Count(first.m_fdServer, FD_READ), 1) << "the repost ran in the same turn";
    EXPECT_EQ(m_sink.Count(second.m_fdServer, FD_READ), 1);
    m_sink.m_fnOnMessage = nullptr;
    m_reactor.RunReady();
    EXPECT_EQ(m_sink.Count(first.m_fdServer, FD_READ), 2);
    m_reactor.RunReady();
    EXPECT_EQ(m_sink.Count(first.m_fdServer, FD_READ), 2) << "posted twice";
}

TEST_F(Reactor, DeferredCallsRunWhenTheOutermostDispatchReturns)
{
    CTcpPair pair;
    SelectAll(pair.m_fdServer);
    std::vector<std::string> order;
    m_sink.m_fnOnMessage = [&](int, uint32_t) {
        // Requested before "handler end" is noted, yet it has to come second: inside a dispatch
        // the call is kept until the handler has returned.
        m_reactor.DeferUntilOuter([&] { order.push_back("deferred"); });
        order.push_back("handler end");
    };
    ASSERT_TRUE(RunUntil([&] { return !order.empty(); }));
    EXPECT_EQ(order, (std::vector<std::string>{"handler end", "deferred"}));
    m_sink.m_fnOnMessage = nullptr;
    bool bRan = false;
    m_reactor.DeferUntilOuter([&] { bRan = true; });
    EXPECT_TRUE(bRan) << "outside any dispatch it runs at once";
}


// Run may look at the sockets directly while they keep having input, but a shell
// descriptor that turned readable must still be served within a few reads, not only
// once a long stream has been read to its end.
TEST_F(Reactor, BusySocketDoesNotStarveAShellDescriptorInRun)
{
    CTcpPair pair;
    SelectAll(pair.m_fdServer);
    pair.ClientWrite(std::string(4096, 'x'));
    pollfd pfd{pair.m_fdServer, POLLIN, 0};
    poll(&pfd, 1, 5000);
    int fdPipe[2];
    ASSERT_EQ(pipe(fdPipe), 0);
    constexpr int kFiredAt = 20;
    int nReads = 0;
    m_sink.m_fnOnMessage = [&](int hSocket, uint32_t dwWord) {
        if (dwWord != FD_READ)
            return;
        char c;
        nReads += recv(hSocket, &c, 1, 0) == 1;     // one byte per read event: always busy
        m_reactor.EnableRead(hSocket);
        if (nReads == kFiredAt) {                    // the stream is well under way
            EXPECT_EQ(write(fdPipe[1], "p", 1), 1);
        }
    };
    // Stays at -1 if the pipe is not served, so the ASSERT_GE at the end catches that case too.
    int nReadsWhenServed = -1;
    m_reactor.WatchDescriptor(fdPipe[0], [&] {
        char c;
        if (read(fdPipe[0], &c, 1) == 1 && nReadsWhenServed < 0) {
            nReadsWhenServed = nReads;
            m_reactor.Quit();
        }
    });
    // Ends Run after 5 seconds should the pipe not be served, which turns a hang into a failed
    // check. It is cancelled afterwards, as it would otherwise quit a Run in a later test.
    const unsigned nGuard = m_reactor.SetOneShot(5000, [&] { m_reactor.Quit(); });
    m_reactor.Run();
    m_reactor.CancelOneShot(nGuard);
    m_sink.m_fnOnMessage = nullptr;
    m_reactor.UnwatchDescriptor(fdPipe[0]);
    close(fdPipe[0]);
    close(fdPipe[1]);
    ASSERT_GE(nReadsWhenServed, kFiredAt) << "the shell descriptor was never served";
    // The pipe is written during read 20, so being served anywhere from read 20 to read 119
    // passes.
    EXPECT_LT(nReadsWhenServed, kFiredAt + 100) << "it waited for the stream (4,096 reads) instead";
}

// A handler that reads in small pieces and re-arms the way CSocket::Recv does: from
// what the socket says is still queued after each read.
struct CPieceReader {
    // Must not exceed the 64 bytes of the buffer in Read.
    int m_nPiece = 7;
    std::string m_strGot;
    int m_nFailedReads = 0;
    int m_nKnownPosts = 0;
    // Chooses the way to re-arm from the count left after the recv. For 10 bytes in pieces of 7,
    // the first read gets 7 with 3 still queued and posts the next read directly; the second gets
    // 3 with none queued and goes back to EnableRead. A recv of 0 adds no text and is not a
    // failure.
    void Read(int hSocket)
    {
        char buffer[64];
        int nQueued = 0;
        const ssize_t n = PosixRecvCounting(hSocket, buffer, static_cast<size_t>(m_nPiece), 0, &nQueued);
        if (n < 0) {
            ++m_nFailedReads;        // an FD_READ with nothing to read
        } else {
            m_strGot.append(buffer, static_cast<size_t>(n));
        }
        if (n > 0 && nQueued > 0) {
            ++m_nKnownPosts;
            CReactor::Get().EnableReadWithDataQueued(hSocket);
        } else {
            CReactor::Get().EnableRead(hSocket);
        }
    }
};

// Reads posted from the queued count instead of from epoll: every byte arrives, no read
// finds nothing, a pause in the stream is noticed again through epoll, and FD_CLOSE
// comes once, after the last byte.
TEST_F(Reactor, ReadsPostedFromTheQueuedCountLoseAndInventNothing)
{
    CTcpPair pair;
    int fdClient = -1;
    // The pair's own server end comes from a plain accept4, so a second connection is made through
    // PosixAccept to have its recvs report the queued count.
    const int fdServer = pair.AcceptServerSide(&fdClient);
    ASSERT_GE(fdServer, 0);
    SelectAll(fdServer);
    CPieceReader reader;
    m_sink.m_fnOnMessage = [&](int hSocket, uint32_t dwWord) {
        if (hSocket == fdServer && dwWord == FD_READ)
            reader.Read(hSocket);
    };
    std::string strFirst;
    for (int i = 0; i < 3000; ++i)
        strFirst += static_cast<char>('a' + i % 26);
    ASSERT_EQ(write(fdClient, strFirst.data(), strFirst.size()), static_cast<ssize_t>(strFirst.size()));
    ASSERT_TRUE(RunUntil([&] { return reader.m_strGot.size() == strFirst.size(); }));
    // 3000 bytes in pieces of 7 take at least 429 reads, so more than 100 direct posts is a loose
    // bound that allows for reads which found the queue empty.
    EXPECT_GT(reader.m_nKnownPosts, 100) << "the queued count was not used";
    RunFor(30);
    const int nReadsAtPause = m_sink.Count(fdServer, FD_READ);

    ASSERT_EQ(write(fdClient, "0123456789", 10), 10);      // after the pause
    close(fdClient);
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(fdServer, FD_CLOSE) == 1; }));
    RunFor(30);
    m_sink.m_fnOnMessage = nullptr;
    EXPECT_EQ(reader.m_strGot, strFirst + "0123456789");
    EXPECT_EQ(reader.m_nFailedReads, 0);
    // The two reads get 7 and 3 bytes. The end of the stream must not show up as a third FD_READ.
    EXPECT_EQ(m_sink.Count(fdServer, FD_READ), nReadsAtPause + 2) << "10 bytes in pieces of 7";
    EXPECT_EQ(m_sink.Count(fdServer, FD_CLOSE), 1);
    bool bCloseAfterData = false;
    // Each note of this socket overwrites the flag, so it ends up true only if the last one is
    // FD_CLOSE.
    for (const CNote& note : m_sink.m_notes)
        if (note.m_nId == fdServer)
            bCloseAfterData = note.m_dwWord == FD_CLOSE;
    EXPECT_TRUE(bCloseAfterData) << "FD_CLOSE came before the last read";
    m_reactor.Deselect(fdServer);
    std::erase(m_selected, fdServer);
    close(fdServer);
}

// While one socket streams on reads posted from its queued count, the loop still
// looks at the other sockets: their input is served within a few of the stream's reads.
TEST_F(Reactor, AStreamingSocketDoesNotStarveAnotherSocketInRun)
{
    CTcpPair pair;                       // its own connection is the quiet one
    int fdStreamClient = -1;
    const int fdStream = pair.AcceptServerSide(&fdStreamClient);
    ASSERT_GE(fdStream, 0);
    SelectAll(pair.m_fdServer);
    SelectAll(fdStream);
    ASSERT_TRUE(RunUntil([&] { return m_sink.Count(fdStream, FD_WRITE) == 1; }));
    const std::string strStream(4096, 's');
    ASSERT_EQ(write(fdStreamClient, strStream.data(), strStream.size()), static_cast<ssize_t>(strStream.size()));
    pollfd pfd{fdStream, POLLIN, 0};
    poll(&pfd, 1, 5000);

    constexpr int kFiredAt = 20;
    CPieceReader reader;
    reader.m_nPiece = 1;
    int nStreamReadsWhenServed = -1;
    m_sink.m_fnOnMessage = [&](int hSocket, uint32_t dwWord) {
        if (dwWord != FD_READ)
            return;
        if (hSocket == fdStream) {
            reader.Read(hSocket);
            // Each read adds a single byte, so the size is 20 after just one of them and "q" is
            // written once.
            if (reader.m_strGot.size() == kFiredAt) {
                EXPECT_EQ(write(pair.m_fdClient, "q", 1), 1);
            }
        } else if (hSocket == pair.m_fdServer && nStreamReadsWhenServed < 0) {
            // Records how far the stream had got when the quiet socket was served. Its byte is
            // left unread, as the loop is told to stop here.
            nStreamReadsWhenServed = static_cast<int>(reader.m_strGot.size());
            m_reactor.Quit();
        }
    };
    const unsigned nGuard = m_reactor.SetOneShot(5000, [&] { m_reactor.Quit(); });
    m_reactor.Run();
    m_reactor.CancelOneShot(nGuard);
    // The function refers to the reader and other locals, while the sink belongs to the fixture
    // and outlives them.
    m_sink.m_fnOnMessage = nullptr;
    EXPECT_GT(reader.m_nKnownPosts, 0) << "the queued count was not used";
    EXPECT_EQ(reader.m_nFailedReads, 0);
    ASSERT_GE(nStreamReadsWhenServed, kFiredAt) << "the quiet socket was never served";
    EXPECT_LT(nStreamReadsWhenServed, kFiredAt + 100) << "it waited for the stream (4,096 reads)";
    m_reactor.Deselect(fdStream);
    std::erase(m_selected, fdStream);
    close(fdStream);
    close(fdStreamClient);
}

TEST_F(Reactor, OneShotRunsOnceAndCanBeCancelled)
{
    int nRuns = 0;
    bool bCancelledRan = false;
    m_reactor.SetOneShot(1, [&] { ++nRuns; });
    const unsigned nCancelled = m_reactor.SetOneShot(1, [&] { bCancelledRan = true; });
    m_reactor.CancelOneShot(nCancelled);
    // Cancelling one must not lose the other: a one-shot is still pending, so the timeout cannot
    // be -1.
    EXPECT_GE(m_reactor.GetNextTimeoutMs(), 0);
    ASSERT_TRUE(RunUntil([&] { return nRuns == 1; }));
    RunFor(20);
    EXPECT_EQ(nRuns, 1);
    EXPECT_FALSE(bCancelledRan);
}

// An outer loop that only watches the poll descriptor still wakes for a timer that was
// set outside the loop (the desktop window sets the start-up timer that way).
TEST_F(Reactor, PollDescriptorTurnsReadableWhenATimerIsDue)
{
    // Clears work left over from before, which could make the poll descriptor readable ahead of
    // the one-shot.
    m_reactor.RunReady();
    bool bOneShotRan = false;
    m_reactor.SetOneShot(20, [&] { bOneShotRan = true; });
    pollfd poller{m_reactor.GetPollDescriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&poller, 1, 5000), 1);
    m_reactor.RunReady();
    EXPECT_TRUE(bOneShotRan);

    m_reactor.SetTimer(&m_wnd, 7, 20);
    // The turn before must have left the descriptor quiet again. If it were still readable, this
    // poll would return at once and the 20 ms timer would not yet have fired for the count below.
    ASSERT_EQ(poll(&poller, 1, 5000), 1);
    m_reactor.RunReady();
    EXPECT_EQ(m_sink.TimerCount(7), 1);
    m_reactor.KillTimer(&m_wnd, 7);
}

TEST_F(Reactor, SelectRefusesWhatIsNotADescriptor)
{
    EXPECT_EQ(m_reactor.Select(0, &m_wnd, FD_READ), -1);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The number was valid a moment ago and now names nothing, so Select has to fail with EBADF
    // and keep no record of it.
    close(fd);
    EXPECT_EQ(m_reactor.Select(fd, &m_wnd, FD_READ), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(m_reactor.IsSelected(fd));
}

}  // namespace
