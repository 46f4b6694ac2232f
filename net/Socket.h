// net/Socket.h
//
// CSocket: one socket with its type, notification window, data socket, manager and
// write-wait flag. Its operations wrap the socket calls one by one and trace each
// outcome; Accept pauses its listener while the process is out of descriptors. The
// four virtual operations receive what the manager dispatches.
// Objects live on the heap and end through CWinsock::DestroySocket (their time-out,
// FD_CLOSE, or the manager at shutdown); the destructor's closing steps kill the
// timer, remove the table entry and close m_hSocket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include "net/ConnectionLimit.h"
#include "net/OutputQueue.h"

class CTlsContext;
class CTlsSession;
class CWinsock;
class CWnd;

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;
constexpr unsigned WM_SOCKET_NOTIFY = 1124;

class CSocket {
public:
    explicit CSocket(CWinsock* pWinsock);
    virtual ~CSocket();

    virtual void OnEvent(SOCKET hSocket, uint32_t dwEventWord);
    virtual void OnTimeOut();
    virtual CSocket* OnAccept(SOCKET hNewSocket);

    SOCKET Create(int nAddressFamily, int nType, int nProtocol);
    int Bind(const sockaddr* pAddress, int nAddressLen);
    int Listen(int nBacklog);
    SOCKET Accept(sockaddr* pAddress, socklen_t* pAddressLen);
    int Send(const char* pData, int nLength, int nFlags);
    int Recv(char* pBuffer, int nSize, int nFlags);
    int SendTo(const char* pData, int nLength, int nFlags, const sockaddr* pTo, int nToLen);
    int RecvFrom(char* pBuffer, int nSize, int nFlags, sockaddr* pFrom, socklen_t* pFromLen);
    int GetHostName(char* pBuffer, int nSize);
    const char* GetHostAddress(const char* pszHostName);
    unsigned StartTimer(unsigned nMilliseconds);
    int AsyncSelect(CWnd* pWnd, unsigned nMessage, long lEvent);

    // TLS on this connection (platform/Tls.h). StartTls begins the server side of the
    // handshake on the events of this socket; while it runs, a session hands its read
    // and write events to HandleTlsEvent first, and OnTlsReady follows its success
    // (a failed handshake traces "-E" and ends the object). Once TLS is on, Send and
    // Recv go through it: Recv then gives SOCKET_ERROR with EWOULDBLOCK as the last
    // error when no whole record has come yet, and asks for the next FD_READ at once
    // while bytes wait inside TLS. A handshake not done within the context's time-out
    // traces "-E" and ends the object.
    void StartTls(const CTlsContext& context);
    bool IsTlsActive() const { return m_pTls != nullptr; }
    bool IsTlsHandshaking() const { return m_bTlsHandshaking; }
    bool HandleTlsEvent(uint32_t dwEventWord);
    virtual void OnTlsReady() {}

    // Output. Send never waits: what the socket does not take at once is queued and
    // written when it turns writable (FD_WRITE), in order with what follows. Inside an
    // output batch (batches nest) nothing is written until the outermost one ends, so a
    // handler's replies leave together. SendSource queues a body that is produced as
    // the socket drains (a message file): it holds one piece, not the body.
    void BeginOutputBatch() { ++m_nOutputBatch; }
    void EndOutputBatch();
    void SendSource(std::unique_ptr<COutputSource> pSource);
    // Replies queued beyond this, or a body being streamed, make the output busy: a
    // session reads no more commands until it is not (OnOutputDrained).
    static constexpr size_t kOutputBound = 256 * 1024;
    bool IsOutputBusy() const { return m_output.HasSource() || m_output.QueuedBytes() > kOutputBound; }
    bool HasQueuedOutput() const { return !m_output.Empty(); }
    // Ends the object once everything queued has been written (at once when nothing is).
    void CloseWhenSent();
    bool IsClosingWhenSent() const { return m_bCloseWhenSent; }
    // The output was busy and is not any more.
    virtual void OnOutputDrained() {}
    // A body being streamed could not be read (its "-E" trace is the handler's): the
    // default traces it and ends the object.
    virtual void OnOutputFailure(const std::string& strWhat);
    // How the manager hands over an event: output that waits for this event goes on
    // first, then OnEvent.
    void DispatchEvent(SOCKET hSocket, uint32_t dwEventWord);

    // Ends this object through the manager (see CWinsock::DestroySocket).
    void Destroy();
    // True once the closing steps have run (the memory may still be there).
    bool IsDestroyed() const { return m_bDestroyed; }
    // A number no other socket object of this process has had. With the handle it
    // names this object to work that finishes later (CWinsock::LookupLive): a handle
    // alone may belong to a new connection by then.
    uint64_t GetSerial() const { return m_ullSerial; }

    // A listener whose accept fails for want of descriptors (or kernel memory) stops
    // accepting for this long and then tries again, instead of being told at once,
    // and failing at once, for as long as the shortage lasts.
    static constexpr unsigned kAcceptPauseMs = 250;

    int m_nType = 0;
    CWnd* m_pWnd = nullptr;
    SOCKET m_hSocket = 0;
    SOCKET m_hDataSocket = 0;
    CWinsock* m_pWinsock;
    sockaddr_in m_peerAddr{};
    socklen_t m_nPeerAddrLen = sizeof(sockaddr_in);
    int m_bWaitWrite = 0;

    // On a listener: its sessions per peer address (the start-up sets the maximum; a
    // listener without one gets the default at its first accept).
    std::shared_ptr<CConnectionLimit> m_pConnectionLimit;
    // On a session: its place under its peer address, given back by the closing steps.
    CConnectionPlace m_connectionPlace;

protected:
    // On a listener, for a connection just accepted: true with a place for its peer
    // address in place (none when the peer has gone already: its FD_CLOSE follows);
    // false when that address holds the maximum already, after tracing pszTrace
    // ("-E ...") followed by the address.
    bool TakeConnectionPlace(SOCKET hNewSocket, const char* pszTrace, CConnectionPlace& place);
    // Answers a refused connection with strRefusal and its CR LF and closes it, through
    // a plain object registered for it (which it returns, already destroyed), so that
    // no session is made for it.
    CSocket* RefuseConnection(SOCKET hNewSocket, const std::string& strRefusal);

private:
    friend class CWinsock;
    void CloseSteps();       // kill timer, leave the table, close the socket (once)
    class CWriter;
    void TraceSendFailure(int nError);
    // Writes what the socket takes now; 0, or the error that ended the output (traced
    // by the caller), -2 when a body failed to read (OnOutputFailure has run).
    int FlushOutput();
    void OnWritable();
    void ContinueOutput();
    void AfterFlush();
    void OnDefaultRead(SOCKET hSocket);
    void OnDefaultClose(SOCKET hSocket);
    void PauseAccepting();
    int SendRaw(const char* pData, int nLength, int nFlags);
    void BeginHandshake();
    void ContinueHandshake();
    void OnHandshakeTimeOut(int nTimeoutMs);
    std::unique_ptr<CTlsSession> m_pTls;
    unsigned m_nHandshakeTimer = 0;    // the handshake's one-shot, 0: none
    bool m_bTlsHandshaking = false;
    const CTlsContext* m_pTlsPending = nullptr;   // StartTls waits for the clear text to go
    COutputQueue m_output;
    int m_nOutputBatch = 0;
    bool m_bOutputWasBusy = false;
    bool m_bCloseWhenSent = false;
    bool m_bWriteWantsRead = false;    // a TLS write waits for the socket to be readable
    bool m_bReadWantsWrite = false;    // a TLS read waits for the socket to be writable
    bool m_bDestroyed = false;
    bool m_bClosed = false;
    unsigned m_nAcceptPause = 0;       // the one-shot that re-arms accept, 0: none
    int m_nAcceptFailures = 0;         // failed accepts since descriptors ran short
    uint64_t m_ullSerial;
};
