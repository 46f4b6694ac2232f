// tests/platform/ArchiveTest.cpp
//
// The byte encodings every archive file shares: counted strings at their prefix edges,
// the UTF-16LE read form, integers, the 4-byte time and the class tags; and that short
// or bad input fails with CArchiveException instead of reading past the end.
#include <gtest/gtest.h>

#include <string>

#include "platform/Archive.h"
#include "tests/support/TestSupport.h"

// Pins the archive's byte layout by comparing written output with hex literals and by feeding
// hand-written bytes to a reader. An archive built without arguments collects what is written; one
// built from bytes and a name reads them in order, and the name comes back in the exception. Round
// trips also check that nothing remains, which catches a reader that consumes too little. Class
// tags depend on what the same archive has already seen, so their order matters: the first
// introduces the class and later ones refer back to it.
struct CPrefixCase {
    size_t nLength;
    const char* pszPrefixHex;
};

class CountedStringPrefix : public ::testing::TestWithParam<CPrefixCase> {};

TEST_P(CountedStringPrefix, WritesPrefixThenBytesAndReadsBack)
{
    const std::string str(GetParam().nLength, 'q');
    CArchive out;
    out.WriteString(str);
    const std::string strPrefix = Hex(GetParam().pszPrefixHex);
    ASSERT_EQ(out.GetBytes().size(), strPrefix.size() + str.size());
    EXPECT_EQ(out.GetBytes().substr(0, strPrefix.size()), strPrefix);
    EXPECT_EQ(out.GetBytes().substr(strPrefix.size()), str);

    CArchive in(out.GetBytes(), "edge");
    EXPECT_EQ(in.ReadString(), str);
    EXPECT_EQ(in.GetRemaining(), 0u);
}

// One byte serves lengths up to 254; from 255 on it is FF plus a little-endian word, so 255 gives
// FF FF 00. Length 65534 would give FF FE FF, the mark of UTF-16 text, so the four-byte form
// already starts there.
INSTANTIATE_TEST_SUITE_P(Edges, CountedStringPrefix, ::testing::Values(
    CPrefixCase{0, "00"}, CPrefixCase{1, "01"}, CPrefixCase{254, "FE"},
    CPrefixCase{255, "FF FF 00"}, CPrefixCase{65533, "FF FD FF"},
    CPrefixCase{65534, "FF FF FF FE FF 00 00"}, CPrefixCase{70000, "FF FF FF 70 11 01 00"}));

struct CReadCase {
    const char* pszName;
    const char* pszHex;
    const char* pszExpected;
};

class CountedStringRead : public ::testing::TestWithParam<CReadCase> {};

TEST_P(CountedStringRead, DecodesEveryReadForm)
{
    CArchive in(Hex(GetParam().pszHex), "read");
    EXPECT_EQ(in.ReadString(), std::string(GetParam().pszExpected));
    EXPECT_EQ(in.GetRemaining(), 0u);
}

// After the mark FF FE FF comes an ordinary length prefix that counts 16-bit units, not bytes, and
// the text is returned as UTF-8. The pair D83D DE00 joins to U+1F600, four bytes; a lone D800
// becomes "?" and the unit after it is still decoded.
INSTANTIATE_TEST_SUITE_P(Forms, CountedStringRead, ::testing::Values(
    CReadCase{"OneByte", "03 61 6E 6E", "ann"},
    CReadCase{"TwoByteShort", "FF 02 00 68 69", "hi"},           // a writer may use a longer prefix
    CReadCase{"FourByte", "FF FF FF 02 00 00 00 68 69", "hi"},
    CReadCase{"Utf16Latin", "FF FE FF 02 41 00 E9 00", "A\xC3\xA9"},
    CReadCase{"Utf16Euro", "FF FE FF 01 AC 20", "\xE2\x82\xAC"},
    CReadCase{"Utf16Pair", "FF FE FF 02 3D D8 00 DE", "\xF0\x9F\x98\x80"},
    CReadCase{"Utf16LoneSurrogate", "FF FE FF 02 00 D8 41 00", "?A"},
    CReadCase{"Utf16TwoBytePrefix", "FF FE FF FF 01 00 41 00", "A"}),
    [](const ::testing::TestParamInfo<CReadCase>& info) { return std::string(info.param.pszName); });

class ShortArchive : public ::testing::TestWithParam<CReadCase> {};

// Every prefix that promises more than the bytes hold ends in endOfFile, nothing else.
TEST_P(ShortArchive, StringFailsWithEndOfFile)
{
    CArchive in(Hex(GetParam().pszHex), "short.map");
    try {
        in.ReadString();
        FAIL() << "no exception";
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, CArchiveException::endOfFile);
        EXPECT_EQ(e.m_strFileName, "short.map");
    }
}

// HugeLength promises 4294967295 bytes and holds one, so the bounds check must not wrap around.
// Utf16Body promises 2 units, which is 4 bytes, and holds 3.
INSTANTIATE_TEST_SUITE_P(Truncated, ShortArchive, ::testing::Values(
    CReadCase{"Empty", "", ""}, CReadCase{"OneByteBody", "03 61 6E", ""},
    CReadCase{"TwoBytePrefix", "FF 01", ""}, CReadCase{"FourBytePrefix", "FF FF FF 01 00 00", ""},
    CReadCase{"HugeLength", "FF FF FF FF FF FF FF 41", ""},
    CReadCase{"Utf16Body", "FF FE FF 02 41 00 42", ""}, CReadCase{"Utf16Prefix", "FF FE FF", ""}),
    [](const ::testing::TestParamInfo<CReadCase>& info) { return std::string(info.param.pszName); });

TEST(Archive, Utf16AnnouncedTwiceIsRefused)
{
    // The bytes after the second mark form a valid one-unit string, "A", so a reader that skipped
    // repeated marks would return it instead of throwing.
    CArchive in(Hex("FF FE FF FF FE FF 01 41 00"), "x");
    EXPECT_THROW(in.ReadString(), CArchiveException);
}

TEST(Archive, IntegersAndTimeAreLittleEndian)
{
    CArchive out;
    out.WriteWord(0x1234);
    out.WriteDWord(0xA1B2C3D4u);
    out.WriteTime(CTime(800190309));
    out.WriteByte(0x7F);
    // 800190309 is 0x2FB1EF65, hence 65 EF B1 2F. The widths 2, 4, 4 and 1 follow each other
    // without padding.
    EXPECT_EQ(out.GetBytes(), Hex("34 12 D4 C3 B2 A1 65 EF B1 2F 7F"));

    CArchive in(out.GetBytes(), "n");
    EXPECT_EQ(in.ReadWord(), 0x1234);
    EXPECT_EQ(in.ReadDWord(), 0xA1B2C3D4u);
    EXPECT_EQ(in.ReadTime().GetTime(), 800190309);
    EXPECT_EQ(in.ReadByte(), 0x7F);
    EXPECT_THROW(in.ReadByte(), CArchiveException);
}

TEST(Archive, TimeAboveThirtyOneBitsReadsBackUnsigned)
{
    CArchive in(Hex("00 00 00 F0"), "t");
    // Read as a signed 32-bit value, 0xF0000000 would be -268435456, a time before 1970.
    EXPECT_EQ(in.ReadTime().GetTime(), 4026531840LL);
}

TEST(ArchiveClassTag, FirstIntroducesClassLaterOnesReferToIt)
{
    CArchive out;
    out.WriteClassTag("CMail", 1);
    out.WriteByte(0xAA);
    out.WriteClassTag("CMail", 1);
    out.WriteClassTag("CMail", 1);
    // FF FF announces a new class, followed by schema 1, name length 5 and the name. Later tags
    // are 0x8001: the high bit marks a class reference and 1 is the class's number. AA shows that
    // data may stand between tags.
    EXPECT_EQ(out.GetBytes(), Hex("FF FF 01 00 05 00 43 4D 61 69 6C AA 01 80 01 80"));

    CArchive in(out.GetBytes(), "i");
    in.ReadClassTag("CMail", 1);
    EXPECT_EQ(in.ReadByte(), 0xAA);
    in.ReadClassTag("CMail", 1);
    in.ReadClassTag("CMail", 1);
    EXPECT_EQ(in.GetRemaining(), 0u);
}

struct CTagCase {
    const char* pszName;
    const char* pszHex;
    int nCause;
};

class BadClassTag : public ::testing::TestWithParam<CTagCase> {};

// The tags are read as an index reads them: a first one, then a second.
TEST_P(BadClassTag, FailsWithItsCause)
{
    CArchive in(Hex(GetParam().pszHex), "m.mbx");
    try {
        in.ReadClassTag("CMail", 1);
        in.ReadClassTag("CMail", 1);
        FAIL() << "no exception";
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, GetParam().nCause);
    }
}

// The cases whose names begin with "Second" pass the first tag and fail at the next; the others
// fail at once. OtherName differs just in the case of its last letter. A repeated introduction is
// refused even when identical, and 0x0002 lacks the high bit, so it does not refer to a class.
INSTANTIATE_TEST_SUITE_P(Tags, BadClassTag, ::testing::Values(
    CTagCase{"ReferenceFirst", "01 80", CArchiveException::badIndex},
    CTagCase{"NullObject", "00 00", CArchiveException::badIndex},
    CTagCase{"OtherName", "FF FF 01 00 05 00 43 4D 61 69 4C", CArchiveException::badClass},
    CTagCase{"ShortName", "FF FF 01 00 04 00 43 4D 61 69", CArchiveException::badClass},
    CTagCase{"SchemaTwo", "FF FF 02 00 05 00 43 4D 61 69 6C", CArchiveException::badSchema},
    CTagCase{"NameCutShort", "FF FF 01 00 05 00 43 4D", CArchiveException::endOfFile},
    CTagCase{"SecondNewClass", "FF FF 01 00 05 00 43 4D 61 69 6C FF FF 01 00 05 00 43 4D 61 69 6C",
             CArchiveException::badIndex},
    CTagCase{"SecondWrongNumber", "FF FF 01 00 05 00 43 4D 61 69 6C 02 80", CArchiveException::badIndex},
    CTagCase{"SecondObjectReference", "FF FF 01 00 05 00 43 4D 61 69 6C 02 00",
             CArchiveException::badIndex},
    CTagCase{"SecondCutShort", "FF FF 01 00 05 00 43 4D 61 69 6C 01", CArchiveException::endOfFile}),
    [](const ::testing::TestParamInfo<CTagCase>& info) { return std::string(info.param.pszName); });

TEST(ArchiveClassTag, AtMost32764ObjectsInOneArchive)
{
    CArchive out;
    for (int i = 0; i < 32764; ++i)
        out.WriteClassTag("CMail", 1);
    EXPECT_THROW(out.WriteClassTag("CMail", 1), CArchiveException);

    // The same limit holds when reading: the 32765th reference is refused.
    std::string strBytes = Hex("FF FF 01 00 05 00 43 4D 61 69 6C");
    // The introduction and 32764 references make 32765 tags, so the last read fails on the limit
    // and not for lack of bytes.
    for (int i = 1; i < 32765; ++i)
        strBytes += Hex("01 80");
    CArchive in(strBytes, "big");
    for (int i = 0; i < 32764; ++i)
        in.ReadClassTag("CMail", 1);
    EXPECT_THROW(in.ReadClassTag("CMail", 1), CArchiveException);
}

TEST(Archive, DirectionIsEnforced)
{
    // The constructor used fixes the direction; to read back what was written, pass GetBytes() to
    // a second archive, as the round trips do.
    CArchive out;
    EXPECT_THROW(out.ReadByte(), CArchiveException);
    CArchive in(std::string("\x01", 1), "x");
    EXPECT_THROW(in.WriteByte(1), CArchiveException);
}
