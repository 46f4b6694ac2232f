// platform/Tls.h
//
// TLS over a non-blocking socket with GnuTLS, for the one loop thread: nothing here
// ever waits. CTlsContext is the server side's certificate and key (TLS 1.2 or newer
// only), loaded once at start-up and shared by every session (each session holds it,
// so it lives as long as the last of them); CTlsSession is one connection's TLS state
// on its descriptor. Each call does what the socket allows now and says whether it
// needs the socket readable or writable to go on; the caller arranges to be told (the
// reactor's FD_READ / FD_WRITE) and calls again.
#pragma once

#include <memory>
#include <string>

struct gnutls_certificate_credentials_st;
struct gnutls_priority_st;
struct gnutls_session_int;

class CTlsContext : public std::enable_shared_from_this<CTlsContext> {
public:
    // Loads the PEM certificate chain and private key; null with a one-line reason in
    // strError when either cannot be read or they do not belong together.
    static std::shared_ptr<CTlsContext> Load(const std::string& strCertificate, const std::string& strKey,
                                             std::string& strError);
    ~CTlsContext();
    CTlsContext(const CTlsContext&) = delete;
    CTlsContext& operator=(const CTlsContext&) = delete;

    // How long a handshake may take from its start before the connection is closed: a
    // peer that opens TLS and stalls holds memory and a descriptor for nothing.
    static constexpr int kDefaultHandshakeTimeoutMs = 30000;
    void SetHandshakeTimeoutMs(int nMs) { m_nHandshakeTimeoutMs = nMs; }
    int GetHandshakeTimeoutMs() const { return m_nHandshakeTimeoutMs; }

private:
    friend class CTlsSession;
    CTlsContext() = default;
    gnutls_certificate_credentials_st* m_pCredentials = nullptr;
    gnutls_priority_st* m_pPriority = nullptr;
    int m_nHandshakeTimeoutMs = kDefaultHandshakeTimeoutMs;
};

class CTlsSession {
public:
    enum EStatus { done, wantRead, wantWrite, closed, failed };

    CTlsSession(const CTlsContext& context, int fd);
    ~CTlsSession();
    CTlsSession(const CTlsSession&) = delete;
    CTlsSession& operator=(const CTlsSession&) = delete;

    // The server side of the handshake, as far as the socket allows.
    EStatus Handshake();
    // Bytes read (above 0) with done, or 0 with wantRead / wantWrite / closed / failed.
    int Read(char* pBuffer, int nSize, EStatus& status);
    // True when decrypted bytes wait inside the TLS layer: the socket will not say so,
    // so the reader must ask again at once.
    bool HasPending() const;
    // Bytes written (above 0) with done, or 0 with wantRead / wantWrite / failed. After
    // wantWrite the record is made and partly sent: the next call must pass the same
    // bytes again (from anywhere, and possibly followed by more), and is answered with
    // the count of the first call once the record has gone.
    int Write(const char* pData, int nLength, EStatus& status);
    // One close_notify, not waited for; nothing after a broken connection or a protocol
    // failure, where GnuTLS must not be asked to write again.
    void Shutdown();
    // The reason of the last failure, for the trace.
    std::string LastError() const { return m_strError; }
    // Protocol and cipher, for the trace ("TLSv1.3 TLS_AES_256_GCM_SHA384").
    std::string Description() const;

private:
    EStatus StatusOf(int nResult);
    bool HelloArrived(EStatus& status);
    bool MakeSession();
    std::shared_ptr<const CTlsContext> m_pContext;
    int m_fd;
    int m_nLowWater = 1;             // the socket's SO_RCVLOWAT while the ClientHello comes
    gnutls_session_int* m_pSession = nullptr;
    int m_nWritePending = 0;         // bytes of a record GnuTLS holds half sent
    bool m_bDone = false;            // the handshake has ended well
    bool m_bBroken = false;          // a broken connection or a fatal protocol error seen
    std::string m_strError;
};
