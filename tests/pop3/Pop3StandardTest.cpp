// tests/pop3/Pop3StandardTest.cpp
//
// The standard mode of the POP3 session ("Protocol=standard") over real loopback
// connections: CAPA, NOOP, RSET always "+OK", command words in any case, lines
// assembled over reads and pipelined commands answered in order, the 255-octet line
// limit, stored dot-stuffing sent as stored, the connection closed after QUIT's reply,
// and RequireTls, which refuses USER and PASS off loopback only.
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "net/Winsock.h"
#include "platform/Reactor.h"
#include "pop3/Pop3Socket.h"

#include "platform/Profile.h"
#include "tests/smtp/ServiceHarness.h"

namespace {

const char kGreeting[] = "+OK vorp Windows POP3 Ver1.0, Apr,15,1995\r\n";
const char kNotNow[] = "-ERR this command can't exec this time.\r\n";
const char kCapa[] = "+OK Capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\nPIPELINING\r\nRESP-CODES\r\n.\r\n";
const char kFirst[] = "Subject: one\r\n\r\n..dotted\r\nfirst";      // 31 bytes, stuffed as it came
const char kSecond[] = "Hello";

class Pop3Standard : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_h.AddUser("ann", "annbox", "pw-ann");
        m_h.StoreMessage("ann", kFirst);
        m_h.StoreMessage("ann", kSecond);
        WriteProfileString("Mail", "Protocol", "standard");
        WriteProfileString("Mail", "RequireTls", "1");          // these clients are on loopback
        ASSERT_TRUE(m_h.Start());
    }
    std::unique_ptr<CPumpedClient> Open()
    {
        auto pClient = std::make_unique<CPumpedClient>(m_h);
        EXPECT_TRUE(pClient->Connect(m_h.m_nPop3Port));
        EXPECT_EQ(pClient->ReadBytes(sizeof kGreeting - 1), kGreeting);
        return pClient;
    }

    CServiceHarness m_h;
};

TEST_F(Pop3Standard, CommandsOfBothStates)
{
    auto pClient = Open();
    m_h.RunDialogue(*pClient, {
        {"capa\r\n", kCapa},
        {"NOOP\r\n", kNotNow},
        {"STLS\r\n", "-ERR STLS not available\r\n"},            // TLS is not set up
        {"XYZW\r\n", "-ERR unknown command\r\n"},
        {("USER " + std::string(248, 'x') + "\r\n").c_str(), ("+OK " + std::string(248, 'x') + " please send PASS command.\r\n").c_str()},
        {("USER " + std::string(249, 'x') + "\r\n").c_str(), "-ERR command line too long\r\n"},   // 256 octets
        {"user ann\r\n", "+OK ann please send PASS command.\r\n"},
        {"Pass pw-ann\r\n", "+OK use command STAT to check mail!\r\n"},
        {"rset\r\n", "+OK 0 messages undeleted\r\n"},          // +OK even with nothing marked
        {"noop\r\n", "+OK\r\n"},
        {"list\r\n", "+OK 2 36\r\n1 31\r\n2 5\r\n.\r\n"},
        {"retr 1\r\n", "+OK 31 octets\r\nSubject: one\r\n\r\n..dotted\r\nfirst\r\n.\r\n"},
        {"top 1 0\r\n", "+OK 31 octets\r\nSubject: one\r\n\r\n.\r\n"},
        {"dele 1\r\n", "+OK message deleted\r\n"},
        {"RSET\r\n", "+OK 1 messages undeleted\r\n"},
        {"dele 2\r\n", "+OK message deleted\r\n"},
        {"quit\r\n", "+OK vorp POP3 server signing off!\r\n"},
    });
    EXPECT_TRUE(pClient->WaitClosed());
    EXPECT_FALSE(CTempDir::Exists(m_h.MessageFile("annbox", 2)));
    EXPECT_TRUE(CTempDir::Exists(m_h.MessageFile("annbox", 1)));
}

// What a pipelining client sends in one write, and the same split inside words and
// CR LF: each command answered, in order.
TEST_F(Pop3Standard, PipelinedCommandsAreAnsweredInOrder)
{
    const std::string strAll =
        "USER ann\r\nPASS pw-ann\r\nSTAT\r\nRETR 1\r\nRETR 2\r\nDELE 2\r\nLIST\r\nRSET\r\nQUIT\r\n";
    const std::string strExpect =
        "+OK ann please send PASS command.\r\n+OK use command STAT to check mail!\r\n+OK 2 36\r\n"
        "+OK 31 octets\r\nSubject: one\r\n\r\n..dotted\r\nfirst\r\n.\r\n+OK 5 octets\r\nHello\r\n.\r\n"
        "+OK message deleted\r\n+OK 1 31\r\n1 31\r\n.\r\n+OK 1 messages undeleted\r\n"
        "+OK vorp POP3 server signing off!\r\n";
    for (const size_t nCut : {strAll.size(), size_t{2}, size_t{9}, size_t{30}}) {
        SCOPED_TRACE("cut at " + std::to_string(nCut));
        auto pClient = Open();
        ASSERT_TRUE(pClient->Send(strAll.substr(0, nCut)));
        m_h.PumpIdle();
        ASSERT_TRUE(pClient->Send(strAll.substr(nCut)));
        EXPECT_EQ(pClient->ReadBytes(strExpect.size()), strExpect);
        EXPECT_TRUE(pClient->WaitClosed());
    }
}

// A client that sends more commands than one turn takes, then closes its side, still
// has every one answered before the connection ends.
TEST_F(Pop3Standard, CommandsSentBeforeTheClientClosesAreAllAnswered)
{
    std::string strAll;
    std::string strExpect;
    for (int i = 0; i < 1000; ++i) {
        strAll += "NOOP\r\n";
        strExpect += std::string(kNotNow);
    }
    strAll += "QUIT\r\n";
    strExpect += "+OK logout !\r\n";
    auto pClient = Open();
    ASSERT_TRUE(pClient->Send(strAll));
    ::shutdown(pClient->Descriptor(), SHUT_WR);
    EXPECT_EQ(pClient->ReadBytes(strExpect.size()), strExpect);
    EXPECT_TRUE(pClient->WaitClosed());
}

// RequireTls is for addresses outside loopback: the fixture's client, on loopback,
// logs on without TLS; which peers count as loopback is the classifier's.
TEST(Pop3RequireTls, OnlyLoopbackPeersAreExempt)
{
    struct CCase { const char* pszAddress; bool bLoopback; };
    for (const CCase& c : {CCase{"127.0.0.1", true}, CCase{"127.8.9.10", true}, CCase{"10.0.0.1", false},
                           CCase{"192.168.1.2", false}, CCase{"::1", true}, CCase{"::ffff:127.0.0.1", true},
                           CCase{"::ffff:10.0.0.1", false}, CCase{"2001:db8::1", false}}) {
        sockaddr_storage addr{};
        if (std::string(c.pszAddress).find(':') == std::string::npos) {
            auto* pIn = reinterpret_cast<sockaddr_in*>(&addr);
            pIn->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.pszAddress, &pIn->sin_addr), 1);
        } else {
            auto* pIn6 = reinterpret_cast<sockaddr_in6*>(&addr);
            pIn6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.pszAddress, &pIn6->sin6_addr), 1);
        }
        EXPECT_EQ(IsLoopbackAddress(reinterpret_cast<const sockaddr*>(&addr)), c.bLoopback) << c.pszAddress;
    }
}

// A peer outside loopback: a session on one end of a local socket pair, whose peer
// has no IP address at all, is refused USER and PASS while TLS is off, and the same
// session on loopback (the fixture's clients) is not.
TEST_F(Pop3Standard, RequireTlsRefusesLogOnOffLoopback)
{
    CPop3Socket* pListener = nullptr;
    CWinsock* pWinsock = GetAppWinsock();
    for (int nKey = 1; nKey <= 0xFFFF && !pListener; ++nKey) {
        auto* pPop3 = dynamic_cast<CPop3Socket*>(pWinsock->Lookup(static_cast<uint16_t>(nKey)));
        sockaddr_in local{};
        socklen_t nLen = sizeof local;
        if (pPop3 && ::getsockname(pPop3->m_hSocket, reinterpret_cast<sockaddr*>(&local), &nLen) == 0 &&
            ntohs(local.sin_port) == m_h.m_nPop3Port && !pPop3->m_pMailServer)
            pListener = pPop3;
    }
    ASSERT_NE(pListener, nullptr);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    CReactor::Get().InheritSelection(pListener->m_hSocket, fds[0]);
    pListener->OnAccept(fds[0]);
    std::string strReceived;
    auto readUntil = [&](const std::string& strEnd) {
        m_h.PumpUntil([&] {
            char buffer[512];
            const ssize_t n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                strReceived.append(buffer, static_cast<size_t>(n));
            return strReceived.size() >= strEnd.size() &&
                   strReceived.compare(strReceived.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
        });
        std::string strOut;
        strOut.swap(strReceived);
        return strOut;
    };
    EXPECT_EQ(readUntil("\r\n"), kGreeting);
    const std::string strRefused = "-ERR TLS is required to log on here: use STLS or the POP3S port\r\n";
    ASSERT_EQ(::send(fds[1], "USER ann\r\nPASS pw-ann\r\nNOOP\r\n", 30, 0), 30);
    EXPECT_EQ(readUntil("time.\r\n"), strRefused + strRefused + kNotNow);
    ::close(fds[1]);
    m_h.PumpIdle();
}

TEST(Pop3StrictDefault, NoProtocolKeyKeepsTheStrictReplies)
{
    CServiceHarness h;
    h.AddUser("ann", "annbox", "pw-ann");
    ASSERT_TRUE(h.Start());
    CPumpedClient client(h);
    ASSERT_TRUE(client.Connect(h.m_nPop3Port));
    EXPECT_EQ(client.ReadBytes(sizeof kGreeting - 1), kGreeting);
    h.RunDialogue(client, {
        {"CAPA\r\n", "-ERR vorp POP3 support command:USER PASS STAT TOP  LIST RETR DELE QUIT RSET\r\n"},
        {"QUIT\r\n", "+OK logout !\r\n"},
        {"QUIT\r\n", "+OK logout !\r\n"},                       // still open
    });
}

}  // namespace
