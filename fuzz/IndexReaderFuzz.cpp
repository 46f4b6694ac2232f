// fuzz/IndexReaderFuzz.cpp
//
// The mailbox index reader: CMailServer::Serialize loading from arbitrary bytes into an
// empty list, as OpenMailbox and LoadIndex do. A malformed index must end in
// CArchiveException. An index that loads is written again and read back (every record
// field must survive), and the POP3 view of it (GetMailStat, GetMailInfo, MarkDeleted,
// UndeleteAll on the loaded copy, which touches no file) must stay consistent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/Archive.h"
#include "store/MailServer.h"

// Loads a mail index from fuzz bytes, saves it, loads the result and compares the two lists record
// by record. Input that the reader rejects ends the run early and counts as a pass, so the later
// checks see only lists that loaded. The message-number interface is tried last, on the first
// list, because it sets and clears deletion marks there.
static bool SameRecord(const CMail& a, const CMail& b)
{
    return a.m_strTo == b.m_strTo && a.m_strSpare == b.m_strSpare &&
           a.m_strSubject == b.m_strSubject && a.m_strFileName == b.m_strFileName &&
           a.m_timeReceived == b.m_timeReceived && a.m_dwSize == b.m_dwSize &&
           a.m_wFlag == b.m_wFlag;
}

static void CheckPop3View(CMailServer& server)
{
    const int nRecords = static_cast<int>(server.m_pMails->size());
    // Starting at -1 makes an output that GetMailStat leaves unset fail the checks, even for an
    // empty index.
    int nCount = -1;
    long long llBytes = -1;
    FuzzCheck(server.GetMailStat(nCount, llBytes) == nRecords, "STAT counts every record");
    FuzzCheck(nCount == nRecords, "nothing is marked after a load");
    // Sizes come from the input, so the sum is kept in 64 bits; two sizes near the 32-bit limit
    // would already overflow a narrower total.
    long long llSum = 0;
    for (const auto& pMail : *server.m_pMails)
        llSum += pMail->m_dwSize;
    FuzzCheck(llBytes == llSum, "STAT sums every size");

    CMail mail;
    // Message numbers start at 1, so 0, -1 and one past the count must all be refused.
    FuzzCheck(!server.GetMailInfo(0, mail) && !server.GetMailInfo(-1, mail) &&
                  !server.GetMailInfo(nRecords + 1, mail),
              "GetMailInfo refuses numbers outside the index");
    // The cap of 40 keeps the work on a large index small.
    const int nProbe = nRecords < 40 ? nRecords : 40;
    for (int n = 1; n <= nProbe; ++n)
        FuzzCheck(server.GetMailInfo(n, mail) && SameRecord(mail, *(*server.m_pMails)[n - 1]),
                  "GetMailInfo copies the record");
    int nMarked = 0;
    // Marks every other message, so marked and unmarked ones stand side by side: with five
    // records, 1, 3 and 5 are marked and the count below must be 2.
    for (int n = 1; n <= nProbe; n += 2) {
        FuzzCheck(server.MarkDeleted(n), "MarkDeleted takes a listed number");
        FuzzCheck(!server.GetMailInfo(n, mail), "a marked message is not listed");
        ++nMarked;
    }
    FuzzCheck(!server.MarkDeleted(nRecords + 1), "MarkDeleted refuses a number past the end");
    // The return value still covers all records, while nCount leaves the marked ones out.
    FuzzCheck(server.GetMailStat(nCount, llBytes) == nRecords && nCount == nRecords - nMarked,
              "STAT leaves marked messages out");
    FuzzCheck(server.UndeleteAll() == nMarked, "UndeleteAll counts the marks it cleared");
    FuzzCheck(server.UndeleteAll() == 0, "a second UndeleteAll clears nothing");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::string strBytes(reinterpret_cast<const char*>(pData), nSize);
    CMailServer server;
    server.m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
    try {
        CArchive ar(strBytes, "fuzz.mbx");
        // Only CArchiveException is an accepted refusal. Another exception type leaves this
        // function uncaught and ends the run as a failure.
        server.Serialize(ar);
    } catch (const CArchiveException&) {
        return 0;
    }

    // An archive made without bytes is for writing, and the same Serialize then saves instead of
    // loading.
    CArchive out("fuzz.mbx");
    server.Serialize(out);
    CMailServer again;
    again.m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
    try {
        CArchive in(out.GetBytes(), "fuzz.mbx");
        again.Serialize(in);
        FuzzCheck(in.GetRemaining() == 0, "a written index is read to its last byte");
    } catch (const CArchiveException&) {
        FuzzCheck(false, "an index written by the writer can be read back");
    }
    FuzzCheck(again.m_nLastNumber == server.m_nLastNumber, "last number survives a save");
    FuzzCheck(again.m_pMails->size() == server.m_pMails->size(), "record count survives a save");
    for (size_t i = 0; i < server.m_pMails->size(); ++i)
        FuzzCheck(SameRecord(*(*server.m_pMails)[i], *(*again.m_pMails)[i]),
                  "every record field survives a save");

    CheckPop3View(server);
    return 0;
}
