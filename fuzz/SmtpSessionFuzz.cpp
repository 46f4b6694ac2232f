// fuzz/SmtpSessionFuzz.cpp
//
// The SMTP session (CSmtpSocket) over a real loopback connection, fed an arbitrary
// byte stream split into arbitrary reads, with timer expiries in between. After each
// input the connection is closed and the server must have: answered only in whole
// CR LF lines, removed the session from its table, left every mailbox consistent
// (index loads, each record's file exists with its size, no message file without a
// record), and written nothing outside the mail root.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/FuzzSession.h"
#include "smtp/SmtpSocket.h"

static const char* const kMailboxes[] = {"ann", "shared"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static CFuzzMailWorld* pWorld = [] {
        auto* p = new CFuzzMailWorld("smtp");
        p->AddUser("ann", "ann", "secret", true);
        p->AddUser("bob", "shared", "pw", true);
        p->AddUser("carol", "shared", "pw", true);
        p->AddUser("ghost", "ghost", "pw", false);      // mailbox directory missing
        p->AddUser("evil", "../evil", "pw", false);      // unsafe name from a loaded file
        return p;
    }();
    static CSmtpSocket* pListener = new CSmtpSocket(pWorld->Winsock());
    static CFuzzSession* pSession = new CFuzzSession(pWorld->Winsock(), pListener, pWorld->Wnd());
    // An input whose first byte has its high bit set talks to the standard mode (the
    // session takes the listener's mode at accept).
    pListener->m_mode.m_bStandard = nSize > 0 && (pData[0] & 0x80) != 0;

    pWorld->Reset();
    const std::string strOut = pSession->Run(SplitSteps(pData, nSize));
    if (std::getenv("KELVRA_FUZZ_ECHO"))     // to look at a case by hand
        std::fwrite(strOut.data(), 1, strOut.size(), stderr);

    FuzzCheck(strOut.rfind("220 vorp Windows SMTP Ver1.0, Apr,11,1995\r\n", 0) == 0,
              "the session greets first");
    FuzzCheck(FuzzWholeLines(strOut), "replies are whole CR LF lines");
    for (const char* pszBox : kMailboxes)
        FuzzCheckMailbox(pWorld->Root(), pszBox);
    for (const auto& entry : std::filesystem::directory_iterator(pWorld->Outside()))
        FuzzCheck(entry.path().filename() == "root", "nothing is written outside the mail root");
    return 0;
}
