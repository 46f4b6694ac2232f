// tests/smtp/SmtpSessionTest.cpp
//
// SMTP sessions over real loopback connections against the running core: exact
// dialogues, the commands of each state, the end of the mail text split over reads,
// delivery to several recipients with the files on disk, store failures, the session
// timer, and many sessions at once.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "net/Winsock.h"
#include "platform/File.h"
#include "platform/Profile.h"
#include "smtp/SmtpSocket.h"
#include "tests/smtp/ServiceHarness.h"

namespace {

const char kGreeting[] = "220 vorp Windows SMTP Ver1.0, Apr,11,1995\r\n";

class SmtpSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_h.AddUser("ann", "annbox", "pw-ann");
        m_h.AddUser("cat", "catbox", "pw-cat");
        ASSERT_TRUE(m_h.Start());
    }
    void TearDown() override { CFileFaults::Reset(); }

    // A connected client that has read its greeting.
    std::unique_ptr<CPumpedClient> Open()
    {
        auto pClient = std::make_unique<CPumpedClient>(m_h);
        EXPECT_TRUE(pClient->Connect(m_h.m_nSmtpPort));
        EXPECT_EQ(pClient->ReadBytes(sizeof kGreeting - 1), kGreeting);
        return pClient;
    }
    std::string Message(const std::string& strMailbox, int n) const
    {
        return CTempDir::ReadFile(m_h.MessageFile(strMailbox, n));
    }
    bool HasMessage(const std::string& strMailbox, int n) const
    {
        return CTempDir::Exists(m_h.MessageFile(strMailbox, n));
    }

    CServiceHarness m_h;
};

TEST_F(SmtpSession, CommandDialogueIsAnsweredByteForByte)
{
    auto pClient = Open();
    const std::string strHost = CServiceHarness::HostName();
    const std::string strHelo = "250 " + strHost + " Hello pc7\r\n";
    const std::string strHeloEmpty = "250 " + strHost + " Hello \r\n";
    const std::string strQuit = "221 " + strHost + " closing connection,vorp waiting for you next time!\r\n";
    const std::string strHeloAgain = "250 " + strHost + " Hello again\r\n";
    m_h.RunDialogue(*pClient, {
        {"HELO pc7\r\n", strHelo.c_str()},
        {"HELO\r\n", strHeloEmpty.c_str()},
        {"MAIL FROM:<zed@far.example>\r\n", "250 <zed@far.example>..Sender Okay\r\n"},
        {"RCPT TO:<ann@here.example>\r\n", "250 <ann@here.example>..Recipient Okay\r\n"},
        {"RCPT TO:<Ann>\r\n", "550 <Ann>..Unknown This User\r\n"},
        {"RCPT TO:<bob>\r\n", "550 <bob>..Unknown This User\r\n"},
        {"RCPT TO:<cat\r\n", "250 <cat..Recipient Okay\r\n"},      // no ">": to the line end
        {"RSET\r\n", "250 Reset State\r\n"},
        {"helo pc7\r\n", "250 vorp SMTP support command:HELO MAIL RCPT DATA QUIT RSET\r\n"},
        {"\r\n", "250 vorp SMTP support command:HELO MAIL RCPT DATA QUIT RSET\r\n"},
        {"HELOX\r\n", "250 "},
        {"O MAIL\r\n", "250 "},
        {"QUIT\r\n", strQuit.c_str()},
        {"HELO again\r\n", strHeloAgain.c_str()},   // still open
    });
    EXPECT_TRUE(m_h.m_trace.Contains("+I MAIL FROM:<zed@far.example>"));
    EXPECT_TRUE(m_h.m_trace.Contains("-E Unknow Command:"));
    EXPECT_TRUE(m_h.m_trace.Contains("+I Message Receive OK!"));
    EXPECT_TRUE(m_h.m_messages.m_messages.empty());
}

// Reads that get no reply at all; the RSET after each shows the session goes on.
TEST_F(SmtpSession, MalformedAndOverlongReadsGetNoReply)
{
    struct CCase { std::string strSend; const char* pszTrace; };
    const CCase cases[] = {
        {"MAIL FROM: <ann>\r\n", "-E Error Mail Command!"},
        {"MAIL FROM:ann\r\n", "-E Error Mail Command!"},
        {"MAILFROM:<ann>\r\n", "-E Error Mail Command!"},
        {"RCPT TO: <ann>\r\n", "-E Error RCPT Command!"},
        {"RCPT to:<ann>\r\n", "-E Error RCPT Command!"},
        {"HELO " + std::string(74, 'x') + "\r\n", "-E command too long,ignore!"},
        {"RSET\r\n" + std::string(80, 'y'), "-E command too long,ignore!"},
    };
    auto pClient = Open();
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.strSend);
        m_h.m_trace.m_lines.clear();
        m_h.RunDialogue(*pClient, {{c.strSend.c_str(), ""}, {"RSET\r\n", "250 Reset State\r\n"}});
        EXPECT_TRUE(m_h.m_trace.Contains(c.pszTrace));
    }
}

TEST_F(SmtpSession, OnlyTheFirstCommandOfAReadIsCarriedOut)
{
    auto pClient = Open();
    const std::string strHelo = "250 " + CServiceHarness::HostName() + " Hello pc7\r\n";
    m_h.RunDialogue(*pClient, {
        {"HELO pc7\r\nMAIL FROM:<ann>\r\n", strHelo.c_str()},
        {"RCPT TO:<ann>\r\nDATA\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"RSET\r\n", "250 Reset State\r\n"},
    });
}

// In the data state every command word is mail text; only the end line ends it.
TEST_F(SmtpSession, DataStateTakesCommandsAsText)
{
    auto pClient = Open();
    m_h.RunDialogue(*pClient, {
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        {"QUIT\r\n", ""},
        {"RSET\r\n", ""},
        {"DATA\r\n", ""},
        {"..dots\r\n", ""},
        {"helo\r\n.\r\nQUIT\r\n", ""},                  // end line not at the end of the read
        {std::string(600, 'z').c_str(), ""},           // no length limit in the data state
        {"\r\n.\r\n", "250 Mail accepted!\r\n"},
        {"RSET\r\n", "250 Reset State\r\n"},           // back in the command state
    });
    EXPECT_EQ(Message("annbox", 1),
              "QUIT\r\nRSET\r\nDATA\r\n..dots\r\nhelo\r\n.\r\nQUIT\r\n" + std::string(600, 'z'));
}

// The same message, its bytes from the DATA line on split into two reads at every
// position, is stored whole and without its end line.
TEST_F(SmtpSession, EndLineIsFoundWhereverTheReadsSplitIt)
{
    const std::string strText = "Subject: Hi\r\n\r\nHello\r\n.\r\n";
    auto pClient = Open();
    for (size_t nSplit = 1; nSplit < strText.size(); ++nSplit) {
        SCOPED_TRACE("split at " + std::to_string(nSplit));
        m_h.RunDialogue(*pClient, {
            {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
            {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
            {strText.substr(0, nSplit).c_str(), ""},
            {strText.substr(nSplit).c_str(), "250 Mail accepted!\r\n"},
        });
        EXPECT_EQ(Message("annbox", static_cast<int>(nSplit)), "Subject: Hi\r\n\r\nHello");
    }
    // One byte per read through the whole end line.
    m_h.RunDialogue(*pClient, {
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        {"Bye", ""}, {"\r", ""}, {"\n", ""}, {".", ""}, {"\r", ""},
        {"\n", "250 Mail accepted!\r\n"},
    });
    EXPECT_EQ(Message("annbox", static_cast<int>(strText.size())), "Bye");
}

TEST_F(SmtpSession, EmptyTextZeroBytesAndTheDataLineEnd)
{
    auto pClient = Open();
    const std::string strZeros("A\0B\0\r\n\0", 7);
    m_h.RunDialogue(*pClient, {
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        {".\r\n", "250 Mail accepted!\r\n"},          // the DATA line's CR LF starts the end
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
    });
    ASSERT_TRUE(pClient->Send(strZeros + "\r\n.\r\n"));
    EXPECT_EQ(pClient->ReadUntil("\r\n"), "250 Mail accepted!\r\n");
    EXPECT_EQ(Message("annbox", 1), "");
    EXPECT_EQ(Message("annbox", 2), strZeros);
}

// A text of many reads (the server reads at most 520 bytes at a time) is stored
// byte for byte, zero bytes and a client's leading dots included.
TEST_F(SmtpSession, LargeTextIsStoredWhole)
{
    std::string strText;
    for (int i = 0; strText.size() < 300000; ++i)
        strText += (i % 7 ? "line " : "..dots ") + std::to_string(i) + std::string(1, '\0') + "\r\n";
    strText += "last";
    auto pClient = Open();
    m_h.RunDialogue(*pClient, {
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
    });
    ASSERT_TRUE(pClient->Send(strText + "\r\n.\r\n"));
    EXPECT_EQ(pClient->ReadUntil("\r\n"), "250 Mail accepted!\r\n");
    const std::string strStored = Message("annbox", 1);
    ASSERT_EQ(strStored.size(), strText.size());
    EXPECT_TRUE(strStored == strText);
}

// The reply at the end of the text speaks for every recipient kept in the list: 250
// only when each one's message is stored, 451 when any failed (the others are stored
// and may get a second copy when the sender tries again), 554 when none is left. A
// recipient refused at RCPT (bob) is not in the list; eve is a user whose mailbox
// directory is missing, so her delivery fails after RCPT accepted her.
TEST(SmtpDelivery, ReplyIsAcceptedOnlyWhenEveryRecipientIsStored)
{
    struct CCase {
        std::vector<std::string> recipients;
        const char* pszReply;
        std::vector<std::string> storedIn;      // mailboxes that get message 1
    };
    const CCase cases[] = {
        {{"ann", "bob"}, "250 Mail accepted!\r\n", {"annbox"}},
        {{"bob", "ann"}, "250 Mail accepted!\r\n", {"annbox"}},
        {{"ann@x.example", "cat@y.example"}, "250 Mail accepted!\r\n", {"annbox", "catbox"}},
        {{"ann", "eve"}, "451 SMTP resource lock,please try later\r\n", {"annbox"}},
        {{"eve", "cat"}, "451 SMTP resource lock,please try later\r\n", {"catbox"}},
        {{"bob"}, "554 no valid recipients\r\n", {}},
        {{}, "554 no valid recipients\r\n", {}},
    };
    for (const CCase& c : cases) {
        CServiceHarness h;
        h.AddUser("ann", "annbox", "pw-ann");
        h.AddUser("cat", "catbox", "pw-cat");
        h.m_doc.AddUser("eve", "evebox", "pw-eve");     // no mailbox directory
        ASSERT_TRUE(h.Start());
        CPumpedClient client(h);
        ASSERT_TRUE(client.Connect(h.m_nSmtpPort));
        EXPECT_EQ(client.ReadBytes(sizeof kGreeting - 1), kGreeting);
        for (const std::string& strTo : c.recipients) {
            ASSERT_TRUE(client.Send("RCPT TO:<" + strTo + ">\r\n"));
            client.ReadUntil("\r\n");
        }
        h.RunDialogue(client, {
            {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
            {"Hello\r\n.\r\n", c.pszReply},
        });
        for (const char* pszBox : {"annbox", "catbox"}) {
            const bool bExpected = std::find(c.storedIn.begin(), c.storedIn.end(), pszBox) != c.storedIn.end();
            EXPECT_EQ(CTempDir::Exists(h.MessageFile(pszBox, 1)), bExpected) << pszBox;
            if (bExpected) {
                EXPECT_EQ(CTempDir::ReadFile(h.MessageFile(pszBox, 1)), "Hello");
            }
        }
        EXPECT_EQ(h.m_trace.Contains("-E SMTP resource(.mbx) lock!"), c.pszReply[0] == '4');
    }
}

TEST_F(SmtpSession, NextMessageGoesOnlyToItsOwnRecipients)
{
    auto pClient = Open();
    m_h.RunDialogue(*pClient, {
        {"MAIL FROM:<zed>\r\n", "250 <zed>..Sender Okay\r\n"},
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"RCPT TO:<cat>\r\n", "250 <cat>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        {"first\r\n.\r\n", "250 Mail accepted!\r\n"},
        {"MAIL FROM:<zed>\r\n", "250 <zed>..Sender Okay\r\n"},
        {"RCPT TO:<cat>\r\n", "250 <cat>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        {"second\r\n.\r\n", "250 Mail accepted!\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        {"third\r\n.\r\n", "554 no valid recipients\r\n"},   // no recipients left
    });
    EXPECT_EQ(Message("annbox", 1), "first");
    EXPECT_FALSE(HasMessage("annbox", 2));
    EXPECT_EQ(Message("catbox", 1), "first");
    EXPECT_EQ(Message("catbox", 2), "second");
    EXPECT_FALSE(HasMessage("catbox", 3));
}

TEST_F(SmtpSession, SerialNumberIsAnsweredAfterTheAcceptLine)
{
    WriteProfileString("SerialNo", "SALES", "84,00012");
    auto pClient = Open();
    m_h.RunDialogue(*pClient, {
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"RCPT TO:<cat>\r\n", "250 <cat>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
    });
    // The placeholder is as long as a number with a three-digit year (2011 on).
    ASSERT_TRUE(pClient->Send("x-serial_no: xxSALES######\r\n\r\nbody\r\n.\r\n"));
    const std::string strReply = pClient->ReadUntil("\r\n");
    // The year part depends on today's date; the series restarts at 1 in a new year.
    const std::string strEntry = GetProfileString("SerialNo", "SALES");
    ASSERT_EQ(strEntry.size(), 9u) << strEntry;
    EXPECT_EQ(strEntry.substr(3), ",00001");
    const std::string strNumber = strEntry.substr(0, 3) + "SALES" + strEntry.substr(4);
    EXPECT_EQ(strReply, "250 Mail accepted!" + strNumber + "\r\n");
    EXPECT_EQ(Message("annbox", 1), "x-serial_no: " + strNumber + "\r\n\r\nbody");
    EXPECT_EQ(Message("catbox", 1), "x-serial_no: " + strNumber + "\r\n\r\nbody");   // one number
    m_h.RunDialogue(*pClient, {
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        {"plain\r\n.\r\n", "250 Mail accepted!\r\n"},     // no note left over
    });
}

// A store failure fails that recipient only; the session stays usable and mail
// already stored for another recipient stays.
TEST_F(SmtpSession, StoreFailureFailsOneRecipientAndTheSessionGoesOn)
{
    m_h.AddUser("dan", "danbox", "pw-dan");
    // An index that cannot be read at all (a broken one would be repaired).
    ASSERT_EQ(::mkdir((m_h.MailboxDir("danbox") + "/danbox.mbx").c_str(), 0755), 0);
    m_h.m_doc.AddUser("eve", "evebox", "pw-eve");       // no mailbox directory
    auto pClient = Open();
    m_h.RunDialogue(*pClient, {
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"RCPT TO:<dan>\r\n", "250 <dan>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        {"one\r\n.\r\n", "451 SMTP resource lock,please try later\r\n"},
        {"RCPT TO:<eve>\r\n", "250 <eve>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        {"two\r\n.\r\n", "451 SMTP resource lock,please try later\r\n"},
        {"RSET\r\n", "250 Reset State\r\n"},
    });
    EXPECT_EQ(Message("annbox", 1), "one");
    EXPECT_FALSE(CTempDir::Exists(m_h.MailboxDir("danbox") + "/danbox.1"));
    int nStoreErrors = 0;
    for (const std::string& strText : m_h.m_trace.Texts())
        nStoreErrors += strText.rfind("-E mail store error for ", 0) == 0;
    EXPECT_EQ(nStoreErrors, 2);
}

// A directory user whose message cannot be stored at all: a mailbox name that would
// lead outside the mail root (as a loaded .map file may hold), or a mailbox whose 999
// message numbers are all held by messages still in it.
TEST_F(SmtpSession, UnusableMailboxFailsWithAnErrorTrace)
{
    m_h.m_doc.AddUser("mal", "../outside", "pw-mal");
    m_h.AddUser("full", "fullbox", "pw-full");
    for (int n = 0; n < 999; ++n)
        m_h.StoreMessage("full", "kept");
    auto pClient = Open();
    for (const char* pszUser : {"mal", "full"}) {
        SCOPED_TRACE(pszUser);
        m_h.m_trace.m_lines.clear();
        const std::string strRcpt = std::string("RCPT TO:<") + pszUser + ">\r\n";
        const std::string strOkay = std::string("250 <") + pszUser + ">..Recipient Okay\r\n";
        m_h.RunDialogue(*pClient, {
            {strRcpt.c_str(), strOkay.c_str()},
            {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
            {"text\r\n.\r\n", "451 SMTP resource lock,please try later\r\n"},
        });
        EXPECT_TRUE(m_h.m_trace.Contains(std::string("-E mail not stored for ") + pszUser));
    }
    EXPECT_EQ(Message("fullbox", 1), "kept");
    EXPECT_FALSE(CTempDir::Exists(m_h.m_dir.File("outside.mbx")));
    EXPECT_FALSE(CTempDir::Exists(m_h.m_dir.File("outside.1")));
}

// An index that cannot be made durable must not be answered with 250.
TEST_F(SmtpSession, IndexWriteFailureIsNotReportedAsAccepted)
{
    auto pClient = Open();
    m_h.RunDialogue(*pClient, {
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
    });
    // Steps of the delivery: message file open and write, then in the shared sync the
    // temporary files of the unique ids and of the index and their writes, the fsyncs
    // of all three, the two renames and the directory fsync; failing every step from
    // the third on hits the sync, the ids or the index.
    bool bExhausted = false;
    for (int nStep = 1; nStep <= 16 && !bExhausted; ++nStep) {
        CFileFaults::FailAt(nStep);
        ASSERT_TRUE(pClient->Send("attempt\r\n.\r\n"));
        const std::string strReply = pClient->ReadUntil("\r\n");
        const bool bFired = CFileFaults::Fired();
        CFileFaults::Reset();
        if (bFired)
            EXPECT_EQ(strReply, "451 SMTP resource lock,please try later\r\n") << "step " << nStep;
        else
            EXPECT_EQ(strReply, "250 Mail accepted!\r\n") << "step " << nStep;
        bExhausted = !bFired;    // no step left to fail: the delivery went through
        m_h.RunDialogue(*pClient, {
            {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
            {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        });
    }
    EXPECT_TRUE(bExhausted) << "more than 16 fault-eligible steps in one delivery";
}

TEST_F(SmtpSession, TenthTimerExpiryClosesTheSession)
{
    auto pClient = Open();
    auto pOther = Open();
    const SOCKET hSession = m_h.SessionSocket(*pClient);
    ASSERT_NE(hSession, INVALID_SOCKET);
    for (int i = 0; i < 9; ++i)
        GetAppWinsock()->OnSocketTimer(static_cast<unsigned>(hSession));
    m_h.RunDialogue(*pClient, {{"RSET\r\n", "250 Reset State\r\n"}});
    GetAppWinsock()->OnSocketTimer(static_cast<unsigned>(hSession));
    EXPECT_TRUE(pClient->WaitClosed());
    EXPECT_EQ(pClient->Take(), "");                       // nothing sent on the way out
    EXPECT_TRUE(m_h.m_trace.Contains("+I(TimeOut)kill SMTP socket connect!"));
    EXPECT_EQ(GetAppWinsock()->Lookup(static_cast<uint16_t>(hSession)), nullptr);
    m_h.RunDialogue(*pOther, {{"RSET\r\n", "250 Reset State\r\n"}});
}

TEST_F(SmtpSession, ClientCloseInTheDataStateDeliversNothing)
{
    auto pClient = Open();
    m_h.RunDialogue(*pClient, {
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        {"partial text\r\n", ""},
    });
    const SOCKET hSession = m_h.SessionSocket(*pClient);
    pClient->Close();
    ASSERT_TRUE(m_h.PumpUntil([&]() { return GetAppWinsock()->Lookup(static_cast<uint16_t>(hSession)) == nullptr; }));
    EXPECT_FALSE(HasMessage("annbox", 1));
}

// Two hundred sessions open at once, interleaved command by command, each with its
// own recipient list and text.
TEST_F(SmtpSession, TwoHundredConcurrentSessionsKeepTheirOwnState)
{
    constexpr int kSessions = 200;
    // More sessions than one address may hold by default: the limit is lifted here.
    m_h.Stop();
    WriteProfileString("Mail", "MaxConnectionsPerAddress", "0");
    ASSERT_TRUE(m_h.Start());
    std::vector<std::unique_ptr<CPumpedClient>> clients;
    for (int i = 0; i < kSessions; ++i)
        clients.push_back(Open());
    const std::vector<std::string> steps = {"RCPT TO:<%>\r\n", "DATA\r\n", "text of %\r\n", ".\r\n"};
    for (const std::string& strStep : steps) {
        for (int i = 0; i < kSessions; ++i) {
            std::string strSend = strStep;
            const size_t nMark = strSend.find('%');
            if (nMark != std::string::npos)
                strSend.replace(nMark, 1, i % 2 ? "cat" : "ann");
            ASSERT_TRUE(clients[static_cast<size_t>(i)]->Send(strSend));
        }
    }
    for (int i = 0; i < kSessions; ++i) {
        const std::string strWanted = std::string(i % 2 ? "250 <cat>..Recipient Okay\r\n" : "250 <ann>..Recipient Okay\r\n") +
                                      "354 Enter mail,end with '.' on a line by itself\r\n250 Mail accepted!\r\n";
        EXPECT_EQ(clients[static_cast<size_t>(i)]->ReadBytes(strWanted.size()), strWanted) << i;
    }
    for (int n = 1; n <= kSessions / 2; ++n) {
        EXPECT_EQ(Message("annbox", n), "text of ann") << n;
        EXPECT_EQ(Message("catbox", n), "text of cat") << n;
    }
    EXPECT_FALSE(HasMessage("annbox", kSessions / 2 + 1));
}

// Fifty clients connect while the loop is busy elsewhere (here: not running at all).
// Every handshake completes in the listen queue, none is left retransmitting its SYN,
// and each client is greeted once the loop runs.
TEST_F(SmtpSession, BurstOfConnectsWaitsInTheListenQueue)
{
    constexpr int kClients = 50;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_h.m_nSmtpPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int nResult = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(nResult == 0 || errno == EINPROGRESS);
    }
    // Without the loop running nothing is accepted: a connect completes only if the
    // queue has room for it. The wait is bounded; a dropped SYN never completes here.
    int nConnected = 0;
    std::vector<bool> done(kClients, false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (nConnected < kClients && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> pfds;
        for (int i = 0; i < kClients; ++i)
            if (!done[static_cast<size_t>(i)])
                pfds.push_back(pollfd{fds[static_cast<size_t>(i)], POLLOUT, 0});
        ::poll(pfds.data(), pfds.size(), 100);
        for (int i = 0; i < kClients; ++i) {
            int nError = 0;
            socklen_t nLen = sizeof nError;
            pollfd one{fds[static_cast<size_t>(i)], POLLOUT, 0};
            if (!done[static_cast<size_t>(i)] && ::poll(&one, 1, 0) > 0 &&
                ::getsockopt(one.fd, SOL_SOCKET, SO_ERROR, &nError, &nLen) == 0 && nError == 0) {
                done[static_cast<size_t>(i)] = true;
                ++nConnected;
            }
        }
    }
    EXPECT_EQ(nConnected, kClients);
    std::vector<std::string> received(kClients);
    m_h.PumpUntil([&] {
        bool bAll = true;
        for (int i = 0; i < kClients; ++i) {
            char buffer[256];
            const ssize_t n = ::recv(fds[static_cast<size_t>(i)], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                received[static_cast<size_t>(i)].append(buffer, static_cast<size_t>(n));
            bAll = bAll && received[static_cast<size_t>(i)].size() >= sizeof kGreeting - 1;
        }
        return bAll;
    }, kWaitMs, fds);
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(received[static_cast<size_t>(i)], kGreeting) << i;
        ::close(fds[static_cast<size_t>(i)]);
    }
}


// The size limit, lowered in the profile: a text over it is read to its end line,
// answered 552 and stored nowhere, and the session is as after a delivery; a text
// within it is stored as ever.
class SmtpSizeLimit : public ::testing::Test {
protected:
    static constexpr size_t kLimit = 1000;

    void SetUp() override
    {
        m_h.AddUser("ann", "annbox", "pw-ann");
        WriteProfileString("Mail", "MaxMessageSize", std::to_string(kLimit));
        ASSERT_TRUE(m_h.Start());
        ASSERT_TRUE(m_client.Connect(m_h.m_nSmtpPort));
        ASSERT_EQ(m_client.ReadUntil("\r\n"), kGreeting);
        m_h.RunDialogue(m_client, {
            {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
            {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        });
    }
    CSmtpSocket* Session()
    {
        return dynamic_cast<CSmtpSocket*>(GetAppWinsock()->Lookup(static_cast<uint16_t>(m_h.SessionSocket(m_client))));
    }
    // nBytes of text in lines of 50 (CR LF included), without an end line in it.
    static std::string Text(size_t nBytes)
    {
        std::string strText;
        for (size_t i = 0; strText.size() < nBytes; ++i)
            strText += (i % 50 == 48) ? '\r' : (i % 50 == 49) ? '\n' : static_cast<char>('a' + i % 23);
        return strText;
    }

    CServiceHarness m_h;
    CPumpedClient m_client{m_h};
};

// nText bytes of text and the end line, sent as separate reads cut at the given
// positions of those bytes.
struct CSizeCase { const char* pszName; size_t nText; std::vector<size_t> cuts; bool bAccepted; };
class SmtpSizeLimitCases : public SmtpSizeLimit, public ::testing::WithParamInterface<CSizeCase> {};

TEST_P(SmtpSizeLimitCases, OverTheLimitIs552AndStoresNothing)
{
    const CSizeCase& c = GetParam();
    const std::string strText = Text(c.nText);
    const std::string strSent = strText + "\r\n.\r\n";
    size_t nFrom = 0;
    for (const size_t nCut : c.cuts) {
        ASSERT_TRUE(m_client.Send(strSent.substr(nFrom, nCut - nFrom)));
        nFrom = nCut;
    }
    ASSERT_TRUE(m_client.Send(strSent.substr(nFrom)));
    if (c.bAccepted) {
        EXPECT_EQ(m_client.ReadUntil("\r\n"), "250 Mail accepted!\r\n");
        EXPECT_TRUE(CTempDir::ReadFile(m_h.MessageFile("annbox", 1)) == strText);
    } else {
        EXPECT_EQ(m_client.ReadUntil("\r\n"), "552 message size exceeds fixed maximum message size\r\n");
        EXPECT_FALSE(CTempDir::Exists(m_h.MessageFile("annbox", 1)));
        EXPECT_TRUE(m_h.m_trace.Contains("-E mail text over the size limit discarded, bytes: " +
                                         std::to_string(c.nText)));
    }
    CSmtpSocket* pSession = Session();
    ASSERT_NE(pSession, nullptr);
    EXPECT_FALSE(pSession->m_bInData);
    EXPECT_TRUE(pSession->m_recipients.empty());
    // The next transaction is served as ever.
    const int nNext = c.bAccepted ? 2 : 1;
    m_h.RunDialogue(m_client, {
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        {"next\r\n.\r\n", "250 Mail accepted!\r\n"},
    });
    EXPECT_EQ(CTempDir::ReadFile(m_h.MessageFile("annbox", nNext)), "next");
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmtpSizeLimitCases, ::testing::Values(
    CSizeCase{"OneReadBelow", 999, {}, true},
    CSizeCase{"ExactlyTheLimit", 1000, {}, true},
    CSizeCase{"LimitWithTheEndLineAlone", 1000, {1000}, true},
    CSizeCase{"LimitWithTheEndLineCut", 1000, {1002, 1003}, true},
    CSizeCase{"OneByteOver", 1001, {}, false},
    CSizeCase{"OneByteOverEndLineCut", 1001, {1001, 1003}, false},
    CSizeCase{"FarOverInSmallReads", 7000, {300, 999, 1000, 1001, 1006, 4000, 7001, 7002, 7004}, false}),
    [](const ::testing::TestParamInfo<CSizeCase>& info) { return std::string(info.param.pszName); });

// The session holds at most the limit and an end line of text: once over, what it had
// is let go, and what follows (commands included) is read and dropped until the end.
TEST_F(SmtpSizeLimit, TextOverTheLimitIsNotKept)
{
    CSmtpSocket* pSession = Session();
    ASSERT_NE(pSession, nullptr);
    ASSERT_TRUE(m_client.Send(Text(990)));
    ASSERT_TRUE(m_h.PumpUntil([&] { return pSession->m_strMailText.size() == 990; }));
    EXPECT_LE(pSession->m_strMailText.capacity(), kLimit + 5);
    ASSERT_TRUE(m_client.Send(Text(15)));
    ASSERT_TRUE(m_h.PumpUntil([&] { return pSession->m_strMailText.size() == 1005; }));
    EXPECT_LE(pSession->m_strMailText.capacity(), kLimit + 5);   // 1005 may yet be 1000 and an end
    ASSERT_TRUE(m_client.Send("x"));
    ASSERT_TRUE(m_h.PumpUntil([&] { return pSession->m_strMailText.empty(); }));
    EXPECT_LE(pSession->m_strMailText.capacity(), std::string().capacity());
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(m_client.Send("\r\nQUIT\r\n" + Text(400)));
    EXPECT_TRUE(pSession->m_bInData);
    EXPECT_LE(pSession->m_strMailText.capacity(), std::string().capacity());
    ASSERT_TRUE(m_client.Send("\r\n.\r\n"));
    // The first line back: none of the QUITs was taken as a command.
    EXPECT_EQ(m_client.ReadUntil("\r\n"), "552 message size exceeds fixed maximum message size\r\n");
    EXPECT_TRUE(m_h.m_trace.Contains("-E mail text over the size limit discarded, bytes: " +
                                     std::to_string(1006 + 20 * 408)));
}

// The profile value is read like the ports: what is not a whole number from 0 up
// gives the default of 25 MiB; 0 is no limit.
struct CSizeValueCase { const char* pszValue; uint64_t nWanted; };
class SmtpSizeLimitProfile : public ::testing::TestWithParam<CSizeValueCase> {};

TEST_P(SmtpSizeLimitProfile, ValueOrDefault)
{
    CServiceHarness h;
    if (GetParam().pszValue)
        WriteProfileString("Mail", "MaxMessageSize", GetParam().pszValue);
    ASSERT_TRUE(h.Start());
    auto* pListener = dynamic_cast<CSmtpSocket*>(CServiceHarness::Listener(h.m_nSmtpPort));
    ASSERT_NE(pListener, nullptr);
    EXPECT_EQ(pListener->m_nMaxMessageSize, GetParam().nWanted);
    CPumpedClient client(h);
    ASSERT_TRUE(client.Connect(h.m_nSmtpPort));
    ASSERT_EQ(client.ReadUntil("\r\n"), kGreeting);
    auto* pSession = dynamic_cast<CSmtpSocket*>(GetAppWinsock()->Lookup(static_cast<uint16_t>(h.SessionSocket(client))));
    ASSERT_NE(pSession, nullptr);
    EXPECT_EQ(pSession->m_nMaxMessageSize, GetParam().nWanted);   // handed on at accept
}

INSTANTIATE_TEST_SUITE_P(Values, SmtpSizeLimitProfile, ::testing::Values(
    CSizeValueCase{nullptr, 26214400}, CSizeValueCase{"", 26214400}, CSizeValueCase{"0", 0},
    CSizeValueCase{"1000", 1000}, CSizeValueCase{"99999999999", 99999999999ull},
    CSizeValueCase{"-1", 26214400}, CSizeValueCase{"25M", 26214400}));

// No limit: a text far over the default size of the tests above is stored whole.
TEST(SmtpSizeLimitOff, ZeroTakesAnySize)
{
    CServiceHarness h;
    h.AddUser("ann", "annbox", "pw-ann");
    WriteProfileString("Mail", "MaxMessageSize", "0");
    ASSERT_TRUE(h.Start());
    CPumpedClient client(h);
    ASSERT_TRUE(client.Connect(h.m_nSmtpPort));
    ASSERT_EQ(client.ReadUntil("\r\n"), kGreeting);
    const std::string strText(200000, 'z');
    h.RunDialogue(client, {
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
    });
    ASSERT_TRUE(client.Send(strText + "\r\n.\r\n"));
    EXPECT_EQ(client.ReadUntil("\r\n"), "250 Mail accepted!\r\n");
    EXPECT_EQ(CTempDir::ReadFile(h.MessageFile("annbox", 1)).size(), strText.size());
}

}  // namespace
