// platform/Tls.cpp
//
// GnuTLS behind CTlsContext and CTlsSession. The context allows TLS 1.2 and 1.3 only,
// with the server's order of ciphers, no session tickets and no resumption; a client's
// renegotiation ends the connection. A session makes its GnuTLS state only once the
// client's ClientHello has arrived whole (in one record or several): a peer that
// connects and sends nothing, or part of a ClientHello, costs no TLS memory while it
// stalls, and a ClientHello longer than any client sends is refused before it costs
// any. GnuTLS rather than OpenSSL because of what a handshake holds while it waits for
// the client's Finished: OpenSSL 3.0 keeps a 21.8 KB message buffer, an 8 KB write
// buffer and a 7.6 KB SSL object until the handshake ends (44 KB a handshake, none of
// it given back by any call), GnuTLS about 17 KB. GnuTLS reads no further than the
// record it needs and takes one record a call while a handshake message is cut into
// several, so bytes still to be read stay in the socket, which keeps reporting them;
// only decrypted bytes wait inside it. A record that the socket does not take whole
// stays inside GnuTLS and is finished by the next Write, which the socket layer's send
// loop makes with the same bytes.
#include "platform/Tls.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <poll.h>
#include <sys/socket.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

constexpr int kRecordHeaderBytes = 5;
constexpr int kHandshakeHeaderBytes = 4;
constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kClientHello = 1;
// A record is at most 2^14 bytes of plain text plus what protection adds; one that
// claims more is left to GnuTLS to refuse.
constexpr int kLongestRecord = 16384 + 2048;
// The longest ClientHello taken. Today's clients send at most about 2 KB (one with a
// post-quantum key share); a pending handshake holds about twice the ClientHello's
// size beyond its 14 KB, so this bound is also what a client that stalls after a long
// ClientHello can make one hold (about 30 KB).
constexpr int kLongestClientHello = 8192;
// The records a ClientHello may be cut into (clients send it in one).
constexpr int kMostHelloRecords = 16;
// TLS 1.3 and 1.2 only, the server's order first; the rest as GnuTLS's NORMAL has it.
static const char kPriorities[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:%SERVER_PRECEDENCE";
// How many warning alerts in a row a handshake or a read goes on past, at once.
constexpr int kHandshakeRetries = 8;

// One line for a GnuTLS error: what failed, and GnuTLS's reason.
static std::string ErrorText(const char* pszWhat, int nError)
{
    return std::string(pszWhat) + ": " + gnutls_strerror(nError);
}

// A file's bytes into datum (freed with gnutls_free); a reason in strError otherwise.
static bool LoadFile(const std::string& strPath, gnutls_datum_t& datum, const char* pszWhat, std::string& strError)
{
    const int nResult = gnutls_load_file(strPath.c_str(), &datum);
    if (nResult < 0)
        strError = ErrorText(pszWhat, nResult);
    return nResult >= 0;
}

// 0 when the bytes hold at least one PEM certificate, else a GnuTLS error; the chain
// is read again when the credentials are made, but this way a fault is named by file.
static int CheckCertificates(const gnutls_datum_t& data)
{
    gnutls_x509_crt_t* pList = nullptr;
    unsigned nCount = 0;
    const int nResult = gnutls_x509_crt_list_import2(&pList, &nCount, &data, GNUTLS_X509_FMT_PEM, 0);
    for (unsigned n = 0; n < nCount; ++n)
        gnutls_x509_crt_deinit(pList[n]);
    gnutls_free(pList);
    if (nResult < 0)
        return nResult;
    return nCount > 0 ? 0 : GNUTLS_E_NO_CERTIFICATE_FOUND;
}

// 0 when the bytes hold a PEM private key, else a GnuTLS error.
static int CheckKey(const gnutls_datum_t& data)
{
    gnutls_x509_privkey_t pKey = nullptr;
    int nResult = gnutls_x509_privkey_init(&pKey);
    if (nResult < 0)
        return nResult;
    nResult = gnutls_x509_privkey_import2(pKey, &data, GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_x509_privkey_deinit(pKey);
    return nResult;
}

std::shared_ptr<CTlsContext> CTlsContext::Load(const std::string& strCertificate, const std::string& strKey,
                                               std::string& strError)
{
    const std::string strCertificateWhat = "TLS certificate " + strCertificate + " cannot be loaded";
    const std::string strKeyWhat = "TLS key " + strKey + " cannot be loaded";
    std::shared_ptr<CTlsContext> pContext(new CTlsContext());
    gnutls_datum_t certificate {nullptr, 0};
    gnutls_datum_t key {nullptr, 0};
    std::string strReason;
    int nResult = 0;
    if (!LoadFile(strCertificate, certificate, strCertificateWhat.c_str(), strReason)) {
    } else if ((nResult = CheckCertificates(certificate)) < 0) {
        strReason = ErrorText(strCertificateWhat.c_str(), nResult);
    } else if (!LoadFile(strKey, key, strKeyWhat.c_str(), strReason)) {
    } else if ((nResult = CheckKey(key)) < 0) {
        strReason = ErrorText(strKeyWhat.c_str(), nResult);
    } else if ((nResult = gnutls_certificate_allocate_credentials(&pContext->m_pCredentials)) < 0 ||
               (nResult = gnutls_priority_init(&pContext->m_pPriority, kPriorities, nullptr)) < 0) {
        strReason = ErrorText("TLS cannot be set up", nResult);
    } else if ((nResult = gnutls_certificate_set_x509_key_mem2(pContext->m_pCredentials, &certificate, &key,
                                                               GNUTLS_X509_FMT_PEM, nullptr, 0)) < 0) {
        strReason = nResult == GNUTLS_E_CERTIFICATE_KEY_MISMATCH
                        ? "TLS key " + strKey + " does not match the certificate"
                        : ErrorText(strCertificateWhat.c_str(), nResult);
    }
    gnutls_free(certificate.data);
    gnutls_free(key.data);
    if (strReason.empty())
        return pContext;
    strError = strReason;
    return nullptr;                      // the destructor frees what was made
}

CTlsContext::~CTlsContext()
{
    if (m_pPriority)
        gnutls_priority_deinit(m_pPriority);
    if (m_pCredentials)
        gnutls_certificate_free_credentials(m_pCredentials);
}

CTlsSession::CTlsSession(const CTlsContext& context, int fd) : m_pContext(context.shared_from_this()), m_fd(fd)
{
}

CTlsSession::~CTlsSession()
{
    if (m_pSession)
        gnutls_deinit(m_pSession);
}

// What the bytes at the start of a connection hold, read as records that carry a
// ClientHello: kWhole when the ClientHello has come whole; kPartial when more must come
// (nWanted: the bytes, from the start, that end the next record or the ClientHello's
// header); kOther when they are not that (GnuTLS is given them and refuses them as it
// sees fit); kTooLong when the ClientHello claims more than kLongestClientHello, or its
// records more than it (a client's first flight holds nothing else).
enum EHello { kWhole, kPartial, kOther, kTooLong };

static EHello ReadHello(const unsigned char* pBytes, int nBytes, int& nWanted, long& lLength)
{
    unsigned char message[kHandshakeHeaderBytes];  // the ClientHello's type and length
    int nMessage = 0;                               // bytes of the message seen so far
    lLength = -1;
    int nPos = 0;
    for (int nRecords = 0; nRecords < kMostHelloRecords; ++nRecords) {
        if (nBytes < nPos + kRecordHeaderBytes) {
            nWanted = nPos + kRecordHeaderBytes;
            return kPartial;
        }
        const int nRecord = (pBytes[nPos + 3] << 8) | pBytes[nPos + 4];
        if (pBytes[nPos] != kHandshakeRecord || nRecord == 0 || nRecord > kLongestRecord)
            return kOther;
        const int nBody = nPos + kRecordHeaderBytes;
        const int nBefore = nMessage;                // message bytes in the records before
        for (int n = 0; n < nRecord && nMessage < kHandshakeHeaderBytes && nBody + n < nBytes; ++n)
            message[nMessage++] = pBytes[nBody + n];
        if (nMessage == kHandshakeHeaderBytes && lLength < 0) {
            if (message[0] != kClientHello)
                return kOther;
            lLength = (long(message[1]) << 16) | (message[2] << 8) | message[3];
            if (lLength > kLongestClientHello)
                return kTooLong;
        }
        const long lCarried = (nPos - kRecordHeaderBytes * nRecords) + nRecord;   // bodies up to this one
        if (lLength >= 0 && lCarried > kHandshakeHeaderBytes + lLength)
            return kTooLong;
        if (nBytes < nBody + nRecord) {
            nWanted = nBody + nRecord;
            if (lLength < 0)                         // its header first: it says how long
                nWanted = std::min(nWanted, nBody + kHandshakeHeaderBytes - nBefore);
            return kPartial;
        }
        nPos = nBody + nRecord;
        if (lLength >= 0 && lCarried == kHandshakeHeaderBytes + lLength)
            return kWhole;
    }
    return kOther;                            // a ClientHello in that many pieces: GnuTLS's to judge
}

// True once the client's ClientHello has come whole (or what came is no ClientHello):
// only then is the GnuTLS session made. Until then the bytes wait in the socket, and the
// socket's low-water mark is set to the bytes that end the next record, so that the
// reactor reports it readable only when that record is there (or the peer closed).
// status: wantRead while waiting, failed when the peer closed, the socket failed or the
// ClientHello is longer than any client sends.
bool CTlsSession::HelloArrived(EStatus& status)
{
    unsigned char bytes[kRecordHeaderBytes + kLongestClientHello + kRecordHeaderBytes * kMostHelloRecords];
    const ssize_t nPeeked = ::recv(m_fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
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
    int nWanted = 0;
    long lLength = 0;
    switch (ReadHello(bytes, static_cast<int>(nPeeked), nWanted, lLength)) {
    case kWhole:
    case kOther:
        return true;
    case kTooLong:
        m_strError = lLength > kLongestClientHello
                         ? "TLS failed: a ClientHello of " + std::to_string(lLength) + " bytes, over " +
                               std::to_string(kLongestClientHello)
                         : "TLS failed: a ClientHello whose records hold more than it";
        m_bBroken = true;
        status = failed;
        return false;
    case kPartial:
        break;
    }
    if (nWanted > static_cast<int>(sizeof bytes))
        return true;                          // not reached: every record waited for fits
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
    return m_nLowWater != nWanted;           // no low-water mark: GnuTLS waits as it can
}

// The GnuTLS session, once the ClientHello is there; the socket's low-water mark back
// to one byte for everything after it.
bool CTlsSession::MakeSession()
{
    if (m_nLowWater > 1) {
        const int nOne = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVLOWAT, &nOne, sizeof nOne);
        m_nLowWater = 1;
    }
    gnutls_session_t pSession = nullptr;
    int nResult = gnutls_init(&pSession, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL | GNUTLS_NO_TICKETS);
    if (nResult >= 0)
        nResult = gnutls_priority_set(pSession, m_pContext->m_pPriority);
    if (nResult >= 0)
        nResult = gnutls_credentials_set(pSession, GNUTLS_CRD_CERTIFICATE, m_pContext->m_pCredentials);
    if (nResult < 0) {
        if (pSession)
            gnutls_deinit(pSession);
        m_strError = ErrorText("TLS session cannot be made", nResult);
        return false;
    }
    gnutls_transport_set_int(pSession, m_fd);
    m_pSession = pSession;
    return true;
}

CTlsSession::EStatus CTlsSession::StatusOf(int nResult)
{
    switch (nResult) {
    case GNUTLS_E_AGAIN:
    case GNUTLS_E_INTERRUPTED:
        return gnutls_record_get_direction(m_pSession) == 1 ? wantWrite : wantRead;
    case GNUTLS_E_PREMATURE_TERMINATION:
    case GNUTLS_E_PUSH_ERROR:
    case GNUTLS_E_PULL_ERROR:
        m_bBroken = true;
        m_strError = "TLS connection broken";
        return failed;
    case GNUTLS_E_FATAL_ALERT_RECEIVED:
    case GNUTLS_E_WARNING_ALERT_RECEIVED:
        m_bBroken = true;
        m_strError = std::string("TLS failed: the peer's alert: ") +
                     gnutls_alert_get_name(gnutls_alert_get(m_pSession));
        return failed;
    case GNUTLS_E_REHANDSHAKE:
        m_bBroken = true;
        m_strError = "TLS failed: the client asked to renegotiate";
        return failed;
    default:
        m_bBroken = true;
        m_strError = ErrorText("TLS failed", nResult);
        return failed;
    }
}

CTlsSession::EStatus CTlsSession::Handshake()
{
    if (!m_pSession) {
        EStatus status = failed;
        if (m_bBroken || !HelloArrived(status))
            return m_bBroken ? failed : status;
        if (!MakeSession())
            return failed;
    }
    int nResult = gnutls_handshake(m_pSession);
    // A warning alert (a client's unrecognized_name, say) leaves the handshake able to go on.
    for (int n = 0; n < kHandshakeRetries && nResult == GNUTLS_E_WARNING_ALERT_RECEIVED; ++n)
        nResult = gnutls_handshake(m_pSession);
    if (nResult != GNUTLS_E_SUCCESS)
        return StatusOf(nResult);
    m_bDone = true;
    return done;
}

int CTlsSession::Read(char* pBuffer, int nSize, EStatus& status)
{
    if (!m_pSession || nSize <= 0) {
        status = failed;
        return 0;
    }
    ssize_t nResult = gnutls_record_recv(m_pSession, pBuffer, static_cast<size_t>(nSize));
    // A warning alert is a record of its own that asks for nothing: read on past it.
    for (int n = 0; n < kHandshakeRetries && nResult == GNUTLS_E_WARNING_ALERT_RECEIVED; ++n)
        nResult = gnutls_record_recv(m_pSession, pBuffer, static_cast<size_t>(nSize));
    if (nResult > 0) {
        status = done;
        return static_cast<int>(nResult);
    }
    status = nResult == 0 ? closed : StatusOf(static_cast<int>(nResult));
    return 0;
}

bool CTlsSession::HasPending() const
{
    return m_pSession && gnutls_record_check_pending(m_pSession) > 0;
}

int CTlsSession::Write(const char* pData, int nLength, EStatus& status)
{
    if (!m_pSession || nLength <= 0 || nLength < m_nWritePending) {
        status = failed;
        return 0;
    }
    // A record already made goes first, and alone: GnuTLS sends what it holds when
    // given no bytes, and answers with the count it was first given.
    const ssize_t nResult = m_nWritePending > 0 ? gnutls_record_send(m_pSession, nullptr, 0)
                                                : gnutls_record_send(m_pSession, pData, static_cast<size_t>(nLength));
    if (nResult > 0) {
        m_nWritePending = 0;
        status = done;
        return static_cast<int>(nResult);
    }
    status = StatusOf(static_cast<int>(nResult));
    if ((status == wantWrite || status == wantRead) && m_nWritePending == 0)
        m_nWritePending = std::min(nLength, static_cast<int>(gnutls_record_get_max_size(m_pSession)));
    return 0;
}

void CTlsSession::Shutdown()
{
    if (m_pSession && !m_bBroken && m_bDone)
        gnutls_bye(m_pSession, GNUTLS_SHUT_WR);
}

std::string CTlsSession::Description() const
{
    if (!m_pSession)
        return std::string();
    const char* pszVersion = gnutls_protocol_get_version(m_pSession) == GNUTLS_TLS1_3 ? "TLSv1.3" : "TLSv1.2";
    const char* pszSuite = gnutls_ciphersuite_get(m_pSession);
    return std::string(pszVersion) + " " + (pszSuite ? pszSuite : "");
}
