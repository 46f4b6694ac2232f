// tests/smtp/SmtpSharedSyncTest.cpp
//
// Sessions whose texts end in the same loop turn share one round of syncs (run on the
// sync thread) before any of them is answered. Over real loopback sessions against the
// running core, with every file step watched (CFileFaults' observer, called on the
// thread that makes the step): how many syncs a shared round makes, that no reply is on
// the wire before the last sync, that deliveries to one mailbox in one round are all
// listed, that a session that ends while its round is out gets nothing and breaks
// nothing, and that a failure at any step fails exactly the deliveries it touches,
// leaving each mailbox old or new.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "app/ServerStart.h"
#include "net/Winsock.h"
#include "platform/File.h"
#include "store/MailServer.h"
#include "tests/smtp/ServiceHarness.h"

namespace {

const char kGreeting[] = "220 vorp Windows SMTP Ver1.0, Apr,11,1995\r\n";
const char kAccepted[] = "250 Mail accepted!\r\n";
const char kRefused[] = "451 SMTP resource lock,please try later\r\n";

using CNames = std::vector<std::string>;

// One session: its recipients and the text it ends in the shared turn.
struct CSender {
    std::vector<std::string> recipients;
    std::string strText;
};

class SmtpSharedSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_h.AddUser("ann", "annbox", "pw-ann");
        m_h.AddUser("bob", "bobbox", "pw-bob");
        ASSERT_TRUE(m_h.Start());
    }
    void TearDown() override
    {
        CFileFaults::SetObserver(nullptr);
        CFileFaults::Reset();
    }

    // Connected sessions, each past RCPT and DATA, with nothing sent of its text.
    void OpenSenders(const std::vector<CSender>& senders)
    {
        for (const CSender& sender : senders) {
            m_clients.push_back(std::make_unique<CPumpedClient>(m_h));
            CPumpedClient& client = *m_clients.back();
            ASSERT_TRUE(client.Connect(m_h.m_nSmtpPort));
            ASSERT_EQ(client.ReadBytes(sizeof kGreeting - 1), kGreeting);
            for (const std::string& strUser : sender.recipients) {
                ASSERT_TRUE(client.Send("RCPT TO:<" + strUser + ">\r\n"));
                ASSERT_EQ(client.ReadUntil("\r\n"), "250 <" + strUser + ">..Recipient Okay\r\n");
            }
            ASSERT_TRUE(client.Send("DATA\r\n"));
            ASSERT_EQ(client.ReadUntil("\r\n"), "354 Enter mail,end with '.' on a line by itself\r\n");
        }
    }

    // Every session's text with its end line, written by the clients before the server
    // runs again, so that all of them are read in the same turn. Then the server runs
    // until every client has its reply line or has been closed.
    void EndTextsTogether(const std::vector<CSender>& senders)
    {
        for (size_t i = 0; i < senders.size(); ++i) {
            const std::string strBytes = senders[i].strText + "\r\n.\r\n";
            ASSERT_EQ(::send(m_clients[i]->Descriptor(), strBytes.data(), strBytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(strBytes.size()));
        }
        m_h.PumpUntil([&] {
            return std::all_of(m_clients.begin(), m_clients.end(), [](const auto& pClient) {
                pClient->Drain();
                const std::string& str = pClient->Pending();
                return pClient->IsClosedByPeer() || (str.size() >= 2 && str.compare(str.size() - 2, 2, "\r\n") == 0);
            });
        });
    }

    // Records each file step as "kind name" (name relative to the mail root, a
    // temporary index as "<index>.tmp"), and whether any client had a reply byte to
    // read at that moment. Mailboxes are synced on several threads at once.
    void WatchSteps()
    {
        const std::string strRoot = m_h.m_strMailRoot + "/";
        CFileFaults::SetObserver([this, strRoot](const std::string& strStep, const std::string& strPath) {
            std::string strName = strPath.compare(0, strRoot.size(), strRoot) == 0 ? strPath.substr(strRoot.size()) : strPath;
            const size_t nTemp = strName.find(".tmp-");
            if (nTemp != std::string::npos)
                strName = strName.substr(0, nTemp) + ".tmp";
            std::lock_guard<std::mutex> lock(m_stepsMutex);
            m_steps.push_back(strStep + " " + strName);
            m_firstReplyStep.resize(m_clients.size(), kNoStep);
            for (size_t i = 0; i < m_clients.size(); ++i) {
                char c;
                if (m_firstReplyStep[i] == kNoStep &&
                    ::recv(m_clients[i]->Descriptor(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
                    m_firstReplyStep[i] = m_steps.size() - 1;
            }
            if (m_fnAtStep)
                m_fnAtStep(strStep);
        });
    }

    int CountSteps(const std::string& strPrefix) const
    {
        return static_cast<int>(std::count_if(m_steps.begin(), m_steps.end(), [&](const std::string& str) {
            return str.compare(0, strPrefix.size(), strPrefix) == 0;
        }));
    }
    // The first and last step of a kind on one mailbox's files.
    size_t FirstStep(const std::string& strPrefix, const std::string& strBox) const
    {
        for (size_t i = 0; i < m_steps.size(); ++i)
            if (IsStepOf(m_steps[i], strPrefix, strBox))
                return i;
        return m_steps.size();
    }
    size_t LastStep(const std::string& strPrefix, const std::string& strBox) const
    {
        size_t nLast = m_steps.size();
        for (size_t i = 0; i < m_steps.size(); ++i)
            if (IsStepOf(m_steps[i], strPrefix, strBox))
                nLast = i;
        return nLast;
    }
    static bool IsStepOf(const std::string& strStep, const std::string& strPrefix, const std::string& strBox)
    {
        return strStep.compare(0, strPrefix.size(), strPrefix) == 0 &&
               strStep.compare(strPrefix.size(), strBox.size(), strBox) == 0;
    }

    // The message files a fresh reader finds listed, as names under the mail root.
    CNames Listed(const std::string& strUser)
    {
        CNames names;
        CMailServer reader;
        if (!reader.SelectMailbox(strUser, nullptr) || !reader.LoadIndex(false))
            return names;
        for (const auto& pMail : *reader.m_pMails)
            names.push_back(pMail->m_strFileName.substr(m_h.m_strMailRoot.size() + 1));
        return names;
    }

    // The session object serving a client.
    CSocket* SessionOf(const CPumpedClient& client)
    {
        const SOCKET hSocket = m_h.SessionSocket(client);
        CWinsock* pWinsock = GetAppWinsock();
        return hSocket == INVALID_SOCKET || !pWinsock ? nullptr : pWinsock->Lookup(static_cast<uint16_t>(hSocket));
    }

    CServiceHarness m_h;
    std::vector<std::unique_ptr<CPumpedClient>> m_clients;
    std::mutex m_stepsMutex;
    CNames m_steps;
    // For each client, the first step at which it had a reply to read.
    static constexpr size_t kNoStep = static_cast<size_t>(-1);
    std::vector<size_t> m_firstReplyStep;
    std::function<void(const std::string&)> m_fnAtStep;
};

struct CSharedCase {
    const char* pszName;
    std::vector<CSender> senders;
    CNames annListed;
    CNames bobListed;
    int nRenames;            // per touched mailbox one index write and one of its unique ids
    int nDirectorySyncs;     // one directory sync per touched mailbox
};

TEST_F(SmtpSharedSync, TextsEndingInOneTurnShareTheirSyncs)
{
    const std::vector<CSharedCase> cases = {
        {"two to one mailbox", {{{"ann"}, "first"}, {{"ann"}, "second"}},
         {"annbox/annbox.1", "annbox/annbox.2"}, {}, 2, 1},
        {"two mailboxes", {{{"ann"}, "to ann"}, {{"bob"}, "to bob"}},
         {"annbox/annbox.1"}, {"bobbox/bobbox.1"}, 4, 2},
        {"three sessions, one with two recipients",
         {{{"ann", "bob"}, "to both"}, {{"bob"}, "bob again"}, {{"ann"}, "ann again"}},
         {"annbox/annbox.1", "annbox/annbox.2"}, {"bobbox/bobbox.1", "bobbox/bobbox.2"}, 4, 2},
    };
    for (const CSharedCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        for (const char* pszBox : {"annbox", "bobbox"}) {
            std::filesystem::remove_all(m_h.MailboxDir(pszBox));
            ASSERT_EQ(::mkdir(m_h.MailboxDir(pszBox).c_str(), 0700), 0);
        }
        m_clients.clear();
        m_steps.clear();
        m_firstReplyStep.clear();
        OpenSenders(c.senders);
        WatchSteps();
        EndTextsTogether(c.senders);
        CFileFaults::SetObserver(nullptr);

        for (const auto& pClient : m_clients)
            EXPECT_EQ(pClient->Take(), kAccepted);
        // No session hears before the last sync of each of its mailboxes.
        for (size_t i = 0; i < c.senders.size() && i < m_firstReplyStep.size(); ++i)
            for (const std::string& strUser : c.senders[i].recipients) {
                if (m_firstReplyStep[i] != kNoStep) {
                    EXPECT_GT(m_firstReplyStep[i], LastStep("dirsync ", strUser + "box"))
                        << "a reply went out before the last sync, session " << i;
                }
            }
        EXPECT_EQ(CountSteps("rename "), c.nRenames);
        EXPECT_EQ(CountSteps("dirsync "), c.nDirectorySyncs);
        // One data sync per message file and per new index, all before the mailbox's
        // first rename; the side file of ids is renamed (with its index) but not synced
        // on its own. Mailboxes keep this order each on its own, side by side.
        size_t nMessages = 0;
        for (const CSender& sender : c.senders)
            nMessages += sender.recipients.size();
        EXPECT_EQ(CountSteps("fsync "), static_cast<int>(nMessages) + c.nRenames / 2);
        for (const char* pszBox : {"annbox", "bobbox"}) {
            if (FirstStep("rename ", pszBox) == m_steps.size())
                continue;                // not touched
            EXPECT_LT(LastStep("fsync ", pszBox), FirstStep("rename ", pszBox)) << pszBox;
            EXPECT_LT(LastStep("rename ", pszBox), FirstStep("dirsync ", pszBox)) << pszBox;
        }
        EXPECT_EQ(Listed("ann"), c.annListed);
        EXPECT_EQ(Listed("bob"), c.bobListed);
    }
    // The last case's files, message by message.
    EXPECT_EQ(CTempDir::ReadFile(m_h.MessageFile("annbox", 1)), "to both");
    EXPECT_EQ(CTempDir::ReadFile(m_h.MessageFile("annbox", 2)), "ann again");
    EXPECT_EQ(CTempDir::ReadFile(m_h.MessageFile("bobbox", 1)), "to both");
    EXPECT_EQ(CTempDir::ReadFile(m_h.MessageFile("bobbox", 2)), "bob again");
}

// The sessions go away while their round is out: the sync thread is held at the
// round's first fsync while the loop destroys one session, or stops the servers (which
// then wait for the round before they end the sync thread). No reply reaches a dead
// object; the texts were sent whole, so their messages are stored and listed all the
// same.
TEST_F(SmtpSharedSync, SessionEndedWhileItsRoundIsOutGetsNoReply)
{
    struct CGoneCase {
        const char* pszName;
        bool bStopServers;
    };
    for (const CGoneCase& c : {CGoneCase{"one session destroyed", false}, CGoneCase{"servers stopped", true}}) {
        SCOPED_TRACE(c.pszName);
        std::filesystem::remove_all(m_h.MailboxDir("annbox"));
        ASSERT_EQ(::mkdir(m_h.MailboxDir("annbox").c_str(), 0700), 0);
        const std::vector<CSender> senders = {{{"ann"}, "stays"}, {{"ann"}, "goes"}};
        m_clients.clear();
        OpenSenders(senders);
        CSocket* pGoing = SessionOf(*m_clients[1]);
        ASSERT_NE(pGoing, nullptr);
        std::atomic<bool> bInRound{false};
        std::atomic<bool> bRelease{false};
        CFileFaults::SetObserver([&](const std::string& strStep, const std::string&) {
            if (strStep != "fsync" || bInRound.exchange(true))
                return;
            // The sync thread waits here; a shutdown does not release it, so it goes on
            // by itself after a while.
            for (int i = 0; i < 100 && !bRelease; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        for (size_t i = 0; i < senders.size(); ++i) {
            const std::string strBytes = senders[i].strText + "\r\n.\r\n";
            ASSERT_EQ(::send(m_clients[i]->Descriptor(), strBytes.data(), strBytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(strBytes.size()));
        }
        ASSERT_TRUE(m_h.PumpUntil([&] { return bInRound.load(); }));
        if (c.bStopServers) {
            m_h.Stop();                  // inside: the wait for the round out
        } else {
            pGoing->Destroy();
            bRelease = true;
        }
        EXPECT_TRUE(m_clients[1]->WaitClosed());
        EXPECT_EQ(m_clients[1]->Take(), "");
        if (c.bStopServers) {
            EXPECT_TRUE(m_clients[0]->WaitClosed());
            EXPECT_EQ(m_clients[0]->Take(), "");
        } else {
            EXPECT_EQ(m_clients[0]->ReadUntil("\r\n"), kAccepted);
        }
        CFileFaults::SetObserver(nullptr);
        EXPECT_EQ(Listed("ann"), (CNames{"annbox/annbox.1", "annbox/annbox.2"}));
        EXPECT_EQ(CTempDir::ReadFile(m_h.MessageFile("annbox", 2)), "goes");
    }
}

// Each file step of a shared round fails in turn (three sessions: two to ann, one to
// bob). A failed delivery is answered with the failure reply and an "-E" trace, an
// accepted one is listed whole, and each mailbox is its old or its new self: no torn
// index, no temporary file, no unlisted message left behind.
TEST_F(SmtpSharedSync, FailureAtAnyStepFailsOnlyTheDeliveriesItTouches)
{
    const std::vector<CSender> senders = {{{"ann"}, "ann one"}, {{"ann"}, "ann two"}, {{"bob"}, "bob one"}};
    int nStep = 1;
    for (;; ++nStep) {
        SCOPED_TRACE("step " + std::to_string(nStep));
        ASSERT_LT(nStep, 40) << "the fault never stopped firing";
        const CNames annBefore = Listed("ann");
        const CNames bobBefore = Listed("bob");
        m_clients.clear();
        OpenSenders(senders);
        m_h.m_trace.m_lines.clear();
        CFileFaults::FailAt(nStep, EIO);
        EndTextsTogether(senders);
        const bool bFired = CFileFaults::Fired();
        CFileFaults::Reset();

        int nRefused = 0;
        std::vector<std::string> replies;
        for (size_t i = 0; i < senders.size(); ++i) {
            replies.push_back(m_clients[i]->Take());
            const std::string& strReply = replies.back();
            const std::string& strUser = senders[i].recipients[0];
            if (strReply == kRefused) {
                ++nRefused;
                bool bTraced = false;
                for (const std::string& strLine : m_h.m_trace.Texts())
                    bTraced = bTraced || (strLine.rfind("-E mail ", 0) == 0 &&
                                          strLine.find(" for " + strUser) != std::string::npos);
                EXPECT_TRUE(bTraced) << "no error trace for session " << i;
            } else {
                ASSERT_EQ(strReply, kAccepted) << "session " << i;
            }
        }
        EXPECT_EQ(nRefused > 0, bFired);
        if (nRefused > 0) {
            EXPECT_TRUE(m_h.m_trace.Contains("-E SMTP resource(.mbx) lock!"));
        }

        // Old or new: the records before, then some of this round's, each one whole.
        for (const char* pszUser : {"ann", "bob"}) {
            const std::string strBox = std::string(pszUser) + "box";
            const CNames before = pszUser == std::string("ann") ? annBefore : bobBefore;
            const CNames after = Listed(pszUser);
            ASSERT_GE(after.size(), before.size()) << pszUser;
            EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << pszUser;
            for (size_t k = before.size(); k < after.size(); ++k) {
                const std::string strText = CTempDir::ReadFile(m_h.m_strMailRoot + "/" + after[k]);
                EXPECT_TRUE(strText == std::string(pszUser) + " one" || strText == std::string(pszUser) + " two")
                    << after[k] << " holds " << strText;
            }
            size_t nFiles = 0;
            for (const auto& entry : std::filesystem::directory_iterator(m_h.MailboxDir(strBox))) {
                const std::string strName = strBox + "/" + entry.path().filename().string();
                ++nFiles;
                if (strName == strBox + "/" + strBox + ".uid" || strName == strBox + "/" + strBox + ".mbx.lock") {
                    --nFiles;            // ids may be new while the index is old; the lock holds nothing
                    continue;
                }
                EXPECT_TRUE(strName == strBox + "/" + strBox + ".mbx" ||
                            std::find(after.begin(), after.end(), strName) != after.end())
                    << strName << " left behind";
            }
            EXPECT_EQ(nFiles, after.size() + (after.empty() ? 0 : 1)) << pszUser;
        }
        // Every accepted delivery is listed, with its own text.
        for (size_t i = 0; i < senders.size(); ++i) {
            if (replies[i] != kAccepted)
                continue;
            const std::string& strUser = senders[i].recipients[0];
            const CNames before = strUser == "ann" ? annBefore : bobBefore;
            const CNames after = Listed(strUser);
            bool bFound = false;
            for (size_t k = before.size(); k < after.size(); ++k)
                bFound = bFound || CTempDir::ReadFile(m_h.m_strMailRoot + "/" + after[k]) == senders[i].strText;
            EXPECT_TRUE(bFound) << "accepted session " << i << " is not listed";
        }
        if (!bFired)
            break;
    }
    // Create and write of three message files; then per mailbox the new ids appended to
    // its side file (a write and a checked close), a temporary index and its write, a
    // data sync and a checked close per message and per temporary index, the index's
    // rename and a directory sync per mailbox.
    EXPECT_EQ(nStep, 29);
}

// While a POP3 session's RETR send waits for a client that does not read, an SMTP text
// ends: its round goes to the sync thread from inside that nested wait, and the round's
// completion is handled there too, so its reply goes out before the blocked send has
// finished (a slow reader must not hold back every delivery's reply). The core stays on the test thread, inside the
// blocked send; a second thread plays both clients with bounded waits.
TEST_F(SmtpSharedSync, SyncRunsInsideTheWaitOfABlockedSend)
{
    m_h.StoreMessage("bob", std::string(4 << 20, 'b'));
    CPumpedClient slow(m_h);
    ASSERT_TRUE(slow.Connect(m_h.m_nPop3Port, 4096));
    m_h.RunDialogue(slow, {
        {"", "+OK vorp Windows POP3 Ver1.0, Apr,15,1995\r\n"},
        {"USER bob\r\n", "+OK bob please send PASS command.\r\n"},
        {"PASS pw-bob\r\n", "+OK use command STAT to check mail!\r\n"},
    });
    const std::vector<CSender> senders = {{{"ann"}, "while RETR waits"}};
    OpenSenders(senders);
    const int fdSmtp = m_clients[0]->Descriptor();

    std::string strReply;
    std::atomic<bool> bSlowUnfinished{false};
    std::thread clients([&] {
        char buffer[65536];
        pollfd pfdSlow{slow.Descriptor(), POLLIN, 0};
        if (::poll(&pfdSlow, 1, kWaitMs) > 0)
            (void)::recv(slow.Descriptor(), buffer, 4096, 0);      // the send has begun
        const std::string strEnd = "while RETR waits\r\n.\r\n";
        (void)::send(fdSmtp, strEnd.data(), strEnd.size(), MSG_NOSIGNAL);
        pollfd pfdSmtp{fdSmtp, POLLIN, 0};
        if (::poll(&pfdSmtp, 1, kWaitMs) > 0) {
            const ssize_t n = ::recv(fdSmtp, buffer, sizeof buffer, 0);
            if (n > 0)
                strReply.assign(buffer, static_cast<size_t>(n));
        }
        // The RETR is still far from its end: 4 MB cannot have gone through 4 KB.
        bSlowUnfinished = true;
        ::shutdown(slow.Descriptor(), SHUT_RDWR);                   // end the core's wait
    });
    ASSERT_EQ(::send(slow.Descriptor(), "RETR 1\r\n", 8, MSG_NOSIGNAL), 8);
    m_h.PumpUntil([&] { return bSlowUnfinished.load(); }, 3 * kWaitMs);
    clients.join();
    EXPECT_EQ(strReply, kAccepted);
    EXPECT_EQ(Listed("ann"), CNames{"annbox/annbox.1"});
}

}  // namespace
