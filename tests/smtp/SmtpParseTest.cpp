// tests/smtp/SmtpParseTest.cpp
//
// The command key search and the host name fitting, without a connection.
#include <string>

#include <gtest/gtest.h>

#include "net/Winsock.h"
#include "smtp/SmtpSocket.h"
#include "tests/support/TestSupport.h"

namespace {

struct CParseCase {
    std::string strBytes;
    int nCode;
};

class SmtpParse : public ::testing::TestWithParam<CParseCase> {};

// A session object that never got a socket (nothing to close at the end).
struct CBareSession {
    CRecordingTraceList trace;
    CWinsock winsock{&trace};
    CSmtpSocket* pSession = new CSmtpSocket(&winsock);
    ~CBareSession()
    {
        pSession->m_hSocket = INVALID_SOCKET;
        delete pSession;
    }
};

TEST_P(SmtpParse, FindsTheCodeOfTheFirstFourBytes)
{
    CBareSession bare;
    const CParseCase& c = GetParam();
    EXPECT_EQ(bare.pSession->ParseCommand(c.strBytes.data(), static_cast<int>(c.strBytes.size())), c.nCode);
}

INSTANTIATE_TEST_SUITE_P(Keys, SmtpParse, ::testing::Values(
    CParseCase{"HELO pc7\r\n", 0}, CParseCase{"MAIL FROM:<a>\r\n", 1},
    CParseCase{"RCPT TO:<a>\r\n", 2}, CParseCase{"DATA\r\n", 3}, CParseCase{"QUIT\r\n", 4},
    CParseCase{"RSET\r\n", 5},
    CParseCase{"HELOX\r\n", 0},          // only four bytes count
    CParseCase{"DA", 3},                 // fewer than four bytes: all of them
    CParseCase{"O MAIL\r\n", 0},         // "O MA" begins inside HELO's slot
    CParseCase{"T RS", 4},               // begins in QUIT's slot
    CParseCase{"", 0},                   // empty key found at position 0
    CParseCase{"\r\n", 99},              // CR LF is part of the key
    CParseCase{"helo pc7\r\n", 99},      // case matters
    CParseCase{"EHLO x\r\n", 99},
    CParseCase{std::string("HE\0O", 4), 99},
    CParseCase{"HELO " + std::string(73, 'x') + "\r\n", 0},    // exactly 80 bytes
    CParseCase{"HELO " + std::string(74, 'x') + "\r\n", -1}));  // 81 bytes

TEST(SmtpParseTrace, UnknownAndTooLongAreTracedAsErrors)
{
    CBareSession bare;
    const std::string strUnknown = "-Ex bad\r\n";
    bare.pSession->ParseCommand(strUnknown.data(), static_cast<int>(strUnknown.size()));
    const std::string strLong(81, 'H');
    bare.pSession->ParseCommand(strLong.data(), static_cast<int>(strLong.size()));
    const std::vector<std::string> texts = bare.trace.Texts();
    const std::vector<std::string> expected = {
        "+I Startup OK", "+I VORP Windows SMTP ver1.0 Start!",
        "-E Unknow Command:", "-Ex bad",      // the line is shown: it begins with -E
        "-E command too long,ignore!"};
    EXPECT_EQ(texts, expected);
}

TEST(SmtpParseTrace, DataStateTakesEveryReadAsText)
{
    CBareSession bare;
    bare.pSession->m_bInData = true;
    const std::string strLong(520, 'Q');
    EXPECT_EQ(bare.pSession->ParseCommand(strLong.data(), 520), 100);
    EXPECT_EQ(bare.pSession->ParseCommand("QUIT\r\n", 6), 100);
    EXPECT_FALSE(bare.trace.Contains("-E command too long,ignore!"));
}

struct CHostCase {
    const char* pszName;
    int nResult;
    const char* pszExpected;
};

TEST(SmtpHostName, CutsToTheBufferOrFallsBack)
{
    const CHostCase cases[] = {
        {"mailhost", 0, "mailhost"},
        {"a-very-long-host-name-of-forty-characters", 0, "a-very-long-host-name-of-fort"},
        {"exactly-twenty-nine-chars-abc", 0, "exactly-twenty-nine-chars-abc"},
        {"exactly-twenty-nine-chars-abcd", 0, "exactly-twenty-nine-chars-abc"},
        {"mailhost", -1, "localhost"},
        {"", 0, "localhost"},
    };
    for (const CHostCase& c : cases)
        EXPECT_EQ(FitHostName(c.pszName, c.nResult), c.pszExpected) << c.pszName;
}

}  // namespace
