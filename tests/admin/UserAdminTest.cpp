// tests/admin/UserAdminTest.cpp
//
// ADD and REMOVE as both shells run them: the name checks, the mailbox directory made
// under the mail root of the profile with the operator's messages, and a list line
// never leading REMOVE to another user.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "admin/DocumentDirectory.h"
#include "admin/KelvraDoc.h"
#include "admin/UserAdmin.h"
#include "platform/Profile.h"
#include "tests/support/TestSupport.h"

struct CNameCase {
    std::string strName;
    bool bMailboxOk;
    bool bUserOk;
};

class NameChecks : public ::testing::TestWithParam<CNameCase> {};

TEST_P(NameChecks, RefuseWhatCouldLeaveTheRootOrSplitTheLine)
{
    EXPECT_EQ(CheckMailboxName(GetParam().strName).empty(), GetParam().bMailboxOk);
    EXPECT_EQ(IsSafeMailboxName(GetParam().strName), GetParam().bMailboxOk);
    EXPECT_EQ(CheckUserName(GetParam().strName).empty(), GetParam().bUserOk);
}

INSTANTIATE_TEST_SUITE_P(Names, NameChecks, ::testing::Values(
    CNameCase{"ann", true, true}, CNameCase{"Ann.Lee", true, true}, CNameCase{"...", true, true},
    CNameCase{"", false, false}, CNameCase{".", false, true}, CNameCase{"..", false, true},
    CNameCase{"a/b", false, true}, CNameCase{"/etc", false, true}, CNameCase{"a\\b", false, true},
    CNameCase{std::string("a\0b", 3), false, true}, CNameCase{"a-->b", true, false},
    CNameCase{"a->b", true, true}, CNameCase{"-->", true, false}));

class UserAdmin : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strRoot = m_dir.File("root");
        ASSERT_EQ(::mkdir(m_strRoot.c_str(), 0755), 0);
        ASSERT_TRUE(m_profile.WriteString("Mail", "Path", m_strRoot));
        SetAppProfile(&m_profile);
    }
    void TearDown() override { SetAppProfile(nullptr); }

    static bool IsDirectory(const std::string& strPath)
    {
        struct stat st;
        return ::stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    CTempDir m_dir;
    CProfile m_profile{m_dir.File("kelvra.ini")};
    std::string m_strRoot;
    CKelvraDoc m_doc;
};

TEST_F(UserAdmin, AddMakesMailboxDirectorySharedMailboxIsReported)
{
    std::string strMessage;
    EXPECT_EQ(AddUserWithMailbox(m_doc, "ann", "ann", "pw", strMessage), EAddResult::added);
    EXPECT_EQ(strMessage, "");
    EXPECT_TRUE(IsDirectory(m_strRoot + "/ann"));
    EXPECT_TRUE(m_doc.CheckPassword("ann", "pw"));
    EXPECT_TRUE(m_doc.IsModified());

    EXPECT_EQ(AddUserWithMailbox(m_doc, "bob", "ann", "pw2", strMessage), EAddResult::addedWithMessage);
    EXPECT_EQ(strMessage, m_strRoot + "/ann already exist!");
    EXPECT_TRUE(m_doc.m_mailboxes.Contains("bob"));

    EXPECT_EQ(AddUserWithMailbox(m_doc, "ann", "other", "x", strMessage), EAddResult::refused);
    EXPECT_EQ(strMessage, "Key exist already,please remove it first!");
    std::string strMailbox;
    ASSERT_TRUE(m_doc.FindMailbox("ann", strMailbox));
    EXPECT_EQ(strMailbox, "ann");
    EXPECT_TRUE(m_doc.CheckPassword("ann", "pw"));
    EXPECT_FALSE(IsDirectory(m_strRoot + "/other"));
}

TEST_F(UserAdmin, MissingMailRootStillEntersUser)
{
    ASSERT_TRUE(m_profile.WriteString("Mail", "Path", m_dir.File("gone")));
    std::string strMessage;
    EXPECT_EQ(AddUserWithMailbox(m_doc, "ann", "ann", "pw", strMessage), EAddResult::addedWithMessage);
    EXPECT_EQ(strMessage, m_dir.File("gone") + "/ann create error!");
    EXPECT_TRUE(m_doc.m_mailboxes.Contains("ann"));
}

TEST_F(UserAdmin, UnsafeNamesAreRefusedAndNothingIsMade)
{
    const char* const mailboxes[] = {"..", ".", "../escape", "a/b", "a\\b"};
    for (const char* pszMailbox : mailboxes) {
        std::string strMessage;
        EXPECT_EQ(AddUserWithMailbox(m_doc, "eve", pszMailbox, "pw", strMessage), EAddResult::refused)
            << pszMailbox;
        EXPECT_FALSE(strMessage.empty());
    }
    std::string strMessage;
    EXPECT_EQ(AddUserWithMailbox(m_doc, "a-->b", "box", "pw", strMessage), EAddResult::refused);
    EXPECT_EQ(strMessage, "The user name cannot contain \"-->\"!");
    EXPECT_EQ(m_doc.m_mailboxes.GetCount(), 0);
    EXPECT_FALSE(m_doc.IsModified());
    EXPECT_FALSE(IsDirectory(m_dir.File("escape")));
    EXPECT_FALSE(IsDirectory(m_strRoot + "/box"));
}

TEST_F(UserAdmin, MailRootFromProfileWithDefault)
{
    EXPECT_EQ(GetMailRoot(), m_strRoot);
    ASSERT_TRUE(m_profile.WriteString("Mail", "Path", ""));
    EXPECT_EQ(GetMailRoot(), "/Pelorin");
    SetAppProfile(nullptr);
    EXPECT_EQ(GetMailRoot(), "/Pelorin");
}

// The store's view of the mail root: a change another process makes to the profile is
// seen, but once the root is known this thread (standing for the loop) never looks at
// the profile itself: when a look is due it is given the root it knew, and the new one
// once the look made elsewhere is back.
TEST_F(UserAdmin, MailRootLookedUpAgainOffTheLoop)
{
    CDocumentStoreContext context(&m_doc);
    EXPECT_EQ(context.Get().MailRoot(), m_strRoot);
    const std::string strOther = m_dir.File("another-root");
    CTempDir::WriteFile(m_dir.File("kelvra.ini"), "[Mail]\nPath=" + strOther + "\n");
    EXPECT_EQ(context.Get().MailRoot(), m_strRoot) << "looked again within the second";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(context.Get().MailRoot(), m_strRoot) << "the due look was made here";
    std::string strSeen;
    for (int i = 0; i < 500 && strSeen != strOther; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        strSeen = context.Get().MailRoot();
    }
    EXPECT_EQ(strSeen, strOther);
    // A write of this process's own is seen at once.
    ASSERT_TRUE(m_profile.WriteString("Mail", "Path", m_strRoot));
    EXPECT_EQ(context.Get().MailRoot(), m_strRoot);
}

TEST(UserOfListLine, FindsTheUserWhoseLineItIsNeverAnother)
{
    CKelvraDoc doc;
    doc.m_mailboxes.SetAt("ann", "box");
    doc.m_mailboxes.SetAt("bob", "x-->y");
    EXPECT_EQ(UserOfListLine(doc, "ann-->box"), "ann");
    EXPECT_EQ(UserOfListLine(doc, "bob-->x-->y"), "bob");
    EXPECT_EQ(UserOfListLine(doc, "ann-->other"), "");
    EXPECT_EQ(UserOfListLine(doc, "carl-->box"), "");
    // From a file: "bob-->x" with mailbox "y" makes the same line as bob's: neither.
    doc.m_mailboxes.SetAt("bob-->x", "y");
    EXPECT_EQ(UserOfListLine(doc, "bob-->x-->y"), "");
}
