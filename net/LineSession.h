// net/LineSession.h
//
// CLineSession: what an SMTP and a POP3 session share, beneath their protocols. It
// takes the connection's input (one read, one command in the strict mode; CR LF lines
// assembled over reads in the standard mode), keeps the session's ten-minute life on
// its 60-second timer, answers with traced reply lines through the socket's output
// queue, pauses its input while work of its own is out (a password check, a round of
// syncs) or while its output is busy, and hands a connection over to TLS.
//
// Fair turns: in the standard mode one read event takes at most kCommandsPerTurn
// commands; the rest of the input waits for the session's next turn, behind every
// other session's events. Input is read in pieces of kReadBytes, and no more is read
// while kReadBytes of it wait untaken. A session whose output is busy (more than
// CSocket::kOutputBound of replies queued, or a message being streamed) takes nothing
// more until it drains, so a client that sends without reading costs its bound.
// Replies made while input is taken leave together when the batch ends.
//
// Results that come back later (a password check, a round of syncs, a timer) find
// their session with FindLive by handle and serial: null when it has gone meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/LineInput.h"
#include "net/ServiceMode.h"
#include "net/Socket.h"

class CLineSession : public CSocket {
public:
    explicit CLineSession(CWinsock* pWinsock);
    ~CLineSession() override;

    void OnEvent(SOCKET hSocket, uint32_t dwEventWord) override;
    void OnTimeOut() override;
    void OnTlsReady() override;
    void OnOutputDrained() override;

    // The live session of this handle and serial, or null.
    static CLineSession* FindLive(SOCKET hSocket, uint64_t ullSerial);

    static constexpr unsigned kSessionTimerMs = 60000;
    static constexpr int kTimeOutTicks = 10;
    static constexpr int kCommandsPerTurn = 32;
    static constexpr size_t kReadBytes = 64 * 1024;

    // The listener's mode, copied into each session at accept (net/ServiceMode.h).
    CServiceMode m_mode;
    int m_nTimeOutTicks = 0;
    // The client's address as the connection count holds it, for traces and delays.
    std::string m_strPeerAddress;

    // While paused (pauses nest) the session takes no input: its reads are held.
    void PauseInput();
    // The last resume takes up what waits in the standard mode's input.
    void ResumeInput();
    bool IsInputPaused() const { return m_nPauses > 0; }

protected:
    // What a kind of session provides.
    virtual void SendGreeting() = 0;
    virtual const char* TimeOutTrace() const = 0;
    // The strict mode: one read of the connection, answered as one command.
    virtual void OnStrictRead() = 0;
    // The standard mode: the next piece of m_input taken and handled. kTookCommand and
    // kTookText say it was taken (a command counts against the turn), kNeedMore that no
    // whole piece is there yet.
    enum ETaken { kTookCommand, kTookText, kNeedMore };
    virtual ETaken TakeStandardInput() = 0;
    // The handshake is over after STARTTLS/STLS: whatever was said before it no longer
    // counts (RFC 3207, RFC 2595).
    virtual void ForgetBeforeTls() {}

    // The listener's part of an accept: a session whose place is taken is registered,
    // greeted (after the handshake on an implicit-TLS port) and timed.
    CSocket* StartSession(CLineSession* pSession, SOCKET hNewSocket, CConnectionPlace place);

    // Traces the text when asked, then sends it with its CR LF in one Send.
    int Reply(const std::string& strText, bool bTrace = true);
    // The next command line of the standard mode without its line end; false when more
    // bytes are needed. An over-long line is answered with strTooLong and dropped.
    bool TakeCommandLine(size_t nMaxLine, const char* pszTooLong, std::string& strLine);
    // The standard mode ends a session after QUIT's reply: once it has been sent and
    // no work of the session is out.
    void EndAfterReply() { m_bClosing = true; }
    bool IsClosing() const { return m_bClosing; }
    // Takes input of the standard mode as far as the turn, the pauses and the output
    // allow; replies leave when it ends.
    void ProcessInput();
    // Starts TLS once the replies queued before it have gone out in clear text.
    void BeginTls();

    CLineInput m_input;

private:
    void OnRead();
    void ReadStandard();
    bool ProcessInputReposts();
    void AskNextTurn();
    bool OutlivePeerClose();
    bool CanTakeInput() const;
    void AfterInput();
    int m_nPauses = 0;
    bool m_bOutputPaused = false;    // one of the pauses: the output is busy
    bool m_bClosing = false;
    bool m_bProcessing = false;
    bool m_bOwnTurn = false;         // the next turn is the one the budget asked for
    bool m_bPeerClosed = false;      // the peer has closed its side: no more input comes
    unsigned m_nTurnOneShot = 0;     // the next turn after the peer's close, 0: none
};

// The command word of a line in capitals (up to the first blank).
std::string UpperWord(const std::string& strLine);
// The strict mode's command line: the bytes of one read up to their first CR LF.
std::string CommandLine(const char* pBytes, int nCount);
