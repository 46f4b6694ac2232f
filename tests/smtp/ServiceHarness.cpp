// tests/smtp/ServiceHarness.cpp
#include "tests/smtp/ServiceHarness.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/ServerStart.h"
#include "net/Winsock.h"
#include "pop3/LogonFailures.h"
#include "platform/Reactor.h"
#include "store/MailServer.h"

using CClock = std::chrono::steady_clock;

// Milliseconds left until the deadline, cut to whole ones and never negative, so callers test for
// 0 alone. A rest under one millisecond already counts as expired: 0.9 ms left gives 0.
static int MsLeft(CClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// --- CPumpedClient -------------------------------------------------------------------

CPumpedClient::~CPumpedClient() { Close(); }

// May be called again at any time: -1 marks "no socket", and both Connect and the destructor rely
// on that.
void CPumpedClient::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// The socket is non-blocking because the server runs on this same thread, inside the pump; a call
// that waited here would keep the server from moving on.
bool CPumpedClient::Connect(int nPort, int nReceiveBuffer)
{
    Close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // Set before connect, since TCP settles its window scaling in the handshake. 0 keeps the
    // system's default size.
    if (nReceiveBuffer != 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &nReceiveBuffer, sizeof nReceiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    bool bUp = false;
    // A failed connect also ends the poll, so SO_ERROR decides between success and failure; a
    // time-out leaves bUp false. PumpUntil watches m_fd for input only, so the finished connect is
    // noticed on one of its regular rounds.
    m_harness.PumpUntil([&]() {
        pollfd pfd{m_fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 0) <= 0)
            return false;
        int nError = 0;
        socklen_t nLen = sizeof nError;
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &nError, &nLen);
        bUp = nError == 0;
        return true;
    }, kWaitMs, {m_fd});
    return bUp;
}

// Takes all that has arrived without waiting. End of stream and real errors, a reset among them,
// both set m_bPeerClosed; "nothing there now" and an interrupted call just return, and the next
// Drain carries on.
void CPumpedClient::Drain()
{
    if (m_fd < 0)
        return;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            m_strReceived.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            m_bPeerClosed = true;
        return;
    }
}

// Sends everything, in parts if the socket buffer fills, and ends with PumpIdle so that the server
// gets to act on the bytes before the caller looks for a reply. The deadline is looked at only
// when a send makes no progress.
bool CPumpedClient::Send(const std::string& strBytes)
{
    size_t nDone = 0;
    const auto deadline = CClock::now() + std::chrono::milliseconds(kWaitMs);
    while (nDone < strBytes.size()) {
        const ssize_t n = ::send(m_fd, strBytes.data() + nDone, strBytes.size() - nDone, MSG_NOSIGNAL);
        if (n > 0) {
            nDone += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (MsLeft(deadline) == 0)
            return false;
        m_harness.PumpIdle();            // let the server read before we go on
        // Replies are taken in while sending: with both directions full, client and server would
        // each wait for the other to read.
        Drain();
    }
    m_harness.PumpIdle();
    return true;
}

std::string CPumpedClient::Take()
{
    std::string strOut;
    strOut.swap(m_strReceived);
    return strOut;
}

// strEnd must be the end of all that has arrived, not just occur in it, so lines that arrive
// together come back together. On a time-out or a close the caller gets whatever is there, and its
// comparison shows the difference.
std::string CPumpedClient::ReadUntil(const std::string& strEnd, int nTimeoutMs)
{
    m_harness.PumpUntil([&]() {
        Drain();
        return m_bPeerClosed || (m_strReceived.size() >= strEnd.size() &&
               m_strReceived.compare(m_strReceived.size() - strEnd.size(), strEnd.size(), strEnd) == 0);
    }, nTimeoutMs, {m_fd});
    return Take();
}

// nBytes is a minimum: surplus bytes are returned too, so an unexpected extra reply makes the
// caller's comparison fail.
std::string CPumpedClient::ReadBytes(size_t nBytes, int nTimeoutMs)
{
    m_harness.PumpUntil([&]() {
        Drain();
        return m_bPeerClosed || m_strReceived.size() >= nBytes;
    }, nTimeoutMs, {m_fd});
    return Take();
}

bool CPumpedClient::WaitClosed(int nTimeoutMs)
{
    return m_harness.PumpUntil([&]() {
        Drain();
        return m_bPeerClosed;
    }, nTimeoutMs, {m_fd});
}

// --- CServiceHarness ---------------------------------------------------------------

CServiceHarness::CServiceHarness()
    : m_strMailRoot(m_dir.File("mail")),
      m_strProfilePath(m_dir.File("kelvra.ini")),
      m_nSmtpPort(FindFreePort()),
      m_profile(m_strProfilePath)
{
    ::mkdir(m_strMailRoot.c_str(), 0700);
    m_nPop3Port = FindFreePort();
    // The second search can come up with the first number again, and the two services need a port
    // each.
    while (m_nPop3Port == m_nSmtpPort)
        m_nPop3Port = FindFreePort();
    SetAppProfile(&m_profile);
    WriteProfileString("Mail", "Path", m_strMailRoot);
    WriteProfileString("Mail", "SmtpPort", std::to_string(m_nSmtpPort));
    WriteProfileString("Mail", "Pop3Port", std::to_string(m_nPop3Port));
    WriteProfileString("Mail", "ListenAddress", "127.0.0.1");
    SetActiveDocument(&m_doc);
    CStoreContext::Install(&m_storeContext.Get());
    CSerialSeries::Install(&m_serialSeries);
    // Every client here comes from 127.0.0.1: wrong passwords of one test must not
    // slow the next, and the dialogues would wait seconds for each. The tests of the
    // delays set their own.
    CLogonFailures::Get().Clear();
    CLogonFailures::Get().SetDelays(1, 15);
}

CServiceHarness::~CServiceHarness()
{
    // The servers stop first, while the profile, document and store context they were started with
    // are still installed. Those pointers lead to members of this object and are cleared before
    // the members go; the log-on delays outlive it and return to their defaults for the next test.
    Stop();
    CLogonFailures::Get().Clear();
    CLogonFailures::Get().SetDelays(CLogonFailures::kFirstDelayMs, CLogonFailures::kLongestDelayMs);
    CStoreContext::Install(nullptr);
    CSerialSeries::Install(nullptr);
    SetActiveDocument(nullptr);
    SetAppProfile(nullptr);
}

void CServiceHarness::AddUser(const std::string& strUser, const std::string& strMailbox,
                              const std::string& strPassword)
{
    m_doc.AddUser(strUser, strMailbox, strPassword);
    ::mkdir(MailboxDir(strMailbox).c_str(), 0700);
}

std::string CServiceHarness::MailboxDir(const std::string& strMailbox) const
{
    return m_strMailRoot + "/" + strMailbox;
}

// Message 2 of "annbox" is annbox/annbox.2 under the mail root.
std::string CServiceHarness::MessageFile(const std::string& strMailbox, int n) const
{
    return MailboxDir(strMailbox) + "/" + strMailbox + "." + std::to_string(n);
}

void CServiceHarness::StoreMessage(const std::string& strUser, const std::string& strText)
{
    CMailServer server;
    std::string strMessage = strText;
    std::string strNote;
    ASSERT_TRUE(server.NewMail());
    ASSERT_EQ(server.OpenMailbox(strUser), 0);
    ASSERT_TRUE(server.SaveMessage(strMessage, strNote));
    // The last number reached by the save is carried over LoadIndex, so that SaveIndex works with
    // it whatever the load puts there.
    const int nLast = server.m_nLastNumber;
    ASSERT_TRUE(server.LoadIndex(false));
    server.m_nLastNumber = nLast;
    ASSERT_TRUE(server.SaveIndex());
}

bool CServiceHarness::Start()
{
    const CServerStartResult result = StartServers(&m_trace, &m_wnd);
    return result.bSmtpStarted && result.bPop3Started;
}

void CServiceHarness::Stop()
{
    StopServers();
}

// One round runs the reactor, asks fnDone, then sleeps in poll until the server or a client socket
// has input. fnDone comes before the deadline check, so it is asked at least once even with a
// time-out of 0.
bool CServiceHarness::PumpUntil(const std::function<bool()>& fnDone, int nTimeoutMs,
                                const std::vector<int>& extraFds)
{
    CReactor& reactor = CReactor::Get();
    const auto deadline = CClock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        reactor.RunReady();
        if (fnDone())
            return true;
        const int nLeft = MsLeft(deadline);
        if (nLeft == 0)
            return false;
        std::vector<pollfd> fds;
        fds.push_back({reactor.GetPollDescriptor(), POLLIN, 0});
        for (const int fd : extraFds)
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        int nWait = reactor.GetNextTimeoutMs();
        // A negative value would make poll wait without end. With -1 from the reactor and 7 ms
        // left, the wait becomes 20 and then 7.
        if (nWait < 0 || nWait > 20)
            nWait = 20;                  // look at fnDone again now and then
        if (nWait > nLeft)
            nWait = nLeft;
        ::poll(fds.data(), fds.size(), nWait);
    }
}

void CServiceHarness::PumpIdle()
{
    CReactor& reactor = CReactor::Get();
    const auto deadline = CClock::now() + std::chrono::milliseconds(kWaitMs);
    for (int nRound = 0; MsLeft(deadline) > 0; ++nRound) {
        reactor.RunReady();
        pollfd pfd{reactor.GetPollDescriptor(), POLLIN, 0};
        // The first round never ends the loop, so the reactor runs at least twice before it counts
        // as idle. Only descriptors are looked at: a timer still to come is not waited for.
        if (nRound >= 1 && ::poll(&pfd, 1, 0) <= 0)
            return;
    }
}

// What a step expects picks the check: empty means no reply at all, text ending in CR LF is
// compared whole, other text is only the start of a reply. "+OK" accepts "+OK 2 36", while
// "+OK\r\n" does not. The steps hold plain pointers, so their strings must live until the call
// returns.
void CServiceHarness::RunDialogue(CPumpedClient& client, const std::vector<CDialogueStep>& steps)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string strSend = steps[i].pszSend;
        const std::string strExpect = steps[i].pszExpect;
        SCOPED_TRACE("step " + std::to_string(i) + ": " + strSend);
        ASSERT_TRUE(client.Send(strSend));
        if (strExpect.empty()) {
            client.Drain();
            EXPECT_EQ(client.Take(), "") << "a reply where none belongs";
            continue;
        }
        // The size test comes first because size() - 2 would wrap around for shorter text.
        const bool bPrefix = strExpect.size() < 2 || strExpect.compare(strExpect.size() - 2, 2, "\r\n") != 0;
        if (bPrefix) {
            const std::string strReply = client.ReadUntil("\r\n");
            EXPECT_EQ(strReply.substr(0, strExpect.size()), strExpect) << strReply;
        } else {
            EXPECT_EQ(client.ReadBytes(strExpect.size()), strExpect);
        }
    }
}

// Accepted sessions have the same local port as their listener; what tells them apart is that
// getpeername fails on a socket with no peer. Null when there is no socket table or no match.
CSocket* CServiceHarness::Listener(int nPort)
{
    CWinsock* pWinsock = GetAppWinsock();
    for (int nKey = 1; pWinsock && nKey <= 0xFFFF; ++nKey) {
        CSocket* pSocket = pWinsock->Lookup(static_cast<uint16_t>(nKey));
        if (!pSocket)
            continue;
        sockaddr_in local{};
        socklen_t nLen = sizeof local;
        sockaddr_in peer{};
        socklen_t nPeerLen = sizeof peer;
        if (::getsockname(pSocket->m_hSocket, reinterpret_cast<sockaddr*>(&local), &nLen) == 0 &&
            ntohs(local.sin_port) == nPort &&
            ::getpeername(pSocket->m_hSocket, reinterpret_cast<sockaddr*>(&peer), &nPeerLen) != 0)
            return pSocket;
    }
    return nullptr;
}

// Finds the server's end of a client's connection: the port the client sends from is the peer port
// of its session. Both stay in network byte order, so they compare without conversion.
SOCKET CServiceHarness::SessionSocket(const CPumpedClient& client) const
{
    sockaddr_in local{};
    socklen_t nLen = sizeof local;
    ::getsockname(client.Descriptor(), reinterpret_cast<sockaddr*>(&local), &nLen);
    CWinsock* pWinsock = GetAppWinsock();
    if (pWinsock == nullptr)
        return INVALID_SOCKET;
    for (int nKey = 0; nKey <= 0xFFFF; ++nKey) {
        CSocket* pSocket = pWinsock->Lookup(static_cast<uint16_t>(nKey));
        if (pSocket == nullptr)
            continue;
        sockaddr_in peer{};
        socklen_t nPeerLen = sizeof peer;
        if (::getpeername(pSocket->m_hSocket, reinterpret_cast<sockaddr*>(&peer), &nPeerLen) == 0 &&
            peer.sin_port == local.sin_port)
            return pSocket->m_hSocket;
    }
    return INVALID_SOCKET;
}

std::string CServiceHarness::HostName()
{
    char szName[HOST_NAME_MAX + 1] = {};
    if (::gethostname(szName, sizeof szName) != 0 || szName[0] == '\0')
        return "localhost";
    // At most the first 29 characters are kept: a name of 40 loses its last 11.
    return std::string(szName, strnlen(szName, 29));
}
