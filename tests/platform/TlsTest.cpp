// tests/platform/TlsTest.cpp
//
// CTlsSession's start on a real loopback connection: no SSL object and no TLS memory
// until the client's first record has come whole. While it comes, Handshake answers
// wantRead and the socket's low-water mark holds the record's length (so the reactor
// is not told of every piece); once it is whole the handshake runs and the mark is one
// byte again. A peer that closes before the record is whole fails with its own reason. The client
// is OpenSSL's own, on memory buffers.
#include <cstdlib>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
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

}  // namespace
