// tests/store/IndexFormatTest.cpp
//
// The mailbox index byte for byte: its class tag and records as hand-written hex, and
// a table of short and corrupt index files, each failing to decode with its archive
// error.
#include <string>

#include "platform/Archive.h"
#include "store/Mail.h"
#include "store/MailServer.h"
#include "tests/store/StoreFixture.h"

// Last number 2; ann's message " Hi" of 5 bytes at 800190309; then ann@pc7's empty
// message with the spare "xy" and time 0.
static const char kTwoRecordsHex[] =
    "02 00 02 00 "
    "FF FF 01 00 05 00 43 4D 61 69 6C "
    "03 61 6E 6E 00 03 20 48 69 "
    "12 2F 50 65 6C 6F 72 69 6E 2F 61 6E 6E 2F 61 6E 6E 2E 31 "
    "01 00 05 00 00 00 65 EF B1 2F "
    "01 80 "
    "07 61 6E 6E 40 70 63 37 02 78 79 00 "
    "12 2F 50 65 6C 6F 72 69 6E 2F 61 6E 6E 2F 61 6E 6E 2E 32 "
    "01 00 00 00 00 00 00 00 00 00";

// Leaves m_wFlag alone, so the 01 00 before each size in the expected bytes must come from a new
// CMail's own default.
static std::unique_ptr<CMail> Record(const char* pszTo, const char* pszSpare, const char* pszSubject,
                                     const char* pszFile, uint32_t dwSize, std::time_t t)
{
    auto pMail = std::make_unique<CMail>();
    pMail->m_strTo = pszTo;
    pMail->m_strSpare = pszSpare;
    pMail->m_strSubject = pszSubject;
    pMail->m_strFileName = pszFile;
    pMail->m_dwSize = dwSize;
    pMail->m_timeReceived = CTime(t);
    return pMail;
}

// The first record carries the full class tag (FF FF, schema, name length, name); the second only
// refers back to it with 01 80. Numbers are low byte first: 800190309 is 0x2FB1EF65, stored as 65
// EF B1 2F.
TEST(IndexFormat, StoresClassTagThenRecords)
{
    CMailServer server;
    server.m_nLastNumber = 2;
    server.m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
    server.m_pMails->push_back(Record("ann", "", " Hi", "/Pelorin/ann/ann.1", 5, 800190309));
    server.m_pMails->push_back(Record("ann@pc7", "xy", "", "/Pelorin/ann/ann.2", 0, 0));
    CArchive ar;
    server.Serialize(ar);
    EXPECT_EQ(ar.GetBytes(), Hex(kTwoRecordsHex));
}

// With no records no class tag is written either: just the last number and a count of 0, two bytes
// each. The last number must survive an emptied mailbox.
TEST(IndexFormat, EmptyIndexIsFourBytes)
{
    CMailServer server;
    server.m_nLastNumber = 7;
    server.m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
    CArchive ar;
    server.Serialize(ar);
    EXPECT_EQ(ar.GetBytes(), Hex("07 00 00 00"));
}

TEST(IndexFormat, LoadsEveryFieldAndKeepsSpare)
{
    CMailServer server;
    server.m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
    CArchive ar(Hex(kTwoRecordsHex), "ann.mbx");
    server.Serialize(ar);
    // All 96 bytes must be used up; a field read too short would leave some over.
    EXPECT_EQ(ar.GetRemaining(), 0u);
    EXPECT_EQ(server.m_nLastNumber, 2);
    ASSERT_EQ(server.m_pMails->size(), 2u);
    const CMail& first = *(*server.m_pMails)[0];
    EXPECT_EQ(first.m_strTo, "ann");
    EXPECT_EQ(first.m_strSubject, " Hi");
    EXPECT_EQ(first.m_strFileName, "/Pelorin/ann/ann.1");
    EXPECT_EQ(first.m_wFlag, 1);
    EXPECT_EQ(first.m_dwSize, 5u);
    EXPECT_EQ(first.m_timeReceived.GetTime(), 800190309);
    // The deletion mark has no bytes in a record: the next tag follows the time directly, so a
    // loaded message starts unmarked.
    EXPECT_FALSE(first.m_bDeleted);
    const CMail& second = *(*server.m_pMails)[1];
    EXPECT_EQ(second.m_strTo, "ann@pc7");
    EXPECT_EQ(second.m_strSpare, "xy");
    EXPECT_EQ(second.m_timeReceived.GetTime(), 0);
}

struct CBadIndexCase {
    const char* pszName;
    std::string strBytes;
    // The CArchiveException cause that decoding must end with.
    int nCause;
};

// The first nLength bytes of the sound index, counted after the hex is decoded.
static std::string Cut(size_t nLength)
{
    return Hex(kTwoRecordsHex).substr(0, nLength);
}

// Overwrites as many bytes as pszHex holds, so the file keeps its length and later offsets stay
// valid.
static std::string Replace(size_t nAt, const char* pszHex)
{
    std::string strBytes = Hex(kTwoRecordsHex);
    const std::string strNew = Hex(pszHex);
    return strBytes.replace(nAt, strNew.size(), strNew);
}

class BadIndex : public ::testing::TestWithParam<CBadIndexCase> {};

// What the store does with such a file (it repairs it) is in IndexRepairTest.cpp.
TEST_P(BadIndex, FailsWithArchiveError)
{
    CMailServer server;
    server.m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
    CArchive ar(GetParam().strBytes, "ann.mbx");
    try {
        server.Serialize(ar);
        // Reached only if Serialize returns normally; an exception of another type is not caught
        // below and fails the test too.
        FAIL() << "no archive error";
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, GetParam().nCause);
    }
}

// Offsets into the 96 sound bytes: last number 0, count 2, first tag 4, schema 6, class name 10,
// first record 15, its time 49, second tag 53. Cut(50) therefore keeps one byte of the time. A
// count of 3 runs out of data where the third tag should be. OtherClass differs only in the case
// of its last letter. SecondTagNewClass shows that a class may not be introduced twice. HugeString
// claims 0x7FFFFFFF characters through the longer length forms (FF, then FF FF, then four bytes)
// and must end as a short file.
INSTANTIATE_TEST_SUITE_P(Files, BadIndex, ::testing::Values(
    CBadIndexCase{"Empty", Cut(0), CArchiveException::endOfFile},
    CBadIndexCase{"HalfNumber", Cut(1), CArchiveException::endOfFile},
    CBadIndexCase{"NoCount", Cut(3), CArchiveException::endOfFile},
    CBadIndexCase{"CountWithoutRecords", Cut(4), CArchiveException::endOfFile},
    CBadIndexCase{"InClassName", Cut(12), CArchiveException::endOfFile},
    CBadIndexCase{"InFirstRecord", Cut(30), CArchiveException::endOfFile},
    CBadIndexCase{"InTime", Cut(50), CArchiveException::endOfFile},
    CBadIndexCase{"OneByteShort", Cut(Hex(kTwoRecordsHex).size() - 1), CArchiveException::endOfFile},
    CBadIndexCase{"OneMoreCounted", Replace(2, "03 00"), CArchiveException::endOfFile},
    CBadIndexCase{"ReferenceFirst", Replace(4, "01 80"), CArchiveException::badIndex},
    CBadIndexCase{"OtherClass", Replace(10, "43 4D 61 69 4C"), CArchiveException::badClass},
    CBadIndexCase{"SchemaTwo", Replace(6, "02 00"), CArchiveException::badSchema},
    CBadIndexCase{"SecondTagUnknown", Replace(53, "02 80"), CArchiveException::badIndex},
    CBadIndexCase{"SecondTagNewClass", Replace(53, "FF FF"), CArchiveException::badIndex},
    CBadIndexCase{"HugeString", Replace(15, "FF FF FF FF FF FF 7F"), CArchiveException::endOfFile}),
    [](const ::testing::TestParamInfo<CBadIndexCase>& info) { return std::string(info.param.pszName); });
