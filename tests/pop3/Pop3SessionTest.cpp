// tests/pop3/Pop3SessionTest.cpp
//
// POP3 sessions over real loopback connections against the running core: the log-on
// dialogue, the commands of each state, STAT LIST RETR TOP DELE RSET QUIT with the
// mailbox files on disk, marks dropped when a session ends without QUIT, a corrupt
// index and a missing message file while other sessions go on, and the timer.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/Winsock.h"
#include "platform/File.h"
#include "pop3/Pop3Socket.h"
#include "store/MailServer.h"
#include "tests/smtp/ServiceHarness.h"

namespace {

const char kGreeting[] = "+OK vorp Windows POP3 Ver1.0, Apr,15,1995\r\n";
const char kHelp[] = "-ERR vorp POP3 support command:USER PASS STAT TOP  LIST RETR DELE QUIT RSET\r\n";
const char kNotNow[] = "-ERR this command can't exec this time.\r\n";
const char kReadError[] = "-ERR mail read error\r\n";

// Three messages of 26, 31 and 5 bytes.
const char kFirst[] = "Subject: one\r\n\r\nfirst body";
const char kSecond[] = "Subject: two\r\n\r\n..dotted\r\nline2";
const char kThird[] = "Hello";

class Pop3Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_h.AddUser("ann", "annbox", "pw-ann");
        m_h.AddUser("cat", "catbox", "pw-cat");
        m_h.StoreMessage("ann", kFirst);
        m_h.StoreMessage("ann", kSecond);
        m_h.StoreMessage("ann", kThird);
        ASSERT_TRUE(m_h.Start());
    }

    std::unique_ptr<CPumpedClient> Open()
    {
        auto pClient = std::make_unique<CPumpedClient>(m_h);
        EXPECT_TRUE(pClient->Connect(m_h.m_nPop3Port));
        EXPECT_EQ(pClient->ReadBytes(sizeof kGreeting - 1), kGreeting);
        return pClient;
    }
    std::unique_ptr<CPumpedClient> LogOn(const char* pszUser = "ann", const char* pszPassword = "pw-ann")
    {
        auto pClient = Open();
        LogOnWith(*pClient, pszUser, pszPassword);
        return pClient;
    }
    void LogOnWith(CPumpedClient& client, const std::string& strUser, const std::string& strPassword)
    {
        const std::string strUserReply = "+OK " + strUser + " please send PASS command.\r\n";
        m_h.RunDialogue(client, {
            {("USER " + strUser + "\r\n").c_str(), strUserReply.c_str()},
            {("PASS " + strPassword + "\r\n").c_str(), "+OK use command STAT to check mail!\r\n"},
        });
    }
    bool Exists(const std::string& strName) const
    {
        return CTempDir::Exists(m_h.MailboxDir("annbox") + "/" + strName);
    }

    CServiceHarness m_h;
};

TEST_F(Pop3Session, LogOnDialogue)
{
    auto pClient = Open();
    m_h.RunDialogue(*pClient, {
        {"PASS pw-ann\r\n", "-ERR logon error,try again!\r\n"},             // no USER yet
        {"USER\r\n", "+OK  please send PASS command.\r\n"},                // empty name
        {"USER Ann\r\n", "+OK Ann please send PASS command.\r\n"},
        {"PASS pw-ann\r\n", "-ERR logon error,try again!\r\n"},             // case matters
        {"USER ann\r\n", "+OK ann please send PASS command.\r\n"},
        {"PASS PW-ANN\r\n", "-ERR logon error,try again!\r\n"},
        {"PASS pw-ann\r\n", "+OK use command STAT to check mail!\r\n"},     // may try again
        {"USER cat\r\n", "-ERR can't logon at this time,QUIT first.\r\n"},
        {"PASS pw-cat\r\n", "-ERR can't logon at this time,QUIT first.\r\n"},
        {"QUIT\r\n", "+OK vorp POP3 server signing off!\r\n"},
        {"STAT\r\n", "-ERR this command can't exec this time\r\n"},
        {"QUIT\r\n", "+OK logout !\r\n"},
        {"USER cat\r\n", "+OK cat please send PASS command.\r\n"},
        {"PASS pw-cat\r\n", "+OK use command STAT to check mail!\r\n"},
        {"STAT\r\n", "+OK 0 0\r\n"},                                        // cat's own mailbox
        {"QUIT\r\n", "+OK vorp POP3 server signing off!\r\n"},
        {"PASS pw-cat\r\n", "-ERR logon error,try again!\r\n"},             // the name was used up
        {"STAT\r\n", "-ERR this command can't exec this time\r\n"},      // four failures: still open
        {"PASS pw-cat\r\n", "-ERR logon error,try again!\r\n"},
    });
    // That was the fifth failure on the connection: answered, then closed.
    EXPECT_TRUE(pClient->WaitClosed());
    EXPECT_TRUE(m_h.m_trace.Contains("+I (POP3) ann Logon!"));
    EXPECT_TRUE(m_h.m_trace.Contains("+I (POP3) cat Logon!"));
    EXPECT_TRUE(m_h.m_trace.Contains("+I (POP3) User Logout!"));
    EXPECT_TRUE(m_h.m_trace.Contains("-ERR logon error,try again!"));
    for (const std::string& strLine : m_h.m_trace.m_lines) {
        EXPECT_EQ(strLine.find("pw-"), std::string::npos) << strLine;
        EXPECT_EQ(strLine.find("PW-"), std::string::npos) << strLine;
    }
}

// What each command gets in the authorization state, and the words that are unknown
// in any state.
TEST_F(Pop3Session, CommandsOfTheAuthorizationState)
{
    auto pClient = Open();
    m_h.RunDialogue(*pClient, {
        {"STAT\r\n", "-ERR this command can't exec this time\r\n"},
        {"LIST\r\n", kNotNow},
        {"LIST 1\r\n", kNotNow},
        {"RETR 1\r\n", kNotNow},
        {"DELE 1\r\n", kNotNow},
        {"RSET\r\n", kNotNow},
        {"TOP 1 0\r\n", kNotNow},
        {"user ann\r\n", kHelp},
        {"TOP\r\n", kHelp},                  // TOP is known only with its blank
        {"CAPA\r\n", kHelp},
        {"\r\n", kHelp},
        {("USER " + std::string(76, 'x') + "\r\n").c_str(), ""},            // 81 bytes
        {"QUIT\r\n", "+OK logout !\r\n"},
    });
    EXPECT_TRUE(m_h.m_trace.Contains("-E Command too long,ignore!"));
    EXPECT_TRUE(m_h.m_trace.Contains("-ERR this command can't exec this time"));
    EXPECT_TRUE(m_h.m_trace.Contains("-ERR this command can't exec this time."));
    EXPECT_TRUE(m_h.m_trace.Contains(std::string(kHelp, sizeof kHelp - 3)));
}

TEST_F(Pop3Session, TransactionCommandsAndCommitOnDisk)
{
    auto pClient = LogOn();
    m_h.RunDialogue(*pClient, {
        {"RSET\r\n", "-ERR message undelete error\r\n"},         // nothing marked yet
        {"STAT\r\n", "+OK 3 62\r\n"},
        {"LIST\r\n", "+OK 3 62\r\n1 26\r\n2 31\r\n3 5\r\n.\r\n"},
        {"LIST \r\n", "+OK 3 62\r\n1 26\r\n2 31\r\n3 5\r\n.\r\n"},
        {"LIST 2\r\n", "+OK 2 31\r\n"},
        {"LIST 02\r\n", "+OK 2 31\r\n"},
        {"LIST 4\r\n", kReadError},
        {"RETR 3\r\n", "+OK 5 octets\r\nHello\r\n.\r\n"},
        {"RETR 2\r\n", "+OK 31 octets\r\nSubject: two\r\n\r\n..dotted\r\nline2\r\n.\r\n"},
        {"TOP 2 1\r\n", "+OK 31 octets\r\nSubject: two\r\n\r\n..dotted\r\n.\r\n"},   // both dots kept
        {"RETR 0\r\n", kReadError},
        {"RETR -1\r\n", kReadError},
        {"RETR x\r\n", kReadError},
        {"RETR\r\n", "-ERR RETR <#msg> ,invalid command parameter!\r\n"},
        {"DELE 2\r\n", "+OK message deleted\r\n"},
        {"STAT\r\n", "+OK 2 31\r\n"},
        {"LIST\r\n", "+OK 2 31\r\n1 26\r\n3 5\r\n.\r\n"},
        {"LIST 2\r\n", kReadError},
        {"RETR 2\r\n", kReadError},
        {"DELE 2\r\n", "+OK message deleted\r\n"},                // marked again
        {"DELE 4\r\n", "-ERR message delete error\r\n"},
        {"DELE 0\r\n", "-ERR message delete error\r\n"},
        {"DELE\r\n", "-ERR DELE <#msg> ,invalid command parameter!\r\n"},
        {"RSET\r\n", "+OK 1 messages undeleted\r\n"},
        {"RSET\r\n", "-ERR message undelete error\r\n"},
        {"DELE 1\r\n", "+OK message deleted\r\n"},
        {"DELE 3\r\n", "+OK message deleted\r\n"},
        {"QUIT\r\n", "+OK vorp POP3 server signing off!\r\n"},
    });
    EXPECT_FALSE(Exists("annbox.1"));
    EXPECT_TRUE(Exists("annbox.2"));
    EXPECT_FALSE(Exists("annbox.3"));
    EXPECT_EQ(CTempDir::ReadFile(m_h.MailboxDir("annbox") + "/old.1"), kFirst);
    EXPECT_EQ(CTempDir::ReadFile(m_h.MailboxDir("annbox") + "/old.3"), kThird);
    // The same connection logs on again and sees the committed mailbox.
    LogOnWith(*pClient, "ann", "pw-ann");
    m_h.RunDialogue(*pClient, {
        {"LIST\r\n", "+OK 1 31\r\n1 31\r\n.\r\n"},
        {"QUIT\r\n", "+OK vorp POP3 server signing off!\r\n"},
    });
    EXPECT_TRUE(Exists("annbox.2"));                             // no marks carried over
}

// UIDL in the strict mode: known only in the transaction state, kept out of the help
// reply; ids follow their messages across log-ons and the renumbering of a commit.
TEST_F(Pop3Session, UidlListsIdsThatFollowTheirMessages)
{
    auto pClient = Open();
    m_h.RunDialogue(*pClient, {{"UIDL\r\n", kNotNow}, {"NOOP\r\n", kHelp}});
    LogOnWith(*pClient, "ann", "pw-ann");
    ASSERT_TRUE(pClient->Send("UIDL\r\n"));
    const std::string strListing = pClient->ReadUntil("\r\n.\r\n");
    std::smatch match;
    const std::regex listing("\\+OK unique-id listing follows\r\n1 ([\\x21-\\x7e]{1,70})\r\n"
                             "2 ([\\x21-\\x7e]{1,70})\r\n3 ([\\x21-\\x7e]{1,70})\r\n\\.\r\n");
    ASSERT_TRUE(std::regex_match(strListing, match, listing)) << strListing;
    const std::string id1 = match[1], id2 = match[2], id3 = match[3];
    EXPECT_TRUE(id1 != id2 && id2 != id3 && id1 != id3);
    const std::string strLine3 = "+OK 3 " + id3 + "\r\n";
    const std::string strMarked = "+OK unique-id listing follows\r\n1 " + id1 + "\r\n3 " + id3 + "\r\n.\r\n";
    m_h.RunDialogue(*pClient, {
        {"UIDL 3\r\n", strLine3.c_str()},
        {"UIDL 03\r\n", strLine3.c_str()},
        {"UIDL 4\r\n", kReadError},
        {"UIDL 0\r\n", kReadError},
        {"DELE 2\r\n", "+OK message deleted\r\n"},
        {"UIDL 2\r\n", kReadError},
        {"UIDL\r\n", strMarked.c_str()},
        {"XYZW\r\n", kHelp},                     // the help reply does not list UIDL
        {"QUIT\r\n", "+OK vorp POP3 server signing off!\r\n"},
    });
    // After the commit the third message is number 2, with the id it had.
    LogOnWith(*pClient, "ann", "pw-ann");
    const std::string strAfter = "+OK unique-id listing follows\r\n1 " + id1 + "\r\n2 " + id3 + "\r\n.\r\n";
    m_h.RunDialogue(*pClient, {{"UIDL\r\n", strAfter.c_str()}});
}

// Each file step of QUIT's commit fails in turn (a full disk, an I/O error). The
// sign-off is sent only when the deletions are saved; otherwise the client hears
// "-ERR some deleted messages not removed" and an "-E" line is traced, and the
// session is back in the log-on state as after any QUIT.
TEST_F(Pop3Session, QuitWhoseCommitFailsSaysSo)
{
    for (int nStep = 1;; ++nStep) {
        SCOPED_TRACE("step " + std::to_string(nStep));
        ASSERT_LT(nStep, 20) << "the fault never stopped firing";
        auto pClient = LogOn();
        m_h.RunDialogue(*pClient, {{"DELE 1\r\n", "+OK message deleted\r\n"}});
        m_h.m_trace.m_lines.clear();
        CFileFaults::FailAt(nStep, ENOSPC);
        ASSERT_TRUE(pClient->Send("QUIT\r\n"));
        const std::string strReply = pClient->ReadUntil("\r\n");
        const bool bFired = CFileFaults::Fired();
        CFileFaults::Reset();
        auto pReader = LogOn();
        ASSERT_TRUE(pReader->Send("STAT\r\n"));
        const std::string strStat = pReader->ReadUntil("\r\n");
        if (strReply == "-ERR some deleted messages not removed\r\n") {
            EXPECT_TRUE(bFired);
            bool bTraced = false;
            for (const std::string& strLine : m_h.m_trace.Texts())
                bTraced = bTraced || strLine.rfind("-E POP3 QUIT: deletions not saved: ", 0) == 0;
            EXPECT_TRUE(bTraced);
            // Still listed, or (the new index's directory sync failed) not durably gone.
            EXPECT_TRUE(strStat == "+OK 3 62\r\n" || strStat == "+OK 2 36\r\n") << strStat;
        } else {
            ASSERT_EQ(strReply, "+OK vorp POP3 server signing off!\r\n");
            EXPECT_EQ(strStat, "+OK 2 36\r\n");                 // message 1 is gone
        }
        // Ended as QUIT does: the connection logs on again.
        LogOnWith(*pClient, "ann", "pw-ann");
        m_h.RunDialogue(*pReader, {{"QUIT\r\n", "+OK vorp POP3 server signing off!\r\n"}});
        m_h.RunDialogue(*pClient, {{"QUIT\r\n", "+OK vorp POP3 server signing off!\r\n"}});
        if (!bFired)
            break;
        if (strStat == "+OK 2 36\r\n")
            break;                                                 // committed despite a late fault
    }
}

// The client sends QUIT and goes away at once: the session ends while its commit is
// on the sync thread. The answer finds no session (and touches none); the deletion is
// saved all the same, and the server goes on serving.
TEST_F(Pop3Session, QuitCommitOutlivesTheSessionThatAskedForIt)
{
    auto pClient = LogOn();
    m_h.RunDialogue(*pClient, {{"DELE 2\r\n", "+OK message deleted\r\n"}});
    const SOCKET hSession = m_h.SessionSocket(*pClient);
    ASSERT_EQ(::send(pClient->Descriptor(), "QUIT\r\n", 6, MSG_NOSIGNAL), 6);
    pClient->Close();
    ASSERT_TRUE(m_h.PumpUntil([&]() { return GetAppWinsock()->Lookup(static_cast<uint16_t>(hSession)) == nullptr; }));
    // The commit ends on the sync thread after the session has gone.
    EXPECT_TRUE(m_h.PumpUntil([&]() {
        CMailServer reader;
        return reader.SelectMailbox("ann", nullptr) && reader.LoadIndex(false) && reader.m_pMails->size() == 2;
    }));
    auto pReader = LogOn();
    m_h.RunDialogue(*pReader, {
        {"STAT\r\n", "+OK 2 31\r\n"},
        {"QUIT\r\n", "+OK vorp POP3 server signing off!\r\n"},
    });
    EXPECT_EQ(CTempDir::ReadFile(m_h.MailboxDir("annbox") + "/old.2"), kSecond);
}

TEST_F(Pop3Session, MarksAreDroppedWhenTheSessionEndsWithoutQuit)
{
    {
        auto pClient = LogOn();
        m_h.RunDialogue(*pClient, {{"DELE 1\r\n", "+OK message deleted\r\n"},
                                   {"DELE 2\r\n", "+OK message deleted\r\n"}});
        const SOCKET hSession = m_h.SessionSocket(*pClient);
        pClient->Close();
        ASSERT_TRUE(m_h.PumpUntil([&]() { return GetAppWinsock()->Lookup(static_cast<uint16_t>(hSession)) == nullptr; }));
    }
    {
        auto pClient = LogOn();
        m_h.RunDialogue(*pClient, {{"DELE 3\r\n", "+OK message deleted\r\n"}});
        const SOCKET hSession = m_h.SessionSocket(*pClient);
        for (int i = 0; i < 10; ++i)
            GetAppWinsock()->OnSocketTimer(static_cast<unsigned>(hSession));
        EXPECT_TRUE(pClient->WaitClosed());
        EXPECT_EQ(pClient->Take(), "");
    }
    EXPECT_TRUE(m_h.m_trace.Contains("+I(TimeOut)kill POP3 socket connect!"));
    auto pClient = LogOn();
    m_h.RunDialogue(*pClient, {{"STAT\r\n", "+OK 3 62\r\n"}});
    EXPECT_TRUE(Exists("annbox.1") && Exists("annbox.2") && Exists("annbox.3"));
    EXPECT_FALSE(Exists("old.1"));
}

TEST_F(Pop3Session, NineTimerExpiriesLeaveTheSessionServed)
{
    auto pClient = LogOn();
    const SOCKET hSession = m_h.SessionSocket(*pClient);
    for (int i = 0; i < 9; ++i)
        GetAppWinsock()->OnSocketTimer(static_cast<unsigned>(hSession));
    m_h.RunDialogue(*pClient, {{"STAT\r\n", "+OK 3 62\r\n"}});
    GetAppWinsock()->OnSocketTimer(static_cast<unsigned>(hSession));
    EXPECT_TRUE(pClient->WaitClosed());
}

TEST(Pop3Top, WholeLinesAndBodyLineCounts)
{
    CServiceHarness h;
    h.AddUser("ann", "annbox", "pw-ann");
    const std::string strLong = "X-Long: " + std::string(142, 'h');          // 150 characters
    const std::string str99 = "X-99: " + std::string(93, 'n');               // 99 characters
    const std::string strDot = std::string(99, 'd') + ".";                   // 100, ending in "."
    const std::string strChunk = std::string(4096, 'c');                     // one read chunk
    const std::string strHuge = std::string(9000, 'g');
    h.StoreMessage("ann", "From: a\r\n" + strLong + "\r\n\r\nb1\r\nb\r2\r\nb3");
    h.StoreMessage("ann", str99 + "\r\nsecond\r\n\r\nbody");
    const std::string strThird = "Subject: s\r\n\r\n" + strDot + "\r\n" + strChunk + "\r\n" + strHuge +
                                 "\nafter lone LF\r\nlast";
    h.StoreMessage("ann", strThird);
    const std::string strFourth = strChunk + "\r\nh2\r\n\r\nbody\r\n" + strChunk;   // ends at a chunk end
    h.StoreMessage("ann", strFourth);
    ASSERT_TRUE(h.Start());
    CPumpedClient client(h);
    ASSERT_TRUE(client.Connect(h.m_nPop3Port));
    EXPECT_EQ(client.ReadBytes(sizeof kGreeting - 1), kGreeting);
    const std::string strHead1 = "+OK 174 octets\r\nFrom: a\r\n" + strLong + "\r\n\r\n";
    const std::string strTop10 = strHead1 + ".\r\n";
    const std::string strTop12 = strHead1 + "b1\r\nb\r2\r\n.\r\n";           // a lone CR stays
    const std::string strTop19 = strHead1 + "b1\r\nb\r2\r\nb3\r\n.\r\n";
    const std::string strTop20 = "+OK 115 octets\r\n" + str99 + "\r\nsecond\r\n\r\n.\r\n";
    const std::string strTop21 = "+OK 115 octets\r\n" + str99 + "\r\nsecond\r\n\r\nbody\r\n.\r\n";
    const std::string strHead3 = "+OK " + std::to_string(strThird.size()) + " octets\r\nSubject: s\r\n\r\n";
    const std::string strTop31 = strHead3 + strDot + "\r\n.\r\n";
    const std::string strTop39 = strHead3 + strDot + "\r\n" + strChunk + "\r\n" + strHuge +
                                 "\r\nafter lone LF\r\nlast\r\n.\r\n";
    const std::string strHead4 = "+OK 8206 octets\r\n" + strChunk + "\r\nh2\r\n\r\n";
    const std::string strTop40 = strHead4 + ".\r\n";
    const std::string strTop42 = strHead4 + "body\r\n" + strChunk + "\r\n.\r\n";
    h.RunDialogue(client, {
        {"USER ann\r\n", "+OK ann please send PASS command.\r\n"},
        {"PASS pw-ann\r\n", "+OK use command STAT to check mail!\r\n"},
        {"TOP 1 0\r\n", strTop10.c_str()},          // a 150-character header line stays whole
        {"TOP 1 -1\r\n", strTop10.c_str()},         // a negative count sends no body line
        {"TOP 1 2\r\n", strTop12.c_str()},
        {"TOP 1 9\r\n", strTop19.c_str()},          // stops at the end of the file
        {"TOP 2 0\r\n", strTop20.c_str()},          // a 99-character line ends no header
        {"TOP 2 1\r\n", strTop21.c_str()},
        {"TOP 3 1\r\n", strTop31.c_str()},          // never a line of a lone "."
        {"TOP 3 9\r\n", strTop39.c_str()},          // lines past one read chunk, whole
        {"TOP 4 0\r\n", strTop40.c_str()},
        {"TOP 4 2\r\n", strTop42.c_str()},
        {"TOP 1\r\n", "-ERR TOP <#msg> <#line> ,invalid command parameter!\r\n"},
        {"TOP 12x\r\n", "-ERR TOP <#msg> <#line> ,invalid command parameter!\r\n"},
        {"TOP 5 0\r\n", kReadError},
        {"DELE 1\r\n", "+OK message deleted\r\n"},
        {"TOP 1 0\r\n", kReadError},
    });
}

// A corrupt index is kept aside and rebuilt from the message files: the session that
// met it is served from the rebuilt index, and so are the others.
TEST_F(Pop3Session, CorruptIndexIsRepairedWhileOthersAreServed)
{
    m_h.AddUser("dan", "danbox", "pw-dan");
    m_h.StoreMessage("dan", "Subject: kept\r\n\r\nfor dan");
    const std::string strIndex = m_h.MailboxDir("danbox") + "/danbox.mbx";
    CTempDir::WriteFile(strIndex, "\x01\x02 garbage");
    auto pAnn = LogOn();
    auto pDan = LogOn("dan", "pw-dan");
    m_h.RunDialogue(*pAnn, {{"STAT\r\n", "+OK 3 62\r\n"}});
    m_h.RunDialogue(*pDan, {
        {"STAT\r\n", "+OK 1 24\r\n"},
        {"RETR 1\r\n", "+OK 24 octets\r\nSubject: kept\r\n\r\nfor dan\r\n.\r\n"},
    });
    m_h.RunDialogue(*pAnn, {{"RETR 3\r\n", "+OK 5 octets\r\nHello\r\n.\r\n"}});
    int nTraced = 0;
    for (const std::string& strText : m_h.m_trace.Texts())
        nTraced += strText.rfind("-E mailbox index " + strIndex + " unreadable (", 0) == 0;
    EXPECT_EQ(nTraced, 1);
    EXPECT_NE(CTempDir::ReadFile(strIndex), "\x01\x02 garbage");
}

// A message file gone from disk (another session's QUIT removed it, or an operator):
// RETR and TOP answer the error before any "+OK", and the session goes on.
TEST_F(Pop3Session, MissingMessageFileIsAReadErrorAndTheSessionGoesOn)
{
    auto pClient = LogOn();
    auto pOther = LogOn();
    m_h.RunDialogue(*pClient, {{"STAT\r\n", "+OK 3 62\r\n"}});
    m_h.RunDialogue(*pOther, {{"DELE 1\r\n", "+OK message deleted\r\n"},
                              {"QUIT\r\n", "+OK vorp POP3 server signing off!\r\n"}});
    ASSERT_FALSE(Exists("annbox.1"));
    ASSERT_EQ(::chmod(m_h.MessageFile("annbox", 2).c_str(), 0), 0);
    const bool bRoot = ::geteuid() == 0;          // root reads a file of mode 0 all the same
    const std::string strSecond = std::string("+OK 31 octets\r\n") + kSecond + "\r\n.\r\n";
    m_h.RunDialogue(*pClient, {
        {"RETR 1\r\n", kReadError},
        {"TOP 1 0\r\n", kReadError},
        {"RETR 2\r\n", bRoot ? strSecond.c_str() : kReadError},
        {"RETR 3\r\n", "+OK 5 octets\r\nHello\r\n.\r\n"},
        {"STAT\r\n", "+OK 3 62\r\n"},
    });
    int nTraced = 0;
    for (const std::string& strText : m_h.m_trace.Texts())
        nTraced += strText.rfind("-E POP3 mail file cannot be read: " + m_h.MessageFile("annbox", 1), 0) == 0;
    EXPECT_EQ(nTraced, 2);
}

TEST_F(Pop3Session, TwoSessionsKeepTheirOwnUsersAndMailboxes)
{
    m_h.StoreMessage("cat", "meow");
    auto pAnn = Open();
    auto pCat = Open();
    m_h.RunDialogue(*pAnn, {{"USER ann\r\n", "+OK ann please send PASS command.\r\n"}});
    m_h.RunDialogue(*pCat, {{"USER cat\r\n", "+OK cat please send PASS command.\r\n"}});
    m_h.RunDialogue(*pAnn, {{"PASS pw-ann\r\n", "+OK use command STAT to check mail!\r\n"}});
    m_h.RunDialogue(*pCat, {{"PASS pw-cat\r\n", "+OK use command STAT to check mail!\r\n"}});
    m_h.RunDialogue(*pAnn, {{"DELE 1\r\n", "+OK message deleted\r\n"}});
    m_h.RunDialogue(*pCat, {{"STAT\r\n", "+OK 1 4\r\n"}, {"RETR 1\r\n", "+OK 4 octets\r\nmeow\r\n.\r\n"}});
    m_h.RunDialogue(*pAnn, {{"STAT\r\n", "+OK 2 36\r\n"}});
}

// Two users whose directory entries name one mailbox share its index and messages:
// mail sent over SMTP to either is listed to both, and a deletion by one is seen by
// the other at its next log-on.
TEST_F(Pop3Session, UsersOfOneMailboxShareItsMail)
{
    m_h.AddUser("amy", "annbox", "pw-amy");
    CPumpedClient sender(m_h);
    ASSERT_TRUE(sender.Connect(m_h.m_nSmtpPort));
    EXPECT_EQ(sender.ReadUntil("\r\n").substr(0, 4), "220 ");
    m_h.RunDialogue(sender, {
        {"RCPT TO:<amy@here.example>\r\n", "250 <amy@here.example>..Recipient Okay\r\n"},
        {"DATA\r\n", "354 Enter mail,end with '.' on a line by itself\r\n"},
        {"for amy\r\n.\r\n", "250 Mail accepted!\r\n"},
    });
    auto pAnn = LogOn();
    m_h.RunDialogue(*pAnn, {
        {"LIST\r\n", "+OK 4 69\r\n1 26\r\n2 31\r\n3 5\r\n4 7\r\n.\r\n"},
        {"RETR 4\r\n", "+OK 7 octets\r\nfor amy\r\n.\r\n"},
        {"DELE 1\r\n", "+OK message deleted\r\n"},
        {"QUIT\r\n", "+OK vorp POP3 server signing off!\r\n"},
    });
    auto pAmy = LogOn("amy", "pw-amy");
    m_h.RunDialogue(*pAmy, {
        {"LIST\r\n", "+OK 3 43\r\n1 31\r\n2 5\r\n3 7\r\n.\r\n"},
        {"RETR 1\r\n", "+OK 31 octets\r\nSubject: two\r\n\r\n..dotted\r\nline2\r\n.\r\n"},
    });
    EXPECT_FALSE(Exists("amy.mbx"));
    EXPECT_FALSE(CTempDir::Exists(m_h.MailboxDir("amy")));
}

// Two hundred sessions open at once; every tenth logs on and reads while the others
// wait in the authorization state.
TEST_F(Pop3Session, TwoHundredOpenSessions)
{
    constexpr int kSessions = 200;
    // More sessions than one address may hold by default: the limit is lifted here.
    m_h.Stop();
    WriteProfileString("Mail", "MaxConnectionsPerAddress", "0");
    ASSERT_TRUE(m_h.Start());
    std::vector<std::unique_ptr<CPumpedClient>> clients;
    for (int i = 0; i < kSessions; ++i)
        clients.push_back(Open());
    for (int i = 0; i < kSessions; ++i)
        ASSERT_TRUE(clients[static_cast<size_t>(i)]->Send(i % 10 ? "USER cat\r\n" : "USER ann\r\n"));
    for (int i = 0; i < kSessions; i += 10)
        ASSERT_TRUE(clients[static_cast<size_t>(i)]->Send("PASS pw-ann\r\n"));
    for (int i = 0; i < kSessions; i += 10)
        ASSERT_TRUE(clients[static_cast<size_t>(i)]->Send("RETR 3\r\n"));
    for (int i = 0; i < kSessions; ++i) {
        const std::string strWanted = i % 10 ? "+OK cat please send PASS command.\r\n"
                                             : "+OK ann please send PASS command.\r\n"
                                               "+OK use command STAT to check mail!\r\n"
                                               "+OK 5 octets\r\nHello\r\n.\r\n";
        EXPECT_EQ(clients[static_cast<size_t>(i)]->ReadBytes(strWanted.size()), strWanted) << i;
    }
}

// A message larger than the socket buffers: RETR waits inside Send for the slow
// reader, and another session is answered during that wait. Then the same with a
// reader that goes away mid-message: the session ends and the server goes on.
class Pop3BlockedSend : public ::testing::Test {
protected:
    static constexpr size_t kBig = 8u * 1024u * 1024u;

    void SetUp() override
    {
        m_h.AddUser("ann", "annbox", "pw-ann");
        m_strBig.assign(kBig, 'm');
        for (size_t i = 100; i < kBig; i += 100)
            m_strBig.replace(i - 2, 2, "\r\n");
        m_h.StoreMessage("ann", m_strBig);
        ASSERT_TRUE(m_h.Start());
        for (CPumpedClient* pClient : {&m_slow, &m_other}) {
            ASSERT_TRUE(pClient->Connect(m_h.m_nPop3Port, pClient == &m_slow ? 4096 : 0));
            m_h.RunDialogue(*pClient, {
                {"", "+OK vorp Windows POP3 Ver1.0, Apr,15,1995\r\n"},
                {"USER ann\r\n", "+OK ann please send PASS command.\r\n"},
                {"PASS pw-ann\r\n", "+OK use command STAT to check mail!\r\n"},
            });
        }
    }
    // RETR goes out before the core runs; the reader thread sends the other session's
    // STAT once the message has begun to arrive, so the core can only answer it from
    // inside the blocked send.
    void SendRetr()
    {
        ASSERT_EQ(::send(m_slow.Descriptor(), "RETR 1\r\n", 8, MSG_NOSIGNAL), 8);
    }
    // Reads the slow client on a thread (the core stays on the test thread); stops
    // after nStopAfter bytes if given. Every wait is bounded, and a reader that gives
    // up shuts the connection so the core's wait ends too.
    std::thread SlowReader(size_t nStopAfter)
    {
        return std::thread([this, nStopAfter]() {
            char buffer[65536];
            pollfd slow{m_slow.Descriptor(), POLLIN, 0};
            if (::poll(&slow, 1, kWaitMs) > 0) {
                const ssize_t n = ::recv(m_slow.Descriptor(), buffer, 4096, 0);
                if (n > 0)
                    m_strSlow.append(buffer, static_cast<size_t>(n));
            }
            ::send(m_other.Descriptor(), "STAT\r\n", 6, MSG_NOSIGNAL);
            pollfd other{m_other.Descriptor(), POLLIN, 0};
            m_bOtherFirst = ::poll(&other, 1, kWaitMs) > 0;
            bool bComplete = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!bComplete && std::chrono::steady_clock::now() < deadline) {
                if (nStopAfter != 0 && m_strSlow.size() >= nStopAfter)
                    break;
                if (::poll(&slow, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::recv(m_slow.Descriptor(), buffer, nStopAfter ? 4096 : sizeof buffer, 0);
                if (n <= 0)
                    break;
                m_strSlow.append(buffer, static_cast<size_t>(n));
                bComplete = m_strSlow.size() >= 5 && m_strSlow.compare(m_strSlow.size() - 5, 5, "\r\n.\r\n") == 0;
            }
            if (!bComplete)
                ::shutdown(m_slow.Descriptor(), SHUT_RDWR);
            m_bReaderDone = true;
        });
    }

    CServiceHarness m_h;
    CPumpedClient m_slow{m_h};
    CPumpedClient m_other{m_h};
    std::string m_strBig;
    std::string m_strSlow;
    std::atomic<bool> m_bOtherFirst{false};
    std::atomic<bool> m_bReaderDone{false};
};

TEST_F(Pop3BlockedSend, OtherSessionsAreServedWhileRetrWaits)
{
    SendRetr();
    std::thread reader = SlowReader(0);
    m_h.PumpUntil([&]() { return m_bReaderDone.load(); }, 30000);
    reader.join();
    // The reader had taken at most 4 KB of the 8 MB when the other session was
    // answered, so the answer came from inside the blocked send.
    EXPECT_TRUE(m_bOtherFirst) << "the other session waited for the whole message";
    EXPECT_EQ(m_other.ReadUntil("\r\n"), "+OK 1 8388608\r\n");
    ASSERT_EQ(m_strSlow.size(), std::string("+OK 8388608 octets\r\n").size() + kBig + 5);
    EXPECT_TRUE(m_strSlow == "+OK 8388608 octets\r\n" + m_strBig + "\r\n.\r\n");
    m_h.RunDialogue(m_slow, {{"STAT\r\n", "+OK 1 8388608\r\n"}});   // and it goes on
}

TEST_F(Pop3BlockedSend, ReaderGoneMidMessageEndsOnlyThatSession)
{
    SendRetr();
    std::thread reader = SlowReader(64 * 1024);
    m_h.PumpUntil([&]() { return m_bReaderDone.load(); }, 30000);
    reader.join();
    EXPECT_TRUE(m_bOtherFirst);
    EXPECT_TRUE(m_slow.WaitClosed());
    EXPECT_EQ(m_other.ReadUntil("\r\n"), "+OK 1 8388608\r\n");
    m_h.RunDialogue(m_other, {{"LIST\r\n", "+OK 1 8388608\r\n1 8388608\r\n.\r\n"}});
    EXPECT_EQ(m_strSlow.find("\r\n.\r\n"), std::string::npos);    // never a complete message
}

TEST(Pop3Number, LeadingDecimalNumberOfAnArgument)
{
    struct CCase { const char* pszArg; int nValue; };
    const CCase cases[] = {
        {"2", 2}, {"02", 2}, {"  7 9", 7}, {"-1", -1}, {"+4x", 4}, {"x", 0}, {"", 0},
        {"12abc", 12}, {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
    };
    for (const CCase& c : cases)
        EXPECT_EQ(ReadNumber(c.pszArg), c.nValue) << c.pszArg;
}

}  // namespace
