// tests/net/WinsockTest.cpp
//
// CWinsock without connections: the trace (filter, time prefix, 201-line bound), the
// start-up outcomes and what they refuse, dispatch to registered and unknown sockets.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "net/Socket.h"
#include "net/SocketUtil.h"
#include "net/Winsock.h"
#include "platform/Reactor.h"
#include "platform/Wnd.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>

namespace {

// Checks the socket manager through a recording trace list and message sink, so that what it
// writes and shows can be compared as text. Tables of cases cover the trace filter, the line bound
// and the start-up outcomes; the Dispatch fixture then feeds events and timer expiries straight
// into OnSocketMessage and OnSocketTimer, without a message loop. A manager that starts with a
// list traces a line at once, so tests clear the list or take its count before the step they
// examine. Objects are found by the low 16 bits of their handle, and handles are copied because
// they outlive the objects.
struct CTraceCase {
    const char* pszText;
    bool bShown;
};

class TraceFilter : public ::testing::TestWithParam<CTraceCase> {};

TEST_P(TraceFilter, ShowsOnlyOperatorPrefixes)
{
    CRecordingTraceList list;
    CWinsock winsock(&list);
    // The constructor has already traced its start-up line, so the count is taken here and the
    // difference is compared.
    const int nBefore = list.GetCount();
    winsock.Trace(GetParam().pszText);
    ASSERT_EQ(list.GetCount() - nBefore, GetParam().bShown ? 1 : 0);
    if (GetParam().bShown) {
        EXPECT_EQ(list.Texts().back(), GetParam().pszText);
    }
}

// The two-character prefix must stand at the very start in upper case, and what follows it does
// not matter: "-Ex" and a bare "-E" pass, " -E leading space" is dropped. "+" and the empty text
// cover input shorter than the prefix.
INSTANTIATE_TEST_SUITE_P(Prefixes, TraceFilter, ::testing::Values(
    CTraceCase{"+I Startup OK", true}, CTraceCase{"-E bind failure!!", true},
    CTraceCase{"-Ex", true}, CTraceCase{"+Ix", true}, CTraceCase{"-E", true},
    CTraceCase{"+i lower case", false}, CTraceCase{"-e lower case", false},
    CTraceCase{"E alone", false}, CTraceCase{"I alone", false}, CTraceCase{"+", false},
    CTraceCase{"", false}, CTraceCase{" -E leading space", false}, CTraceCase{"send OK!!", false}));

TEST(Trace, LineIsLocalDayAndTimeThenTheText)
{
    CRecordingTraceList list;
    CWinsock winsock(&list);
    list.m_lines.clear();
    // The clock is read on both sides of the call because the second may change in between; with
    // 10:59:59 before and 11:00:00 after, either time is accepted.
    const std::time_t before = std::time(nullptr);
    winsock.Trace("+I Startup OK");
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(list.m_lines.size(), 1u);
    const std::string& strLine = list.m_lines[0];
    const std::string strShape = "00/00:00:00,";   // digits where the 0s are
    // Twelve characters of time plus the 13 of "+I Startup OK" make 25, so nothing extra, such as
    // a line ending, may follow the text.
    ASSERT_EQ(strLine.size(), strShape.size() + 13) << strLine;
    for (size_t i = 0; i < strShape.size(); ++i) {
        if (strShape[i] == '0') {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(strLine[i]))) << strLine;
        } else {
            EXPECT_EQ(strLine[i], strShape[i]) << strLine;
        }
    }
    EXPECT_EQ(strLine.substr(strShape.size()), "+I Startup OK");
    std::vector<std::string> accepted;
    for (std::time_t t : {before, after}) {
        std::tm local{};
        localtime_r(&t, &local);
        char sz[32];
        std::snprintf(sz, sizeof sz, "%02d/%02d:%02d:%02d,+I Startup OK", local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec);
        accepted.push_back(sz);
    }
    EXPECT_TRUE(strLine == accepted[0] || strLine == accepted[1]) << strLine;
    EXPECT_EQ(list.m_nTopIndex, 0) << "the last line is made visible";
}

struct CBoundCase {
    int nLinesBefore;
    int nLinesAfter;
    int nResets;
};

class TraceBound : public ::testing::TestWithParam<CBoundCase> {};

TEST_P(TraceBound, ListIsEmptiedWhenItAlreadyHoldsMoreThan200Lines)
{
    CRecordingTraceList list;
    CWinsock winsock(&list);
    // Filling the list directly also replaces the start-up line, so the manager meets exactly the
    // wanted count.
    list.m_lines.assign(static_cast<size_t>(GetParam().nLinesBefore), "old");
    list.m_nResets = 0;
    winsock.Trace("-E next");
    EXPECT_EQ(list.GetCount(), GetParam().nLinesAfter);
    EXPECT_EQ(list.m_nResets, GetParam().nResets);
    EXPECT_EQ(list.Texts().back(), "-E next");
    EXPECT_EQ(list.m_nTopIndex, GetParam().nLinesAfter - 1);
}

// The bound is tested before the new line is added: 200 lines grow to 201, and the next trace
// finds 201, resets the list once and leaves a single line.
INSTANTIATE_TEST_SUITE_P(Lines, TraceBound, ::testing::Values(
    CBoundCase{0, 1, 0}, CBoundCase{199, 200, 0}, CBoundCase{200, 201, 0},
    CBoundCase{201, 1, 1}, CBoundCase{250, 1, 1}));

TEST(Trace, ManagerWithoutListWritesNothingAndStillWorks)
{
    CRecordingMessageSink messages;
    CWinsock winsock(nullptr);
    winsock.Trace("-E nobody sees this");
    EXPECT_EQ(winsock.m_nStartupError, 0);
    CSocketUtil util;
    // Without a list the manager must still be able to create a server. The returned object
    // belongs to the caller, who deletes it while the manager is alive.
    CSocket* pServer = util.CreateServer(&winsock, SOCK_STREAM, 0, nullptr, "127.0.0.1");
    ASSERT_NE(pServer, nullptr);
    delete pServer;
    EXPECT_TRUE(messages.m_messages.empty());
}

struct CStartupCase {
    CWinsock::EStartup eStartup;
    std::vector<std::string> messages;   // message boxes of the manager's constructor
    bool bStarted;
    std::vector<std::string> shownAtStart;
    const char* pszShownAtEnd;            // what the destructor shows (null: nothing)
};

class Startup : public ::testing::TestWithParam<CStartupCase> {};

TEST_P(Startup, OutcomeMessagesAndRefusals)
{
    const CStartupCase& c = GetParam();
    CRecordingTraceList list;
    CRecordingMessageSink messages;
    {
        // The inner scope ends the manager's life before the last check, because its clean-up line
        // is traced by the destructor. The list and the message sink stand outside so that they
        // outlive it.
        CWinsock winsock(&list, c.eStartup);
        EXPECT_EQ(messages.m_messages, c.messages);
        EXPECT_EQ(list.Texts(), c.shownAtStart);
        EXPECT_EQ(winsock.m_nStartupError == 0, c.bStarted);
        if (c.eStartup == CWinsock::kStartupWrongVersion) {
            EXPECT_EQ(winsock.m_nStartupError, 1);
        }

        // What a socket object and the server creation do with this manager.
        messages.m_messages.clear();
        CSocket* pSocket = new CSocket(&winsock);
        if (c.bStarted) {
            EXPECT_TRUE(messages.m_messages.empty());
            EXPECT_NE(pSocket->Create(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
        } else {
            // The socket's constructor reports the unusable manager in a message box but still
            // yields an object. Its handle is INVALID_SOCKET, and the calls below return their
            // error values.
            EXPECT_EQ(messages.m_messages, std::vector<std::string>{"You must construct CWinsock first!!"});
            EXPECT_EQ(pSocket->m_hSocket, INVALID_SOCKET);
            EXPECT_EQ(pSocket->Create(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
            EXPECT_EQ(pSocket->Bind(nullptr, 0), SOCKET_ERROR);
            EXPECT_EQ(pSocket->AsyncSelect(nullptr, WM_SOCKET_NOTIFY, 0x2B), SOCKET_ERROR);
            CSocketUtil util;
            // A refused CreateServer leaves the passed object with the caller, which is why
            // pSocket is still deleted below.
            EXPECT_EQ(util.CreateServer(&winsock, SOCK_STREAM, 0, pSocket), nullptr);
            EXPECT_EQ(util.m_strStatus, "Call WSAStratup() first!!!");
        }
        list.m_lines.clear();
        delete pSocket;
        if (!c.bStarted) {
            EXPECT_TRUE(list.m_lines.empty()) << "an object that never had a socket closes nothing";
        }
        // With a started manager, deleting the created but unregistered socket traces an error of
        // its own. Clearing again leaves just the lines of the manager's destructor for the check
        // after the scope.
        list.m_lines.clear();
    }
    if (c.pszShownAtEnd) {
        EXPECT_EQ(list.Texts(), std::vector<std::string>{c.pszShownAtEnd});
    } else {
        EXPECT_TRUE(list.m_lines.empty());
    }
}

// The two failed outcomes trace nothing at the start, yet the destructor still attempts the
// clean-up and traces its failure. After a good start it ends silently.
INSTANTIATE_TEST_SUITE_P(Outcomes, Startup, ::testing::Values(
    CStartupCase{CWinsock::kStartupOk, {}, true, {"+I Startup OK"}, nullptr},
    CStartupCase{CWinsock::kStartupMissing, {"WINSOCK.DLL Not Found!!"}, false, {}, "-E WSACleanup Error!!"},
    CStartupCase{CWinsock::kStartupWrongVersion, {"WINSOCK.DLL version incorrect!!"}, false, {},
                 "-E WSACleanup Error!!"}));

TEST(Winsock, VersionAndDescription)
{
    CWinsock winsock(nullptr);
    int nMajor = 0;
    int nMinor = 0;
    EXPECT_EQ(winsock.GetVersion(nMajor, nMinor), 0x0101);
    EXPECT_EQ(nMajor, 1);
    EXPECT_EQ(nMinor, 1);
    char sz[8];
    // The fill makes a missing terminator visible: of the 8 bytes, 7 hold the cut-off text and the
    // last must be the null.
    std::memset(sz, 'x', sizeof sz);
    winsock.GetDescription(sz, sizeof sz);
    EXPECT_STREQ(sz, "Kelvra ");
    CWinsock wrong(nullptr, CWinsock::kStartupWrongVersion);
    // 0x0101 reads the same either way round; 0x0002 shows that the major number is the low byte
    // (2) and the minor one the high byte (0).
    EXPECT_EQ(wrong.GetVersion(nMajor, nMinor), 0x0002);
    EXPECT_EQ(nMajor, 2);
    EXPECT_EQ(nMinor, 0);
}

// A socket object that records what the manager hands it.
class CRecordingSocket : public CSocket {
public:
    using CSocket::CSocket;
    void OnEvent(SOCKET hSocket, uint32_t dwEventWord) override { m_events.push_back({hSocket, dwEventWord}); }
    // Replaces the default reaction, which destroys the object, so the test can count expiries and
    // go on using the socket.
    void OnTimeOut() override { ++m_nTimeOuts; }
    std::vector<std::pair<SOCKET, uint32_t>> m_events;
    int m_nTimeOuts = 0;
};

class Dispatch : public ::testing::Test {
protected:
    CRecordingTraceList m_list;
    CWinsock m_winsock{&m_list};
};

TEST_F(Dispatch, RegisteredSocketGetsTheFullEventWordAndUnknownOnesAreTraced)
{
    auto* pSocket = new CRecordingSocket(&m_winsock);
    const SOCKET hSocket = pSocket->Create(AF_INET, SOCK_STREAM, 0);
    ASSERT_GT(hSocket, 0);
    // Create does not enter the object in the manager's table. It is done by hand here, while
    // other tests let AsyncSelect do it.
    m_winsock.SetAt(static_cast<uint16_t>(hSocket), pSocket);
    m_list.m_lines.clear();
    // The low half of the word is the event and the high half an error code. OnEvent must get
    // both, or a handler could not tell a failed connection from an orderly close.
    m_winsock.OnSocketMessage(hSocket, (10054u << 16) | FD_CLOSE);
    ASSERT_EQ(pSocket->m_events.size(), 1u);
    EXPECT_EQ(pSocket->m_events[0].first, hSocket);
    EXPECT_EQ(pSocket->m_events[0].second, (10054u << 16) | FD_CLOSE);
    EXPECT_TRUE(m_list.m_lines.empty()) << "the manager's own lines are dropped";

    m_winsock.OnSocketTimer(static_cast<unsigned>(hSocket));
    EXPECT_EQ(pSocket->m_nTimeOuts, 1);
    EXPECT_TRUE(m_list.m_lines.empty());

    const SOCKET hUnknown = hSocket + 1000;
    m_winsock.OnSocketMessage(hUnknown, FD_READ);
    m_winsock.OnSocketTimer(static_cast<unsigned>(hUnknown));
    EXPECT_EQ(m_list.Texts(), (std::vector<std::string>{
        "-E Invalid socket!", "-E(TimeOut)no this socket:" + std::to_string(hUnknown)}));
    EXPECT_EQ(pSocket->m_events.size(), 1u);
    delete pSocket;
    EXPECT_EQ(m_winsock.GetTableCount(), 0) << "the destructor removes its own entry";
}

TEST_F(Dispatch, DefaultTimeOutDestroysTheObject)
{
    CWnd wnd;
    auto* pSocket = new CSocket(&m_winsock);
    const SOCKET hSocket = pSocket->Create(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(pSocket->AsyncSelect(&wnd, WM_SOCKET_NOTIFY, 0x2B), 0);
    m_list.m_lines.clear();
    ASSERT_EQ(pSocket->StartTimer(60000), static_cast<unsigned>(hSocket));
    EXPECT_EQ(m_list.Texts(), std::vector<std::string>{"+I Timer Set for This Socket!"});
    ASSERT_TRUE(CReactor::Get().HasTimer(&wnd, static_cast<unsigned>(hSocket)));
    // The default OnTimeOut deletes the object, so pSocket dangles from here on and the checks use
    // the copied handle. The table entry, the timer and the selection must go with it, or a later
    // event would reach a dead object.
    m_winsock.OnSocketTimer(static_cast<unsigned>(hSocket));
    EXPECT_EQ(m_winsock.Lookup(static_cast<uint16_t>(hSocket)), nullptr);
    EXPECT_FALSE(CReactor::Get().HasTimer(&wnd, static_cast<unsigned>(hSocket))) << "its timer is killed";
    EXPECT_FALSE(CReactor::Get().IsSelected(hSocket));
    EXPECT_EQ(m_list.Texts().size(), 1u) << "closing and the manager's time-out line are not shown";
    m_winsock.OnSocketTimer(static_cast<unsigned>(hSocket));
    EXPECT_EQ(m_list.Texts().back(), "-E(TimeOut)no this socket:" + std::to_string(hSocket));
}

TEST_F(Dispatch, StartTimerWithoutWindowArmsNothing)
{
    CSocket socket(&m_winsock);
    socket.Create(AF_INET, SOCK_STREAM, 0);
    m_list.m_lines.clear();
    // The timer needs the window given to AsyncSelect, which was not called here. The result is
    // then 0 instead of the handle, which otherwise serves as timer id.
    EXPECT_EQ(socket.StartTimer(60000), 0u);
    EXPECT_TRUE(m_list.m_lines.empty());
}

// A second StartTimer replaces the first timer: its interval counts from the new call,
// and no expiry of the first one stays armed.
TEST_F(Dispatch, SecondStartTimerReplacesTheFirst)
{
    CWnd wnd;
    auto* pSocket = new CSocket(&m_winsock);
    const SOCKET hSocket = pSocket->Create(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(pSocket->AsyncSelect(&wnd, WM_SOCKET_NOTIFY, 0x2B), 0);
    m_list.m_lines.clear();
    ASSERT_EQ(pSocket->StartTimer(20), static_cast<unsigned>(hSocket));
    ASSERT_EQ(pSocket->StartTimer(60000), static_cast<unsigned>(hSocket));
    EXPECT_EQ(m_list.Texts(), (std::vector<std::string>{"+I Timer Set for This Socket!",
                                                        "+I Timer Set for This Socket!"}));
    EXPECT_TRUE(CReactor::Get().HasTimer(&wnd, static_cast<unsigned>(hSocket)));
    // A surviving first timer would put the next time-out at 20 ms or less, while 30000 leaves
    // wide slack below 60000. The reactor is shared, so this also relies on no shorter timer being
    // left armed by an earlier test.
    EXPECT_GT(CReactor::Get().GetNextTimeoutMs(), 30000) << "the 20 ms timer is gone";
    delete pSocket;
    EXPECT_FALSE(CReactor::Get().HasTimer(&wnd, static_cast<unsigned>(hSocket)));
}

TEST_F(Dispatch, ShutdownDestroysEveryRegisteredObject)
{
    CWnd wnd;
    std::vector<SOCKET> handles;
    {
        CWinsock winsock(&m_list);
        for (int i = 0; i < 3; ++i) {
            // The test must not delete these objects: AsyncSelect registers them, and the
            // manager's destructor destroys what its table still holds.
            auto* pSocket = new CSocket(&winsock);
            handles.push_back(pSocket->Create(AF_INET, SOCK_STREAM, 0));
            ASSERT_EQ(pSocket->AsyncSelect(&wnd, WM_SOCKET_NOTIFY, 0x2B), 0);
            pSocket->StartTimer(60000);
        }
        EXPECT_EQ(winsock.GetTableCount(), 3);
        m_list.m_lines.clear();
    }
    for (SOCKET h : handles) {
        EXPECT_FALSE(CReactor::Get().IsSelected(h));
        EXPECT_FALSE(CReactor::Get().HasTimer(&wnd, static_cast<unsigned>(h)));
    }
    EXPECT_TRUE(m_list.m_lines.empty()) << "a clean shutdown shows nothing";
}

TEST_F(Dispatch, ClosingAnUnregisteredObjectTracesAndStillCloses)
{
    auto* pSocket = new CSocket(&m_winsock);
    const SOCKET hSocket = pSocket->Create(AF_INET, SOCK_STREAM, 0);
    m_list.m_lines.clear();
    // Neither AsyncSelect nor SetAt was called, so there is no key to remove. That is traced, but
    // the destructor still goes on to close the descriptor.
    delete pSocket;
    EXPECT_EQ(m_list.Texts(), std::vector<std::string>{"-E Delete socket,not remove key!!"});
    EXPECT_EQ(fcntl(hSocket, F_GETFD), -1) << "the socket is closed";

    auto* pNever = new CSocket(&m_winsock);   // never created: handle 0 is no socket
    CWnd wnd;
    m_list.m_lines.clear();
    // A failed AsyncSelect must leave no table entry behind, which the count of 0 confirms.
    EXPECT_EQ(pNever->AsyncSelect(&wnd, WM_SOCKET_NOTIFY, 0x2B), SOCKET_ERROR);
    EXPECT_EQ(m_list.Texts(), std::vector<std::string>{"-E WSAAsyncSelect failure!!"});
    EXPECT_EQ(m_winsock.GetTableCount(), 0);
    m_list.m_lines.clear();
    delete pNever;
    EXPECT_EQ(m_list.Texts(), (std::vector<std::string>{"-E Delete socket,not remove key!!",
                                                        "-E socket close failure!!"}));
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 is left alone";
}

// A handle above 16 bits would share its key with another socket: it is refused.
TEST_F(Dispatch, HandleBeyondSixteenBitsIsNeverRegistered)
{
    CWnd wnd;
    auto* pReal = new CSocket(&m_winsock);
    const SOCKET hReal = pReal->Create(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(pReal->AsyncSelect(&wnd, WM_SOCKET_NOTIFY, 0x2B), 0);
    CSocket alias(&m_winsock);
    // Adding 0x10000 keeps the low 16 bits: a handle 7 would become 65543, whose key is 7 again.
    alias.m_hSocket = hReal + 0x10000;
    m_list.m_lines.clear();
    EXPECT_EQ(alias.AsyncSelect(&wnd, WM_SOCKET_NOTIFY, 0x2B), SOCKET_ERROR);
    // The key passed here is already cut to 16 bits and looks valid, so the range has to be judged
    // from the object's own handle. Accepting it would replace pReal in the table and send its
    // events to alias.
    m_winsock.SetAt(static_cast<uint16_t>(alias.m_hSocket), &alias);
    EXPECT_EQ(m_winsock.Lookup(static_cast<uint16_t>(hReal)), pReal);
    EXPECT_EQ(m_list.Texts(), (std::vector<std::string>{"-E socket handle out of range!!",
                                                        "-E socket handle out of range!!"}));
    alias.m_hSocket = 0;                  // not a descriptor of ours: nothing to close
    delete pReal;
}

}  // namespace
