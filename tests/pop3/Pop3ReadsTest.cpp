// tests/pop3/Pop3ReadsTest.cpp
//
// A POP3 session's reads of its mailbox (the index at the first command that needs it,
// the message file of RETR and TOP) made while the loop serves everyone else: a file
// system made slow for one mailbox's files holds only the session that reads them, in
// both modes and with commands pipelined behind the held one; a session that closes or
// times out while its read is out is never answered, nor is a new session that takes
// its handle; the repair of an unreadable index is traced and told on the loop thread,
// before the answer it delays, and a repair that cannot be made ends the session as a
// failed read does.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/Winsock.h"
#include "platform/FileLock.h"
#include "platform/OperatorMessage.h"
#include "platform/Profile.h"
#include "pop3/AwaySource.h"
#include "pop3/Pop3Socket.h"
#include "store/MailServer.h"
#include "store/StoreReads.h"
#include "tests/smtp/ServiceHarness.h"

namespace {

const char kGreeting[] = "+OK vorp Windows POP3 Ver1.0, Apr,15,1995\r\n";
const char kFirst[] = "Subject: one\r\n\r\nfirst body";      // 26 bytes
const char kThird[] = "Hello";

// A file system that is slow for the paths that hold g_strSlow: a read of one waits
// until the test opens the gate. Should the reader be the loop (the test's own thread),
// nobody could open it, so it gives up after kHoldMs and says so.
constexpr auto kHoldMs = std::chrono::milliseconds(1500);
std::mutex g_mutex;
std::condition_variable g_changed;
std::string g_strSlow;                   // guarded by g_mutex
bool g_bOpen = false;
int g_nHeld = 0;
int g_nLetThrough = 0;                   // reads of a slow path that still pass at once
bool g_bGaveUp = false;

void SlowRead(const std::string& strPath)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    if (g_strSlow.empty() || strPath.find(g_strSlow) == std::string::npos)
        return;
    if (g_nLetThrough > 0) {
        --g_nLetThrough;
        return;
    }
    ++g_nHeld;
    if (!g_changed.wait_for(lock, kHoldMs, [] { return g_bOpen; }))
        g_bGaveUp = true;
}

// nLetThrough: how many reads of such a path pass before they are held.
void HoldReadsOf(const std::string& strPart, int nLetThrough = 0)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_strSlow = strPart;
    g_bOpen = false;
    g_nHeld = 0;
    g_nLetThrough = nLetThrough;
    g_bGaveUp = false;
}

void OpenGate()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bOpen = true;
    g_changed.notify_all();
}

int Held()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_nHeld;
}

bool GaveUp()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_bGaveUp;
}

// Operator messages with the thread that showed them.
class CThreadMessageSink : public COperatorMessage {
public:
    void Show(const std::string& strText) override
    {
        m_messages.push_back(strText);
        m_threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> m_messages;
    std::vector<std::thread::id> m_threads;
};

}  // namespace

class Pop3Reads : public ::testing::Test {
protected:
    void SetUp() override
    {
        HoldReadsOf("");
        CStoreReads::SetReadHook(SlowRead);
        m_h.AddUser("ann", "annbox", "pw-ann");
        m_h.AddUser("cat", "catbox", "pw-cat");
        m_h.StoreMessage("ann", kFirst);
        m_h.StoreMessage("ann", "Subject: two\r\n\r\nsecond");
        m_h.StoreMessage("ann", kThird);
        m_h.StoreMessage("cat", "meow");
    }
    void TearDown() override
    {
        OpenGate();
        m_h.PumpUntil([] { return CStoreReads::Get().GetPending() == 0; });
        CStoreReads::SetReadHook(nullptr);
    }

    std::unique_ptr<CPumpedClient> LogOn(const std::string& strUser, const std::string& strPassword)
    {
        auto pClient = std::make_unique<CPumpedClient>(m_h);
        EXPECT_TRUE(pClient->Connect(m_h.m_nPop3Port));
        EXPECT_EQ(pClient->ReadBytes(sizeof kGreeting - 1), kGreeting);
        const bool bStandard = GetProfileString("Mail", "Protocol", "") == "standard";
        m_h.RunDialogue(*pClient, {
            {("USER " + strUser + "\r\n").c_str(),
             bStandard ? "+OK " : ("+OK " + strUser + " please send PASS command.\r\n").c_str()},
            {("PASS " + strPassword + "\r\n").c_str(), "+OK use command STAT to check mail!\r\n"},
        });
        return pClient;
    }
    // The server started in the standard mode or the strict one.
    bool StartIn(bool bStandard)
    {
        if (bStandard)
            WriteProfileString("Mail", "Protocol", "standard");
        return m_h.Start();
    }
    CPop3Socket* Session(const CPumpedClient& client) const
    {
        return dynamic_cast<CPop3Socket*>(GetAppWinsock()->Lookup(static_cast<uint16_t>(m_h.SessionSocket(client))));
    }
    // Sends, then pumps until the read of a slow path has begun on its thread.
    void SendHeld(CPumpedClient& client, const std::string& strCommands)
    {
        ASSERT_TRUE(client.Send(strCommands));
        ASSERT_TRUE(m_h.PumpUntil([] { return Held() > 0; }));
    }
    // What the other user gets meanwhile.
    void ServeCat()
    {
        auto pCat = LogOn("cat", "pw-cat");
        m_h.RunDialogue(*pCat, {
            {"STAT\r\n", "+OK 1 4\r\n"},
            {"RETR 1\r\n", "+OK 4 octets\r\nmeow\r\n.\r\n"},
            {"QUIT\r\n", "+OK vorp POP3 server signing off!\r\n"},
        });
    }

    CServiceHarness m_h;
};

struct CHeldCase {
    const char* pszName;
    bool bStandard;
    const char* pszSlow;         // the part of the paths whose reads are slow
    const char* pszCommands;     // sent in one write
    const char* pszAnswer;       // all they are answered with
    const char* pszStatAfter;    // STAT after them: the index was read once
};

class Pop3HeldRead : public Pop3Reads, public ::testing::WithParamInterface<CHeldCase> {};

// The read of one mailbox's file is held; meanwhile another user logs on and is
// served, the held session has had no byte of its answer and reads nothing more, and
// once the file system answers, it answers as ever, its pipelined commands in order.
TEST_P(Pop3HeldRead, OthersAreServedMeanwhile)
{
    const CHeldCase& c = GetParam();
    ASSERT_TRUE(StartIn(c.bStandard));
    auto pAnn = LogOn("ann", "pw-ann");
    HoldReadsOf(c.pszSlow);
    SendHeld(*pAnn, c.pszCommands);
    ServeCat();
    pAnn->Drain();
    EXPECT_EQ(pAnn->Pending(), "");
    CPop3Socket* pSession = Session(*pAnn);
    ASSERT_NE(pSession, nullptr);
    EXPECT_TRUE(pSession->IsReadOut());
    EXPECT_TRUE(pSession->IsInputPaused());
    OpenGate();
    EXPECT_EQ(pAnn->ReadUntil(c.pszAnswer), c.pszAnswer);
    EXPECT_FALSE(GaveUp()) << "the read was made on the loop thread";
    EXPECT_FALSE(pSession->IsReadOut());
    m_h.RunDialogue(*pAnn, {{"STAT\r\n", c.pszStatAfter}});
}

INSTANTIATE_TEST_SUITE_P(Reads, Pop3HeldRead, ::testing::Values(
    CHeldCase{"IndexAtStat", false, "annbox.mbx", "STAT\r\n", "+OK 3 53\r\n", "+OK 3 53\r\n"},
    CHeldCase{"IndexAtDele", false, "annbox.mbx", "DELE 2\r\n", "+OK message deleted\r\n", "+OK 2 31\r\n"},
    CHeldCase{"MessageOfRetr", false, "annbox.3", "RETR 3\r\n", "+OK 5 octets\r\nHello\r\n.\r\n",
              "+OK 3 53\r\n"},
    CHeldCase{"MessageOfTop", false, "annbox.1", "TOP 1 0\r\n", "+OK 26 octets\r\nSubject: one\r\n\r\n.\r\n",
              "+OK 3 53\r\n"},
    CHeldCase{"IndexPipelined", true, "annbox.mbx", "LIST\r\nDELE 1\r\nRETR 3\r\nNOOP\r\n",
              "+OK 3 53\r\n1 26\r\n2 22\r\n3 5\r\n.\r\n+OK message deleted\r\n+OK 5 octets\r\nHello\r\n.\r\n+OK\r\n",
              "+OK 2 27\r\n"},
    CHeldCase{"MessagePipelined", true, "annbox.3", "RETR 3\r\nUIDL 9\r\nNOOP\r\n",
              "+OK 5 octets\r\nHello\r\n.\r\n-ERR mail read error\r\n+OK\r\n", "+OK 3 53\r\n"}),
    [](const ::testing::TestParamInfo<CHeldCase>& info) { return std::string(info.param.pszName); });

struct CGoneCase {
    const char* pszName;
    bool bTimedOut;              // else closed by its client
};

class Pop3GoneWhileRead : public Pop3Reads, public ::testing::WithParamInterface<CGoneCase> {};

// The session ends while its read is out: the read's result is dropped when it comes
// back, and a new connection accepted under the gone session's handle is not answered
// for it. Under ASan, a late answer reaching freed memory fails here.
TEST_P(Pop3GoneWhileRead, ItsResultIsDropped)
{
    ASSERT_TRUE(m_h.Start());
    auto pAnn = LogOn("ann", "pw-ann");
    HoldReadsOf("annbox.mbx");
    SendHeld(*pAnn, "STAT\r\n");
    pAnn->Drain();
    EXPECT_EQ(pAnn->Pending(), "");
    const SOCKET hSession = m_h.SessionSocket(*pAnn);
    if (GetParam().bTimedOut) {
        for (int i = 0; i < CLineSession::kTimeOutTicks; ++i)
            GetAppWinsock()->OnSocketTimer(static_cast<unsigned>(hSession));
        EXPECT_TRUE(pAnn->WaitClosed());
        EXPECT_EQ(pAnn->Pending(), "");
    } else {
        pAnn->Close();
        ASSERT_TRUE(m_h.PumpUntil([hSession] { return GetAppWinsock()->Lookup(static_cast<uint16_t>(hSession)) == nullptr; }));
    }
    EXPECT_EQ(GetAppWinsock()->Lookup(static_cast<uint16_t>(hSession)), nullptr);

    // The client's own socket (same process) is kept off that number, and the accept
    // off any lower one.
    std::vector<int> held;
    while (held.empty() || (held.back() < hSession && held.back() >= 0))
        held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(held.back(), hSession);
    CLoopbackClient fresh;
    ASSERT_TRUE(fresh.Connect(m_h.m_nPop3Port));
    ::close(held.back());                // the one number the accept may take
    held.pop_back();
    m_h.PumpIdle();
    EXPECT_EQ(fresh.ReadUntil("\r\n", 1000), kGreeting);
    for (const int fd : held)
        ::close(fd);
    ASSERT_NE(GetAppWinsock()->Lookup(static_cast<uint16_t>(hSession)), nullptr);
    ASSERT_TRUE(fresh.SendAll("USER ann\r\n"));
    m_h.PumpIdle();
    EXPECT_EQ(fresh.ReadUntil("\r\n", 1000), "+OK ann please send PASS command.\r\n");

    ASSERT_EQ(CStoreReads::Get().GetPending(), 1);
    OpenGate();
    ASSERT_TRUE(m_h.PumpUntil([] { return CStoreReads::Get().GetPending() == 0; }));
    m_h.PumpIdle();
    EXPECT_EQ(fresh.ReadSome(200), "");
    EXPECT_FALSE(GaveUp());
    ASSERT_TRUE(fresh.SendAll("STAT\r\n"));
    m_h.PumpIdle();
    EXPECT_EQ(fresh.ReadUntil("\r\n", 1000), "-ERR this command can't exec this time\r\n");   // never logged on
}

INSTANTIATE_TEST_SUITE_P(Ends, Pop3GoneWhileRead, ::testing::Values(
    CGoneCase{"ClosedByItsClient", false}, CGoneCase{"TimedOut", true}),
    [](const ::testing::TestParamInfo<CGoneCase>& info) { return std::string(info.param.pszName); });

// An unreadable index met by a session's first STAT is repaired while the read is out:
// nothing is traced or shown before the read is back, and then, on the loop thread, the
// repair's one "-E" line and one operator message come before the answer, which is
// made from the rebuilt index.
TEST_F(Pop3Reads, RepairIsToldOnTheLoopBeforeTheAnswer)
{
    CThreadMessageSink sink;
    SetOperatorMessageSink(&sink);
    const std::string strIndex = m_h.MailboxDir("annbox") + "/annbox.mbx";
    CTempDir::WriteFile(strIndex, "\x01\x02 garbage");
    ASSERT_TRUE(m_h.Start());
    auto pAnn = LogOn("ann", "pw-ann");
    HoldReadsOf("annbox.mbx");
    SendHeld(*pAnn, "STAT\r\n");
    ServeCat();
    const std::string strHead = "-E mailbox index " + strIndex + " unreadable (";
    auto countRepairTraces = [&] {
        int n = 0;
        for (const std::string& strText : m_h.m_trace.Texts())
            n += strText.rfind(strHead, 0) == 0;
        return n;
    };
    EXPECT_EQ(countRepairTraces(), 0);
    EXPECT_TRUE(sink.m_messages.empty());
    OpenGate();
    EXPECT_EQ(pAnn->ReadUntil("\r\n"), "+OK 3 53\r\n");
    SetOperatorMessageSink(&m_h.m_messages);
    EXPECT_EQ(countRepairTraces(), 1);
    const std::vector<std::string> texts = m_h.m_trace.Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().rfind(strHead + "it holds bytes that are no mailbox index): kept as " + strIndex +
                                 ".broken-", 0), 0u) << texts.back();
    ASSERT_EQ(sink.m_messages.size(), 1u);
    EXPECT_EQ(sink.m_messages[0].rfind("The mailbox index " + strIndex + " could not be read", 0), 0u);
    EXPECT_EQ(sink.m_threads[0], std::this_thread::get_id());
    EXPECT_NE(CTempDir::ReadFile(strIndex), "\x01\x02 garbage");
    m_h.RunDialogue(*pAnn, {{"RETR 3\r\n", "+OK 5 octets\r\nHello\r\n.\r\n"}});
}

// A repair that cannot be made (another holder has the mailbox's lock): its "not
// repaired" line, then the failed read's, then its "-ERR" answer, in that order, and
// the connection is closed; the index is left for a later read, and the others go on.
TEST_F(Pop3Reads, RepairThatCannotBeMadeEndsTheSessionInOrder)
{
    const std::string strIndex = m_h.MailboxDir("annbox") + "/annbox.mbx";
    CTempDir::WriteFile(strIndex, "\x01\x02 garbage");
    ASSERT_TRUE(m_h.Start());
    auto pAnn = LogOn("ann", "pw-ann");
    CFileLock other;
    ASSERT_TRUE(other.Lock(CMailServer::MailboxLockPath(strIndex), 0));
    const size_t nBefore = m_h.m_trace.Texts().size();
    m_h.RunDialogue(*pAnn, {{"STAT\r\n", "-ERR mail read error\r\n"}});
    EXPECT_TRUE(pAnn->WaitClosed());
    const std::vector<std::string> texts = m_h.m_trace.Texts();
    ASSERT_EQ(texts.size(), nBefore + 3);
    EXPECT_EQ(texts[nBefore], "-E mailbox index " + strIndex +
                                  " unreadable (it holds bytes that are no mailbox index), not repaired: "
                                  "its mailbox is locked by another holder");
    EXPECT_EQ(texts[nBefore + 1].rfind("-E POP3 mail file error, connection closed: ", 0), 0u) << texts[nBefore + 1];
    EXPECT_EQ(texts[nBefore + 2], "-ERR mail read error");
    EXPECT_TRUE(m_h.m_messages.m_messages.empty());
    EXPECT_EQ(CTempDir::ReadFile(strIndex), "\x01\x02 garbage");
    ServeCat();
}

namespace {

// A message of many pieces: numbered lines, so that a piece lost, doubled or out of
// order shows in the text. The header is long enough to fill more than one piece.
std::string LongMessage()
{
    std::string strText;
    for (int i = 0; i < 8000; ++i)
        strText += "X-Line-" + std::to_string(i) + ": " + std::string(60, static_cast<char>('a' + i % 26)) + "\r\n";
    strText += "\r\n";
    for (int i = 0; i < 4000; ++i)
        strText += "body line " + std::to_string(i) + " " + std::string(40, static_cast<char>('A' + i % 26)) + "\r\n";
    return strText;
}

// TOP's answer for LongMessage: the header, the empty line, the first nBodyLines lines.
std::string TopOf(const std::string& strText, int nBodyLines)
{
    size_t nEnd = strText.find("\r\n\r\n") + 4;
    for (int i = 0; i < nBodyLines; ++i)
        nEnd = strText.find("\r\n", nEnd) + 2;
    return strText.substr(0, nEnd);
}

// The descriptors of this process open on strPath.
int OpenDescriptorsOf(const std::string& strPath)
{
    int nOpen = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char szTarget[4096];
        const std::string strLink = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(strLink.c_str(), szTarget, sizeof szTarget - 1);
        if (n > 0 && std::string(szTarget, static_cast<size_t>(n)) == strPath)
            ++nOpen;
    }
    return nOpen;
}

struct CBodyCase {
    const char* pszName;
    bool bStandard;
    const char* pszCommands;
    int nTopLines;               // -1: RETR
    const char* pszAfter;        // answered after the body
};

}  // namespace

class Pop3BodyAway : public Pop3Reads, public ::testing::WithParamInterface<CBodyCase> {
protected:
    void SetUp() override
    {
        Pop3Reads::SetUp();
        m_strText = LongMessage();
        m_h.StoreMessage("ann", m_strText);
        m_strFile = m_h.MailboxDir("annbox") + "/annbox.4";
    }
    std::string m_strText;
    std::string m_strFile;
};

// Where the mailbox is not on a local disk, the body is read on the reading threads a
// piece at a time: with the read of its second piece held, the session has sent its
// "+OK" line and the first piece and no more, another user is served meanwhile, and once the
// read comes back the rest follows, byte for byte, then what was pipelined behind it.
TEST_P(Pop3BodyAway, OthersAreServedWhileAPieceIsRead)
{
    const CBodyCase& c = GetParam();
    ASSERT_TRUE(StartIn(c.bStandard));
    auto pAnn = LogOn("ann", "pw-ann");
    m_h.RunDialogue(*pAnn, {{"STAT\r\n", ("+OK 4 " + std::to_string(53 + m_strText.size()) + "\r\n").c_str()}});
    const std::string strBody = c.nTopLines < 0 ? m_strText + "\r\n" : TopOf(m_strText, c.nTopLines);
    const std::string strAnswer = "+OK " + std::to_string(m_strText.size()) + " octets\r\n" + strBody + ".\r\n";
    ASSERT_GT(strBody.size(), 2 * CAwaySource::kPieceBytes);
    HoldReadsOf("annbox.4", 2);          // the open and the first piece pass
    SendHeld(*pAnn, c.pszCommands);
    // One piece: kPieceBytes of the file for RETR; for TOP whole lines up to that and one more.
    const std::string strHead = "+OK " + std::to_string(m_strText.size()) + " octets\r\n";
    std::string strFirst = pAnn->ReadBytes(strHead.size() + CAwaySource::kPieceBytes);
    ServeCat();
    pAnn->Drain();
    strFirst += pAnn->Take();
    EXPECT_EQ(strFirst, strAnswer.substr(0, strFirst.size()));
    if (c.nTopLines < 0)
        EXPECT_EQ(strFirst.size(), strHead.size() + CAwaySource::kPieceBytes) << "sent beyond the piece read";
    else
        EXPECT_LT(strFirst.size(), strHead.size() + CAwaySource::kPieceBytes + 4100) << "sent beyond the piece read";
    OpenGate();
    const std::string strRest = strAnswer.substr(strFirst.size()) + c.pszAfter;
    EXPECT_EQ(pAnn->ReadBytes(strRest.size()), strRest);
    EXPECT_FALSE(GaveUp()) << "a piece was read on the loop thread";
    ASSERT_TRUE(m_h.PumpUntil([&] { return CStoreReads::Get().GetPending() == 0; }));
    EXPECT_EQ(OpenDescriptorsOf(m_strFile), 0) << "the body's descriptor outlived its answer";
}

INSTANTIATE_TEST_SUITE_P(Reads, Pop3BodyAway, ::testing::Values(
    CBodyCase{"Retr", false, "RETR 4\r\n", -1, ""},
    CBodyCase{"Top", false, "TOP 4 3\r\n", 3, ""},
    CBodyCase{"RetrPipelined", true, "RETR 4\r\nNOOP\r\nRETR 3\r\n", -1, "+OK\r\n+OK 5 octets\r\nHello\r\n.\r\n"},
    CBodyCase{"TopPipelined", true, "TOP 4 2000\r\nNOOP\r\n", 2000, "+OK\r\n"}),
    [](const ::testing::TestParamInfo<CBodyCase>& info) { return std::string(info.param.pszName); });

// A file that shrinks while its body is read away ends the connection as a failed read
// on the loop does: its "-E" line, no terminator; the others go on.
TEST_F(Pop3Reads, BodyThatShrinksWhileReadAwayEndsTheConnection)
{
    const std::string strText = LongMessage();
    m_h.StoreMessage("ann", strText);
    const std::string strFile = m_h.MailboxDir("annbox") + "/annbox.4";
    ASSERT_TRUE(m_h.Start());
    auto pAnn = LogOn("ann", "pw-ann");
    m_h.RunDialogue(*pAnn, {{"LIST 4\r\n", ("+OK 4 " + std::to_string(strText.size()) + "\r\n").c_str()}});
    HoldReadsOf("annbox.4", 2);
    SendHeld(*pAnn, "RETR 4\r\n");
    ASSERT_EQ(::truncate(strFile.c_str(), 100000), 0);   // below the piece already read
    OpenGate();
    EXPECT_TRUE(pAnn->WaitClosed());
    const std::string strGot = pAnn->Take();
    EXPECT_EQ(strGot, "+OK " + std::to_string(strText.size()) + " octets\r\n" + strText.substr(0, CAwaySource::kPieceBytes));
    const std::vector<std::string> texts = m_h.m_trace.Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().rfind("-E POP3 mail file error, connection closed: ", 0), 0u) << texts.back();
    EXPECT_FALSE(GaveUp());
    ServeCat();
    ASSERT_TRUE(m_h.PumpUntil([] { return CStoreReads::Get().GetPending() == 0; }));
    EXPECT_EQ(OpenDescriptorsOf(strFile), 0);
}

// The connection closes while a piece is read: when the read comes back, the body is
// freed (its descriptor closed) and nothing is sent; another session on the same
// message is served in full. Under ASan a late piece reaching the freed source fails.
TEST_F(Pop3Reads, BodyOfAClosedSessionIsFreedWhenItsReadComesBack)
{
    const std::string strText = LongMessage();
    m_h.StoreMessage("ann", strText);
    const std::string strFile = m_h.MailboxDir("annbox") + "/annbox.4";
    ASSERT_TRUE(m_h.Start());
    auto pAnn = LogOn("ann", "pw-ann");
    m_h.RunDialogue(*pAnn, {{"STAT\r\n", ("+OK 4 " + std::to_string(53 + strText.size()) + "\r\n").c_str()}});
    HoldReadsOf("annbox.4", 2);
    SendHeld(*pAnn, "RETR 4\r\n");
    const SOCKET hSession = m_h.SessionSocket(*pAnn);
    pAnn->Close();
    ASSERT_TRUE(m_h.PumpUntil([hSession] { return GetAppWinsock()->Lookup(static_cast<uint16_t>(hSession)) == nullptr; }));
    EXPECT_EQ(OpenDescriptorsOf(strFile), 1) << "freed while its read was out";
    OpenGate();
    ASSERT_TRUE(m_h.PumpUntil([&] { return CStoreReads::Get().GetPending() == 0 && OpenDescriptorsOf(strFile) == 0; }));
    HoldReadsOf("");
    auto pAgain = LogOn("ann", "pw-ann");
    const std::string strAnswer = "+OK " + std::to_string(strText.size()) + " octets\r\n" + strText + "\r\n.\r\n";
    ASSERT_TRUE(pAgain->Send("RETR 4\r\n"));
    EXPECT_EQ(pAgain->ReadBytes(strAnswer.size()), strAnswer);
}
