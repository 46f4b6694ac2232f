// tests/platform/TlsTest.cpp
//
// CTlsSession on a real loopback connection. Its start: no TLS session and no TLS memory
// until the client's first record has come whole. While it comes, Handshake answers
// wantRead and the socket's low-water mark holds the record's length (so the reactor
// is not told of every piece); once it is whole the handshake runs and the mark is one
// byte again. A peer that closes before the record is whole fails with its own reason.
// Then whole sessions, TLS 1.2 and 1.3, whose every flight arrives in small pieces, and a
// write the socket does not take whole, finished by a second call from another buffer:
// every byte arrives once, in order. The client is OpenSSL's own, on memory buffers.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/Tls.h"
#include "tests/support/TestSupport.h"

namespace {

// A connected loopback pair: m_fdClient and the accepted m_fdServer (non-blocking).
struct CTcpPair {
    int m_fdClient = -1;
    int m_fdServer = -1;
    CTcpPair()
    {
        const int fdListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof addr;
        EXPECT_EQ(::bind(fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fdListen, 1), 0);
        EXPECT_EQ(::getsockname(fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen), 0);
        m_fdClient = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(m_fdClient, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        m_fdServer = ::accept4(fdListen, nullptr, nullptr, SOCK_NONBLOCK);
        ::close(fdListen);
    }
    ~CTcpPair()
    {
        ::close(m_fdClient);
        ::close(m_fdServer);
    }
    int LowWater() const
    {
        int nValue = -1;
        socklen_t nLen = sizeof nValue;
        ::getsockopt(m_fdServer, SOL_SOCKET, SO_RCVLOWAT, &nValue, &nLen);
        return nValue;
    }
    void Send(const std::string& strBytes) const
    {
        ASSERT_EQ(::send(m_fdClient, strBytes.data(), strBytes.size(), 0), static_cast<ssize_t>(strBytes.size()));
        ::usleep(20000);                     // on loopback it has arrived by then
    }
};

class TlsStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string strCommand = "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                                       "-nodes -keyout " + m_dir.File("k.pem") + " -out " + m_dir.File("c.pem") +
                                       " -days 2 -subj /CN=localhost 2>/dev/null";
        ASSERT_EQ(std::system(strCommand.c_str()), 0);
        std::string strError;
        m_pContext = CTlsContext::Load(m_dir.File("c.pem"), m_dir.File("k.pem"), strError);
        ASSERT_NE(m_pContext, nullptr) << strError;
    }
    // The first flight of an OpenSSL client.
    static std::string ClientHello()
    {
        SSL_CTX* pCtx = SSL_CTX_new(TLS_client_method());
        SSL* pSsl = SSL_new(pCtx);
        BIO* pIn = BIO_new(BIO_s_mem());
        BIO* pOut = BIO_new(BIO_s_mem());
        SSL_set_bio(pSsl, pIn, pOut);
        SSL_set_connect_state(pSsl);
        SSL_do_handshake(pSsl);
        char* pData = nullptr;
        const long lLength = BIO_get_mem_data(pOut, &pData);
        std::string strHello(pData, static_cast<size_t>(lLength));
        SSL_free(pSsl);
        SSL_CTX_free(pCtx);
        return strHello;
    }

    CTempDir m_dir;
    std::shared_ptr<CTlsContext> m_pContext;
};

TEST_F(TlsStart, WaitsForTheWholeFirstRecordBeforeTheHandshake)
{
    const std::string strHello = ClientHello();
    ASSERT_GT(strHello.size(), 60u);
    ASSERT_EQ(strHello[0], '\x16');
    const int nRecord = 5 + ((static_cast<unsigned char>(strHello[3]) << 8) | static_cast<unsigned char>(strHello[4]));
    CTcpPair pair;
    CTlsSession session(*m_pContext, pair.m_fdServer);
    EXPECT_EQ(session.Handshake(), CTlsSession::wantRead);              // nothing yet
    EXPECT_EQ(pair.LowWater(), 1);
    pair.Send(strHello.substr(0, 3));                                    // not even a header
    EXPECT_EQ(session.Handshake(), CTlsSession::wantRead);
    EXPECT_EQ(pair.LowWater(), 5);
    pair.Send(strHello.substr(3, 57));                                   // the header and some
    EXPECT_EQ(session.Handshake(), CTlsSession::wantRead);
    EXPECT_EQ(pair.LowWater(), nRecord);
    char byte = 0;
    EXPECT_EQ(::recv(pair.m_fdClient, &byte, 1, MSG_DONTWAIT), -1);      // the server has said nothing
    pair.Send(strHello.substr(60));
    EXPECT_EQ(session.Handshake(), CTlsSession::wantRead);              // its answer sent, the client's due
    EXPECT_EQ(pair.LowWater(), 1);
    char answer[64];
    EXPECT_GT(::recv(pair.m_fdClient, answer, sizeof answer, MSG_DONTWAIT), 0);
    EXPECT_EQ(answer[0], '\x16');                                        // a ServerHello
}

TEST_F(TlsStart, PeerThatClosesOrSendsNoTlsFails)
{
    {
        CTcpPair pair;
        CTlsSession session(*m_pContext, pair.m_fdServer);
        EXPECT_EQ(session.Handshake(), CTlsSession::wantRead);
        ::shutdown(pair.m_fdClient, SHUT_WR);
        ::usleep(20000);
        EXPECT_EQ(session.Handshake(), CTlsSession::failed);
        EXPECT_EQ(session.LastError(), "TLS connection closed before the handshake");
    }
    {
        // Part of a record and then the peer's close: the bytes it left keep the socket
        // readable, and the record can never be whole.
        CTcpPair pair;
        CTlsSession session(*m_pContext, pair.m_fdServer);
        pair.Send(ClientHello().substr(0, 40));
        EXPECT_EQ(session.Handshake(), CTlsSession::wantRead);
        ::shutdown(pair.m_fdClient, SHUT_WR);
        ::usleep(20000);
        EXPECT_EQ(session.Handshake(), CTlsSession::failed);
        EXPECT_EQ(session.LastError(), "TLS connection closed before the handshake");
    }
    {
        CTcpPair pair;
        CTlsSession session(*m_pContext, pair.m_fdServer);
        pair.Send("USER ann\r\n");                                       // plain text on a TLS port
        EXPECT_EQ(session.Handshake(), CTlsSession::failed);
        EXPECT_EQ(pair.LowWater(), 1);
        EXPECT_NE(session.LastError().find("TLS failed"), std::string::npos) << session.LastError();
    }
}

// A ClientHello cut into two records is waited for whole, the low-water mark on the
// end of the record that is still coming; then the handshake runs.
TEST_F(TlsStart, WaitsForAClientHelloCutIntoRecords)
{
    const std::string strHello = ClientHello();
    const std::string strBody = strHello.substr(5);
    auto Record = [](const std::string& strPart) {
        return std::string("\x16\x03\x01", 3) + static_cast<char>(strPart.size() >> 8) +
               static_cast<char>(strPart.size() & 0xff) + strPart;
    };
    const std::string strRecords = Record(strBody.substr(0, 100)) + Record(strBody.substr(100));
    CTcpPair pair;
    CTlsSession session(*m_pContext, pair.m_fdServer);
    pair.Send(strRecords.substr(0, 140));                                // the first and part of the second
    EXPECT_EQ(session.Handshake(), CTlsSession::wantRead);
    EXPECT_EQ(pair.LowWater(), static_cast<int>(strRecords.size()));
    char byte = 0;
    EXPECT_EQ(::recv(pair.m_fdClient, &byte, 1, MSG_DONTWAIT), -1);
    pair.Send(strRecords.substr(140));
    // GnuTLS takes one record a call; the reactor calls again while bytes remain.
    for (int n = 0; n < 2; ++n)
        EXPECT_EQ(session.Handshake(), CTlsSession::wantRead) << session.LastError();
    EXPECT_EQ(pair.LowWater(), 1);
    char answer[64];
    EXPECT_GT(::recv(pair.m_fdClient, answer, sizeof answer, MSG_DONTWAIT), 0);
    EXPECT_EQ(answer[0], '\x16');
}

// A ClientHello longer than any client sends, or records that claim more than their
// ClientHello, fail as soon as their headers are there, before any TLS state is made
// and without a byte in answer.
struct CRefusedHello { const char* pszName; std::string strBytes; const char* pszError; };

TEST_F(TlsStart, RefusesAnOverlongClientHelloFromItsHeader)
{
    const CRefusedHello cases[] = {
        {"9000 bytes claimed", std::string("\x16\x03\x01\x23\x2c\x01\x00\x23\x28\x03\x03", 11),
         "TLS failed: a ClientHello of 9000 bytes, over 8192"},
        {"one byte over", std::string("\x16\x03\x01\x20\x04\x01\x00\x20\x01\x03\x03", 11),
         "TLS failed: a ClientHello of 8193 bytes, over 8192"},
        {"its header in the second record", std::string("\x16\x03\x01\x00\x02\x01\x00\x16\x03\x01\x00\x10\x40\x00", 14),
         "TLS failed: a ClientHello of 16384 bytes, over 8192"},
        {"a record longer than its hello", std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\x64\x03\x03", 11),
         "TLS failed: a ClientHello whose records hold more than it"},
    };
    for (const CRefusedHello& c : cases) {
        CTcpPair pair;
        CTlsSession session(*m_pContext, pair.m_fdServer);
        pair.Send(c.strBytes);
        EXPECT_EQ(session.Handshake(), CTlsSession::failed) << c.pszName;
        EXPECT_EQ(session.LastError(), c.pszError) << c.pszName;
        EXPECT_EQ(session.Description(), "") << c.pszName;                // no TLS session made
        char byte = 0;
        EXPECT_EQ(::recv(pair.m_fdClient, &byte, 1, MSG_DONTWAIT), -1) << c.pszName;
    }
}

}  // namespace

namespace {

// An OpenSSL client on memory buffers, joined to a real socket by Pump, which moves at
// most nPiece bytes at a time each way, so that the server sees every flight in pieces.
class CPieceClient {
public:
    CPieceClient(int fd, int nMaxVersion) : m_fd(fd)
    {
        m_pCtx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(m_pCtx, nMaxVersion);
        m_pSsl = SSL_new(m_pCtx);
        m_pIn = BIO_new(BIO_s_mem());
        m_pOut = BIO_new(BIO_s_mem());
        SSL_set_bio(m_pSsl, m_pIn, m_pOut);
        SSL_set_connect_state(m_pSsl);
    }
    ~CPieceClient()
    {
        SSL_free(m_pSsl);
        SSL_CTX_free(m_pCtx);
    }
    // One piece each way: what the client has written goes to the socket, what the
    // socket holds goes to the client (nIn: at most that much, 0: nothing taken in).
    void Pump(int nPiece, int nIn)
    {
        char buffer[65536];
        const int nOut = BIO_read(m_pOut, buffer, nPiece);
        if (nOut > 0) {
            ASSERT_EQ(::send(m_fd, buffer, static_cast<size_t>(nOut), 0), nOut);
        }
        if (nIn > 0) {
            const ssize_t nGot = ::recv(m_fd, buffer, static_cast<size_t>(std::min<int>(nIn, sizeof buffer)), MSG_DONTWAIT);
            if (nGot > 0)
                BIO_write(m_pIn, buffer, static_cast<int>(nGot));
        }
    }
    bool Handshake()
    {
        const int nResult = SSL_do_handshake(m_pSsl);
        if (nResult != 1 && SSL_get_error(m_pSsl, nResult) != SSL_ERROR_WANT_READ)
            ADD_FAILURE() << "client handshake: " << ERR_error_string(ERR_get_error(), nullptr);
        return nResult == 1;
    }
    void Write(const std::string& strText) { ASSERT_EQ(SSL_write(m_pSsl, strText.data(), static_cast<int>(strText.size())), static_cast<int>(strText.size())); }
    // All plain text the client can decrypt now.
    std::string ReadAll()
    {
        std::string strText;
        char buffer[16384];
        int nRead;
        while ((nRead = SSL_read(m_pSsl, buffer, sizeof buffer)) > 0)
            strText.append(buffer, static_cast<size_t>(nRead));
        return strText;
    }

private:
    int m_fd;
    SSL_CTX* m_pCtx;
    SSL* m_pSsl;
    BIO* m_pIn;
    BIO* m_pOut;
};

struct CVersionCase {
    int nMaxVersion;
    const char* pszDescription;          // how the server's Description begins
};

class TlsPieces : public TlsStart, public ::testing::WithParamInterface<CVersionCase> {};

// Bytes numbered by their place in the stream, so that a repeat or a gap shows.
std::string Numbered(size_t nFrom, size_t nCount)
{
    std::string strBytes(nCount, '\0');
    for (size_t n = 0; n < nCount; ++n)
        strBytes[n] = static_cast<char>('a' + (nFrom + n) % 26);
    return strBytes;
}

TEST_P(TlsPieces, HandshakeReadAndBlockedWriteCarryEveryByteOnce)
{
    CTcpPair pair;
    CTlsSession session(*m_pContext, pair.m_fdServer);
    CPieceClient client(pair.m_fdClient, GetParam().nMaxVersion);
    CTlsSession::EStatus server = CTlsSession::wantRead;
    bool bClient = false;
    for (int n = 0; n < 5000 && !(bClient && server == CTlsSession::done); ++n) {
        client.Pump(7, 11);                                      // 7 bytes out, 11 in
        if (!bClient)
            bClient = client.Handshake();
        if (server != CTlsSession::done)
            server = session.Handshake();
        ASSERT_NE(server, CTlsSession::failed) << session.LastError();
        ::usleep(200);
    }
    ASSERT_TRUE(bClient);
    ASSERT_EQ(server, CTlsSession::done);
    EXPECT_EQ(session.Description().rfind(GetParam().pszDescription, 0), 0u) << session.Description();

    // A command whose record comes three bytes at a time: nothing until it is whole.
    client.Write("USER ann\r\n");
    std::string strRead;
    char buffer[256];
    for (int n = 0; n < 500 && strRead.size() < 10; ++n) {
        client.Pump(3, 0);
        ::usleep(200);
        CTlsSession::EStatus status = CTlsSession::failed;
        const int nRead = session.Read(buffer, sizeof buffer, status);
        if (nRead > 0) {
            strRead.append(buffer, static_cast<size_t>(nRead));
        } else {
            ASSERT_EQ(status, CTlsSession::wantRead) << session.LastError();
        }
    }
    EXPECT_EQ(strRead, "USER ann\r\n");

    // Records of 16 KB until the socket takes no more, the client reading nothing.
    constexpr size_t kRecord = 16384;
    size_t nSent = 0;
    CTlsSession::EStatus status = CTlsSession::done;
    for (int n = 0; n < 4000 && status == CTlsSession::done; ++n) {
        const std::string strPiece = Numbered(nSent, kRecord);
        const int nWritten = session.Write(strPiece.data(), static_cast<int>(strPiece.size()), status);
        nSent += static_cast<size_t>(nWritten);
    }
    ASSERT_EQ(status, CTlsSession::wantWrite);
    // The client drains, and the same bytes come again from another buffer with more
    // after them: the half-sent record is finished and counted, nothing is sent twice.
    std::string strReceived;
    const std::string strAgain = Numbered(nSent, kRecord + 100);
    int nWritten = 0;
    for (int n = 0; n < 20000 && nWritten == 0; ++n) {
        client.Pump(1, 65536);
        strReceived += client.ReadAll();
        nWritten = session.Write(strAgain.data(), static_cast<int>(strAgain.size()), status);
        ASSERT_TRUE(nWritten > 0 || status == CTlsSession::wantWrite) << session.LastError();
    }
    ASSERT_EQ(nWritten, static_cast<int>(kRecord));
    nSent += kRecord;
    for (int n = 0; n < 20000 && strReceived.size() < nSent; ++n) {
        client.Pump(1, 65536);
        strReceived += client.ReadAll();
    }
    ASSERT_EQ(strReceived.size(), nSent);
    EXPECT_TRUE(strReceived == Numbered(0, nSent));
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsPieces, ::testing::Values(
    CVersionCase{TLS1_2_VERSION, "TLSv1.2 "}, CVersionCase{TLS1_3_VERSION, "TLSv1.3 "}));

}  // namespace
