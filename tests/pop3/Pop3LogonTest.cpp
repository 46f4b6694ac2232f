// tests/pop3/Pop3LogonTest.cpp
//
// PASS beside the loop: the argon2id pass runs on a hashing thread while the session's
// reads are held and other sessions are served; the answer comes back on the loop
// thread and is dropped when its session has gone (timed out, closed, shut down, its
// handle taken by a new connection). A repeated right password is confirmed from
// memory; a directory changed during the pass decides the answer.
// Wrong passwords: answered after the address's delay, which the tests end by calling
// the session's delay handler (its real timer set too far off to fire), except for
// one short test of the real 1-second timer; the fifth failure closes the connection.
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "admin/Password.h"
#include "admin/PasswordChecks.h"
#include "net/Winsock.h"
#include "pop3/LogonFailures.h"
#include "pop3/Pop3Socket.h"
#include "tests/smtp/ServiceHarness.h"

namespace {

const char kGreeting[] = "+OK vorp Windows POP3 Ver1.0, Apr,15,1995\r\n";
const char kLoggedOn[] = "+OK use command STAT to check mail!\r\n";
const char kLogonError[] = "-ERR logon error,try again!\r\n";

// An argon2id string at the top of the accepted cost (4 x 19 MiB, 8 passes): a pass
// takes long enough (a few hundred milliseconds) for a test to act while it runs.
std::string SlowHash(const std::string& strPassword)
{
    EXPECT_GE(sodium_init(), 0);
    char out[crypto_pwhash_STRBYTES];
    EXPECT_EQ(crypto_pwhash_str_alg(out, strPassword.data(), strPassword.size(), kMaxStoredPasses,
                                    kMaxStoredMemoryKiB * 1024u, crypto_pwhash_ALG_ARGON2ID13), 0);
    return out;
}

class Pop3Logon : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_h.AddUser("ann", "annbox", "pw-ann");
        m_h.AddUser("slow", "slowbox", "x");
        m_h.m_doc.m_passwords.SetAt("slow", SlowHash("pw-slow"));
        m_h.StoreMessage("ann", "Hello");
        ASSERT_TRUE(m_h.Start());
    }
    void TearDown() override
    {
        m_h.Stop();
        EXPECT_EQ(CPasswordChecks::Get().GetPending(), 0);
    }

    std::unique_ptr<CPumpedClient> Open()
    {
        auto pClient = std::make_unique<CPumpedClient>(m_h);
        EXPECT_TRUE(pClient->Connect(m_h.m_nPop3Port));
        EXPECT_EQ(pClient->ReadBytes(sizeof kGreeting - 1), kGreeting);
        return pClient;
    }
    CPop3Socket* Session(const CPumpedClient& client) const
    {
        const SOCKET hSession = m_h.SessionSocket(client);
        return dynamic_cast<CPop3Socket*>(GetAppWinsock()->Lookup(static_cast<uint16_t>(hSession)));
    }
    // USER, then PASS sent without waiting for its answer; the session has read it.
    CPop3Socket* StartPass(CPumpedClient& client, const std::string& strUser, const std::string& strPassword)
    {
        m_h.RunDialogue(client, {{("USER " + strUser + "\r\n").c_str(),
                                  ("+OK " + strUser + " please send PASS command.\r\n").c_str()}});
        EXPECT_TRUE(client.Send("PASS " + strPassword + "\r\n"));
        return Session(client);
    }
    bool ChecksDone()
    {
        return m_h.PumpUntil([] { return CPasswordChecks::Get().GetPending() == 0; }, 20000);
    }

    CServiceHarness m_h;
};

// While one session's pass runs, another logs on, reads and is answered; the first
// session's next command, sent before its answer, is read only after it.
TEST_F(Pop3Logon, OthersAreServedWhileAPassRuns)
{
    auto pSlow = Open();
    auto pAnn = Open();
    CPop3Socket* pSlowSession = StartPass(*pSlow, "slow", "pw-slow");
    ASSERT_NE(pSlowSession, nullptr);
    EXPECT_TRUE(pSlowSession->IsLogonPending());
    ASSERT_TRUE(pSlow->Send("STAT\r\n"));          // held: not read in the authorization state

    m_h.RunDialogue(*pAnn, {
        {"USER ann\r\n", "+OK ann please send PASS command.\r\n"},
        {"PASS pw-ann\r\n", kLoggedOn},
        {"RETR 1\r\n", "+OK 5 octets\r\nHello\r\n.\r\n"},
    });
    EXPECT_TRUE(pSlowSession->IsLogonPending()) << "the slow pass ended before the other session was served";
    EXPECT_EQ(pSlow->Pending(), "");

    EXPECT_EQ(pSlow->ReadBytes(sizeof kLoggedOn - 1 + 8, 20000), std::string(kLoggedOn) + "+OK 0 0\r\n");
    EXPECT_FALSE(pSlowSession->IsLogonPending());
    EXPECT_TRUE(m_h.m_trace.Contains("+I (POP3) slow Logon!"));
}

// A wrong password, an unknown user and no USER at all each run a full pass (the
// unknown ones against the dummy hash) and are refused; the right one is accepted.
TEST_F(Pop3Logon, EveryRefusalRunsOnePass)
{
    struct CCase { const char* pszUser; const char* pszPassword; bool bAccepted; };
    const CCase cases[] = {
        {"ann", "pw-anN", false}, {"nobody", "pw-ann", false}, {"", "pw-ann", false},
        {"ann", "pw-ann", true},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszUser) + " / " + c.pszPassword);
        auto pClient = Open();
        const int nBefore = FullPasswordVerifications();
        StartPass(*pClient, c.pszUser, c.pszPassword);
        const std::string strWanted = c.bAccepted ? kLoggedOn : kLogonError;
        EXPECT_EQ(pClient->ReadBytes(strWanted.size(), 20000), strWanted);
        EXPECT_EQ(FullPasswordVerifications() - nBefore, 1);
    }
}

// The right password again: confirmed from memory on the loop thread, no pass, no job.
TEST_F(Pop3Logon, RepeatedRightPasswordIsConfirmedFromMemory)
{
    auto pFirst = Open();
    StartPass(*pFirst, "slow", "pw-slow");
    EXPECT_EQ(pFirst->ReadBytes(sizeof kLoggedOn - 1, 20000), kLoggedOn);
    auto pSecond = Open();
    const int nBefore = FullPasswordVerifications();
    CPop3Socket* pSession = StartPass(*pSecond, "slow", "pw-slow");
    ASSERT_NE(pSession, nullptr);
    EXPECT_FALSE(pSession->IsLogonPending());
    EXPECT_EQ(CPasswordChecks::Get().GetPending(), 0);
    EXPECT_EQ(pSecond->ReadBytes(sizeof kLoggedOn - 1), kLoggedOn);
    EXPECT_EQ(FullPasswordVerifications(), nBefore);
}

// The operator changes the user's password while the pass of the old one runs: the
// answer follows the directory as it is when the pass ends.
TEST_F(Pop3Logon, PasswordChangedDuringThePassIsRefused)
{
    auto pClient = Open();
    CPop3Socket* pSession = StartPass(*pClient, "slow", "pw-slow");
    ASSERT_NE(pSession, nullptr);
    ASSERT_TRUE(pSession->IsLogonPending());
    m_h.m_doc.m_passwords.SetAt("slow", HashPassword("new"));
    EXPECT_EQ(pClient->ReadBytes(sizeof kLogonError - 1, 20000), kLogonError);
    m_h.RunDialogue(*pClient, {{"PASS new\r\n", kLoggedOn}});
}

// Sessions that end while their pass runs are never touched again: one times out,
// one is closed by its client, and a new connection that may take the first one's
// handle is not answered for it. Run under ASan, a late answer reaching freed memory
// fails here.
TEST_F(Pop3Logon, AnswerForAGoneSessionIsDropped)
{
    auto pTimedOut = Open();
    auto pClosed = Open();
    CPop3Socket* pSession = StartPass(*pTimedOut, "slow", "pw-slow");
    ASSERT_NE(pSession, nullptr);
    ASSERT_TRUE(pSession->IsLogonPending());
    const SOCKET hSession = m_h.SessionSocket(*pTimedOut);
    StartPass(*pClosed, "slow", "pw-slow");
    for (int i = 0; i < 10; ++i)
        GetAppWinsock()->OnSocketTimer(static_cast<unsigned>(hSession));
    EXPECT_TRUE(pTimedOut->WaitClosed());
    pClosed->Close();
    ASSERT_GT(CPasswordChecks::Get().GetPending(), 0) << "the passes ended before the sessions did";

    // A new connection accepted under the gone session's handle: the client's own
    // socket (same process) is kept off that number while it connects.
    const int fdHold = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(fdHold, hSession);
    CLoopbackClient fresh;
    ASSERT_TRUE(fresh.Connect(m_h.m_nPop3Port));
    ::close(fdHold);
    m_h.PumpIdle();
    EXPECT_EQ(fresh.ReadUntil("\r\n", 1000), kGreeting);
    EXPECT_NE(GetAppWinsock()->Lookup(static_cast<uint16_t>(hSession)), nullptr);
    ASSERT_TRUE(ChecksDone());
    m_h.PumpIdle();
    EXPECT_EQ(fresh.ReadSome(200), "");
    ASSERT_TRUE(fresh.SendAll("STAT\r\n"));
    m_h.PumpIdle();
    EXPECT_EQ(fresh.ReadUntil("\r\n", 1000), "-ERR this command can't exec this time\r\n");
    EXPECT_FALSE(m_h.m_trace.Contains("+I (POP3) slow Logon!"));
}

// A session that goes while its pass still waits for a free hashing thread takes no
// pass at all: clients that send PASS and leave cannot pile up work for the threads.
TEST_F(Pop3Logon, PassOfAGoneSessionIsSkippedIfNotStarted)
{
    const int nThreads = CPasswordChecks::Threads();
    std::vector<std::unique_ptr<CPumpedClient>> busy;
    const int nBefore = FullPasswordVerifications();
    const int nSkippedBefore = CPasswordChecks::SkippedPasses();
    for (int i = 0; i < nThreads; ++i) {
        busy.push_back(Open());
        StartPass(*busy.back(), "slow", "pw-slow-wrong");   // every thread busy for a while
    }
    auto pLeaving = Open();
    ASSERT_NE(StartPass(*pLeaving, "ann", "pw-ann"), nullptr);
    const SOCKET hLeaving = m_h.SessionSocket(*pLeaving);
    for (int i = 0; i < 10; ++i)
        GetAppWinsock()->OnSocketTimer(static_cast<unsigned>(hLeaving));
    ASSERT_TRUE(ChecksDone());
    EXPECT_EQ(CPasswordChecks::SkippedPasses() - nSkippedBefore, 1);
    EXPECT_EQ(FullPasswordVerifications() - nBefore, nThreads);
}

// Shutdown while a pass runs: the servers stop, the threads are joined, nothing is
// answered and nothing is left pending.
TEST_F(Pop3Logon, ShutdownWhileAPassRuns)
{
    auto pClient = Open();
    CPop3Socket* pSession = StartPass(*pClient, "slow", "pw-slow");
    ASSERT_NE(pSession, nullptr);
    ASSERT_TRUE(pSession->IsLogonPending());
    m_h.Stop();
    EXPECT_EQ(CPasswordChecks::Get().GetPending(), 0);
    EXPECT_EQ(GetAppWinsock(), nullptr);
    pClient->Drain();
    EXPECT_EQ(pClient->Take(), "");
    EXPECT_FALSE(m_h.m_trace.Contains("+I (POP3) slow Logon!"));
}

// The delay tests: the real timer is set far off, and the test ends each delay itself.
class Pop3LogonDelay : public Pop3Logon {
protected:
    void SetUp() override
    {
        Pop3Logon::SetUp();
        CLogonFailures::Get().SetDelays(kFarOffMs, kFarOffMs);
    }
    // Pumps until the pass has ended and the session waits out its delay.
    bool WaitDelayed(CPop3Socket* pSession)
    {
        return pSession && m_h.PumpUntil([pSession] { return pSession->IsLogonDelayed(); }, 20000);
    }
    static constexpr int kFarOffMs = 600000;
};

// A wrong password and an unknown user: traced with the user and the address at once,
// answered only when the delay ends, the session reading nothing meanwhile while
// another session is served; each failure counts for the address.
TEST_F(Pop3LogonDelay, WrongPasswordIsAnsweredWhenItsDelayEnds)
{
    struct CCase { const char* pszUser; const char* pszPassword; };
    const CCase cases[] = {{"ann", "guess"}, {"nobody", "pw-ann"}};
    int nFailures = 0;
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszUser);
        auto pGuesser = Open();
        auto pOther = Open();
        CPop3Socket* pSession = StartPass(*pGuesser, c.pszUser, c.pszPassword);
        ASSERT_TRUE(WaitDelayed(pSession));
        ++nFailures;
        EXPECT_TRUE(m_h.m_trace.Contains(std::string("-E logon failed for user ") + c.pszUser + " from 127.0.0.1"));
        EXPECT_EQ(CLogonFailures::Get().GetCount("127.0.0.1", CLogonFailures::CClock::now()), nFailures);
        ASSERT_TRUE(pGuesser->Send("STAT\r\n"));
        m_h.RunDialogue(*pOther, {{"USER ann\r\n", "+OK ann please send PASS command.\r\n"},
                                  {"PASS pw-ann\r\n", kLoggedOn}});       // right: at once
        m_h.PumpIdle();
        EXPECT_EQ(pGuesser->Pending(), "");
        EXPECT_TRUE(pSession->IsLogonPending());
        pSession->OnLogonDelay();
        EXPECT_FALSE(pSession->IsLogonDelayed());
        EXPECT_EQ(pGuesser->ReadUntil("time\r\n"), std::string(kLogonError) + "-ERR this command can't exec this time\r\n");
    }
}

// Four failures leave the connection open; the fifth is answered, then it is closed.
// Another connection from the same address may still log on with the right password.
TEST_F(Pop3LogonDelay, FifthFailureOnAConnectionClosesIt)
{
    auto pGuesser = Open();
    for (int i = 1; i <= CPop3Socket::kMaxLogonFailures; ++i) {
        SCOPED_TRACE(i);
        CPop3Socket* pSession = StartPass(*pGuesser, "ann", "guess" + std::to_string(i));
        ASSERT_TRUE(WaitDelayed(pSession));
        pSession->OnLogonDelay();
        EXPECT_EQ(pGuesser->ReadBytes(sizeof kLogonError - 1), kLogonError);
        if (i < CPop3Socket::kMaxLogonFailures) {
            EXPECT_FALSE(pGuesser->IsClosedByPeer());
        }
    }
    EXPECT_TRUE(pGuesser->WaitClosed());
    EXPECT_TRUE(m_h.m_trace.Contains("+I (POP3) too many failed log-ons, connection closed"));
    auto pClient = Open();
    StartPass(*pClient, "ann", "pw-ann");
    EXPECT_EQ(pClient->ReadBytes(sizeof kLoggedOn - 1, 20000), kLoggedOn);
}

// A session that ends during its delay is never answered, and its timer's end finds
// nothing to touch (short delays here, so that it comes within the test).
TEST_F(Pop3Logon, SessionGoneDuringItsDelayIsNotTouched)
{
    CLogonFailures::Get().SetDelays(200, 200);
    auto pGuesser = Open();
    auto pOther = Open();
    CPop3Socket* pSession = StartPass(*pGuesser, "ann", "guess");
    ASSERT_TRUE(pSession && m_h.PumpUntil([pSession] { return pSession->IsLogonDelayed(); }, 20000));
    const SOCKET hSession = m_h.SessionSocket(*pGuesser);
    for (int i = 0; i < 10; ++i)
        GetAppWinsock()->OnSocketTimer(static_cast<unsigned>(hSession));
    EXPECT_TRUE(pGuesser->WaitClosed());
    EXPECT_EQ(pGuesser->Take(), "");
    m_h.PumpUntil([] { return false; }, 400);
    m_h.RunDialogue(*pOther, {{"USER ann\r\n", "+OK ann please send PASS command.\r\n"}});
}

// The one test of the real timer: the first failure from an address waits one second.
TEST_F(Pop3Logon, FirstFailureWaitsOneSecondOnTheRealTimer)
{
    CLogonFailures::Get().SetDelays(CLogonFailures::kFirstDelayMs, CLogonFailures::kLongestDelayMs);
    auto pGuesser = Open();
    CPop3Socket* pSession = StartPass(*pGuesser, "ann", "guess");
    ASSERT_TRUE(pSession && m_h.PumpUntil([pSession] { return pSession->IsLogonDelayed(); }, 20000));
    const auto start = std::chrono::steady_clock::now();
    m_h.PumpUntil([] { return false; }, 500);
    EXPECT_EQ(pGuesser->Pending(), "");
    EXPECT_EQ(pGuesser->ReadBytes(sizeof kLogonError - 1, 5000), kLogonError);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// A stored string over the cost bound (or not argon2id at all) is never computed: the
// log-on fails at once, with no delay and no pass, and the trace says why.
TEST_F(Pop3LogonDelay, UncomputableStoredHashFailsAtOnce)
{
    m_h.AddUser("bomb", "bombbox", "x");
    m_h.m_doc.m_passwords.SetAt("bomb", "$argon2id$v=19$m=4194304,t=100,p=1$c2FsdHNhbHQ$aGFzaGhhc2g");
    m_h.AddUser("clear", "clearbox", "x");
    m_h.m_doc.m_passwords.SetAt("clear", "pw-clear");
    for (const char* pszUser : {"bomb", "clear"}) {
        SCOPED_TRACE(pszUser);
        auto pClient = Open();
        const int nBefore = FullPasswordVerifications();
        CPop3Socket* pSession = StartPass(*pClient, pszUser, "anything");
        ASSERT_NE(pSession, nullptr);
        EXPECT_FALSE(pSession->IsLogonPending());
        EXPECT_EQ(CPasswordChecks::Get().GetPending(), 0);
        EXPECT_EQ(pClient->ReadBytes(sizeof kLogonError - 1), kLogonError);
        EXPECT_EQ(FullPasswordVerifications(), nBefore);
        EXPECT_TRUE(m_h.m_trace.Contains(std::string("-E logon failed for user ") + pszUser +
                                         " from 127.0.0.1: its stored password hash is unreadable"
                                         " or over the cost bound"));
    }
}

}  // namespace
