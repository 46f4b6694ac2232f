// tests/net/SocketLoopbackTest.cpp
//
// CSocket and CWinsock over real loopback connections: accept, read, write, the peer's
// close, time-outs, exceptions in handlers, and output queued when a Send would block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/DialogHost.h"
#include "platform/Exception.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr int kSmallSendBuffer = 4096;

// What the test sessions do; set by each test.
struct CHooks {
    std::function<void(class CTestSession*, const std::string&)> m_fnRead;
    int m_nSendBuffer = 0;      // SO_SNDBUF of accepted sessions (0: leave it)
    unsigned m_nTimerMs = 0;    // idle timer armed at accept (0: none)
};

// A listener and its sessions in one class, like the services: a session copies the
// listener's window, may shrink its send buffer and arm a timer, and hands every read
// to the test.
class CTestSession : public CSocket {
public:
    CTestSession(CWinsock* pWinsock, CHooks* pHooks) : CSocket(pWinsock), m_pHooks(pHooks) {}

    void OnEvent(SOCKET hSocket, uint32_t dwEventWord) override
    {
        if ((dwEventWord & 0xffff) != FD_READ) {
            CSocket::OnEvent(hSocket, dwEventWord);
            return;
        }
        char area[200];
        const int nRead = Recv(area, sizeof area, 0);
        if (nRead > 0 && m_pHooks->m_fnRead)
            m_pHooks->m_fnRead(this, std::string(area, static_cast<size_t>(nRead)));
    }

    CSocket* OnAccept(SOCKET hNewSocket) override
    {
        auto* pSession = new CTestSession(m_pWinsock, m_pHooks);
        pSession->m_hSocket = hNewSocket;
        pSession->m_hDataSocket = hNewSocket;
        pSession->m_nType = m_nType;
        pSession->m_pWnd = m_pWnd;
        m_pWinsock->SetAt(static_cast<uint16_t>(hNewSocket), pSession);
        if (m_pHooks->m_nSendBuffer > 0)
            setsockopt(hNewSocket, SOL_SOCKET, SO_SNDBUF, &m_pHooks->m_nSendBuffer, sizeof(int));
        if (m_pHooks->m_nTimerMs > 0)
            pSession->StartTimer(m_pHooks->m_nTimerMs);
        return pSession;
    }

private:
    CHooks* m_pHooks;
};

std::string Pattern(size_t nBytes)
{
    std::string strBytes(nBytes, '\0');
    for (size_t i = 0; i < nBytes; ++i)
        strBytes[i] = static_cast<char>('a' + i % 23);
    return strBytes;
}

// Reads nBytes in small pieces with short pauses: a client that drains slowly.
std::string DrainSlowly(int fd, size_t nBytes, int nTimeoutMs = 15000)
{
    std::string strRead;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    char piece[2048];
    while (strRead.size() < nBytes && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        const ssize_t n = recv(fd, piece, sizeof piece, 0);
        if (n <= 0)
            break;
        strRead.append(piece, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return strRead;
}

// Reads nBytes as fast as they come (bounded in time).
std::string Drain(int fd, size_t nBytes, int nTimeoutMs)
{
    std::string strRead;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    char piece[65536];
    while (strRead.size() < nBytes && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        const ssize_t n = recv(fd, piece, std::min(sizeof piece, nBytes - strRead.size()), 0);
        if (n <= 0)
            break;
        strRead.append(piece, static_cast<size_t>(n));
    }
    return strRead;
}

class SocketLoopback : public ::testing::Test {
protected:
    void TearDown() override { CReactor::Get().RunReady(); }   // frees what was deferred

    // One connection accepted and served before the descriptors run out, so that
    // nothing on the accept path does a first-time set-up (the sanitizers' own
    // look-ups open files) while none can be opened.
    void AcceptOneFirst(int nPort)
    {
        const int nBefore = m_winsock.GetTableCount();
        m_first.Connect(nPort);
        ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == nBefore + 1; }));
    }
    CLoopbackClient m_first;

    std::vector<std::string> Errors() const
    {
        std::vector<std::string> errors;
        for (const std::string& strText : m_list.Texts())
            if (strText.rfind("-E", 0) == 0)
                errors.push_back(strText);
        return errors;
    }

    CRecordingTraceList m_list;
    CRecordingMessageSink m_messages;
    CWinsock m_winsock{&m_list};
    CWnd m_wnd;
    CHooks m_hooks;
};

TEST_F(SocketLoopback, PlainListenerAcceptsAndTracesWhatItReads)
{
    const int nPort = StartLoopbackServer(m_winsock, m_wnd);
    ASSERT_NE(nPort, 0);
    ASSERT_EQ(m_winsock.GetTableCount(), 1);
    CLoopbackClient client;
    ASSERT_TRUE(client.Connect(nPort));
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 2; }));
    ASSERT_TRUE(client.SendAll("+I hello from the client"));
    ASSERT_TRUE(RunUntil([&] { return m_list.Contains("+I hello from the client"); }));
    CLoopbackClient quiet;              // a read of its own, so it cannot merge with the next
    ASSERT_TRUE(quiet.Connect(nPort));
    ASSERT_TRUE(quiet.SendAll("not for the operator"));
    quiet.Close();
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 2; }));
    ASSERT_TRUE(client.SendAll("-E shown again"));
    ASSERT_TRUE(RunUntil([&] { return m_list.Contains("-E shown again"); }));
    EXPECT_EQ(m_list.Texts(), (std::vector<std::string>{"+I Startup OK", "+I hello from the client",
                                                        "-E shown again"}));
    EXPECT_TRUE(m_messages.m_messages.empty());
}

// Accept without a buffer fills m_peerAddr; an FD_ACCEPT with nothing to accept fails
// with its trace and leaves no data socket.
TEST_F(SocketLoopback, AcceptFillsPeerAddressAndTracesItsFailure)
{
    CSocket* pServer = new CSocket(&m_winsock);
    const int nPort = StartLoopbackServer(m_winsock, m_wnd, pServer);
    CLoopbackClient client;
    ASSERT_TRUE(client.Connect(nPort));
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 2; }));
    sockaddr_in local{};
    socklen_t nLen = sizeof local;
    getsockname(client.Descriptor(), reinterpret_cast<sockaddr*>(&local), &nLen);
    EXPECT_EQ(pServer->m_nPeerAddrLen, 16u);
    EXPECT_EQ(pServer->m_peerAddr.sin_family, AF_INET);
    EXPECT_EQ(ntohl(pServer->m_peerAddr.sin_addr.s_addr), 0x7f000001u);
    EXPECT_EQ(pServer->m_peerAddr.sin_port, local.sin_port);
    CSocket* pSession = m_winsock.Lookup(static_cast<uint16_t>(pServer->m_hDataSocket));
    ASSERT_NE(pSession, nullptr);
    EXPECT_EQ(pSession->m_hSocket, pServer->m_hDataSocket);
    EXPECT_EQ(pSession->m_nType, SOCK_STREAM);

    m_list.m_lines.clear();
    pServer->OnEvent(pServer->m_hSocket, FD_ACCEPT);
    EXPECT_EQ(m_list.Texts(), std::vector<std::string>{"-E accept failure!"});
    EXPECT_EQ(pServer->m_hDataSocket, INVALID_SOCKET);
    EXPECT_EQ(m_winsock.GetTableCount(), 2);
}

// With every descriptor below 65536 taken, an accepted connection gets a handle whose
// 16-bit key would alias another socket: it is refused and closed, nothing registered.
TEST_F(SocketLoopback, AcceptedHandleBeyondSixteenBitsIsRefused)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 65600)
        GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " cannot reach 65536";
    CSocket* pServer = new CSocket(&m_winsock);
    const int nPort = StartLoopbackServer(m_winsock, m_wnd, pServer);
    CLoopbackClient client;
    ASSERT_TRUE(client.Connect(nPort));
    std::vector<int> fillers;
    const int fdNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd = 3; fd < 0x10000; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && dup2(fdNull, fd) == fd)
            fillers.push_back(fd);
    m_list.m_lines.clear();
    const bool bRefused = RunUntil([&] { return m_list.Contains("-E socket handle out of range!!"); });
    for (int fd : fillers)
        close(fd);
    close(fdNull);
    ASSERT_TRUE(bRefused);
    EXPECT_EQ(pServer->m_hDataSocket, INVALID_SOCKET);
    EXPECT_EQ(m_winsock.GetTableCount(), 1);
    EXPECT_TRUE(client.WaitClosed(5000));
}

// Takes every descriptor the process may still open (the soft limit is lowered to a
// little above those in use, so that this stays cheap); the destructor gives them back
// and restores the limit.
class CDescriptorFill {
public:
    CDescriptorFill()
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        m_fdNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        rlimit low = m_saved;
        low.rlim_cur = std::min<rlim_t>(m_saved.rlim_max, static_cast<rlim_t>(m_fdNull) + 32);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = fcntl(m_fdNull, F_DUPFD_CLOEXEC, 0)) >= 0;)
            m_fillers.push_back(fd);
    }
    ~CDescriptorFill()
    {
        for (int fd : m_fillers)
            close(fd);
        close(m_fdNull);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    CDescriptorFill(const CDescriptorFill&) = delete;
    CDescriptorFill& operator=(const CDescriptorFill&) = delete;

    bool IsFull() const { return fcntl(m_fdNull, F_DUPFD_CLOEXEC, 0) < 0 && errno == EMFILE; }
    void FreeOne()
    {
        close(m_fillers.back());
        m_fillers.pop_back();
    }

private:
    rlimit m_saved{};
    int m_fdNull = -1;
    std::vector<int> m_fillers;
};

int CountStartingWith(const std::vector<std::string>& lines, const std::string& strPrefix)
{
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& strLine) {
        return strLine.rfind(strPrefix, 0) == 0;
    }));
}

// Out of descriptors, a waiting connection cannot be accepted. The listener pauses
// between attempts (a few trace lines in a second, not one per loop turn) and takes
// the connection as soon as a descriptor is free again.
TEST_F(SocketLoopback, ListenerPausesWhileDescriptorsAreExhausted)
{
    CSocket* pServer = new CSocket(&m_winsock);
    const int nPort = StartLoopbackServer(m_winsock, m_wnd, pServer);
    ASSERT_NE(nPort, 0);
    AcceptOneFirst(nPort);
    CLoopbackClient client;
    ASSERT_TRUE(client.Connect(nPort));         // complete in the listen queue
    {
        CDescriptorFill fill;
        ASSERT_TRUE(fill.IsFull());
        m_list.m_lines.clear();
        RunFor(1000);
        const int nFailureLines = CountStartingWith(m_list.Texts(), "-E accept failure!");
        EXPECT_GE(CountStartingWith(m_list.Texts(), "-E accept failure! (1 attempts, no descriptors), pausing"), 1);
        EXPECT_GE(nFailureLines, 2);            // it did try again
        EXPECT_LE(nFailureLines, 1000 / static_cast<int>(CSocket::kAcceptPauseMs) + 2);
        EXPECT_EQ(m_winsock.GetTableCount(), 2);
        fill.FreeOne();
        ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 3; }));
        EXPECT_EQ(CountStartingWith(m_list.Texts(), "+I accepting again after "), 1);
    }
    // Accepting goes on as before.
    CLoopbackClient second;
    ASSERT_TRUE(second.Connect(nPort));
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 4; }));
}

// A listener destroyed during its pause leaves no pending re-arm behind.
TEST_F(SocketLoopback, ListenerDestroyedWhilePausedLeavesNothingArmed)
{
    CSocket* pServer = new CSocket(&m_winsock);
    const int nPort = StartLoopbackServer(m_winsock, m_wnd, pServer);
    ASSERT_NE(nPort, 0);
    AcceptOneFirst(nPort);
    CLoopbackClient client;
    ASSERT_TRUE(client.Connect(nPort));
    CDescriptorFill fill;
    ASSERT_TRUE(RunUntil([&] { return m_list.Contains("-E accept failure! (1 attempts, no descriptors), pausing"); }));
    const int nTimeout = CReactor::Get().GetNextTimeoutMs();
    EXPECT_GE(nTimeout, 0);
    EXPECT_LE(nTimeout, static_cast<int>(CSocket::kAcceptPauseMs));
    m_winsock.DestroySocket(pServer);
    EXPECT_EQ(CReactor::Get().GetNextTimeoutMs(), -1);   // the re-arm went with it
    RunFor(2 * CSocket::kAcceptPauseMs);
    EXPECT_EQ(m_winsock.GetTableCount(), 1);       // the first session only
}

TEST_F(SocketLoopback, DefaultReadTakesAtMost200BytesPerEvent)
{
    const int nPort = StartLoopbackServer(m_winsock, m_wnd);
    CLoopbackClient client;
    ASSERT_TRUE(client.Connect(nPort));
    const std::string strText = "+I " + std::string(197, 'a') + "-E tail";   // 200 bytes, then 7
    ASSERT_TRUE(client.SendAll(strText));
    ASSERT_TRUE(RunUntil([&] { return m_list.Contains("-E tail"); }));
    EXPECT_TRUE(m_list.Contains(strText.substr(0, 200)));
}

TEST_F(SocketLoopback, PeerCloseComesAfterTheLastDataAndEndsTheSession)
{
    CSocket* pServer = new CSocket(&m_winsock);
    const int nPort = StartLoopbackServer(m_winsock, m_wnd, pServer);
    CLoopbackClient client;
    ASSERT_TRUE(client.Connect(nPort));
    ASSERT_TRUE(client.SendAll("+I last words"));
    client.Close();
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 1; }));
    EXPECT_EQ(m_list.Texts(), (std::vector<std::string>{"+I Startup OK", "+I last words"}));
    const SOCKET hSession = pServer->m_hDataSocket;
    EXPECT_FALSE(CReactor::Get().IsSelected(hSession));
    m_winsock.OnSocketMessage(hSession, FD_READ);
    EXPECT_EQ(m_list.Texts().back(), "-E Invalid socket!");
}

TEST_F(SocketLoopback, SessionTimerEndsTheSession)
{
    m_hooks.m_nTimerMs = 30;
    auto* pServer = new CTestSession(&m_winsock, &m_hooks);
    const int nPort = StartLoopbackServer(m_winsock, m_wnd, pServer);
    CLoopbackClient client;
    ASSERT_TRUE(client.Connect(nPort));
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 2; }));
    const SOCKET hSession = pServer->m_hDataSocket;
    EXPECT_TRUE(CReactor::Get().HasTimer(&m_wnd, static_cast<unsigned>(hSession)));
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 1; }));
    EXPECT_FALSE(CReactor::Get().HasTimer(&m_wnd, static_cast<unsigned>(hSession)));
    EXPECT_TRUE(client.WaitClosed(5000));
    EXPECT_EQ(m_list.Texts(), (std::vector<std::string>{"+I Startup OK", "+I Timer Set for This Socket!"}));
}

// A reply that does not fit the socket is queued: Send returns at once with its whole
// length, another session is served while the peer has not read, and the reply
// arrives whole, in order with what was sent after it.
TEST_F(SocketLoopback, BlockedSendIsQueuedOthersAreServedAndEverythingArrivesInOrder)
{
    m_hooks.m_nSendBuffer = kSmallSendBuffer;
    const std::string strBig = Pattern(1 << 20);
    int nSendResult = 0;
    bool bQueued = false;
    bool bPong = false;
    m_hooks.m_fnRead = [&](CTestSession* pSession, const std::string& strText) {
        if (strText == "BIG") {
            nSendResult = pSession->Send(strBig.data(), static_cast<int>(strBig.size()), 0);
            pSession->Send("END\r\n", 5, 0);
            bQueued = pSession->HasQueuedOutput();
        } else if (strText == "PING") {
            bPong = pSession->Send("PONG\r\n", 6, 0) == 6;
        }
    };
    const int nPort = StartLoopbackServer(m_winsock, m_wnd, new CTestSession(&m_winsock, &m_hooks));
    CLoopbackClient clientA;
    CLoopbackClient clientB;
    ASSERT_TRUE(clientA.Connect(nPort));
    ASSERT_TRUE(clientB.Connect(nPort));
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 3; }));

    ASSERT_TRUE(clientA.SendAll("BIG"));
    ASSERT_TRUE(RunUntil([&] { return nSendResult != 0; }));
    EXPECT_EQ(nSendResult, static_cast<int>(strBig.size()));
    EXPECT_TRUE(bQueued) << "a 1 MB reply fitted a 4 KB socket";
    ASSERT_TRUE(clientB.SendAll("PING"));
    ASSERT_TRUE(RunUntil([&] { return bPong; }));
    EXPECT_EQ(clientB.ReadUntil("\r\n", 5000), "PONG\r\n");   // sent at once, A unread

    std::string strDrained;
    std::atomic<bool> bDrained{false};
    std::thread reader([&] {
        strDrained = DrainSlowly(clientA.Descriptor(), strBig.size() + 5);
        bDrained = true;
    });
    RunUntil([&] { return bDrained.load(); }, 20000);
    reader.join();
    ASSERT_EQ(strDrained.size(), strBig.size() + 5);
    EXPECT_TRUE(strDrained == strBig + "END\r\n") << "the reply arrived cut or out of order";
    EXPECT_TRUE(Errors().empty());
}

struct CEndCase {
    const char* pszName;
    unsigned nTimerMs;      // the session's own timer ends it ...
    bool bPeerShutsDown;    // ... or the peer closes its side
};

class QueuedOutputEnds : public SocketLoopback, public ::testing::WithParamInterface<CEndCase> {};

// An object whose output waits is destroyed (its time-out, its peer's close): the queue
// goes with it, nothing of the object is touched afterwards (ASan would report it), the
// connection is closed.
TEST_P(QueuedOutputEnds, ObjectDestroyedWhileItsOutputWaits)
{
    m_hooks.m_nSendBuffer = kSmallSendBuffer;
    m_hooks.m_nTimerMs = GetParam().nTimerMs;
    const std::string strBig = Pattern(1 << 20);
    int nSendResult = 0;
    m_hooks.m_fnRead = [&](CTestSession* pSession, const std::string& strText) {
        if (strText == "BIG")
            nSendResult = pSession->Send(strBig.data(), static_cast<int>(strBig.size()), 0);
    };
    const int nPort = StartLoopbackServer(m_winsock, m_wnd, new CTestSession(&m_winsock, &m_hooks));
    CLoopbackClient client;
    ASSERT_TRUE(client.Connect(nPort));
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 2; }));
    ASSERT_TRUE(client.SendAll("BIG"));
    ASSERT_TRUE(RunUntil([&] { return nSendResult != 0; }));
    EXPECT_EQ(nSendResult, static_cast<int>(strBig.size()));
    if (GetParam().bPeerShutsDown)
        shutdown(client.Descriptor(), SHUT_WR);
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 1; }, 10000));
    DrainSlowly(client.Descriptor(), strBig.size(), 5000);
    EXPECT_TRUE(client.WaitClosed(5000));
}

INSTANTIATE_TEST_SUITE_P(Ways, QueuedOutputEnds, ::testing::Values(
    CEndCase{"OwnTimer", 40, false}, CEndCase{"PeerClose", 0, true}),
    [](const auto& info) { return std::string(info.param.pszName); });

// However many sessions have output waiting for peers that do not read, none is cut:
// each peer that reads at last gets all of its own bytes.
TEST_F(SocketLoopback, ManyWaitingOutputsCutNobody)
{
    constexpr int kSessions = 100;
    m_hooks.m_nSendBuffer = kSmallSendBuffer;
    const std::string strBig = Pattern(1 << 20);
    int nQueued = 0;
    m_hooks.m_fnRead = [&](CTestSession* pSession, const std::string& strText) {
        if (strText == "BIG" && pSession->Send(strBig.data(), static_cast<int>(strBig.size()), 0) ==
                                    static_cast<int>(strBig.size()))
            ++nQueued;
    };
    const int nPort = StartLoopbackServer(m_winsock, m_wnd, new CTestSession(&m_winsock, &m_hooks));
    std::vector<std::unique_ptr<CLoopbackClient>> clients;
    for (int i = 0; i < kSessions; ++i) {          // one at a time: the backlog is short
        clients.push_back(std::make_unique<CLoopbackClient>());
        ASSERT_TRUE(clients.back()->Connect(nPort));
        ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == i + 2; }));
    }
    for (auto& pClient : clients)
        ASSERT_TRUE(pClient->SendAll("BIG"));
    ASSERT_TRUE(RunUntil([&] { return nQueued == kSessions; }, 10000));

    std::atomic<int> nWhole{0};
    std::atomic<bool> bReadersDone{false};
    std::thread readers([&] {
        for (auto& pClient : clients)
            if (Drain(pClient->Descriptor(), strBig.size(), 10000) == strBig)
                ++nWhole;
        bReadersDone = true;
    });
    RunUntil([&] { return bReadersDone.load(); }, 60000);
    readers.join();
    EXPECT_EQ(nWhole, kSessions);
    EXPECT_EQ(m_winsock.GetTableCount(), kSessions + 1);
    EXPECT_TRUE(Errors().empty());
}

// An object without a window (the default accept) has no timer, but its queued
// output still leaves as its peer reads.
TEST_F(SocketLoopback, QueuedOutputOfAnObjectWithoutWindowStillLeaves)
{
    CSocket* pServer = new CSocket(&m_winsock);
    const int nPort = StartLoopbackServer(m_winsock, m_wnd, pServer);
    CLoopbackClient client;
    ASSERT_TRUE(client.Connect(nPort));
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 2; }));
    CSocket* pSession = m_winsock.Lookup(static_cast<uint16_t>(pServer->m_hDataSocket));
    ASSERT_NE(pSession, nullptr);
    ASSERT_EQ(pSession->m_pWnd, nullptr);
    setsockopt(pSession->m_hSocket, SOL_SOCKET, SO_SNDBUF, &kSmallSendBuffer, sizeof kSmallSendBuffer);
    const std::string strBig = Pattern(1 << 20);
    m_list.m_lines.clear();
    EXPECT_EQ(pSession->Send(strBig.data(), static_cast<int>(strBig.size()), 0), static_cast<int>(strBig.size()));
    EXPECT_TRUE(pSession->HasQueuedOutput());
    std::string strDrained;
    std::atomic<bool> bDrained{false};
    std::thread reader([&] {
        strDrained = DrainSlowly(client.Descriptor(), strBig.size());
        bDrained = true;
    });
    RunUntil([&] { return bDrained.load(); }, 20000);
    reader.join();
    EXPECT_TRUE(strDrained == strBig);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(SocketLoopback, ExceptionInAHandlerLeavesTheNextEventServed)
{
    std::vector<std::string> reads;
    m_hooks.m_fnRead = [&](CTestSession*, const std::string& strText) {
        reads.push_back(strText);
        if (strText == "THROW")
            throw CFileException(CFileException::fileNotFound, -1, "M.1");
    };
    const int nPort = StartLoopbackServer(m_winsock, m_wnd, new CTestSession(&m_winsock, &m_hooks));
    CLoopbackClient clientA;
    CLoopbackClient clientB;
    ASSERT_TRUE(clientA.Connect(nPort));
    ASSERT_TRUE(clientB.Connect(nPort));
    ASSERT_TRUE(clientA.SendAll("THROW"));
    ASSERT_TRUE(RunUntil([&] { return !Errors().empty(); }));
    ASSERT_TRUE(clientA.SendAll("again"));
    ASSERT_TRUE(RunUntil([&] { return reads.size() == 2; }));
    ASSERT_TRUE(clientB.SendAll("other"));
    ASSERT_TRUE(RunUntil([&] { return reads.size() == 3; }));
    EXPECT_EQ(reads, (std::vector<std::string>{"THROW", "again", "other"}));
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].rfind("-E ", 0), 0u);
    EXPECT_NE(Errors()[0].find("M.1"), std::string::npos) << Errors()[0];
    EXPECT_EQ(m_winsock.GetTableCount(), 3);
}

class CFixedSendDialog : public CDialogHost {
public:
    explicit CFixedSendDialog(bool bOk) : m_bOk(bOk) {}
    bool RunBindDialog(int&, std::string&, unsigned&) override { return false; }
    bool RunSendDialog(std::string& strText) override
    {
        ++m_nShown;
        strText = "typed text";
        return m_bOk;
    }
    bool m_bOk;
    int m_nShown = 0;
};

TEST_F(SocketLoopback, SendWithoutDataFallsBackToTheDialog)
{
    CSocket* pServer = new CSocket(&m_winsock);
    const int nPort = StartLoopbackServer(m_winsock, m_wnd, pServer);
    CLoopbackClient client;
    ASSERT_TRUE(client.Connect(nPort));
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 2; }));
    CSocket* pSession = m_winsock.Lookup(static_cast<uint16_t>(pServer->m_hDataSocket));
    ASSERT_NE(pSession, nullptr);
    m_list.m_lines.clear();
    EXPECT_EQ(pSession->Send(nullptr, 5, 0), 0) << "no dialog host: cancelled";
    CFixedSendDialog cancel(false);
    SetDialogHost(&cancel);
    EXPECT_EQ(pSession->Send("abc", 0, 0), 0);
    EXPECT_EQ(cancel.m_nShown, 1);
    EXPECT_TRUE(m_list.m_lines.empty()) << "a cancelled send traces nothing";
    CFixedSendDialog ok(true);
    SetDialogHost(&ok);
    EXPECT_EQ(pSession->Send(nullptr, 0, 0), 10);
    SetDialogHost(nullptr);
    EXPECT_EQ(client.ReadExactly(10), "typed text");
}

TEST_F(SocketLoopback, SendWithoutDataSocketFails)
{
    CSocket socket(&m_winsock);
    socket.Create(AF_INET, SOCK_STREAM, 0);
    m_list.m_lines.clear();
    EXPECT_EQ(socket.Send("x", 1, 0), SOCKET_ERROR);
    ASSERT_EQ(m_list.Texts().size(), 1u);
    EXPECT_EQ(m_list.Texts()[0].rfind("-E Send Failure,Err code:", 0), 0u) << m_list.Texts()[0];
}

struct CBindCase {
    const char* pszName;
    bool bPortTaken;
    const char* pszAddress;
};

class CreateServerFails : public SocketLoopback, public ::testing::WithParamInterface<CBindCase> {};

TEST_P(CreateServerFails, BindErrorDestroysTheObject)
{
    int nPort = 0;
    if (GetParam().bPortTaken) {
        nPort = StartLoopbackServer(m_winsock, m_wnd);
        ASSERT_NE(nPort, 0);
    }
    const int nTableBefore = m_winsock.GetTableCount();
    m_list.m_lines.clear();
    CSocketUtil util;
    EXPECT_EQ(util.CreateServer(&m_winsock, SOCK_STREAM, nPort, nullptr, GetParam().pszAddress), nullptr);
    EXPECT_EQ(util.m_strStatus, "bind() error!");
    EXPECT_EQ(m_list.Texts(), (std::vector<std::string>{"-E bind failure!!", "-E Delete socket,not remove key!!"}));
    EXPECT_EQ(m_winsock.GetTableCount(), nTableBefore);
}

INSTANTIATE_TEST_SUITE_P(Reasons, CreateServerFails, ::testing::Values(
    CBindCase{"PortTaken", true, "127.0.0.1"}, CBindCase{"NotAnAddress", false, "127.0.0.x"}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
