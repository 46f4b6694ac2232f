// tests/admin/PasswordTest.cpp
#include <gtest/gtest.h>

#include <string>

#include <sodium.h>

#include "admin/Password.h"

TEST(Password, HashIsSaltedArgon2idAtTheChosenCost)
{
    const std::string strFirst = HashPassword("Secret");
    const std::string strSecond = HashPassword("Secret");
    EXPECT_EQ(strFirst.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << strFirst;
    EXPECT_NE(strFirst, strSecond);                        // a fresh salt each time
    EXPECT_EQ(strFirst.find("Secret"), std::string::npos);
    EXPECT_TRUE(VerifyPassword(strFirst, "Secret"));
    EXPECT_TRUE(VerifyPassword(strSecond, "Secret"));
    EXPECT_FALSE(VerifyPassword(strFirst, "secret"));      // case matters
    EXPECT_FALSE(VerifyPassword(strFirst, "Secret "));
    EXPECT_FALSE(VerifyPassword(strFirst, ""));

    const std::string strEmpty = HashPassword("");
    EXPECT_TRUE(VerifyPassword(strEmpty, ""));
    EXPECT_FALSE(VerifyPassword(strEmpty, "x"));
    const std::string strZero("a\0b", 3);
    EXPECT_TRUE(VerifyPassword(HashPassword(strZero), strZero));
    EXPECT_FALSE(VerifyPassword(HashPassword(strZero), "a"));
}

TEST(Password, StoredValueThatIsNotArgon2idNeverMatches)
{
    ASSERT_GE(sodium_init(), 0);
    char argon2i[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_str_alg(argon2i, "pw", 2, 3, 8u * 1024u * 1024u,
                                    crypto_pwhash_ALG_ARGON2I13), 0);
    ASSERT_EQ(crypto_pwhash_str_verify(argon2i, "pw", 2), 0);     // sodium would take it
    const std::string strGood = HashPassword("pw");

    EXPECT_FALSE(VerifyPassword(argon2i, "pw"));
    EXPECT_FALSE(VerifyPassword("pw", "pw"));                         // a password kept in clear
    EXPECT_FALSE(VerifyPassword("", ""));
    EXPECT_FALSE(VerifyPassword(strGood.substr(0, strGood.size() - 4), "pw"));
    EXPECT_FALSE(VerifyPassword(strGood + std::string(200, 'A'), "pw"));   // too long to be one
    EXPECT_FALSE(VerifyPassword(std::string(strGood).insert(10, 1, '\0'), "pw"));
}

// A log-on repeated with the right password skips the argon2id pass; a wrong one, a
// password that differs in one byte, and the same password against another stored
// value (a changed password) each still run it and get their true answer.
TEST(Password, RightPasswordIsRememberedWrongOneAlwaysPaysTheFullPass)
{
    const std::string strStored = HashPassword("Remember me");
    const std::string strOther = HashPassword("Remember me");   // same password, new salt
    const int nStart = FullPasswordVerifications();

    EXPECT_TRUE(VerifyPassword(strStored, "Remember me"));
    EXPECT_EQ(FullPasswordVerifications() - nStart, 1);
    EXPECT_TRUE(VerifyPassword(strStored, "Remember me"));
    EXPECT_EQ(FullPasswordVerifications() - nStart, 1);        // remembered

    EXPECT_FALSE(VerifyPassword(strStored, "Remember mE"));
    EXPECT_EQ(FullPasswordVerifications() - nStart, 2);        // wrong: full pass
    EXPECT_FALSE(VerifyPassword(strStored, "Remember me "));
    EXPECT_EQ(FullPasswordVerifications() - nStart, 3);

    EXPECT_TRUE(VerifyPassword(strOther, "Remember me"));
    EXPECT_EQ(FullPasswordVerifications() - nStart, 4);        // another stored value
    EXPECT_TRUE(VerifyPassword(strStored, "Remember me"));
    EXPECT_EQ(FullPasswordVerifications() - nStart, 4);        // the first is still known
}

// The cost is read from the text: over the bound (or unreadable) is refused with no
// pass at all, whatever the password.
TEST(Password, StoredCostIsBoundedBeforeAnyPass)
{
    struct CCase { const char* pszStored; EStoredHash eWanted; };
    const char kTail[] = "$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
    const CCase cases[] = {
        {"$argon2id$v=19$m=19456,t=2,p=1", EStoredHash::kUsable},
        {"$argon2id$v=19$m=77824,t=8,p=4", EStoredHash::kUsable},        // the bound itself
        {"$argon2id$v=19$m=8,t=1,p=1", EStoredHash::kUsable},
        {"$argon2id$v=19$m=77825,t=2,p=1", EStoredHash::kOverBound},
        {"$argon2id$v=19$m=19456,t=9,p=1", EStoredHash::kOverBound},
        {"$argon2id$v=19$m=19456,t=2,p=5", EStoredHash::kOverBound},
        {"$argon2id$v=19$m=4194304,t=100,p=1", EStoredHash::kOverBound},
        {"$argon2id$v=19$m=18446744073709571072,t=2,p=1", EStoredHash::kOverBound},   // no wrap
        {"$argon2id$v=19$m=,t=2,p=1", EStoredHash::kNotArgon2id},
        {"$argon2id$v=19$t=2,m=19456,p=1", EStoredHash::kNotArgon2id},
        {"$argon2id$v=19$m=19456,t=2", EStoredHash::kNotArgon2id},
        {"$argon2id$v=16$m=19456,t=2,p=1", EStoredHash::kNotArgon2id},
        {"$argon2i$v=19$m=19456,t=2,p=1", EStoredHash::kNotArgon2id},
        {"$argon2id$v=19$m=+19456,t=2,p=1", EStoredHash::kNotArgon2id},
    };
    for (const CCase& c : cases) {
        const std::string strStored = std::string(c.pszStored) + kTail;
        EXPECT_EQ(ClassifyStoredHash(strStored), c.eWanted) << strStored;
        if (c.eWanted != EStoredHash::kUsable) {
            const int nBefore = FullPasswordVerifications();
            EXPECT_FALSE(VerifyPassword(strStored, "pw"));
            EXPECT_FALSE(ComputePasswordMatch(strStored, "pw"));
            EXPECT_EQ(FullPasswordVerifications(), nBefore) << strStored;
        }
    }
    EXPECT_EQ(ClassifyStoredHash(HashPassword("pw")), EStoredHash::kUsable);
    EXPECT_EQ(ClassifyStoredHash(""), EStoredHash::kNotArgon2id);
}

// The dummy hash has the cost of a real one, is made once, and matches no password
// that a client would send.
TEST(Password, DummyHashCostsWhatARealOneCosts)
{
    const std::string& strDummy = DummyPasswordHash();
    EXPECT_EQ(strDummy.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << strDummy;
    EXPECT_EQ(&DummyPasswordHash(), &strDummy);
    const int nBefore = FullPasswordVerifications();
    EXPECT_FALSE(ComputePasswordMatch(strDummy, ""));
    EXPECT_FALSE(ComputePasswordMatch(strDummy, "pw"));
    EXPECT_EQ(FullPasswordVerifications() - nBefore, 2);
}
