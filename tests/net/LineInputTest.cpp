// tests/net/LineInputTest.cpp
//
// CLineInput: lines taken over reads however they are split, a CR before the LF
// dropped, and a line over the limit reported once and dropped up to its end, whether
// its end comes in the same read or reads later.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/LineInput.h"

namespace {

struct CLineCase {
    const char* pszName;
    std::vector<std::string> reads;
    // What the takes after each read gave, up to the first "need more": "line:TEXT",
    // "too long" or "more".
    std::vector<std::string> expected;
};

class LineInputCases : public ::testing::TestWithParam<CLineCase> {};

TEST_P(LineInputCases, TakesWholeLinesAndDropsOverLongOnesOnce)
{
    constexpr size_t kMax = 10;          // bytes of a line, its line end included
    CLineInput input;
    std::vector<std::string> seen;
    for (const std::string& strRead : GetParam().reads) {
        input.Append(strRead.data(), strRead.size());
        for (;;) {
            std::string strLine;
            const CLineInput::ETake eTake = input.TakeLine(kMax, strLine);
            if (eTake == CLineInput::kNeedMore) {
                seen.push_back("more");
                break;
            }
            seen.push_back(eTake == CLineInput::kLine ? "line:" + strLine : "too long");
        }
        input.Compact();
    }
    EXPECT_EQ(seen, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Splits, LineInputCases, ::testing::Values(
    CLineCase{"TwoInOneRead", {"ab\r\ncd\n"}, {"line:ab", "line:cd", "more"}},
    CLineCase{"SplitOverReads", {"ab", "c\r", "\nx"}, {"more", "more", "line:abc", "more"}},
    CLineCase{"AtTheLimit", {"12345678\r\n123456789\r\nok\r\n"}, {"line:12345678", "too long", "line:ok", "more"}},
    CLineCase{"OverLongEndingLater", {"0123456789AB", "CDEF", "GH\r\nok\r\n"},
              {"too long", "more", "more", "line:ok", "more"}},
    CLineCase{"OverLongEndingInTheSameRead", {"0123456789AB\r\nok\r\n"}, {"too long", "line:ok", "more"}},
    CLineCase{"LoneCrStays", {"a\rb\r\n"}, {"line:a\rb", "more"}}),
    [](const ::testing::TestParamInfo<CLineCase>& info) { return std::string(info.param.pszName); });

TEST(LineInput, ClearDropsBytesAndAnOverLongLineInProgress)
{
    CLineInput input;
    std::string strLine;
    input.Append("0123456789ABCDEF", 16);
    ASSERT_EQ(input.TakeLine(10, strLine), CLineInput::kTooLong);
    input.Clear();
    input.Append("ok\r\n", 4);
    ASSERT_EQ(input.TakeLine(10, strLine), CLineInput::kLine);
    EXPECT_EQ(strLine, "ok");
}

}  // namespace
