// tests/smtp/SmtpStandardTest.cpp
//
// The standard mode of the SMTP session ("Protocol=standard") over real loopback
// connections: command words in any case, EHLO and its extensions, MAIL and RCPT with
// a blank after the colon and with parameters, the bad-sequence and unknown-command
// replies, lines assembled over reads and several commands in one read answered in
// order, the line limits, the end of the text however it is split, and the connection
// closed after QUIT's reply. The strict mode's replies are the other suite's.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "platform/Profile.h"
#include "net/LineSession.h"
#include "tests/smtp/ServiceHarness.h"

namespace {

const char kGreeting[] = "220 vorp Windows SMTP Ver1.0, Apr,11,1995\r\n";
const char kData[] = "354 Enter mail,end with '.' on a line by itself\r\n";
const char kAccepted[] = "250 Mail accepted!\r\n";

class SmtpStandard : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_h.AddUser("ann", "annbox", "pw-ann");
        m_h.AddUser("cat", "catbox", "pw-cat");
        WriteProfileString("Mail", "Protocol", "Standard");     // the value's case does not matter
        WriteProfileString("Mail", "MaxMessageSize", "2000");
        ASSERT_TRUE(m_h.Start());
        m_strHost = CServiceHarness::HostName();
    }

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

    CServiceHarness m_h;
    std::string m_strHost;
};

TEST_F(SmtpStandard, CommandsRepliesAndSequence)
{
    auto pClient = Open();
    const std::string strEhlo = "250-" + m_strHost + " Hello pc7\r\n250-PIPELINING\r\n250-SIZE 2000\r\n"
                                "250-8BITMIME\r\n250 HELP\r\n";
    const std::string strHelo = "250 " + m_strHost + " Hello pc7\r\n";
    const std::string strQuit = "221 " + m_strHost + " closing connection,vorp waiting for you next time!\r\n";
    m_h.RunDialogue(*pClient, {
        {"ehlo pc7\r\n", strEhlo.c_str()},                      // no STARTTLS: TLS is not set up
        {"Helo pc7\r\n", strHelo.c_str()},
        {"DATA\r\n", "503 Need MAIL before RCPT\r\n"},
        {"RCPT TO:<ann>\r\n", "503 Need MAIL before RCPT\r\n"},
        {"mail from: <zed@far> SIZE=120 BODY=8BITMIME\r\n", "250 <zed@far>..Sender Okay\r\n"},
        {"MAIL FROM:<zed@far>\r\n", "503 Sender already given\r\n"},
        {"DATA\r\n", "503 Need RCPT before DATA\r\n"},
        {"rcpt to: <bob>\r\n", "550 <bob>..Unknown This User\r\n"},
        {"DATA\r\n", "503 Need RCPT before DATA\r\n"},          // an unknown user is not kept
        {"RCPT TO:<ann@here> NOTIFY=NEVER\r\n", "555 Unsupported parameter\r\n"},
        {"RCPT TO:\r\n", "501 Syntax: RCPT TO:<address>\r\n"},
        {"RCPT TO:<ann@here>\r\n", "250 <ann@here>..Recipient Okay\r\n"},
        {"RSET\r\n", "250 Reset State\r\n"},
        {"DATA\r\n", "503 Need MAIL before RCPT\r\n"},
        {"MAIL FROM:<> SIZE=2001\r\n", "552 message size exceeds fixed maximum message size\r\n"},
        {"MAIL FROM:<> FOO=1\r\n", "555 Unsupported parameter\r\n"},
        {"MAIL TO:<x>\r\n", "501 Syntax: MAIL FROM:<address>\r\n"},
        {"MAIL FROM:<>\r\n", "250 <>..Sender Okay\r\n"},        // the null sender
        {"noop\r\n", "250 OK\r\n"},
        {"VRFY ann\r\n", "252 Cannot VRFY user, but will accept message and attempt delivery\r\n"},
        {"HELP\r\n", "214 Commands: HELO EHLO MAIL RCPT DATA RSET NOOP QUIT VRFY HELP STARTTLS\r\n"},
        {"STARTTLS\r\n", "502 Command not implemented\r\n"},
        {"XYZZY\r\n", "500 Command unrecognized\r\n"},
        {"\r\n", "500 Command unrecognized\r\n"},
        {("NOOP " + std::string(505, 'x') + "\r\n").c_str(), "250 OK\r\n"},     // 512 with CR LF
        {("NOOP " + std::string(506, 'x') + "\r\n").c_str(), "500 Command line too long\r\n"},
        {"quit\r\n", strQuit.c_str()},
    });
    EXPECT_TRUE(pClient->WaitClosed());                         // closed after QUIT's reply
}

// Several commands in one read, a command split over reads, and the text's end split
// anywhere: every reply comes, in order, and the message is stored whole.
TEST_F(SmtpStandard, PipelinedAndSplitInputIsAnsweredInOrder)
{
    auto pClient = Open();
    const std::string strAll =
        "EHLO pc7\r\nMAIL FROM:<zed@far>\r\nRCPT TO:<ann>\r\nRCPT TO:<bob>\r\nRCPT TO:<cat>\r\nDATA\r\n"
        "Subject: piped\r\n\r\n..dotted\r\nlast\r\n.\r\nMAIL FROM:<zed@far>\r\nRCPT TO:<cat>\r\nDATA\r\n"
        "second\r\n.\r\nNOOP\r\n";
    const std::string strEhlo = "250-" + m_strHost + " Hello pc7\r\n250-PIPELINING\r\n250-SIZE 2000\r\n"
                                "250-8BITMIME\r\n250 HELP\r\n";
    const std::string strExpect = strEhlo + "250 <zed@far>..Sender Okay\r\n250 <ann>..Recipient Okay\r\n"
                                  "550 <bob>..Unknown This User\r\n250 <cat>..Recipient Okay\r\n" + kData +
                                  kAccepted + "250 <zed@far>..Sender Okay\r\n250 <cat>..Recipient Okay\r\n" +
                                  kData + kAccepted + "250 OK\r\n";
    struct CSplit { const char* pszName; std::vector<size_t> cuts; };
    const std::vector<CSplit> splits = {
        {"all in one read", {}},
        {"byte by byte around the end of the text", {}},
        {"inside a command word and inside CR LF", {3, 30, 31}},
    };
    std::vector<size_t> byteCuts;
    const size_t nEnd = strAll.find("\r\n.\r\n");
    for (size_t i = nEnd - 2; i < nEnd + 7; ++i)
        byteCuts.push_back(i);
    int nRound = 0;
    for (CSplit split : splits) {
        SCOPED_TRACE(split.pszName);
        if (++nRound == 2)
            split.cuts = byteCuts;
        auto pSender = Open();
        size_t nFrom = 0;
        for (const size_t nCut : split.cuts) {
            ASSERT_TRUE(pSender->Send(strAll.substr(nFrom, nCut - nFrom)));
            m_h.PumpIdle();
            nFrom = nCut;
        }
        ASSERT_TRUE(pSender->Send(strAll.substr(nFrom)));
        EXPECT_EQ(pSender->ReadBytes(strExpect.size()), strExpect);
        EXPECT_EQ(Message("annbox", nRound), "Subject: piped\r\n\r\n..dotted\r\nlast");
        EXPECT_EQ(Message("catbox", 2 * nRound), "second");
    }
}

// A client that sends its whole transaction and QUIT, then closes its side (as nc -N
// does), still gets every answer: the text's 250 once its round is durable, then 221.
TEST_F(SmtpStandard, ClientThatClosesItsSideAfterQuitGetsEveryAnswer)
{
    auto pClient = Open();
    std::string strAll = "MAIL FROM:<zed@far>\r\nRCPT TO:<ann>\r\nDATA\r\nbody\r\n.\r\n";
    std::string strExpect = "250 <zed@far>..Sender Okay\r\n250 <ann>..Recipient Okay\r\n" + std::string(kData) +
                            kAccepted;
    for (int i = 0; i < 3 * CLineSession::kCommandsPerTurn; ++i) {
        strAll += "NOOP\r\n";
        strExpect += "250 OK\r\n";
    }
    strAll += "QUIT\r\n";
    ASSERT_TRUE(pClient->Send(strAll));
    ::shutdown(pClient->Descriptor(), SHUT_WR);
    const std::string strAnswers = pClient->ReadBytes(strExpect.size() + 4);
    EXPECT_EQ(strAnswers.substr(0, strExpect.size()), strExpect);
    EXPECT_EQ(strAnswers.substr(strExpect.size(), 4), "221 ");
    EXPECT_TRUE(pClient->WaitClosed());
    EXPECT_EQ(Message("annbox", 1), "body");
}

// A text line over 1,000 octets, or a text over the size limit, is read to its end
// and refused; the session goes on and the next message is stored.
TEST_F(SmtpStandard, OverlongTextLineAndOversizedTextAreRefused)
{
    struct CCase { const char* pszName; std::string strText; const char* pszReply; };
    const std::vector<CCase> cases = {
        {"line of 1001 octets", std::string(999, 'a') + "\r\nok\r\n", "500 Text line too long, message not accepted\r\n"},
        {"line over two reads, ending in a dot", std::string(40000, 'b') + ".\r\nok\r\n", "500 Text line too long, message not accepted\r\n"},
        {"over the size limit", std::string(2100, 'c').replace(900, 2, "\r\n").replace(1800, 2, "\r\n") + "\r\n",
         "552 message size exceeds fixed maximum message size\r\n"},
    };
    auto pClient = Open();
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_h.RunDialogue(*pClient, {
            {"MAIL FROM:<zed@far>\r\n", "250 <zed@far>..Sender Okay\r\n"},
            {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
            {"DATA\r\n", kData},
            {(c.strText + ".\r\n").c_str(), c.pszReply},
        });
        EXPECT_FALSE(CTempDir::Exists(m_h.MessageFile("annbox", 1)));
    }
    // A long line cut by the reads just before its last ".": what follows the cut is
    // the end of that line, not a line of its own that would end the text.
    const std::string strHead = std::string(2000, 'e');
    m_h.RunDialogue(*pClient, {
        {"MAIL FROM:<zed@far>\r\n", "250 <zed@far>..Sender Okay\r\n"},
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"DATA\r\n", kData},
        {strHead.c_str(), ""},
        {".\r\nok\r\n.\r\n", "500 Text line too long, message not accepted\r\n"},
        {"NOOP\r\n", "250 OK\r\n"},
    });
    const std::string strLongest = std::string(998, 'd') + "\r\n.\r\n";       // 1000 with CR LF
    m_h.RunDialogue(*pClient, {
        {"MAIL FROM:<zed@far>\r\n", "250 <zed@far>..Sender Okay\r\n"},
        {"RCPT TO:<ann>\r\n", "250 <ann>..Recipient Okay\r\n"},
        {"DATA\r\n", kData},
        {strLongest.c_str(), kAccepted},
    });
    EXPECT_EQ(Message("annbox", 1), std::string(998, 'd'));
}

// The strict mode stays the default: without the key, a lowercase command gets the
// help reply and QUIT leaves the connection open.
TEST(SmtpStrictDefault, NoProtocolKeyIsTheStrictMode)
{
    CServiceHarness h;
    ASSERT_TRUE(h.Start());
    CPumpedClient client(h);
    ASSERT_TRUE(client.Connect(h.m_nSmtpPort));
    EXPECT_EQ(client.ReadBytes(sizeof kGreeting - 1), kGreeting);
    const std::string strQuit = "221 " + CServiceHarness::HostName() + " closing connection,vorp waiting for you next time!\r\n";
    h.RunDialogue(client, {
        {"ehlo pc7\r\n", "250 vorp SMTP support command:HELO MAIL RCPT DATA QUIT RSET\r\n"},
        {"QUIT\r\n", strQuit.c_str()},
        {"RSET\r\n", "250 Reset State\r\n"},
    });
}

}  // namespace
