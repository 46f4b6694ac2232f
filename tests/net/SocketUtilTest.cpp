// tests/net/SocketUtilTest.cpp
//
// CSocketUtil: SendData and SendFile. A datagram socket shows every single send as one
// datagram, so the exact pieces are visible; a loopback stream shows the bytes a POP3
// client would get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/DialogHost.h"
#include "platform/Exception.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// A UDP receiver on 127.0.0.1 that collects datagrams.
class CDatagramSink {
public:
    CDatagramSink()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, and getsockname below reads back which one it
        // took. The sink therefore never depends on a fixed port number.
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t nLen = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
        m_nPort = ntohs(addr.sin_port);
    }
    ~CDatagramSink() { close(m_fd); }
    // Every datagram that arrives within nTimeoutMs of the previous one.
    std::vector<std::string> Collect(int nTimeoutMs = 200)
    {
        std::vector<std::string> datagrams;
        char buffer[2048];
        pollfd pfd{m_fd, POLLIN, 0};
        // The timeout restarts for each datagram, so collecting ends only after nTimeoutMs of
        // silence. When nothing was sent, the call waits that long once and returns an empty list.
        // The buffer is larger than the biggest datagram expected here (512 bytes); a longer one
        // would be cut to 2048.
        while (poll(&pfd, 1, nTimeoutMs) == 1) {
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0)
                break;
            datagrams.emplace_back(buffer, static_cast<size_t>(n));
        }
        return datagrams;
    }
    int m_fd;
    int m_nPort = 0;
};

// Answers the destination dialog: the sink's address, or port 0 (a send that fails)
// for the calls listed in m_failingCalls (counted from 1).
class CDestinationDialog : public CDialogHost {
public:
    // The object registers itself as the dialog host for its whole lifetime, and the destructor
    // clears the host rather than restoring an earlier one. Keep a single instance alive at a
    // time, in scope for as long as sends need a destination.
    explicit CDestinationDialog(int nPort) : m_nPort(nPort) { SetDialogHost(this); }
    ~CDestinationDialog() override { SetDialogHost(nullptr); }
    bool RunBindDialog(int& nSocketId, std::string& strIpAddress, unsigned& nPort) override
    {
        ++m_nCalls;
        // These three checks run on every call, so they also show that the address answered for
        // one piece is not carried over into the request for the next.
        EXPECT_EQ(nSocketId, 0);
        EXPECT_EQ(strIpAddress, "");
        EXPECT_EQ(nPort, 0u);
        strIpAddress = "127.0.0.1";
        bool bFail = false;
        for (int nCall : m_failingCalls)
            bFail = bFail || nCall == m_nCalls;
        // With m_failingCalls {2, 3}, calls 1 and 4 get the sink's port while calls 2 and 3 get 0.
        // The dialog still returns true, so the sender sees a failed send and not a user's cancel.
        nPort = bFail ? 0 : static_cast<unsigned>(m_nPort);
        return true;
    }
    bool RunSendDialog(std::string&) override { return false; }
    int m_nPort;
    int m_nCalls = 0;
    std::vector<int> m_failingCalls;
};

// The letters repeat every 26 bytes, which does not divide 512: the second piece of a file starts
// at 512 % 26 = 18, the letter S. Pieces that are swapped or sent twice therefore change the
// joined content.
std::string Bytes(size_t nCount, char cFirst = 'A')
{
    std::string strBytes(nCount, '\0');
    for (size_t i = 0; i < nCount; ++i)
        strBytes[i] = static_cast<char>(cFirst + i % 26);
    return strBytes;
}

// Header for the file name "f" (relative path) of the given length and type.
std::string Header(unsigned char nType, uint32_t dwLength)
{
    // The fields add up to 56 bytes: mark 10, type 1, zero 1, length 4, name field 40. The length
    // goes low byte first, so 1000 (0x3E8) becomes E8 03 00 00.
    std::string strHeader = "*QZmarkWX*";
    strHeader += static_cast<char>(nType);
    strHeader += '\0';
    for (int i = 0; i < 4; ++i)
        strHeader += static_cast<char>((dwLength >> (8 * i)) & 0xff);
    strHeader += "f";
    strHeader += std::string(39, '\0');
    return strHeader;
}

class SocketUtilTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(m_szOldDir, sizeof m_szOldDir), nullptr);
        // The working directory belongs to the whole process, so TearDown has to put the old one
        // back. It does so before m_dir, a member, is destroyed.
        ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);   // so the header's name field is "f"
        CSocketUtil util;
        m_pDatagram = util.CreateServer(&m_winsock, SOCK_DGRAM, 0, nullptr, "127.0.0.1");
        ASSERT_NE(m_pDatagram, nullptr);
    }
    void TearDown() override
    {
        // The socket is deleted here, while m_winsock, which it was created with, still exists;
        // members are destroyed only after TearDown. If SetUp stopped early the pointer is still
        // null and the delete does nothing.
        delete m_pDatagram;
        ASSERT_EQ(chdir(m_szOldDir), 0);
    }

    char m_szOldDir[4096] = "";
    CTempDir m_dir;
    CRecordingTraceList m_list;
    CWinsock m_winsock{&m_list};
    CSocket* m_pDatagram = nullptr;
    CDatagramSink m_sink;
};

struct CPieceCase {
    size_t nFileBytes;
    bool bHeader;
    std::vector<size_t> pieces;       // datagram sizes, the header being 56
    // The value of the last step, not the total: 1000 bytes go as 512 + 488 and give 488, while
    // 1024 bytes leave nothing after two full pieces and give 0.
    int nResult;
    const char* pszStatus;
};

class SendFilePieces : public SocketUtilTest, public ::testing::WithParamInterface<CPieceCase> {};

TEST_P(SendFilePieces, PiecesResultAndStatus)
{
    const CPieceCase& c = GetParam();
    const std::string strContent = Bytes(c.nFileBytes);
    CTempDir::WriteFile("f", strContent);
    CDestinationDialog dialog(m_sink.m_nPort);
    CSocketUtil util;
    EXPECT_EQ(util.SendFile(m_pDatagram, "f", c.bHeader), c.nResult);
    EXPECT_EQ(util.m_strStatus, c.pszStatus);
    const std::vector<std::string> datagrams = m_sink.Collect();
    std::vector<size_t> sizes;
    std::string strBody;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        sizes.push_back(datagrams[i].size());
        if (!(c.bHeader && i == 0))
            strBody += datagrams[i];
    }
    EXPECT_EQ(sizes, c.pieces);
    // The emptiness check keeps datagrams[0] valid when nothing arrived; the size comparison above
    // has already reported that case.
    if (c.bHeader && !datagrams.empty()) {
        EXPECT_EQ(datagrams[0], Header(2, static_cast<uint32_t>(c.nFileBytes)));
    }
    EXPECT_TRUE(strBody == strContent);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SendFilePieces, ::testing::Values(
    CPieceCase{0, false, {}, 0, "File Send OK!"},
    CPieceCase{0, true, {56}, 0, "File Send OK!"},
    CPieceCase{1024, false, {512, 512}, 0, "Send 512 bytes!"},
    CPieceCase{1000, false, {512, 488}, 488, "Send 488 bytes!"},
    CPieceCase{1000, true, {56, 512, 488}, 488, "Send 488 bytes!"},
    CPieceCase{300, false, {300}, 300, "Send 300 bytes!"}));

struct CFailureCase {
    const char* pszName;
    size_t nFileBytes;
    bool bHeader;
    // The header counts as a send when there is one. For 1000 framed bytes, call 1 is the header,
    // call 2 the 512-byte piece and call 3 the 488-byte piece; the break-off header takes the call
    // after the one that failed.
    std::vector<int> failingCalls;    // which sends fail (1 = the first)
    std::vector<std::string> datagrams;
    const char* pszStatus;
};

class SendFileFailure : public SocketUtilTest, public ::testing::WithParamInterface<CFailureCase> {};

TEST_P(SendFileFailure, StopsWithTheBreakOffHeaderWhenFramed)
{
    const CFailureCase& c = GetParam();
    CTempDir::WriteFile("f", Bytes(c.nFileBytes));
    CDestinationDialog dialog(m_sink.m_nPort);
    dialog.m_failingCalls = c.failingCalls;
    CSocketUtil util;
    EXPECT_EQ(util.SendFile(m_pDatagram, "f", c.bHeader), SOCKET_ERROR);
    EXPECT_EQ(util.m_strStatus, c.pszStatus);
    EXPECT_EQ(m_sink.Collect(), c.datagrams);
}

// In a framed transfer the status comes from the break-off header, type 4 with the full file
// length: 56 when it goes out, -1 when it fails as well. A failed first header is followed by no
// break-off, and unframed transfers never send one.
INSTANTIATE_TEST_SUITE_P(Where, SendFileFailure, ::testing::Values(
    CFailureCase{"Header", 1000, true, {1}, {}, "Send Length SOCKET_ERROR!"},
    CFailureCase{"FullPiece", 1000, true, {2}, {Header(2, 1000), Header(4, 1000)}, "Send 56 bytes!"},
    CFailureCase{"LastPiece", 1000, true, {3}, {Header(2, 1000), Bytes(512), Header(4, 1000)}, "Send 56 bytes!"},
    CFailureCase{"BreakOffFailsToo", 1000, true, {2, 3}, {Header(2, 1000)}, "Send -1 bytes!"},
    CFailureCase{"UnframedFullPiece", 1000, false, {1}, {}, "Send Data SOCKET_ERROR!"},
    CFailureCase{"UnframedLastPiece", 300, false, {1}, {}, "Send Last Data SOCKET_ERROR!"}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(SocketUtilTest, HeaderNameIsCutTo39Characters)
{
    const std::string strName = "abcdefghij0123456789abcdefghij0123456789xyz";   // 43 characters
    CTempDir::WriteFile(strName, "hello");
    CDestinationDialog dialog(m_sink.m_nPort);
    CSocketUtil util;
    EXPECT_EQ(util.SendFile(m_pDatagram, strName, true), 5);
    // The explicit length 16 is needed because the literal contains zero bytes, at which a plain
    // conversion would stop. The name field keeps 39 characters and a closing zero, so "9xyz" is
    // lost.
    const std::string strExpected = std::string("*QZmarkWX*\x02\x00\x05\x00\x00\x00", 16) +
                                    "abcdefghij0123456789abcdefghij012345678" + std::string(1, '\0');
    EXPECT_EQ(m_sink.Collect(), (std::vector<std::string>{strExpected, "hello"}));
}

TEST_F(SocketUtilTest, DatagramWithoutDestinationAndNoDialogIsCancelled)
{
    CSocketUtil util;
    // No dialog host is installed in this test, so a missing address ends as a cancel with result
    // 0, not as SOCKET_ERROR. The single datagram collected at the end proves that this call sent
    // nothing.
    EXPECT_EQ(util.SendData(m_pDatagram, "abc", 3, nullptr, -1), 0);
    EXPECT_EQ(util.m_strStatus, "User Cancel!");
    EXPECT_EQ(util.SendData(m_pDatagram, "abc", 3, "127.0.0.1", m_sink.m_nPort), 3);
    EXPECT_EQ(util.m_strStatus, "Send 3 bytes!");
    EXPECT_EQ(m_sink.Collect(), std::vector<std::string>{"abc"});
}

class SocketUtilStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pServer = new CSocket(&m_winsock);
        const int nPort = StartLoopbackServer(m_winsock, m_wnd, m_pServer);
        ASSERT_TRUE(m_client.Connect(nPort));
        // The accept happens only while the reactor runs, and m_hDataSocket names the session only
        // after it. The count of 2 is the listener plus that session.
        ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 2; }));
        m_pSession = m_winsock.Lookup(static_cast<uint16_t>(m_pServer->m_hDataSocket));
        ASSERT_NE(m_pSession, nullptr);
    }

    CTempDir m_dir;
    CRecordingTraceList m_list;
    CWinsock m_winsock{&m_list};
    CWnd m_wnd;
    CLoopbackClient m_client;
    CSocket* m_pServer = nullptr;
    CSocket* m_pSession = nullptr;
};

TEST_F(SocketUtilStream, FileLargerThanOnePieceArrivesWhole)
{
    const std::string strContent = Bytes(1300, 'a');
    CTempDir::WriteFile(m_dir.File("M.1"), strContent);
    CSocketUtil util;
    // 1300 bytes go as 512 + 512 + 276, and the result is the last piece alone.
    EXPECT_EQ(util.SendFile(m_pSession, m_dir.File("M.1"), false), 276);
    EXPECT_EQ(util.m_strStatus, "Send 276 bytes!");
    EXPECT_TRUE(m_client.ReadExactly(1300) == strContent);
}

struct CUnopenableCase {
    const char* pszName;
    bool bDirectory;        // the path names a directory rather than nothing
    int nCause;
};

class SendFileUnopenable : public SocketUtilStream, public ::testing::WithParamInterface<CUnopenableCase> {};

TEST_P(SendFileUnopenable, RaisesAndSendsNothing)
{
    const std::string strPath = m_dir.File("M.404");
    if (GetParam().bDirectory) {
        ASSERT_EQ(mkdir(strPath.c_str(), 0700), 0);
    }
    CSocketUtil util;
    try {
        util.SendFile(m_pSession, strPath, true);
        // Reached only if SendFile returns; without it the test would pass over a missing
        // exception, since the checks in the handler would not run.
        ADD_FAILURE() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_cause, GetParam().nCause);
        EXPECT_EQ(e.m_lOsError, -1);
        EXPECT_EQ(e.m_strFileName, strPath);
    }
    EXPECT_EQ(util.m_strStatus, "File Can't Open!!");
    // A stream keeps its order, so anything SendFile had written before raising would be read
    // ahead of this marker.
    ASSERT_EQ(m_pSession->Send("END", 3, 0), 3);
    EXPECT_EQ(m_client.ReadExactly(3), "END") << "nothing went out before the marker, header included";
}

INSTANTIATE_TEST_SUITE_P(Paths, SendFileUnopenable, ::testing::Values(
    CUnopenableCase{"Missing", false, CFileException::fileNotFound},
    CUnopenableCase{"Directory", true, CFileException::accessDenied}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(SocketUtilStream, StreamSendDataIgnoresTheDestination)
{
    CSocketUtil util;
    // The address and port differ from the connected client's, yet the client receives all 11
    // bytes; on a datagram socket the same arguments would choose the receiver.
    EXPECT_EQ(util.SendData(m_pSession, "+OK 2 320\r\n", 11, "10.1.2.3", 9), 11);
    EXPECT_EQ(util.m_strStatus, "Send 11 bytes!");
    EXPECT_EQ(m_client.ReadExactly(11), "+OK 2 320\r\n");
}

}  // namespace
