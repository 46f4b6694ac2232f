// tests/app/AppStartTest.cpp
//
// What both shells share at start-up: the command line, the profile, the mail root
// rule, the .map file (opened and re-read), the delayed start, and the server start-up
// and shutdown with their operator messages, over real loopback ports.
#include <chrono>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "admin/KelvraDoc.h"
#include "app/KelvraApp.h"
#include "app/ServerStart.h"
#include "net/Winsock.h"
#include "platform/Profile.h"
#include "platform/Reactor.h"
#include "platform/Wnd.h"
#include "tests/smtp/ServiceHarness.h"
#include "tests/support/TestSupport.h"

namespace {

// Runs the start-up code inside the test process, with temporary directories and no daemon. The
// early tests drive the command line, profile and document code directly, several as tables whose
// rows each get fresh objects. The later ones bring up real servers, either through
// CServiceHarness and StartServers, or through CKelvraApp in the order InitInstance,
// ScheduleStart, Shutdown. Profile, active document, Winsock object and reactor are reached
// through process-wide accessors, so what one test installs has to be gone before the next. No
// event loop runs by itself: a test that waits for a timer must turn the reactor by hand.
struct CArgsCase {
    std::vector<std::string> args;
    bool bOk;
    const char* pszProfile;
    const char* pszMap;
    bool bHelp;
    bool bVersion;
};

TEST(AppCommandLine, ParsesProfileMapHelpAndVersion)
{
    const CArgsCase cases[] = {
        {{}, true, "", "", false, false},
        {{"users.map"}, true, "", "users.map", false, false},
        {{"--profile", "/tmp/k.ini", "users.map"}, true, "/tmp/k.ini", "users.map", false, false},
        {{"users.map", "--profile=/tmp/k.ini"}, true, "/tmp/k.ini", "users.map", false, false},
        {{"--help"}, true, "", "", true, false},
        {{"-h"}, true, "", "", true, false},
        {{"--version"}, true, "", "", false, true},
        {{"--", "--odd.map"}, true, "", "--odd.map", false, false},
        {{"--profile"}, false, "", "", false, false},
        {{"--profile="}, false, "", "", false, false},
        {{"--verbose"}, false, "", "", false, false},
        {{"a.map", "b.map"}, false, "", "a.map", false, false},
    };
    for (const CArgsCase& c : cases) {
        CCommandLine cmd;
        std::string strError;
        const bool bOk = ParseCommandLine(c.args, cmd, strError);
        // The label holds the first argument only, so two rows that both begin with users.map
        // print the same text on failure.
        const std::string strArgs = c.args.empty() ? "(none)" : c.args[0] + "...";
        EXPECT_EQ(bOk, c.bOk) << strArgs;
        // Result and error text must agree: strError starts empty, stays empty on success and is
        // filled on refusal.
        EXPECT_EQ(strError.empty(), c.bOk) << strArgs;
        // What a refused command line leaves in cmd is not checked, so the remaining columns of
        // those rows have no effect.
        if (!c.bOk)
            continue;
        EXPECT_EQ(cmd.m_strProfile, c.pszProfile) << strArgs;
        EXPECT_EQ(cmd.m_strMapFile, c.pszMap) << strArgs;
        EXPECT_EQ(cmd.m_bHelp, c.bHelp) << strArgs;
        EXPECT_EQ(cmd.m_bVersion, c.bVersion) << strArgs;
    }
}

// --workers on the command line wins over the profile's Workers; anything but a number
// from 1 to 64 is refused on the command line and read as 1 from the profile.
TEST(AppCommandLine, WorkersFromCommandLineOrProfile)
{
    struct CWorkersCase {
        std::vector<std::string> args;
        const char* pszProfileValue;      // null: no key
        bool bOk;
        // The count the servers would use; the 0 in refused rows is a filler that is not compared.
        int nWorkers;
    };
    // A profile value out of range falls back to 1 and is not clamped: "65" gives 1, not 64.
    const CWorkersCase cases[] = {
        {{}, nullptr, true, 1},
        {{}, "4", true, 4},
        {{}, "0", true, 1},
        {{}, "many", true, 1},
        {{}, "65", true, 1},
        {{"--workers", "3"}, "4", true, 3},
        {{"--workers=64", "u.map"}, nullptr, true, 64},
        {{"--workers"}, nullptr, false, 0},
        {{"--workers", "0"}, nullptr, false, 0},
        {{"--workers=-2"}, nullptr, false, 0},
        {{"--workers", "65"}, nullptr, false, 0},
        {{"--workers", "2x"}, nullptr, false, 0},
    };
    for (const CWorkersCase& c : cases) {
        CTempDir dir;
        CProfile profile(dir.File("kelvra.ini"));
        if (c.pszProfileValue) {
            ASSERT_TRUE(profile.WriteString("Mail", "Workers", c.pszProfileValue));
        }
        // WorkerCount receives only cmd, so the row's Workers value can reach it only through the
        // installed profile.
        SetAppProfile(&profile);
        CCommandLine cmd;
        std::string strError;
        const std::string strWhat = (c.args.empty() ? "(none)" : c.args[0]) + " / " +
                                    (c.pszProfileValue ? c.pszProfileValue : "no key");
        EXPECT_EQ(ParseCommandLine(c.args, cmd, strError), c.bOk) << strWhat;
        // The count is asked for only after a successful parse; a refused row checks the exact
        // operator text instead.
        if (c.bOk)
            EXPECT_EQ(CKelvraApp::WorkerCount(cmd), c.nWorkers) << strWhat;
        else
            EXPECT_EQ(strError, "--workers needs a number from 1 to 64") << strWhat;
        // The installed pointer refers to this iteration's local profile, so it is taken back
        // before that object is destroyed; otherwise it would dangle into the next row.
        SetAppProfile(nullptr);
    }
}

// The start-up mail root: written and made (one level) only when "Path" is empty or
// missing; any mkdir failure, an existing directory included, is told to the operator.
TEST(AppMailRoot, StartUpRule)
{
    struct CCase {
        const char* pszProfileText;   // "%" stands for the temp directory
        const char* pszDefault;       // relative to the temp directory
        bool bMakeDefaultFirst;
        bool bExpectMade;
        const char* pszExpectMessage; // relative default + " create error!", or ""
        const char* pszExpectPath;    // "Path" afterwards, "%" as above
    };
    const CCase cases[] = {
        {"", "root", false, true, "", "%/root"},
        {"[Mail]\nPath=\n", "root", false, true, "", "%/root"},
        {"[Other]\nPath=x\n", "root", false, true, "", "%/root"},
        {"", "root", true, false, "%/root create error!", "%/root"},
        {"", "missing/root", false, false, "%/missing/root create error!", "%/missing/root"},
        {"[Mail]\nPath=%/elsewhere\n", "root", false, false, "", "%/elsewhere"},
    };
    for (const CCase& c : cases) {
        CTempDir dir;
        // Puts the temp directory in place of each "%", so "%/root" under /tmp/x becomes
        // /tmp/x/root. The search restarts at the front after each replacement, so the loop ends
        // only because the directory's own path holds no "%".
        auto fill = [&](std::string strText) {
            for (size_t n; (n = strText.find('%')) != std::string::npos;)
                strText.replace(n, 1, dir.Path());
            return strText;
        };
        SCOPED_TRACE(fill(c.pszProfileText) + " / " + c.pszDefault);
        CTempDir::WriteFile(dir.File("kelvra.ini"), fill(c.pszProfileText));
        const std::string strDefault = dir.File(c.pszDefault);
        // Makes the rule's own mkdir fail on an existing directory. That row still expects "Path"
        // to be written, together with the create error.
        if (c.bMakeDefaultFirst)
            ::mkdir(strDefault.c_str(), 0700);
        // Handed to nobody, yet it collects the operator messages, so it must exist before
        // EnsureMailRoot has anything to report.
        CRecordingMessageSink messages;
        CKelvraApp app;
        std::string strMessage;
        ASSERT_TRUE(app.InitProfile(dir.File("kelvra.ini"), strMessage)) << strMessage;
        app.EnsureMailRoot(strDefault);
        EXPECT_EQ(GetProfileString("Mail", "Path"), fill(c.pszExpectPath));
        struct stat st{};
        // The default exists afterwards if the rule made it or the row did. It is absent for
        // missing/root, whose parent is not created, and for the row where "Path" was already set.
        EXPECT_EQ(::stat(strDefault.c_str(), &st) == 0, c.bExpectMade || c.bMakeDefaultFirst);
        const std::vector<std::string> expected =
            *c.pszExpectMessage ? std::vector<std::string>{fill(c.pszExpectMessage)} : std::vector<std::string>{};
        EXPECT_EQ(messages.m_messages, expected);
        // A "Path" the operator has set is left as it is: its directory is not created, even when
        // missing.
        EXPECT_FALSE(CTempDir::Exists(dir.File("elsewhere")));
    }
}

TEST(AppProfile, MissingDirectoriesAreMadeAndTheProfileInstalled)
{
    CTempDir dir;
    // Neither a nor a/b exists yet. Both levels must be made for the profile, unlike the mail
    // root, which gets one level only.
    const std::string strPath = dir.File("a/b/kelvra.ini");
    CKelvraApp app;
    std::string strMessage;
    ASSERT_TRUE(app.InitProfile(strPath, strMessage)) << strMessage;
    EXPECT_EQ(GetAppProfile(), app.GetProfile());
    EXPECT_TRUE(WriteProfileString("Mail", "Path", "/x"));
    // Read back from disk while the app is still alive, so the write must have reached the file at
    // once and not wait for a later flush.
    EXPECT_NE(CTempDir::ReadFile(strPath).find("Path=/x"), std::string::npos);

    // A regular file stands where a directory is needed, so creation cannot succeed. The message
    // names that directory, not the profile file beneath it.
    CTempDir::WriteFile(dir.File("plain"), "a file, not a directory");
    CKelvraApp other;
    EXPECT_FALSE(other.InitProfile(dir.File("plain/kelvra.ini"), strMessage));
    EXPECT_EQ(strMessage, dir.File("plain") + " create error!");
}

// The .map file named on the command line is merged in; ReopenMapFile (SIGHUP in the
// daemon) merges the file again, so users added to it since are known.
TEST(AppMapFile, OpenAndReopenMerge)
{
    CTempDir dir;
    const std::string strMap = dir.File("users.map");
    {
        // A separate document writes the file and is gone before the app starts, so what the app
        // knows of ann can only come from the file.
        CKelvraDoc doc;
        doc.AddUser("ann", "annbox", "pw-ann");
        std::string strMessage;
        ASSERT_TRUE(doc.OnSaveDocument(strMap, strMessage)) << strMessage;
    }
    // With "Path" set, the mail root rule has nothing to make or report, which keeps the message
    // list empty for the check further down.
    CTempDir::WriteFile(dir.File("kelvra.ini"), "[Mail]\nPath=" + dir.File("mail") + "\n");
    CCommandLine cmd;
    cmd.m_strProfile = dir.File("kelvra.ini");
    cmd.m_strMapFile = strMap;
    CRecordingMessageSink messages;
    CKelvraApp app;
    std::string strMessage;
    ASSERT_TRUE(app.InitInstance(cmd, strMessage)) << strMessage;
    EXPECT_EQ(GetActiveDocument(), &app.GetDocument());
    std::string strMailbox;
    EXPECT_TRUE(GetActiveDocument()->FindMailbox("ann", strMailbox));
    EXPECT_FALSE(GetActiveDocument()->FindMailbox("bob", strMailbox));
    {
        // The saved file now lists bob alone. Finding ann after the reopen therefore shows that
        // her entry was kept in memory and not read again.
        CKelvraDoc doc;
        doc.AddUser("bob", "bobbox", "pw-bob");
        ASSERT_TRUE(doc.OnSaveDocument(strMap, strMessage)) << strMessage;
    }
    ASSERT_TRUE(app.ReopenMapFile(strMessage)) << strMessage;
    EXPECT_TRUE(GetActiveDocument()->FindMailbox("bob", strMailbox));
    EXPECT_TRUE(GetActiveDocument()->FindMailbox("ann", strMailbox));     // merged, kept
    EXPECT_TRUE(messages.m_messages.empty());

    CTempDir::WriteFile(strMap, "\x05garbage");
    EXPECT_FALSE(app.ReopenMapFile(strMessage));
    EXPECT_FALSE(strMessage.empty());
    // Same profile as before and only the map differs, so the failure below comes from the missing
    // file.
    CCommandLine bad = cmd;
    bad.m_strMapFile = dir.File("no-such.map");
    CKelvraApp other;
    // The failed reopen left text in here, which would satisfy the non-empty check below even if
    // InitInstance said nothing.
    strMessage.clear();
    EXPECT_FALSE(other.InitInstance(bad, strMessage));
    EXPECT_FALSE(strMessage.empty());
}

// A listening socket on 127.0.0.1 that holds a port for the length of a test.
struct CPortHolder {
    int m_fd = -1;
    explicit CPortHolder(int nPort)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(nPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // EXPECT is used because ASSERT returns from the function, which GoogleTest does not allow
        // in a constructor. A failed bind is therefore reported but the test goes on.
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(m_fd, 1), 0);
    }
    ~CPortHolder() { ::close(m_fd); }
};

TEST(ServerStart, NormalStartTracesSmtpThenPop3AndShowsNothing)
{
    CServiceHarness h;
    ASSERT_TRUE(h.Start());
    // The whole trace is compared, so an extra line or a changed order fails as well as a missing
    // one.
    const std::vector<std::string> expected = {
        "+I Startup OK", "+I VORP Windows SMTP ver1.0 Start!", "+I VORP Windows POP3 Ver1.0 Start !"};
    EXPECT_EQ(h.m_trace.Texts(), expected);
    EXPECT_TRUE(h.m_messages.m_messages.empty());
    ASSERT_NE(GetAppWinsock(), nullptr);
    // One table entry for each server that is up, as the partial starts in the next test also
    // show.
    EXPECT_EQ(GetAppWinsock()->GetTableCount(), 2);
}

TEST(ServerStart, EachServerStartsOnItsOwn)
{
    struct CCase { bool bHoldSmtp; bool bHoldPop3; };
    // The row with both ports free is left out because the normal start test covers it.
    for (const CCase c : {CCase{true, false}, CCase{false, true}, CCase{true, true}}) {
        CServiceHarness h;
        // When a port is not to be blocked, the holder takes some other free port, so both holders
        // exist in each row and only the server's own port matters.
        CPortHolder smtp(c.bHoldSmtp ? h.m_nSmtpPort : FindFreePort());
        CPortHolder pop3(c.bHoldPop3 ? h.m_nPop3Port : FindFreePort());
        // Called directly because its result tells the two servers apart.
        const CServerStartResult result = StartServers(&h.m_trace, &h.m_wnd);
        EXPECT_EQ(result.bSmtpStarted, !c.bHoldSmtp);
        EXPECT_EQ(result.bPop3Started, !c.bHoldPop3);
        // Both ports held gives 2: two identical messages and a table count of 0. One port held
        // gives one message and a count of 1.
        const size_t nFailed = (c.bHoldSmtp ? 1u : 0u) + (c.bHoldPop3 ? 1u : 0u);
        EXPECT_EQ(h.m_messages.m_messages, std::vector<std::string>(nFailed, "bind() error!"));
        EXPECT_TRUE(h.m_trace.Contains("-E bind failure!!"));
        // The Winsock object is expected to be there even when both binds fail; the count is read
        // through it without a null check.
        EXPECT_EQ(GetAppWinsock()->GetTableCount(), 2 - static_cast<int>(nFailed));
        // A started flag is not enough: the server whose port was free must accept a client and
        // greet it.
        if (!c.bHoldPop3) {
            CPumpedClient client(h);
            ASSERT_TRUE(client.Connect(h.m_nPop3Port));
            EXPECT_EQ(client.ReadUntil("\r\n"), "+OK vorp Windows POP3 Ver1.0, Apr,15,1995\r\n");
        }
        if (!c.bHoldSmtp) {
            CPumpedClient client(h);
            ASSERT_TRUE(client.Connect(h.m_nSmtpPort));
            EXPECT_EQ(client.ReadUntil("\r\n"), "220 vorp Windows SMTP Ver1.0, Apr,11,1995\r\n");
        }
    }
}

TEST(ServerStart, ShutdownClosesEverySessionWithoutFarewell)
{
    CServiceHarness h;
    h.AddUser("ann", "annbox", "pw-ann");
    // Stored before the start so that the POP3 session finds it as message 1.
    h.StoreMessage("ann", "Hello");
    ASSERT_TRUE(h.Start());
    CPumpedClient smtp(h), pop3(h);
    ASSERT_TRUE(smtp.Connect(h.m_nSmtpPort));
    ASSERT_TRUE(pop3.Connect(h.m_nPop3Port));
    // Both greetings are read off here, so the empty Take() results after the shutdown mean that
    // nothing more was sent.
    smtp.ReadUntil("\r\n");
    pop3.ReadUntil("\r\n");
    // DELE only marks the message. The dialogue stops short of QUIT, so the shutdown meets a
    // session with a deletion still pending.
    h.RunDialogue(pop3, {{"USER ann\r\n", "+OK ann please send PASS command.\r\n"},
                         {"PASS pw-ann\r\n", "+OK use command STAT to check mail!\r\n"},
                         {"DELE 1\r\n", "+OK message deleted\r\n"}});
    StopServers();
    EXPECT_EQ(GetAppWinsock(), nullptr);
    EXPECT_TRUE(smtp.WaitClosed());
    EXPECT_TRUE(pop3.WaitClosed());
    EXPECT_EQ(smtp.Take(), "");
    EXPECT_EQ(pop3.Take(), "");
    EXPECT_TRUE(CTempDir::Exists(h.MessageFile("annbox", 1)));      // the mark was dropped
    CPumpedClient late(h);
    EXPECT_FALSE(late.Connect(h.m_nSmtpPort));                      // the listener is gone
}

TEST(AppStart, ServersStartAfterTheDelayOnTheReactor)
{
    CTempDir dir;
    const int nSmtp = FindFreePort();
    int nPop3 = FindFreePort();
    // The first port is not held after it is found, so the second search may return it again; two
    // servers on one port could not both bind.
    while (nPop3 == nSmtp)
        nPop3 = FindFreePort();
    CTempDir::WriteFile(dir.File("kelvra.ini"),
                        "[Mail]\nPath=" + dir.Path() + "\nSmtpPort=" + std::to_string(nSmtp) +
                        "\nPop3Port=" + std::to_string(nPop3) + "\nListenAddress=127.0.0.1\n");
    CCommandLine cmd;
    cmd.m_strProfile = dir.File("kelvra.ini");
    CRecordingMessageSink messages;
    CRecordingTraceList trace;
    CWnd wnd;
    CKelvraApp app;
    std::string strMessage;
    ASSERT_TRUE(app.InitInstance(cmd, strMessage)) << strMessage;
    bool bCalled = false;
    CServerStartResult started;
    // The callback writes to locals by reference, so bCalled and started must outlive the pending
    // start.
    app.ScheduleStart(&trace, &wnd, [&](const CServerStartResult& result) {
        bCalled = true;
        started = result;
    });
    // One turn straight after scheduling shows that the start is not simply queued for the next
    // round.
    CReactor::Get().RunReady();
    EXPECT_TRUE(app.IsStartPending());
    EXPECT_EQ(GetAppWinsock(), nullptr);                // nothing before the delay
    // Only an upper limit against a hang; the loop leaves as soon as the callback has run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bCalled && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{CReactor::Get().GetPollDescriptor(), POLLIN, 0};
        // A negative value means no timer is pending. The wait is capped at 100 ms so the deadline
        // is looked at regularly: -1 and 1500 both become 100, while 40 stays 40.
        const int nWait = CReactor::Get().GetNextTimeoutMs();
        ::poll(&pfd, 1, nWait < 0 || nWait > 100 ? 100 : nWait);
        CReactor::Get().RunReady();
    }
    // Fatal on purpose: without the callback, started holds no result and the checks after it
    // would mean nothing.
    ASSERT_TRUE(bCalled);
    EXPECT_TRUE(started.bSmtpStarted);
    EXPECT_TRUE(started.bPop3Started);
    EXPECT_TRUE(app.IsRunning());
    EXPECT_FALSE(app.IsStartPending());
    EXPECT_TRUE(trace.Contains("+I Startup OK"));
    EXPECT_TRUE(messages.m_messages.empty());
    app.Shutdown();
    EXPECT_EQ(GetAppWinsock(), nullptr);
    EXPECT_FALSE(app.IsRunning());
}

TEST(AppStart, ShutdownBeforeTheDelayStartsNothing)
{
    CTempDir dir;
    // No ports are given, since the servers must not get as far as binding one.
    CTempDir::WriteFile(dir.File("kelvra.ini"), "[Mail]\nPath=" + dir.Path() + "\n");
    CCommandLine cmd;
    cmd.m_strProfile = dir.File("kelvra.ini");
    CRecordingTraceList trace;
    CWnd wnd;
    // Declared outside the block so it can still be read, and safely written by a late callback,
    // once the app is destroyed.
    bool bCalled = false;
    {
        CKelvraApp app;
        std::string strMessage;
        ASSERT_TRUE(app.InitInstance(cmd, strMessage));
        app.ScheduleStart(&trace, &wnd, [&](const CServerStartResult&) { bCalled = true; });
        // Cancels the pending start at once, without the reactor having been turned since it was
        // scheduled.
        app.Shutdown();
        EXPECT_FALSE(app.IsStartPending());
    }
    // Checked after the app is gone: a timer still queued in the shared reactor would show as a
    // timeout of 0 or more and could fire during a later test.
    EXPECT_EQ(CReactor::Get().GetNextTimeoutMs(), -1);  // no one-shot left behind
    EXPECT_FALSE(bCalled);
    EXPECT_EQ(GetAppWinsock(), nullptr);
}

}  // namespace
