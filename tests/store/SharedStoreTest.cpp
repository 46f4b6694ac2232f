// tests/store/SharedStoreTest.cpp
//
// One mail root worked on by several processes at once, as several kelvrad (or the
// workers of one) do: forked children deliver in rounds (CDeliveryBatch) and commit
// POP3 deletions (CMailServer::Commit) on the same mailboxes, and the parent reads the
// result back. The mailbox lock keeps every index change whole; exclusive creation
// keeps every message file its delivery's own. And a lock held elsewhere fails a round
// or a commit within its bound, changing nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/FileLock.h"
#include "store/DeliveryBatch.h"
#include "store/MailServer.h"
#include "tests/store/StoreFixture.h"

class SharedStore : public CStoreFixture {
protected:
    // The listed files of a mailbox with their texts; a file named twice fails the test.
    std::map<std::string, std::string> Texts(const std::string& strUser)
    {
        std::map<std::string, std::string> texts;
        for (const std::string& strFile : Listed(strUser)) {
            EXPECT_EQ(texts.count(strFile), 0u) << strFile << " listed twice";
            texts[strFile] = CTempDir::ReadFile(strFile);
        }
        return texts;
    }
};

// Three processes deliver 30 rounds of two messages (ann and bob) each while a fourth
// commits deletions of ann's first two messages, again and again. Afterwards every
// delivery is listed once with its own text, unless a commit deleted it, and no
// deleted message is listed again.
TEST_F(SharedStore, ProcessesAtOnceLoseOverwriteAndResurrectNothing)
{
    constexpr int kSenders = 3;
    constexpr int kRounds = 30;
    AddMailbox("bob", "bob");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> children;
    for (int nChild = 0; nChild <= kSenders; ++nChild) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid != 0) {
            children.push_back(pid);
            continue;
        }
        close(fds[0]);
        int nFailed = 0;
        if (nChild < kSenders) {
            for (int n = 0; n < kRounds; ++n) {
                CDeliveryBatch batch;
                for (const char* pszUser : {"ann", "bob"}) {
                    std::string strText = "p" + std::to_string(nChild) + " n" + std::to_string(n) + " " + pszUser;
                    std::string strNote;
                    try {
                        if (batch.Add(pszUser, strText) < 0) {
                            ++nFailed;
                            fprintf(stderr, "not added\n");
                        }
                    } catch (const CException& e) {
                        ++nFailed;
                        fprintf(stderr, "add raised: %s\n", e.what());
                    }
                }
                for (const CDeliveryBatch::COutcome& outcome : batch.Commit()) {
                    if (outcome.m_nResult != CDeliveryBatch::stored) {
                        ++nFailed;
                        fprintf(stderr, "delivery failed (%d): %s\n", outcome.m_nResult, outcome.m_strWhat.c_str());
                    }
                }
            }
        } else {
            // Tell the parent the text of every message whose deletion was committed.
            for (int n = 0; n < kRounds; ++n) {
                CMailServer pop;
                if (!pop.SelectMailbox("ann", nullptr))
                    _exit(100);
                std::string strDeleted;
                for (int k = 1; k <= 2; ++k) {
                    CMail mail;
                    if (pop.GetMailInfo(k, mail) && pop.MarkDeleted(k))
                        strDeleted += CTempDir::ReadFile(mail.m_strFileName) + "\n";
                }
                if (pop.Commit() && !strDeleted.empty() &&
                    write(fds[1], strDeleted.data(), strDeleted.size()) < 0)
                    _exit(101);
                usleep(2000);
            }
        }
        _exit(nFailed > 99 ? 99 : nFailed);
    }
    close(fds[1]);
    std::string strDeleted;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        strDeleted.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    for (const pid_t pid : children) {
        int nStatus = 0;
        waitpid(pid, &nStatus, 0);
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "a child failed " << WEXITSTATUS(nStatus);
    }
    std::set<std::string> deleted;
    for (size_t nAt = 0, nEnd; (nEnd = strDeleted.find('\n', nAt)) != std::string::npos; nAt = nEnd + 1)
        EXPECT_TRUE(deleted.insert(strDeleted.substr(nAt, nEnd - nAt)).second) << "deleted twice";

    for (const char* pszUser : {"ann", "bob"}) {
        const std::map<std::string, std::string> texts = Texts(pszUser);
        std::set<std::string> seen;
        for (const auto& [strFile, strText] : texts) {
            EXPECT_TRUE(seen.insert(strText).second) << strText << " listed twice";
            EXPECT_EQ(deleted.count(strText), 0u) << strText << " deleted, then listed again";
        }
        for (int nChild = 0; nChild < kSenders; ++nChild) {
            for (int n = 0; n < kRounds; ++n) {
                const std::string strText = "p" + std::to_string(nChild) + " n" + std::to_string(n) + " " + pszUser;
                EXPECT_TRUE(seen.count(strText) || deleted.count(strText)) << strText << " lost";
            }
        }
    }
    EXPECT_FALSE(deleted.empty());
}

// The lock held by another process for longer than the bound: the round fails that
// mailbox's delivery (and leaves no file of it), a POP3 commit deletes nothing.
TEST_F(SharedStore, LockHeldElsewhereFailsWithinTheBoundAndChangesNothing)
{
    ASSERT_TRUE(Deliver("ann", "m1"));
    AddMailbox("bob", "bob");
    CMailServer::SetMailboxLockWaitMs(200);
    CFileLock held;
    ASSERT_TRUE(held.Lock(CMailServer::MailboxLockPath(Path("ann.mbx")), 0));
    const std::string strIndex = CTempDir::ReadFile(Path("ann.mbx"));

    CDeliveryBatch batch;
    std::string strText = "m2", strNote, strBob = "for bob";
    ASSERT_EQ(batch.Add("ann", strText), 0);
    ASSERT_EQ(batch.Add("bob", strBob), 1);
    const std::vector<CDeliveryBatch::COutcome> outcomes = batch.Commit();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].m_nResult, CDeliveryBatch::storeError);
    EXPECT_EQ(outcomes[0].m_strWhat, "the mailbox is locked by another process");
    EXPECT_EQ(outcomes[1].m_nResult, CDeliveryBatch::stored);        // bob's is not held
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.mbx")), strIndex);
    EXPECT_FALSE(CTempDir::Exists(Path("ann.2")));
    EXPECT_EQ(Listed("bob").size(), 1u);

    CMailServer pop;
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    ASSERT_TRUE(pop.MarkDeleted(1));
    EXPECT_FALSE(pop.Commit());
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.mbx")), strIndex);
    EXPECT_TRUE(CTempDir::Exists(Path("ann.1")));

    held.Unlock();
    ASSERT_TRUE(pop.SelectMailbox("ann", nullptr));
    ASSERT_TRUE(pop.MarkDeleted(1));
    EXPECT_TRUE(pop.Commit());
    EXPECT_TRUE(Listed().empty());
    CMailServer::SetMailboxLockWaitMs(CMailServer::kMailboxLockWaitMs);
}
