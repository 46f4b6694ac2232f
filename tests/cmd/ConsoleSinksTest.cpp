// tests/cmd/ConsoleSinksTest.cpp
//
// The daemon's console sinks as functions: how an operator message is laid out in
// lines, and how a trace line is escaped, byte for byte; and that a message reaches
// its file as those lines, with nothing split or added.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "cmd/kelvrad/ConsoleSinks.h"
#include "tests/support/TestSupport.h"

struct CLinesCase { const char* pszName; std::string strText; std::string strLines; };
class MessageLayout : public ::testing::TestWithParam<CLinesCase> {};

TEST_P(MessageLayout, OwnLineBreaksBecomeLinesOtherControlBytesStayEscaped)
{
    EXPECT_EQ(MessageLines(GetParam().strText), GetParam().strLines);
}

INSTANTIATE_TEST_SUITE_P(Messages, MessageLayout, ::testing::Values(
    CLinesCase{"OneLine", "bind() error!", "bind() error!"},
    CLinesCase{"ThreeLines", "/a.map\nCannot find this file.\nPlease verify",
               "/a.map\nCannot find this file.\nPlease verify"},
    CLinesCase{"CrLfIsOneBreak", "first\r\nsecond", "first\nsecond"},
    CLinesCase{"BreakAtTheEndEndsNothing", "only\n", "only"},
    CLinesCase{"EmptyLineInsideStays", "a\n\nb", "a\n\nb"},
    CLinesCase{"LoneCrAndTabEscaped", "a\rb\tc", "a\\x0db\\x09c"},
    CLinesCase{"DeleteEscaped", std::string("x\x7fy"), "x\\x7fy"},
    CLinesCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<CLinesCase>& info) { return std::string(info.param.pszName); });

// A trace line carries a peer's bytes: every control byte is escaped, LF included.
TEST(TraceEscape, EveryControlByteOfATraceLineIsEscaped)
{
    EXPECT_EQ(EscapeControlBytes("+I MAIL FROM:<a>\n01/00:00:00,-E forged\r"),
              "+I MAIL FROM:<a>\\x0a01/00:00:00,-E forged\\x0d");
    EXPECT_EQ(EscapeControlBytes(std::string("\x00\x1f ~", 4)), "\\x00\\x1f ~");
}

TEST(StderrMessage, WritesEachLineOfAMessageOnce)
{
    CTempDir dir;
    const std::string strPath = dir.File("err");
    std::FILE* pFile = std::fopen(strPath.c_str(), "w");
    ASSERT_NE(pFile, nullptr);
    CStderrMessage sink(pFile);
    sink.Show("first\nsecond\n");
    sink.Show("third");
    std::fclose(pFile);
    EXPECT_EQ(CTempDir::ReadFile(strPath), "first\nsecond\nthird\n");
}
