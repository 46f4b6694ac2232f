// tests/smtp/ConnectionLimitTest.cpp
//
// Sessions per peer address over real loopback connections against the running core:
// the connection over the limit is answered with its service's refusal line and
// closed, SMTP and POP3 are counted apart, a place comes back however a session ends
// (the client's close, the time-out, a peer gone while a send waits, shutdown), and
// the profile value is read like the ports.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "net/Winsock.h"
#include "platform/Profile.h"
#include "tests/smtp/ServiceHarness.h"

namespace {

const char kSmtpGreeting[] = "220 vorp Windows SMTP Ver1.0, Apr,11,1995\r\n";
const char kPop3Greeting[] = "+OK vorp Windows POP3 Ver1.0, Apr,15,1995\r\n";

class ConnectionLimit : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_h.AddUser("ann", "annbox", "pw-ann");
        WriteProfileString("Mail", "MaxConnectionsPerAddress", "2");
        ASSERT_TRUE(m_h.Start());
    }

    int Port(bool bSmtp) const { return bSmtp ? m_h.m_nSmtpPort : m_h.m_nPop3Port; }
    std::shared_ptr<CConnectionLimit> Limit(bool bSmtp) const
    {
        CSocket* pListener = CServiceHarness::Listener(Port(bSmtp));
        return pListener ? pListener->m_pConnectionLimit : nullptr;
    }
    // A connection that has read its greeting.
    std::unique_ptr<CPumpedClient> Greeted(bool bSmtp, int nReceiveBuffer = 0)
    {
        auto pClient = std::make_unique<CPumpedClient>(m_h);
        EXPECT_TRUE(pClient->Connect(Port(bSmtp), nReceiveBuffer));
        const std::string strGreeting = bSmtp ? kSmtpGreeting : kPop3Greeting;
        EXPECT_EQ(pClient->ReadUntil("\r\n"), strGreeting);
        return pClient;
    }

    CServiceHarness m_h;
};

struct CServiceCase { const char* pszName; bool bSmtp; const char* pszRefusal; const char* pszTrace; };
class ConnectionLimitRefusal : public ConnectionLimit, public ::testing::WithParamInterface<CServiceCase> {};

TEST_P(ConnectionLimitRefusal, ConnectionOverTheLimitIsRefusedAndClosed)
{
    const bool bSmtp = GetParam().bSmtp;
    auto pFirst = Greeted(bSmtp);
    auto pSecond = Greeted(bSmtp);
    // The other service counts its own sessions: two more are greeted there.
    auto pOtherFirst = Greeted(!bSmtp);
    auto pOtherSecond = Greeted(!bSmtp);
    const int nSessions = GetAppWinsock()->GetTableCount();

    CPumpedClient third(m_h);
    ASSERT_TRUE(third.Connect(Port(bSmtp)));
    EXPECT_TRUE(third.WaitClosed());
    EXPECT_EQ(third.Take(), std::string(GetParam().pszRefusal) + "\r\n");   // no greeting before it
    EXPECT_TRUE(m_h.m_trace.Contains(std::string(GetParam().pszTrace) + "127.0.0.1"));
    EXPECT_EQ(GetAppWinsock()->GetTableCount(), nSessions);
    EXPECT_EQ(Limit(bSmtp)->GetCount("127.0.0.1"), 2);

    // A place freed by a session's end is taken by the next connection.
    pFirst->Close();
    ASSERT_TRUE(m_h.PumpUntil([&] { return Limit(bSmtp)->GetCount("127.0.0.1") == 1; }));
    auto pNext = Greeted(bSmtp);
    EXPECT_EQ(Limit(bSmtp)->GetCount("127.0.0.1"), 2);
    EXPECT_EQ(Limit(!bSmtp)->GetCount("127.0.0.1"), 2);
}

INSTANTIATE_TEST_SUITE_P(Services, ConnectionLimitRefusal, ::testing::Values(
    CServiceCase{"Smtp", true, "421 too many connections from your address",
                 "-E SMTP connection refused, too many from "},
    CServiceCase{"Pop3", false, "-ERR too many connections from your address",
                 "-E POP3 connection refused, too many from "}),
    [](const ::testing::TestParamInfo<CServiceCase>& info) { return std::string(info.param.pszName); });

// However a session ends, its place comes back.
enum EEnd { kClientClose, kTimeOut, kPeerGoneInSend };
struct CEndCase { const char* pszName; bool bSmtp; EEnd eEnd; };
class ConnectionLimitEnd : public ConnectionLimit, public ::testing::WithParamInterface<CEndCase> {};

TEST_P(ConnectionLimitEnd, SessionGivesItsPlaceBack)
{
    const bool bSmtp = GetParam().bSmtp;
    if (GetParam().eEnd == kPeerGoneInSend)
        m_h.StoreMessage("ann", std::string(4u << 20, 'm'));   // far more than the socket buffers
    auto pKept = Greeted(bSmtp);
    auto pEnding = Greeted(bSmtp, GetParam().eEnd == kPeerGoneInSend ? 4096 : 0);
    ASSERT_EQ(Limit(bSmtp)->GetCount("127.0.0.1"), 2);
    switch (GetParam().eEnd) {
    case kClientClose:
        pEnding->Close();
        break;
    case kTimeOut: {
        const SOCKET hSession = m_h.SessionSocket(*pEnding);
        ASSERT_NE(hSession, INVALID_SOCKET);
        for (int i = 0; i < 10; ++i)
            GetAppWinsock()->OnSocketTimer(static_cast<unsigned>(hSession));
        break;
    }
    case kPeerGoneInSend: {
        m_h.RunDialogue(*pEnding, {
            {"USER ann\r\n", "+OK ann please send PASS command.\r\n"},
            {"PASS pw-ann\r\n", "+OK use command STAT to check mail!\r\n"},
        });
        // The RETR is read while this thread pumps, and its send waits inside that
        // pump; the client goes away from another thread meanwhile.
        const int fd = pEnding->Descriptor();
        std::thread leaver([fd] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::shutdown(fd, SHUT_RDWR);
        });
        ASSERT_EQ(::send(fd, "RETR 1\r\n", 8, MSG_NOSIGNAL), 8);
        m_h.PumpUntil([&] { return Limit(bSmtp)->GetCount("127.0.0.1") == 1; });
        leaver.join();
        break;
    }
    }
    EXPECT_TRUE(m_h.PumpUntil([&] { return Limit(bSmtp)->GetCount("127.0.0.1") == 1; }));
    auto pNext = Greeted(bSmtp);
    m_h.RunDialogue(*pKept, {{bSmtp ? "RSET\r\n" : "QUIT\r\n", bSmtp ? "250 Reset State\r\n" : "+OK logout !\r\n"}});
}

INSTANTIATE_TEST_SUITE_P(Ends, ConnectionLimitEnd, ::testing::Values(
    CEndCase{"SmtpClientClose", true, kClientClose},
    CEndCase{"Pop3ClientClose", false, kClientClose},
    CEndCase{"SmtpTimeOut", true, kTimeOut},
    CEndCase{"Pop3TimeOut", false, kTimeOut},
    CEndCase{"Pop3PeerGoneInsideSend", false, kPeerGoneInSend}),
    [](const ::testing::TestParamInfo<CEndCase>& info) { return std::string(info.param.pszName); });

// Shutdown ends every session; the counts, which may outlive the listeners, go to 0.
TEST_F(ConnectionLimit, ShutdownGivesEveryPlaceBack)
{
    auto pSmtp = Greeted(true);
    auto pPop3 = Greeted(false);
    const std::shared_ptr<CConnectionLimit> pSmtpLimit = Limit(true);
    const std::shared_ptr<CConnectionLimit> pPop3Limit = Limit(false);
    ASSERT_EQ(pSmtpLimit->GetCount("127.0.0.1"), 1);
    ASSERT_EQ(pPop3Limit->GetCount("127.0.0.1"), 1);
    m_h.Stop();
    EXPECT_EQ(pSmtpLimit->GetAddressCount(), 0);
    EXPECT_EQ(pPop3Limit->GetAddressCount(), 0);
}

// The profile value is read like the ports: what is not a whole number from 0 up
// gives the default.
struct CValueCase { const char* pszValue; int nWanted; };
class ConnectionLimitProfile : public ::testing::TestWithParam<CValueCase> {};

TEST_P(ConnectionLimitProfile, ValueOrDefault)
{
    CServiceHarness h;
    if (GetParam().pszValue)
        WriteProfileString("Mail", "MaxConnectionsPerAddress", GetParam().pszValue);
    ASSERT_TRUE(h.Start());
    for (const int nPort : {h.m_nSmtpPort, h.m_nPop3Port}) {
        CSocket* pListener = CServiceHarness::Listener(nPort);
        ASSERT_NE(pListener, nullptr);
        ASSERT_NE(pListener->m_pConnectionLimit, nullptr);
        EXPECT_EQ(pListener->m_pConnectionLimit->GetMaxPerAddress(), GetParam().nWanted);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, ConnectionLimitProfile, ::testing::Values(
    CValueCase{nullptr, 100}, CValueCase{"", 100}, CValueCase{"7", 7}, CValueCase{"0", 0},
    CValueCase{"-1", 100}, CValueCase{"12x", 100}, CValueCase{"many", 100},
    CValueCase{"99999999999", 100}));

}  // namespace
