// tests/cmd/KelvradTest.cpp
//
// kelvrad as a process, and real clients against it: curl over smtp:// and pop3://,
// and Python's poplib. Each test starts its own daemon on free loopback ports with a
// temporary profile, mail root and .map file, waits for it with time limits, and ends
// it by its PID. kelvra-users adds users as an operator would.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

constexpr int kProcessWaitMs = 15000;

// A child process with standard output and error in files; killed (by its PID) if
// it is still running when the object goes.
class CChild {
public:
    CChild(const std::vector<std::string>& args, const std::string& strStdin, const std::string& strOutFile,
           const std::string& strErrFile)
        : m_strOut(strOutFile), m_strErr(strErrFile)
    {
        const std::string strInFile = strOutFile + ".in";
        CTempDir::WriteFile(strInFile, strStdin);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fdIn = ::open(strInFile.c_str(), O_RDONLY);
            const int fdOut = ::open(strOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int fdErr = ::open(strErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fdIn, 0);
            ::dup2(fdOut, 1);
            ::dup2(fdErr, 2);
            std::vector<char*> argv;
            for (const std::string& strArg : args)
                argv.push_back(const_cast<char*>(strArg.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~CChild()
    {
        if (m_pid > 0 && !m_bReaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    // The exit status, or -1 when the process did not end in time (or died by a signal).
    int Wait(int nTimeoutMs = kProcessWaitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (!m_bReaped) {
            int nStatus = 0;
            const pid_t r = ::waitpid(m_pid, &nStatus, WNOHANG);
            if (r == m_pid) {
                m_bReaped = true;
                m_nStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            ::usleep(10000);
        }
        return m_nStatus;
    }
    void Signal(int nSignal) { ::kill(m_pid, nSignal); }
    pid_t Pid() const { return m_pid; }
    std::string Out() const { return CTempDir::ReadFile(m_strOut); }
    std::string Err() const { return CTempDir::ReadFile(m_strErr); }

private:
    pid_t m_pid = -1;
    bool m_bReaped = false;
    int m_nStatus = -1;
    std::string m_strOut, m_strErr;
};

struct CRun {
    int nStatus;
    std::string strOut;
    std::string strErr;
};

CRun RunToEnd(const std::vector<std::string>& args, const std::string& strStdin, const CTempDir& dir)
{
    static int nRun = 0;
    const std::string strBase = dir.File("run" + std::to_string(++nRun));
    CChild child(args, strStdin, strBase + ".out", strBase + ".err");
    const int nStatus = child.Wait();
    return {nStatus, child.Out(), child.Err()};
}

// Holds a loopback port so that a server cannot bind it.
struct CPortHolder {
    int m_fd;
    explicit CPortHolder(int nPort) : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(nPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(m_fd, 1), 0);
    }
    ~CPortHolder() { ::close(m_fd); }
};

class Kelvrad : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_nSmtp = FindFreePort();
        m_nPop3 = FindFreePort();
        while (m_nPop3 == m_nSmtp)
            m_nPop3 = FindFreePort();
        m_strProfile = m_dir.File("kelvra.ini");
        m_strMap = m_dir.File("users.map");
        ::mkdir(m_dir.File("mail").c_str(), 0700);
        // As root (CI), kelvrad serves only when told that root is meant.
        CTempDir::WriteFile(m_strProfile, "[Mail]\nPath=" + m_dir.File("mail") + "\nSmtpPort=" +
                                              std::to_string(m_nSmtp) + "\nPop3Port=" +
                                              std::to_string(m_nPop3) + "\nListenAddress=127.0.0.1\n" +
                                              (::geteuid() == 0 ? "User=root\n" : ""));
    }

    void AddUser(const std::string& strUser, const std::string& strMailbox, const std::string& strPassword)
    {
        const CRun run = RunToEnd({KELVRA_USERS_PATH, "--profile", m_strProfile, m_strMap, "add", strUser, strMailbox},
                                  strPassword + "\n", m_dir);
        ASSERT_EQ(run.nStatus, 0) << run.strErr;
    }
    std::unique_ptr<CChild> StartDaemon(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args{KELVRAD_PATH, "--profile", m_strProfile};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(m_strMap);
        return std::make_unique<CChild>(args, "", m_dir.File("kelvrad.out"), m_dir.File("kelvrad.err"));
    }
    // A connected client that has its greeting (the daemon starts 1.5 s after launch).
    bool Greeted(CLoopbackClient& client, int nPort)
    {
        return client.Connect(nPort, kProcessWaitMs) && client.ReadUntil("\r\n").size() > 0;
    }
    std::string Ask(CLoopbackClient& client, const std::string& strLine, const std::string& strEnd = "\r\n")
    {
        EXPECT_TRUE(client.SendAll(strLine));
        return client.ReadUntil(strEnd);
    }
    // Gives the only user of the .map a new password in a way the daemon cannot notice
    // by itself: written in place (same inode, same size), the mtime put back.
    void ChangePasswordUnseen(const std::string& strUser, const std::string& strMailbox,
                              const std::string& strPassword)
    {
        const std::string strOther = m_dir.File("other.map");
        ::unlink(strOther.c_str());
        ASSERT_EQ(RunToEnd({KELVRA_USERS_PATH, "--profile", m_strProfile, strOther, "add", strUser, strMailbox},
                           strPassword + "\n", m_dir).nStatus, 0);
        struct stat before {};
        ASSERT_EQ(::stat(m_strMap.c_str(), &before), 0);
        const std::string strNew = CTempDir::ReadFile(strOther);
        ASSERT_EQ(strNew.size(), static_cast<size_t>(before.st_size));
        const int fdMap = ::open(m_strMap.c_str(), O_WRONLY);
        ASSERT_EQ(::write(fdMap, strNew.data(), strNew.size()), static_cast<ssize_t>(strNew.size()));
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fdMap, times), 0);
        ::close(fdMap);
        ::usleep(300000);
    }
    // True once a fresh POP3 connection logs strUser on with strPassword, within the wait.
    bool LogsOnSoon(const std::string& strUser, const std::string& strPassword)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessWaitMs);
        do {
            CLoopbackClient logon;
            if (!Greeted(logon, m_nPop3))
                return false;
            Ask(logon, "USER " + strUser + "\r\n");
            if (Ask(logon, "PASS " + strPassword + "\r\n") == "+OK use command STAT to check mail!\r\n")
                return true;
        } while (std::chrono::steady_clock::now() < deadline && ::usleep(20000) == 0);
        return false;
    }
    std::string MailFile(const std::string& strName) const
    {
        return m_dir.File("mail/" + strName);
    }
    CRun Curl(const std::vector<std::string>& args)
    {
        std::vector<std::string> full = {"/usr/bin/curl", "-sS", "--max-time", "10"};
        full.insert(full.end(), args.begin(), args.end());
        return RunToEnd(full, "", m_dir);
    }

    CTempDir m_dir;
    int m_nSmtp = 0;
    int m_nPop3 = 0;
    std::string m_strProfile;
    std::string m_strMap;
};

TEST(KelvradCommandLine, VersionHelpAndBadOptions)
{
    CTempDir dir;
    CRun run = RunToEnd({KELVRAD_PATH, "--version"}, "", dir);
    EXPECT_EQ(run.nStatus, 0);
    EXPECT_EQ(run.strOut, "kelvrad 1.0.0.1\n");
    run = RunToEnd({KELVRAD_PATH, "--help"}, "", dir);
    EXPECT_EQ(run.nStatus, 0);
    EXPECT_EQ(run.strOut.rfind("Usage: kelvrad [--profile FILE] [--workers N] [--user NAME] [FILE.map]\n", 0), 0u)
        << run.strOut;
    run = RunToEnd({KELVRAD_PATH, "--bogus"}, "", dir);
    EXPECT_EQ(run.nStatus, 2);
    EXPECT_EQ(run.strErr.rfind("kelvrad: unknown option --bogus\n", 0), 0u) << run.strErr;
    EXPECT_EQ(run.strOut, "");
}

// The message of a missing file has lines of its own, as the window's box shows them;
// each is a line on standard error, none of them escaped.
TEST_F(Kelvrad, UnreadableOrCorruptMapEndsWithStatusOne)
{
    struct CCase { const char* pszContent; std::string strErr; };
    const CCase cases[] = {
        {nullptr, m_strMap + "\nCannot find this file.\nPlease verify that the correct path and file name are given.\n"},
        {"\x07 not a directory file", "Unexpected file format.\n"},
    };
    for (const CCase& c : cases) {
        if (c.pszContent)
            CTempDir::WriteFile(m_strMap, c.pszContent);
        CChild daemon({KELVRAD_PATH, "--profile", m_strProfile, m_strMap}, "", m_dir.File("d.out"), m_dir.File("d.err"));
        EXPECT_EQ(daemon.Wait(), 1);
        EXPECT_EQ(daemon.Err(), c.strErr);
        EXPECT_EQ(daemon.Out(), "");                                   // no server came up
    }
}

TEST_F(Kelvrad, NeitherServerStartingEndsWithStatusOne)
{
    AddUser("ann", "annbox", "pw-ann");
    CPortHolder smtp(m_nSmtp), pop3(m_nPop3);
    auto pDaemon = StartDaemon();
    EXPECT_EQ(pDaemon->Wait(), 1);
    EXPECT_EQ(pDaemon->Err(), "bind() error!\nbind() error!\n");
}

TEST_F(Kelvrad, PopServesWhenTheSmtpPortIsTaken)
{
    AddUser("ann", "annbox", "pw-ann");
    CPortHolder smtp(m_nSmtp);
    auto pDaemon = StartDaemon();
    CLoopbackClient pop3;
    ASSERT_TRUE(pop3.Connect(m_nPop3, kProcessWaitMs));
    EXPECT_EQ(pop3.ReadUntil("\r\n"), "+OK vorp Windows POP3 Ver1.0, Apr,15,1995\r\n");
    pDaemon->Signal(SIGINT);
    EXPECT_EQ(pDaemon->Wait(), 0);
    EXPECT_EQ(pDaemon->Err(), "bind() error!\n");
}

// A TLS certificate or key that cannot be used is one operator message at start; the
// plain servers start and serve without TLS, and the TLS port does not open.
TEST_F(Kelvrad, TlsThatCannotBeLoadedIsOneMessageAndPlainServersStart)
{
    AddUser("ann", "annbox", "pw-ann");
    for (const char* pszName : {"a", "b"}) {
        const CRun run = RunToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                   m_dir.File(std::string(pszName) + ".key"), "-out",
                                   m_dir.File(std::string(pszName) + ".pem"), "-days", "2", "-subj", "/CN=localhost"},
                                  "", m_dir);
        ASSERT_EQ(run.nStatus, 0) << run.strErr;
    }
    struct CCase {
        const char* pszName;
        std::string strKeys;
        const char* pszMessageStart;
    };
    const std::string strA = m_dir.File("a.pem"), strKeyA = m_dir.File("a.key"), strKeyB = m_dir.File("b.key");
    const std::vector<CCase> cases = {
        {"missing certificate", "TlsCertificate=" + m_dir.File("none.pem") + "\nTlsKey=" + strKeyA + "\n",
         "TLS certificate "},
        {"key of another certificate", "TlsCertificate=" + strA + "\nTlsKey=" + strKeyB + "\n", "TLS key "},
        {"certificate without key", "TlsCertificate=" + strA + "\n",
         "TlsCertificate and TlsKey in [Mail] must both name PEM files"},
    };
    const std::string strProfile = CTempDir::ReadFile(m_strProfile);
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const int nSmtps = FindFreePort();
        CTempDir::WriteFile(m_strProfile, strProfile + "Protocol=standard\nSmtpsPort=" + std::to_string(nSmtps) +
                                              "\n" + c.strKeys);
        auto pDaemon = StartDaemon();
        CLoopbackClient smtp;
        ASSERT_TRUE(Greeted(smtp, m_nSmtp));
        const std::string strEhlo = Ask(smtp, "EHLO pc7\r\n", "250 HELP\r\n");
        EXPECT_NE(strEhlo.find("250-PIPELINING\r\n"), std::string::npos) << strEhlo;
        EXPECT_EQ(strEhlo.find("STARTTLS"), std::string::npos) << strEhlo;
        EXPECT_EQ(Ask(smtp, "STARTTLS\r\n"), "502 Command not implemented\r\n");
        CLoopbackClient smtps;
        EXPECT_FALSE(smtps.Connect(nSmtps, 300));                    // no TLS listener
        pDaemon->Signal(SIGTERM);
        EXPECT_EQ(pDaemon->Wait(), 0);
        const std::string strErr = pDaemon->Err();
        EXPECT_EQ(strErr.rfind(c.pszMessageStart, 0), 0u) << strErr;
        EXPECT_EQ(strErr.find('\n'), strErr.size() - 1) << strErr;   // one line
        EXPECT_NE(strErr.find("; STARTTLS, STLS and the TLS ports are off\n"), std::string::npos) << strErr;
    }
}

// One peer address's sessions are counted per service, whichever of its ports they
// came in on: a client that holds the limit on the plain port is refused on the
// implicit-TLS one, before any handshake.
TEST_F(Kelvrad, ImplicitTlsPortsShareTheirServicesConnectionLimit)
{
    AddUser("ann", "annbox", "pw-ann");
    const CRun run = RunToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", m_dir.File("c.key"), "-out",
                               m_dir.File("c.pem"), "-days", "2", "-subj", "/CN=localhost"},
                              "", m_dir);
    ASSERT_EQ(run.nStatus, 0) << run.strErr;
    const int nSmtps = FindFreePort();
    int nPop3s = FindFreePort();
    while (nPop3s == nSmtps)
        nPop3s = FindFreePort();
    CTempDir::WriteFile(m_strProfile, CTempDir::ReadFile(m_strProfile) + "Protocol=standard\nTlsCertificate=" +
                                          m_dir.File("c.pem") + "\nTlsKey=" + m_dir.File("c.key") +
                                          "\nSmtpsPort=" + std::to_string(nSmtps) + "\nPop3sPort=" +
                                          std::to_string(nPop3s) + "\nMaxConnectionsPerAddress=1\n");
    auto pDaemon = StartDaemon();
    struct CCase { int nPlain; int nTls; const char* pszRefusal; };
    const CCase cases[] = {
        {m_nSmtp, nSmtps, "421 too many connections from your address\r\n"},
        {m_nPop3, nPop3s, "-ERR too many connections from your address\r\n"},
    };
    for (const CCase& c : cases) {
        CLoopbackClient plain;
        ASSERT_TRUE(Greeted(plain, c.nPlain));
        CLoopbackClient tls;
        ASSERT_TRUE(tls.Connect(c.nTls));
        EXPECT_EQ(tls.ReadUntil("\r\n"), c.pszRefusal) << c.nTls;
        EXPECT_TRUE(tls.WaitClosed());
    }
    pDaemon->Signal(SIGTERM);
    EXPECT_EQ(pDaemon->Wait(), 0);
}

// Send and fetch, SIGHUP after kelvra-users adds a user, SIGTERM ends with 0.
TEST_F(Kelvrad, ServesReloadsAndStopsOnSignals)
{
    AddUser("ann", "annbox", "pw-ann");
    auto pDaemon = StartDaemon();
    CLoopbackClient smtp;
    ASSERT_TRUE(Greeted(smtp, m_nSmtp));
    EXPECT_EQ(Ask(smtp, "MAIL FROM:<zed@far>\r\n"), "250 <zed@far>..Sender Okay\r\n");
    EXPECT_EQ(Ask(smtp, "RCPT TO:<ann@here>\r\n"), "250 <ann@here>..Recipient Okay\r\n");
    EXPECT_EQ(Ask(smtp, "RCPT TO:<bob>\r\n"), "550 <bob>..Unknown This User\r\n");
    EXPECT_EQ(Ask(smtp, "RSET\r\n"), "250 Reset State\r\n");
    EXPECT_EQ(Ask(smtp, "RCPT TO:<ann>\r\n"), "250 <ann>..Recipient Okay\r\n");
    EXPECT_EQ(Ask(smtp, "DATA\r\n"), "354 Enter mail,end with '.' on a line by itself\r\n");
    EXPECT_EQ(Ask(smtp, "Subject: via kelvrad\r\n\r\nbody\r\n.\r\n"), "250 Mail accepted!\r\n");

    CLoopbackClient pop3;
    ASSERT_TRUE(Greeted(pop3, m_nPop3));
    EXPECT_EQ(Ask(pop3, "USER ann\r\n"), "+OK ann please send PASS command.\r\n");
    EXPECT_EQ(Ask(pop3, "PASS pw-ann\r\n"), "+OK use command STAT to check mail!\r\n");
    EXPECT_EQ(Ask(pop3, "RETR 1\r\n", "\r\n.\r\n"), "+OK 28 octets\r\nSubject: via kelvrad\r\n\r\nbody\r\n.\r\n");

    // A change the daemon cannot notice by itself: ann's password replaced in place
    // (same inode, same size) and the file's mtime put back. Only SIGHUP reads it.
    ASSERT_NO_FATAL_FAILURE(ChangePasswordUnseen("ann", "annbox", "pw-new"));
    CLoopbackClient oldLogon;
    ASSERT_TRUE(Greeted(oldLogon, m_nPop3));
    EXPECT_EQ(Ask(oldLogon, "USER ann\r\n"), "+OK ann please send PASS command.\r\n");
    EXPECT_EQ(Ask(oldLogon, "PASS pw-ann\r\n"), "+OK use command STAT to check mail!\r\n");   // not yet read
    pDaemon->Signal(SIGHUP);
    EXPECT_TRUE(LogsOnSoon("ann", "pw-new"));

    pDaemon->Signal(SIGTERM);
    EXPECT_EQ(pDaemon->Wait(), 0);
    EXPECT_TRUE(smtp.WaitClosed());
    EXPECT_TRUE(pop3.WaitClosed());
    EXPECT_EQ(pDaemon->Err(), "");
    // Every standard output line is one shown trace line with its time prefix.
    std::istringstream out(pDaemon->Out());
    const std::regex lineFormat(R"(^\d\d/\d\d:\d\d:\d\d,(\+I|-E).*$)");
    std::vector<std::string> lines;
    for (std::string strLine; std::getline(out, strLine);) {
        EXPECT_TRUE(std::regex_match(strLine, lineFormat)) << strLine;
        lines.push_back(strLine.substr(strLine.find(',') + 1));
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "+I Startup OK");
    EXPECT_EQ(lines[1], "+I VORP Windows SMTP ver1.0 Start!");
    EXPECT_EQ(lines[2], "+I VORP Windows POP3 Ver1.0 Start !");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "+I (POP3) ann Logon!"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "+I MAIL FROM:<zed@far>"), lines.end());
    EXPECT_EQ(pDaemon->Out().find("pw-ann"), std::string::npos);
}

// kelvra-users adds a user while the daemon runs: the daemon reads the file again by
// itself, without a signal, and the new user is a recipient.
TEST_F(Kelvrad, MapChangedByKelvraUsersIsReadWithoutASignal)
{
    AddUser("ann", "annbox", "pw-ann");
    auto pDaemon = StartDaemon();
    CLoopbackClient smtp;
    ASSERT_TRUE(Greeted(smtp, m_nSmtp));
    EXPECT_EQ(Ask(smtp, "RCPT TO:<bob>\r\n"), "550 <bob>..Unknown This User\r\n");
    AddUser("bob", "bobbox", "pw-bob");
    std::string strReply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessWaitMs);
    do {
        strReply = Ask(smtp, "RCPT TO:<bob>\r\n");
    } while (strReply != "250 <bob>..Recipient Okay\r\n" && std::chrono::steady_clock::now() < deadline &&
             ::usleep(20000) == 0);
    EXPECT_EQ(strReply, "250 <bob>..Recipient Okay\r\n");
    pDaemon->Signal(SIGTERM);
    EXPECT_EQ(pDaemon->Wait(), 0);
    EXPECT_EQ(pDaemon->Err(), "");
}

// The worker processes of a daemon (its children), as /proc lists them.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::istringstream in(CTempDir::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                                             "/children"));
    std::vector<pid_t> children;
    for (pid_t child; in >> child;)
        children.push_back(child);
    return children;
}

std::vector<pid_t> WaitForChildren(pid_t pid, size_t nCount, const std::vector<pid_t>& notThese = {})
{
    std::vector<pid_t> children;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessWaitMs);
    do {
        children = ChildrenOf(pid);
        bool bFresh = children.size() == nCount;
        for (const pid_t old : notThese)
            bFresh = bFresh && std::find(children.begin(), children.end(), old) == children.end();
        if (bFresh)
            return children;
    } while (std::chrono::steady_clock::now() < deadline && ::usleep(20000) == 0);
    return children;
}

// --workers 4: four server processes share the ports, a killed one is traced and
// replaced, SIGHUP reaches every worker, and SIGTERM ends them all and the daemon with 0.
// Every line of the shared standard output is one whole trace line.
TEST_F(Kelvrad, FourWorkersServeRestartReloadAndStop)
{
    AddUser("ann", "annbox", "pw-ann");
    auto pDaemon = StartDaemon({"--workers", "4"});
    const std::vector<pid_t> workers = WaitForChildren(pDaemon->Pid(), 4);
    ASSERT_EQ(workers.size(), 4u);
    constexpr int kMessages = 24;
    for (int i = 0; i < kMessages; ++i) {
        CLoopbackClient smtp;
        ASSERT_TRUE(Greeted(smtp, m_nSmtp));
        Ask(smtp, "RCPT TO:<ann>\r\n");
        Ask(smtp, "DATA\r\n");
        EXPECT_EQ(Ask(smtp, "message " + std::to_string(i) + "\r\n.\r\n"), "250 Mail accepted!\r\n");
    }
    {
        CLoopbackClient pop3;
        ASSERT_TRUE(Greeted(pop3, m_nPop3));
        Ask(pop3, "USER ann\r\n");
        EXPECT_EQ(Ask(pop3, "PASS pw-ann\r\n"), "+OK use command STAT to check mail!\r\n");
        EXPECT_EQ(Ask(pop3, "STAT\r\n"), "+OK " + std::to_string(kMessages) + " 230\r\n");   // 10 of 9 bytes, 14 of 10
    }

    ::kill(workers[1], SIGKILL);
    const std::vector<pid_t> after = WaitForChildren(pDaemon->Pid(), 4, {workers[1]});
    EXPECT_EQ(after.size(), 4u);
    EXPECT_EQ(std::find(after.begin(), after.end(), workers[1]), after.end());
    EXPECT_NE(pDaemon->Out().find("-E Worker 2 (pid " + std::to_string(workers[1]) +
                                  ") was killed by signal 9; starting it again\n"), std::string::npos);

    // Every worker reads the changed file at SIGHUP: with the password changed, each of
    // a dozen connections (spread over the workers by the kernel) logs on.
    ASSERT_NO_FATAL_FAILURE(ChangePasswordUnseen("ann", "annbox", "pw-new"));
    ::usleep(1600000);                                   // the new worker has started its servers
    pDaemon->Signal(SIGHUP);
    ASSERT_TRUE(LogsOnSoon("ann", "pw-new"));
    ::usleep(200000);
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(LogsOnSoon("ann", "pw-new")) << i;

    pDaemon->Signal(SIGTERM);
    EXPECT_EQ(pDaemon->Wait(), 0);
    for (const pid_t pid : WaitForChildren(pDaemon->Pid(), 0))
        ADD_FAILURE() << "worker " << pid << " outlived the daemon";
    for (const pid_t pid : after)
        EXPECT_NE(::kill(pid, 0), 0) << pid;
    EXPECT_EQ(pDaemon->Err(), "");
    std::istringstream out(pDaemon->Out());
    const std::regex lineFormat(R"(^\d\d/\d\d:\d\d:\d\d,(\+I|-E).*$)");
    int nStartups = 0;
    for (std::string strLine; std::getline(out, strLine);) {
        EXPECT_TRUE(std::regex_match(strLine, lineFormat)) << strLine;
        nStartups += strLine.find(",+I Startup OK") != std::string::npos;
        // The workers share one listener: an accept that another one won is no failure.
        EXPECT_EQ(strLine.find("accept failure"), std::string::npos) << strLine;
    }
    EXPECT_EQ(nStartups, 5);                              // four, and the one started again
}

// True once nCount workers have traced their start-up, within the wait.
static bool WorkersStarted(const CChild& daemon, size_t nCount)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessWaitMs);
    do {
        const std::string strOut = daemon.Out();
        size_t nStarted = 0;
        for (size_t nAt = strOut.find(",+I Startup OK"); nAt != std::string::npos;
             nAt = strOut.find(",+I Startup OK", nAt + 1))
            ++nStarted;
        if (nStarted >= nCount)
            return true;
    } while (std::chrono::steady_clock::now() < deadline && ::usleep(20000) == 0);
    return false;
}

// True while pid is a running (not a zombie) kelvrad: a PID that was let go of by its
// parent is checked before it is signalled.
static bool IsRunningKelvrad(pid_t pid)
{
    const std::string strStat = CTempDir::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t nEnd = strStat.rfind(')');
    if (nEnd == std::string::npos || strStat.compare(nEnd + 1, 3, " Z ") == 0)
        return false;
    return strStat.find("(kelvrad)") != std::string::npos;
}

// True once pid is no running kelvrad, within the wait.
static bool EndsSoon(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessWaitMs);
    while (IsRunningKelvrad(pid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::usleep(20000);
    }
    return true;
}

// True once the daemon's output holds strText, within the wait.
static bool Traces(const CChild& daemon, const std::string& strText)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessWaitMs);
    do {
        if (daemon.Out().find(strText) != std::string::npos)
            return true;
    } while (std::chrono::steady_clock::now() < deadline && ::usleep(20000) == 0);
    return false;
}

// A --workers daemon killed with SIGKILL and started again at once: its old workers get
// SIGTERM, and until one of them has stopped its servers the port is still theirs
// (here one is held stopped, a worker whose loop has not yet come to its SIGTERM). The
// new supervisor waits for the port rather than leave it to its workers, whose single
// bind after the start delay the old listener would refuse: then it would never serve.
// Once the old worker goes on and stops, both ports are served and no bind fails.
TEST_F(Kelvrad, WorkersStartedAgainWaitForThePortsTheOldWorkersStillHold)
{
    AddUser("ann", "annbox", "pw-ann");
    auto pOld = StartDaemon({"--workers", "2"});
    const std::vector<pid_t> old = WaitForChildren(pOld->Pid(), 2);
    ASSERT_EQ(old.size(), 2u);
    ASSERT_TRUE(WorkersStarted(*pOld, 2));
    ASSERT_EQ(::kill(old[0], SIGSTOP), 0);
    pOld->Signal(SIGKILL);
    pOld->Wait();

    CChild fresh({KELVRAD_PATH, "--profile", m_strProfile, "--workers", "2", m_strMap}, "",
                 m_dir.File("fresh.out"), m_dir.File("fresh.err"));
    const bool bWaited = Traces(fresh, ",+I Port " + std::to_string(m_nSmtp) + " is in use; waiting up to 1000 ms for it\n");
    ::kill(old[0], SIGCONT);
    EXPECT_TRUE(bWaited) << fresh.Out();
    ASSERT_TRUE(WorkersStarted(fresh, 2)) << fresh.Out();
    CLoopbackClient smtp;
    ASSERT_TRUE(Greeted(smtp, m_nSmtp));
    Ask(smtp, "RCPT TO:<ann>\r\n");
    Ask(smtp, "DATA\r\n");
    EXPECT_EQ(Ask(smtp, "after the restart\r\n.\r\n"), "250 Mail accepted!\r\n");
    CLoopbackClient pop3;
    EXPECT_TRUE(Greeted(pop3, m_nPop3));
    EXPECT_EQ(fresh.Out().find("bind failure"), std::string::npos) << fresh.Out();

    fresh.Signal(SIGTERM);
    EXPECT_EQ(fresh.Wait(), 0);
    // The old workers end on their SIGTERM; one still running then is ended by its PID.
    for (const pid_t pid : old) {
        EXPECT_TRUE(EndsSoon(pid)) << pid;
        if (IsRunningKelvrad(pid))
            ::kill(pid, SIGKILL);
    }
}

// Opens nCount connections to the port at once and reads each one's first line; gives
// how many of them were answered strGreeting (a prefix) and how many strRefusal (the
// whole line). The connections stay open in clients.
static std::pair<int, int> CountFirstLines(std::vector<std::unique_ptr<CLoopbackClient>>& clients, int nPort,
                                           int nCount, const std::string& strGreeting, const std::string& strRefusal)
{
    for (int i = 0; i < nCount; ++i) {
        clients.push_back(std::make_unique<CLoopbackClient>());
        EXPECT_TRUE(clients.back()->Connect(nPort));
    }
    int nGreeted = 0, nRefused = 0;
    for (auto& pClient : clients) {
        const std::string strLine = pClient->ReadUntil("\r\n");
        nGreeted += strLine.rfind(strGreeting, 0) == 0;
        nRefused += strLine == strRefusal;
    }
    return {nGreeted, nRefused};
}

// --workers 4 and MaxConnectionsPerAddress=5: of 40 connections from one address at once
// 5 are served and 35 refused, on each service, however the kernel spreads them over
// the workers. Closed, they give their places back to every worker; and the places of
// workers that were killed come back when the supervisor starts them again.
TEST_F(Kelvrad, FourWorkersHoldOneConnectionLimitPerAddress)
{
    AddUser("ann", "annbox", "pw-ann");
    CTempDir::WriteFile(m_strProfile, CTempDir::ReadFile(m_strProfile) + "MaxConnectionsPerAddress=5\n");
    auto pDaemon = StartDaemon({"--workers", "4"});
    const std::vector<pid_t> workers = WaitForChildren(pDaemon->Pid(), 4);
    ASSERT_EQ(workers.size(), 4u);
    ASSERT_TRUE(WorkersStarted(*pDaemon, 4));
    struct CCase { int nPort; const char* pszGreeting; const char* pszRefusal; };
    const CCase cases[] = {
        {m_nSmtp, "220 ", "421 too many connections from your address\r\n"},
        {m_nPop3, "+OK vorp", "-ERR too many connections from your address\r\n"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszRefusal);
        std::vector<std::unique_ptr<CLoopbackClient>> clients;
        EXPECT_EQ(CountFirstLines(clients, c.nPort, 40, c.pszGreeting, c.pszRefusal), std::make_pair(5, 35));
        clients.clear();
        ::usleep(300000);                                   // the workers see the closes
        EXPECT_EQ(CountFirstLines(clients, c.nPort, 6, c.pszGreeting, c.pszRefusal), std::make_pair(5, 1));
    }
    std::vector<std::unique_ptr<CLoopbackClient>> held;
    EXPECT_EQ(CountFirstLines(held, m_nSmtp, 5, "220 ", ""), std::make_pair(5, 0));
    ::usleep(100000);
    for (const pid_t pid : workers)
        ::kill(pid, SIGKILL);
    ASSERT_EQ(WaitForChildren(pDaemon->Pid(), 4, workers).size(), 4u);
    ASSERT_TRUE(WorkersStarted(*pDaemon, 8));
    held.clear();
    std::vector<std::unique_ptr<CLoopbackClient>> after;
    EXPECT_EQ(CountFirstLines(after, m_nSmtp, 6, "220 ", "421 too many connections from your address\r\n"),
              std::make_pair(5, 1));
    pDaemon->Signal(SIGTERM);
    EXPECT_EQ(pDaemon->Wait(), 0);
}

// --workers 4, 100 connections from one address each send one wrong password at once:
// the answers come one after another, each its delay after the one before (1 s, then
// 2 s, then 4 s: three within 8 s at most), not one per connection's own delay (which
// would answer dozens within that time); the first does come. A right password from the
// same address meanwhile is answered at once.
TEST_F(Kelvrad, FourWorkersAnswerOneAddressesWrongPasswordsOneAfterAnother)
{
    AddUser("ann", "annbox", "pw-ann");
    CTempDir::WriteFile(m_strProfile, CTempDir::ReadFile(m_strProfile) + "MaxConnectionsPerAddress=200\n");
    auto pDaemon = StartDaemon({"--workers", "4"});
    ASSERT_EQ(WaitForChildren(pDaemon->Pid(), 4).size(), 4u);
    ASSERT_TRUE(WorkersStarted(*pDaemon, 4));
    constexpr int kGuessers = 100;
    std::vector<std::unique_ptr<CLoopbackClient>> guessers;
    EXPECT_EQ(CountFirstLines(guessers, m_nPop3, kGuessers, "+OK vorp", ""), std::make_pair(kGuessers, 0));
    for (auto& pGuesser : guessers)
        ASSERT_EQ(Ask(*pGuesser, "USER ann\r\n"), "+OK ann please send PASS command.\r\n");
    for (auto& pGuesser : guessers)
        ASSERT_TRUE(pGuesser->SendAll("PASS guess\r\n"));
    const auto sent = std::chrono::steady_clock::now();
    {
        CLoopbackClient right;
        ASSERT_TRUE(Greeted(right, m_nPop3));
        Ask(right, "USER ann\r\n");
        EXPECT_EQ(Ask(right, "PASS pw-ann\r\n"), "+OK use command STAT to check mail!\r\n");
    }
    const std::string strError = "-ERR logon error,try again!\r\n";
    std::vector<std::string> answers(guessers.size());
    int nAnswered = 0;
    int nAnsweredAtFirst = -1;                           // when the first answer had come
    while (std::chrono::steady_clock::now() < sent + std::chrono::seconds(8) || nAnswered == 0) {
        if (std::chrono::steady_clock::now() > sent + std::chrono::seconds(20))
            break;
        std::vector<pollfd> fds;
        for (auto& pGuesser : guessers)
            fds.push_back({pGuesser->Descriptor(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 100);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            char buffer[256];
            const ssize_t nRead = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (nRead > 0) {
                answers[i].append(buffer, static_cast<size_t>(nRead));
                nAnswered += answers[i] == strError;
            }
        }
        if (nAnswered > 0 && nAnsweredAtFirst < 0)
            nAnsweredAtFirst = nAnswered;
    }
    EXPECT_GE(nAnswered, 1);
    EXPECT_LE(nAnswered, 3) << "answered within 8 s";
    EXPECT_EQ(nAnsweredAtFirst, 1);
    for (const std::string& strAnswer : answers)
        EXPECT_TRUE(strAnswer.empty() || strAnswer == strError) << strAnswer;
    pDaemon->Signal(SIGTERM);
    EXPECT_EQ(pDaemon->Wait(), 0);
}

// The lines of /proc/PID/status that say who a process is and what it may do.
std::string Credentials(pid_t pid)
{
    std::istringstream in(CTempDir::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string strOut;
    for (std::string strLine; std::getline(in, strLine);) {
        for (const char* pszKey : {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapAmb:", "NoNewPrivs:"})
            if (strLine.rfind(pszKey, 0) == 0) {
                while (!strLine.empty() && (strLine.back() == ' ' || strLine.back() == '\t'))
                    strLine.pop_back();
                strOut += strLine + "\n";
            }
    }
    return strOut;
}

// Started as root with User= an unprivileged user, kelvrad binds ports below 1024 (the
// implicit-TLS one too), then every process of it (the supervisor and its workers with
// --workers) runs as that user with no supplementary group, no capability and no way
// to gain one, and serves a delivery and a fetch; the message file belongs to the user.
TEST_F(Kelvrad, AsRootBindsThenServesAsTheNamedUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: kelvrad changes user only when started as root";
    AddUser("ann", "annbox", "pw-ann");
    const CRun cert = RunToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", m_dir.File("c.key"), "-out",
                                m_dir.File("c.pem"), "-days", "2", "-subj", "/CN=localhost"},
                               "", m_dir);
    ASSERT_EQ(cert.nStatus, 0) << cert.strErr;
    // The operator's part: the mail root belongs to the user, the rest it can read. The
    // key too: with workers it is loaded by each worker, after the change.
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(RunToEnd({"/bin/chown", "-R", "nobody:nogroup", m_dir.File("mail")}, "", m_dir).nStatus, 0);
    for (const std::string& strFile : {m_strMap, m_dir.File("c.key")})
        ASSERT_EQ(::chmod(strFile.c_str(), 0644), 0);
    const std::string strBase = CTempDir::ReadFile(m_strProfile);
    const std::string strExpected = "Uid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\nGroups:\n"
                                    "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\n"
                                    "CapEff:\t0000000000000000\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\n";
    int nMessages = 0;
    for (const char* pszWorkers : {"1", "2"}) {
        SCOPED_TRACE(std::string("workers ") + pszWorkers);
        m_nSmtp = FindFreePrivilegedPort();
        ASSERT_NE(m_nSmtp, 0);
        const int nSmtps = FindFreePrivilegedPort();     // reserved: never the SMTP port again
        ASSERT_NE(nSmtps, 0);
        std::string strProfile = strBase;
        strProfile.replace(strProfile.find("SmtpPort="), strProfile.find('\n', strProfile.find("SmtpPort=")) -
                           strProfile.find("SmtpPort="), "SmtpPort=" + std::to_string(m_nSmtp));
        const size_t nUser = strProfile.find("User=root\n");
        if (nUser != std::string::npos)
            strProfile.erase(nUser, 10);
        CTempDir::WriteFile(m_strProfile, strProfile + "User=nobody\nProtocol=standard\nTlsCertificate=" +
                                              m_dir.File("c.pem") + "\nTlsKey=" + m_dir.File("c.key") +
                                              "\nSmtpsPort=" + std::to_string(nSmtps) + "\n");
        auto pDaemon = StartDaemon({"--workers", pszWorkers});
        CLoopbackClient smtp;
        ASSERT_TRUE(Greeted(smtp, m_nSmtp));
        Ask(smtp, "HELO pc7\r\n");
        Ask(smtp, "MAIL FROM:<bob>\r\n");
        Ask(smtp, "RCPT TO:<ann>\r\n");
        Ask(smtp, "DATA\r\n");
        EXPECT_EQ(Ask(smtp, "served as nobody\r\n.\r\n"), "250 Mail accepted!\r\n");
        ++nMessages;
        CLoopbackClient smtps;
        EXPECT_TRUE(smtps.Connect(nSmtps, kProcessWaitMs));     // bound below 1024 before the change
        CLoopbackClient pop3;
        ASSERT_TRUE(Greeted(pop3, m_nPop3));
        Ask(pop3, "USER ann\r\n");
        EXPECT_EQ(Ask(pop3, "PASS pw-ann\r\n"), "+OK use command STAT to check mail!\r\n");
        EXPECT_EQ(Ask(pop3, "STAT\r\n").rfind("+OK " + std::to_string(nMessages) + " ", 0), 0u);

        std::vector<pid_t> processes = {pDaemon->Pid()};
        if (std::string(pszWorkers) == "2") {
            const std::vector<pid_t> workers = WaitForChildren(pDaemon->Pid(), 2);
            ASSERT_EQ(workers.size(), 2u);
            processes.insert(processes.end(), workers.begin(), workers.end());
        }
        for (const pid_t pid : processes)
            EXPECT_EQ(Credentials(pid), strExpected) << "pid " << pid;
        struct stat st {};
        ASSERT_EQ(::stat(MailFile("annbox/annbox." + std::to_string(nMessages)).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        pDaemon->Signal(SIGTERM);
        EXPECT_EQ(pDaemon->Wait(), 0);
        EXPECT_NE(pDaemon->Out().find(",+I Serving as user nobody (uid 65534, gid 65534), no capabilities\n"),
                  std::string::npos) << pDaemon->Out();
        EXPECT_EQ(pDaemon->Err(), "");
    }
}

// A mail root the user cannot write is one message at start, saying what to fix; the
// daemon serves all the same (each delivery then fails on its own).
TEST_F(Kelvrad, MailRootTheUserCannotWriteIsOneMessage)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: kelvrad changes user only when started as root";
    AddUser("ann", "annbox", "pw-ann");
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m_strMap.c_str(), 0644), 0);
    std::string strProfile = CTempDir::ReadFile(m_strProfile);
    strProfile.erase(strProfile.find("User=root\n"), 10);
    CTempDir::WriteFile(m_strProfile, strProfile + "User=nobody\n");
    auto pDaemon = StartDaemon();
    CLoopbackClient pop3;
    ASSERT_TRUE(Greeted(pop3, m_nPop3));
    pDaemon->Signal(SIGTERM);
    EXPECT_EQ(pDaemon->Wait(), 0);
    EXPECT_EQ(pDaemon->Err(), "The mail root " + m_dir.File("mail") + " cannot be written by nobody (Permission "
                              "denied); no mail can be delivered until it can: chown -R nobody: " +
                              m_dir.File("mail") + "\n");
}

// Root without a user named is refused before any port is bound, with one message; so
// is a user that does not exist, and a user other than the one a non-root kelvrad runs
// as (only root can change user).
TEST_F(Kelvrad, RefusesRootUnlessToldAndUsersItCannotBecome)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the refusals are those of a daemon started as root";
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    std::string strBase = CTempDir::ReadFile(m_strProfile);
    strBase.erase(strBase.find("User=root\n"), 10);
    struct CCase {
        const char* pszName;
        std::string strKeys;
        std::vector<std::string> prefix;        // what runs kelvrad
        std::vector<std::string> options;
        std::string strErr;
    };
    const std::vector<CCase> cases = {
        {"root, no user", "", {}, {},
         "kelvrad will not serve as root: name the user it should serve as with User= in [Mail] of the profile or "
         "with --user NAME (it binds its ports first, then becomes that user); User=root serves as root all the "
         "same.\n"},
        {"no such user", "User=kelvra-no-such-user\n", {}, {},
         "User=kelvra-no-such-user in [Mail]: there is no such user\n"},
        {"no such user on the command line", "User=root\n", {}, {"--user", "kelvra-no-such-user"},
         "--user kelvra-no-such-user: there is no such user\n"},
        {"another user, not root", "User=root\n",
         {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}, {},
         "User=root in [Mail]: kelvrad runs as nobody and cannot become another user (only root can)\n"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        CTempDir::WriteFile(m_strProfile, strBase + c.strKeys);
        ::chmod(m_strProfile.c_str(), 0644);
        std::vector<std::string> args = c.prefix;
        args.insert(args.end(), {KELVRAD_PATH, "--profile", m_strProfile});
        args.insert(args.end(), c.options.begin(), c.options.end());
        CChild daemon(args, "", m_dir.File("r.out"), m_dir.File("r.err"));
        EXPECT_EQ(daemon.Wait(), 1);
        EXPECT_EQ(daemon.Err(), c.strErr);
        EXPECT_EQ(daemon.Out(), "");                 // nothing started, nothing bound
    }
}

// With workers, a TLS port whose certificate cannot be loaded is not held by the
// supervisor for workers that will never serve it: a client is refused, not left
// waiting in a queue no one takes from.
TEST_F(Kelvrad, WorkersLeaveATlsPortAloneWhenItsCertificateCannotLoad)
{
    AddUser("ann", "annbox", "pw-ann");
    const int nSmtps = FindFreePort();
    CTempDir::WriteFile(m_strProfile, CTempDir::ReadFile(m_strProfile) + "Protocol=standard\nTlsCertificate=" +
                                          m_dir.File("none.pem") + "\nTlsKey=" + m_dir.File("none.key") +
                                          "\nSmtpsPort=" + std::to_string(nSmtps) + "\n");
    auto pDaemon = StartDaemon({"--workers", "2"});
    CLoopbackClient smtp;
    ASSERT_TRUE(Greeted(smtp, m_nSmtp));
    CLoopbackClient smtps;
    EXPECT_FALSE(smtps.Connect(nSmtps, 300));
    pDaemon->Signal(SIGTERM);
    EXPECT_EQ(pDaemon->Wait(), 0);
}

// KELVRA_STATS=1: one line at exit with the rounds of syncs that carried deliveries,
// the recipient deliveries in them and the most in one round (what bench/load reads).
// A round is one mailbox's: the text to two recipients makes two, side by side. Texts
// ended one after another on one connection each get rounds of their own; the text
// refused for lack of recipients is in none. Without the variable: no such line.
TEST_F(Kelvrad, StatisticsLineAtExitCountsRoundsAndDeliveries)
{
    AddUser("ann", "annbox", "pw-ann");
    AddUser("bob", "bobbox", "pw-bob");
    for (const bool bStats : {true, false}) {
        SCOPED_TRACE(bStats ? "KELVRA_STATS=1" : "unset");
        if (bStats)
            ::setenv("KELVRA_STATS", "1", 1);
        auto pDaemon = StartDaemon();
        ::unsetenv("KELVRA_STATS");
        CLoopbackClient smtp;
        ASSERT_TRUE(Greeted(smtp, m_nSmtp));
        EXPECT_EQ(Ask(smtp, "RCPT TO:<ann>\r\n"), "250 <ann>..Recipient Okay\r\n");
        EXPECT_EQ(Ask(smtp, "RCPT TO:<bob>\r\n"), "250 <bob>..Recipient Okay\r\n");
        EXPECT_EQ(Ask(smtp, "DATA\r\n"), "354 Enter mail,end with '.' on a line by itself\r\n");
        EXPECT_EQ(Ask(smtp, "to both\r\n.\r\n"), "250 Mail accepted!\r\n");
        EXPECT_EQ(Ask(smtp, "DATA\r\n"), "354 Enter mail,end with '.' on a line by itself\r\n");
        EXPECT_EQ(Ask(smtp, "to nobody\r\n.\r\n"), "554 no valid recipients\r\n");
        EXPECT_EQ(Ask(smtp, "RCPT TO:<ann>\r\n"), "250 <ann>..Recipient Okay\r\n");
        EXPECT_EQ(Ask(smtp, "DATA\r\n"), "354 Enter mail,end with '.' on a line by itself\r\n");
        EXPECT_EQ(Ask(smtp, "to ann\r\n.\r\n"), "250 Mail accepted!\r\n");
        pDaemon->Signal(SIGTERM);
        EXPECT_EQ(pDaemon->Wait(), 0);
        const std::string strErr = pDaemon->Err();
        const size_t nAt = strErr.find("kelvrad stats: ");
        if (bStats) {
            EXPECT_NE(strErr.find("kelvrad stats: rounds=3 deliveries=3 maxround=1\n"), std::string::npos) << strErr;
        } else {
            EXPECT_EQ(nAt, std::string::npos) << strErr;
        }
    }
}

TEST_F(Kelvrad, ControlBytesFromPeersCannotSplitATraceLine)
{
    AddUser("ann", "annbox", "pw-ann");
    auto pDaemon = StartDaemon();
    CLoopbackClient smtp;
    ASSERT_TRUE(Greeted(smtp, m_nSmtp));
    // A MAIL line is traced "+I " + line; this one carries a bare LF and a fake line.
    EXPECT_EQ(Ask(smtp, "MAIL FROM:<a>\n01/00:00:00,-E forged\r\n"),
              "250 <a>\n01/00:00:00,-E forged..Sender Okay\r\n");
    pDaemon->Signal(SIGTERM);
    EXPECT_EQ(pDaemon->Wait(), 0);
    const std::string strOut = pDaemon->Out();
    EXPECT_NE(strOut.find(",+I MAIL FROM:<a>\\x0a01/00:00:00,-E forged\n"), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("\n01/00:00:00,-E forged"), std::string::npos);
}

// curl sends EHLO first; the server's 250 answer (its command list) satisfies it, so
// curl never falls back to HELO. curl stuffs a leading dot on send and removes it on
// retrieval, and sends CAPA first over POP3, which gets the -ERR command list.
TEST_F(Kelvrad, CurlSendsListsRetrievesAndDeletes)
{
    AddUser("ann", "annbox", "pw-ann");
    auto pDaemon = StartDaemon();
    CLoopbackClient probe;
    ASSERT_TRUE(Greeted(probe, m_nSmtp));
    probe.Close();
    const std::string strMessage = "Subject: curl\r\n\r\nline one\r\n.dotted\r\n";
    CTempDir::WriteFile(m_dir.File("message.txt"), strMessage);
    const std::string strSmtp = "smtp://127.0.0.1:" + std::to_string(m_nSmtp);
    const std::string strPop3 = "pop3://127.0.0.1:" + std::to_string(m_nPop3);
    CRun run = Curl({strSmtp, "--mail-from", "zed@far", "--mail-rcpt", "ann@here",
                     "--upload-file", m_dir.File("message.txt")});
    ASSERT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(CTempDir::ReadFile(MailFile("annbox/annbox.1")), "Subject: curl\r\n\r\nline one\r\n..dotted");
    run = Curl({strSmtp, "--mail-from", "zed@far", "--mail-rcpt", "nobody", "--upload-file", m_dir.File("message.txt")});
    EXPECT_NE(run.nStatus, 0);                                    // 550 for the recipient

    run = Curl({strPop3 + "/", "-u", "ann:pw-ann"});
    ASSERT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(run.strOut, "1 35\r\n");
    run = Curl({strPop3 + "/1", "-u", "ann:pw-ann"});
    ASSERT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(run.strOut, strMessage);
    run = Curl({strPop3 + "/", "-u", "ann:wrong"});
    EXPECT_NE(run.nStatus, 0);
    run = Curl({strPop3 + "/1", "-u", "ann:pw-ann", "-X", "DELE", "-I"});
    ASSERT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_FALSE(CTempDir::Exists(MailFile("annbox/annbox.1")));   // curl sent QUIT: committed
    EXPECT_TRUE(CTempDir::Exists(MailFile("annbox/old.1")));
    run = Curl({strPop3 + "/", "-u", "ann:pw-ann"});
    EXPECT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(run.strOut, "\r\n");     // curl prints the CR LF before "." of an empty listing

    pDaemon->Signal(SIGTERM);
    EXPECT_EQ(pDaemon->Wait(), 0);
}

TEST_F(Kelvrad, PythonPoplibListsRetrievesAndDeletes)
{
    AddUser("ann", "annbox", "pw-ann");
    auto pDaemon = StartDaemon();
    CLoopbackClient smtp;
    ASSERT_TRUE(Greeted(smtp, m_nSmtp));
    EXPECT_EQ(Ask(smtp, "RCPT TO:<ann>\r\n"), "250 <ann>..Recipient Okay\r\n");
    EXPECT_EQ(Ask(smtp, "DATA\r\n"), "354 Enter mail,end with '.' on a line by itself\r\n");
    EXPECT_EQ(Ask(smtp, "Subject: py\r\n\r\n..dot\r\nend\r\n.\r\n"), "250 Mail accepted!\r\n");
    smtp.Close();
    const std::string strScript =
        "import poplib, sys\n"
        "p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
        "print(p.getwelcome().decode())\n"
        "print(p.user('ann').decode())\n"
        "print(p.pass_('pw-ann').decode())\n"
        "print(p.stat())\n"
        "r, lines, n = p.list(); print(r.decode(), [l.decode() for l in lines], n)\n"
        "r, lines, n = p.retr(1); print(r.decode(), [l.decode() for l in lines], n)\n"
        "r, lines, n = p.top(1, 0); print(r.decode(), [l.decode() for l in lines], n)\n"
        "print(p.dele(1).decode())\n"
        "print(p.quit().decode())\n";
    CTempDir::WriteFile(m_dir.File("pop.py"), strScript);
    const CRun run = RunToEnd({"/usr/bin/python3", m_dir.File("pop.py"), std::to_string(m_nPop3)}, "", m_dir);
    ASSERT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(run.strOut,
              "+OK vorp Windows POP3 Ver1.0, Apr,15,1995\n"
              "+OK ann please send PASS command.\n"
              "+OK use command STAT to check mail!\n"
              "(1, 25)\n"
              "+OK 1 25 ['1 25'] 6\n"
              "+OK 25 octets ['Subject: py', '', '.dot', 'end'] 26\n"
              "+OK 25 octets ['Subject: py', ''] 15\n"
              "+OK message deleted\n"
              "+OK vorp POP3 server signing off!\n");
    EXPECT_TRUE(CTempDir::Exists(MailFile("annbox/old.1")));
    pDaemon->Signal(SIGTERM);
    EXPECT_EQ(pDaemon->Wait(), 0);
}

}  // namespace
