// platform/Tls.cpp
//
// OpenSSL behind CTlsContext and CTlsSession. The context allows TLS 1.2 and 1.3 only,
// refuses renegotiation, and lets a session give back its buffers while idle (an idle
// session then costs little beyond the SSL object). A session makes its SSL object only
// once the client's first record has arrived whole: a peer that connects and sends
// nothing, or part of a ClientHello, costs no TLS memory while it stalls (OpenSSL
// takes over 40 KB the moment a handshake starts). Writes may be partial and may be
// retried from a moved buffer, as the socket layer's send loop does.
#include "platform/Tls.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

constexpr int kRecordHeaderBytes = 5;
constexpr unsigned char kHandshakeRecord = 22;
// A record is at most 2^14 bytes of plain text plus what protection adds; a first
// record that claims more is left to OpenSSL to refuse.
constexpr int kLongestFirstRecord = 16384 + 2048;

// The first error queued by OpenSSL, as one line, and the queue emptied.
static std::string TakeError(const char* pszWhat)
{
    const unsigned long ulError = ERR_get_error();
    ERR_clear_error();
    if (ulError == 0)
        return pszWhat;
    char szText[256];
    ERR_error_string_n(ulError, szText, sizeof szText);
    return std::string(pszWhat) + ": " + szText;
}

std::shared_ptr<CTlsContext> CTlsContext::Load(const std::string& strCertificate, const std::string& strKey,
                                               std::string& strError)
{
    ERR_clear_error();
    SSL_CTX* pCtx = SSL_CTX_new(TLS_server_method());
    if (!pCtx) {
        strError = TakeError("TLS cannot be set up");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(pCtx, TLS1_2_VERSION);
    SSL_CTX_set_options(pCtx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(pCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(pCtx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(pCtx, 0);
    if (SSL_CTX_use_certificate_chain_file(pCtx, strCertificate.c_str()) != 1) {
        strError = TakeError(("TLS certificate " + strCertificate + " cannot be loaded").c_str());
    } else if (SSL_CTX_use_PrivateKey_file(pCtx, strKey.c_str(), SSL_FILETYPE_PEM) != 1) {
        strError = TakeError(("TLS key " + strKey + " cannot be loaded").c_str());
    } else if (SSL_CTX_check_private_key(pCtx) != 1) {
        strError = TakeError(("TLS key " + strKey + " does not match the certificate").c_str());
    } else {
        return std::shared_ptr<CTlsContext>(new CTlsContext(pCtx));
    }
    SSL_CTX_free(pCtx);
    return nullptr;
}

CTlsContext::~CTlsContext()
{
    SSL_CTX_free(m_pCtx);
}

CTlsSession::CTlsSession(const CTlsContext& context, int fd) : m_pCtx(context.Get()), m_fd(fd)
{
    SSL_CTX_up_ref(m_pCtx);
}

CTlsSession::~CTlsSession()
{
    if (m_pSsl)
        SSL_free(m_pSsl);
    SSL_CTX_free(m_pCtx);
}

// True once the client's first TLS record has come whole: only then is the SSL object
// made. Until then the bytes wait in the socket, and the socket's low-water mark is set
// to the record's length, so that the reactor reports it readable only when the whole
// record is there (or the peer closed). status: wantRead while waiting, failed when the
// peer closed or the socket failed.
bool CTlsSession::FirstRecordArrived(EStatus& status)
{
    unsigned char header[kRecordHeaderBytes];
    const ssize_t nPeeked = ::recv(m_fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
    if (nPeeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        status = wantRead;
        return false;
    }
    if (nPeeked <= 0) {
        m_strError = nPeeked == 0 ? "TLS connection closed before the handshake" : "TLS connection broken";
        m_bBroken = true;
        status = failed;
        return false;
    }
    int nWanted = kRecordHeaderBytes;
    if (nPeeked == kRecordHeaderBytes) {
        if (header[0] != kHandshakeRecord)
            return true;                     // not TLS: OpenSSL says so
        nWanted += std::min((header[3] << 8) | header[4], kLongestFirstRecord);
    }
    int nQueued = 0;
    if (::ioctl(m_fd, FIONREAD, &nQueued) == 0 && nQueued >= nWanted)
        return true;
    // A peer that has closed its side will never finish the record; the bytes it left
    // keep the socket readable, so waiting on would spin.
    pollfd pfd {m_fd, POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        m_strError = "TLS connection closed before the handshake";
        m_bBroken = true;
        status = failed;
        return false;
    }
    if (nWanted != m_nLowWater && ::setsockopt(m_fd, SOL_SOCKET, SO_RCVLOWAT, &nWanted, sizeof nWanted) == 0)
        m_nLowWater = nWanted;
    status = wantRead;
    return m_nLowWater != nWanted;           // no low-water mark: OpenSSL waits as it can
}

// The SSL object, once the first record is there; the socket's low-water mark back to one
// byte for everything after it.
bool CTlsSession::MakeSsl()
{
    if (m_nLowWater > 1) {
        const int nOne = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVLOWAT, &nOne, sizeof nOne);
        m_nLowWater = 1;
    }
    m_pSsl = SSL_new(m_pCtx);
    if (m_pSsl && SSL_set_fd(m_pSsl, m_fd) != 1) {
        SSL_free(m_pSsl);
        m_pSsl = nullptr;
    }
    if (!m_pSsl) {
        m_strError = TakeError("TLS session cannot be made");
        return false;
    }
    SSL_set_accept_state(m_pSsl);
    return true;
}

CTlsSession::EStatus CTlsSession::StatusOf(int nResult)
{
    switch (SSL_get_error(m_pSsl, nResult)) {
    case SSL_ERROR_WANT_READ:
        return wantRead;
    case SSL_ERROR_WANT_WRITE:
        return wantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return closed;
    case SSL_ERROR_SYSCALL:
        m_bBroken = true;
        m_strError = ERR_peek_error() != 0 ? TakeError("TLS failed") : "TLS connection broken";
        ERR_clear_error();
        return failed;
    default:
        m_bBroken = true;
        m_strError = TakeError("TLS failed");
        return failed;
    }
}

CTlsSession::EStatus CTlsSession::Handshake()
{
    if (!m_pSsl) {
        EStatus status = failed;
        if (m_bBroken || !FirstRecordArrived(status))
            return m_bBroken ? failed : status;
        if (!MakeSsl())
            return failed;
    }
    ERR_clear_error();
    const int nResult = SSL_do_handshake(m_pSsl);
    return nResult == 1 ? done : StatusOf(nResult);
}

int CTlsSession::Read(char* pBuffer, int nSize, EStatus& status)
{
    if (!m_pSsl || nSize <= 0) {
        status = failed;
        return 0;
    }
    ERR_clear_error();
    const int nResult = SSL_read(m_pSsl, pBuffer, nSize);
    if (nResult > 0) {
        status = done;
        return nResult;
    }
    status = StatusOf(nResult);
    return 0;
}

bool CTlsSession::HasPending() const
{
    return m_pSsl && SSL_has_pending(m_pSsl) == 1;
}

int CTlsSession::Write(const char* pData, int nLength, EStatus& status)
{
    if (!m_pSsl || nLength <= 0) {
        status = failed;
        return 0;
    }
    ERR_clear_error();
    const int nResult = SSL_write(m_pSsl, pData, nLength);
    if (nResult > 0) {
        status = done;
        return nResult;
    }
    status = StatusOf(nResult);
    return 0;
}

void CTlsSession::Shutdown()
{
    if (m_pSsl && !m_bBroken && SSL_is_init_finished(m_pSsl)) {
        ERR_clear_error();
        SSL_shutdown(m_pSsl);
        ERR_clear_error();
    }
}

std::string CTlsSession::Description() const
{
    if (!m_pSsl)
        return std::string();
    const char* pszCipher = SSL_get_cipher_name(m_pSsl);
    return std::string(SSL_get_version(m_pSsl)) + " " + (pszCipher ? pszCipher : "");
}
