// fuzz/MapReaderFuzz.cpp
//
// The ".map" reader: CKelvraDoc::Serialize loading from arbitrary bytes. A file that
// ends early or is malformed must end in CArchiveException and nothing worse. A file
// that loads whole is written again and read back: the second load must give exactly
// the pairs of the first (the writer never loses or changes a pair it was given).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "admin/KelvraDoc.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Archive.h"

using CPairs = std::vector<std::pair<std::string, std::string>>;

static CPairs Sorted(const CMapStringToString& map)
{
    CPairs pairs = map.GetPairs();
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::string strBytes(reinterpret_cast<const char*>(pData), nSize);
    CKelvraDoc doc;
    try {
        CArchive ar(strBytes, "fuzz.map");
        doc.Serialize(ar);
    } catch (const CArchiveException&) {
        return 0;
    }
    FuzzCheck(static_cast<int>(doc.m_mailboxes.GetPairs().size()) == doc.m_mailboxes.GetCount(),
              "mailbox map count matches its pairs");

    CArchive out("fuzz.map");
    doc.Serialize(out);
    CKelvraDoc again;
    try {
        CArchive in(out.GetBytes(), "fuzz.map");
        again.Serialize(in);
        FuzzCheck(in.GetRemaining() == 0, "a written directory is read to its last byte");
    } catch (const CArchiveException&) {
        FuzzCheck(false, "a directory written by the writer can be read back");
    }
    FuzzCheck(Sorted(doc.m_mailboxes) == Sorted(again.m_mailboxes), "mailbox pairs survive a save");
    FuzzCheck(Sorted(doc.m_passwords) == Sorted(again.m_passwords), "password pairs survive a save");
    FuzzCheck(doc.m_updateTime == again.m_updateTime, "time stamp survives a save");
    return 0;
}
