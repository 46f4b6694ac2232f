// fuzz/Pop3SessionFuzz.cpp
//
// The POP3 session (CPop3Socket) over a real loopback connection, fed an arbitrary
// byte stream split into arbitrary reads, with timer expiries in between, against a
// mailbox of three messages (and a second user's mailbox of one). After each input the
// connection is closed and the server must have: answered in whole CR LF lines,
// removed the session from its table, kept the mailbox consistent, and kept every
// message either listed with its file or in its "old.N" backup, with its bytes intact.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/FuzzSession.h"
#include "platform/File.h"
#include "pop3/Pop3Socket.h"

struct CFixtureMessage {
    const char* pszBox;
    int nNumber;
    const char* pszText;
};

static const CFixtureMessage kMessages[] = {
    {"ann", 1, "Subject: one\r\nFrom: zed\r\n\r\nfirst body\r\n..dots\r\nlast"},
    {"ann", 2, "Subject: two\r\n\r\nsecond"},
    {"ann", 3, "no header at all"},
    {"shared", 1, "Subject: for bob\r\n\r\nhello bob"},
};

static std::string Counted(const std::string& str)
{
    return std::string(1, static_cast<char>(str.size())) + str;
}

static std::string Le16(unsigned n)
{
    return std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8)};
}

static std::string Le32(uint32_t n)
{
    return Le16(n & 0xffff) + Le16(n >> 16);
}

// Writes the message files and the index of one mailbox, bytes laid out by hand.
static void WriteMailbox(const std::string& strRoot, const std::string& strBox)
{
    std::string strRecords;
    unsigned nCount = 0;
    for (const CFixtureMessage& m : kMessages) {
        if (strBox != m.pszBox)
            continue;
        const std::string strFile = strRoot + "/" + strBox + "/" + strBox + "." +
                                    std::to_string(m.nNumber);
        FuzzCheck(FuzzWriteFile(strFile, m.pszText), "a fixture message is written");
        strRecords += nCount == 0 ? std::string("\xff\xff\x01\x00\x05\x00" "CMail", 11)
                                  : std::string("\x01\x80", 2);
        strRecords += Counted(strBox) + Counted("") + Counted("") + Counted(strFile) + Le16(1) +
                      Le32(static_cast<uint32_t>(std::string(m.pszText).size())) + Le32(800000000);
        ++nCount;
    }
    FuzzCheck(FuzzWriteFile(strRoot + "/" + strBox + "/" + strBox + ".mbx",
                            Le16(nCount) + Le16(nCount) + strRecords),
              "a fixture index is written");
}

static std::string ReadOrEmpty(const std::string& strPath)
{
    try {
        return CFile::ReadWholeFile(strPath);
    } catch (const CException&) {
        return std::string();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static CFuzzMailWorld* pWorld = [] {
        auto* p = new CFuzzMailWorld("pop3");
        p->AddUser("ann", "ann", "secret", true);
        p->AddUser("bob", "shared", "pw", true);
        p->AddUser("ghost", "ghost", "pw", false);       // mailbox directory missing
        p->AddUser("evil", "../evil", "pw", false);       // unsafe name from a loaded file
        return p;
    }();
    static CPop3Socket* pListener = new CPop3Socket(pWorld->Winsock());
    static CFuzzSession* pSession = new CFuzzSession(pWorld->Winsock(), pListener, pWorld->Wnd());
    // An input whose first byte has its high bit set talks to the standard mode (the
    // session takes the listener's mode at accept).
    pListener->m_mode.m_bStandard = nSize > 0 && (pData[0] & 0x80) != 0;

    pWorld->Reset();
    WriteMailbox(pWorld->Root(), "ann");
    WriteMailbox(pWorld->Root(), "shared");
    const std::string strOut = pSession->Run(SplitSteps(pData, nSize));
    if (std::getenv("KELVRA_FUZZ_ECHO"))     // to look at a case by hand
        std::fwrite(strOut.data(), 1, strOut.size(), stderr);

    FuzzCheck(strOut.rfind("+OK vorp Windows POP3 Ver1.0, Apr,15,1995\r\n", 0) == 0,
              "the session greets first");
    FuzzCheck(FuzzWholeLines(strOut), "replies are whole CR LF lines");
    FuzzCheckMailbox(pWorld->Root(), "ann");
    FuzzCheckMailbox(pWorld->Root(), "shared");
    for (const CFixtureMessage& m : kMessages) {
        const std::string strDir = pWorld->Root() + "/" + m.pszBox;
        const std::string strFile = strDir + "/" + m.pszBox + "." + std::to_string(m.nNumber);
        const std::string strBackup = strDir + "/old." + std::to_string(m.nNumber);
        const bool bListed = FuzzListedFiles(pWorld->Root(), m.pszBox).count(strFile) == 1;
        const std::string strKept = ReadOrEmpty(bListed ? strFile : strBackup);
        FuzzCheck(strKept == m.pszText, "each message is listed or backed up, bytes intact");
    }
    for (const auto& entry : std::filesystem::directory_iterator(pWorld->Outside()))
        FuzzCheck(entry.path().filename() == "root", "nothing is written outside the mail root");
    return 0;
}
