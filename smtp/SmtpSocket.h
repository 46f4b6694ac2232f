// smtp/SmtpSocket.h
//
// CSmtpSocket: the SMTP listener and, one object per accepted connection, the session.
// In the strict mode each read is one command; the session keeps only the recipient
// list and, in the data state, the mail text, which it delivers to every recipient
// when the five bytes CR LF "." CR LF end a read. A text over the size limit is read to
// its end and discarded, and answered 552. The standard mode (m_mode) assembles lines
// over reads and answers pipelined commands in order. Both modes look their commands up
// in one table (kSmtpCommands in SmtpSocket.cpp), one handler per command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/LineSession.h"
#include "store/DeliveryBatch.h"

class CSyncCommit;
class CTextSpool;
class CWinsock;
struct CSmtpCommand;

// The local host name as the replies show it: the name cut to fit a 30-byte buffer
// (29 characters), or "localhost" when the query failed (nResult is its result).
std::string FitHostName(const char* pszName, int nResult);

class CSmtpSocket : public CLineSession {
public:
    // The session's states; m_nState holds one, changed only by SetState (which keeps
    // m_bInData with it). The strict mode knows no sender state.
    enum EState { kCommand, kSenderGiven, kInText };

    explicit CSmtpSocket(CWinsock* pWinsock);
    ~CSmtpSocket() override;

    CSocket* OnAccept(SOCKET hNewSocket) override;

    // A command code: 0..5 by the word's place in m_strCommands, 99 unknown, 100 any
    // read in the data state, -1 a command read over 80 bytes.
    int ParseCommand(const char* pBytes, int nCount);

    // The handlers, one per command (the table's rows name them).
    int OnHelo(const std::string& strLine);
    int OnMail(const std::string& strLine);
    int OnRcpt(const std::string& strLine);
    int OnData(const std::string& strLine);
    int OnRset(const std::string& strLine);
    int OnQuit(const std::string& strLine);
    int OnHelp();
    // The standard mode's own.
    int OnStandardHelo(const std::string& strLine);
    int OnEhlo(const std::string& strLine);
    int OnStandardMail(const std::string& strLine);
    int OnStandardRcpt(const std::string& strLine);
    int OnStandardData(const std::string& strLine);
    int OnStandardRset(const std::string& strLine);
    int OnStandardQuit(const std::string& strLine);
    int OnNoop(const std::string& strLine);
    int OnVrfy(const std::string& strLine);
    int OnStandardHelp(const std::string& strLine);
    int OnStartTls(const std::string& strLine);

    int DeliverMail();
    bool IsLocalUser(const std::string& strAddress) const;

    // One recipient of a delivery waiting for the shared sync: its ticket in the batch
    // (-1: not stored, already traced) and its address.
    struct CStaged {
        int m_nTicket = -1;
        std::string m_strAddress;
    };
    // The batch has been committed: traces each failed recipient, replies as
    // DeliverMail would have (after the last recipient), and takes input again.
    void FinishDelivery(const std::vector<CStaged>& staged, const CDeliveryText& text,
                        const std::vector<CDeliveryBatch::COutcome>& outcomes);

    std::string_view m_strCommands;      // the list the help reply shows (not copied per session)
    int m_nState = kCommand;
    std::vector<std::string> m_recipients;
    bool m_bInData = false;
    std::string m_strMailText;       // the text, or the part not yet given to its spool
    std::string m_endWindow;
    // The largest text a message may have, in bytes as stored; 0: no limit. The
    // start-up sets it on the listener, which hands it to each session it accepts.
    static constexpr uint64_t kDefaultMaxMessageSize = 26214400;   // 25 MiB
    uint64_t m_nMaxMessageSize = kDefaultMaxMessageSize;
    // The most distinct recipients one text may have (RFC 5321 asks for at least 100).
    static constexpr size_t kMaxRecipients = 100;
    // A text is held in memory up to this; a longer one streams into a spool file
    // (store/TextSpool.h) as it arrives, so a session holds a bounded buffer.
    static constexpr size_t kInMemoryTextBytes = 64 * 1024;

protected:
    void SendGreeting() override;
    const char* TimeOutTrace() const override;
    void OnStrictRead() override;
    ETaken TakeStandardInput() override;
    void ForgetBeforeTls() override;

private:
    void SetState(EState eState);
    CSyncCommit& Sync() const;           // the rounds this session's listener was given
    void Run(const CSmtpCommand& command, const std::string& strLine);
    void DispatchStrict(int nCode, const char* pBytes, int nCount);
    void DispatchStandard(const std::string& strLine);
    // A recipient the directory knows, kept once; the reply to a second naming is the
    // same. False (nothing kept) when the text has its most recipients already.
    bool KeepRecipient(const std::string& strAddress);
    int OnTextRead(const char* pBytes, int nCount);
    int StageTo(const std::string& strAddress, const std::shared_ptr<CDeliveryText>& pText);
    int ReplyDelivery(bool bDelivered, const std::string& strNote);
    void AppendText(const char* pBytes, int nCount);
    int RefuseTooBig();
    // The bytes of the current text as it would be stored, from m_nDataBytes.
    uint64_t TextBytes() const;
    uint64_t m_nDataBytes = 0;       // read in the data state, a possible end line included
    bool m_bWaitingSync = false;     // its text in a round not yet durable, its input paused

    // The spool of a long text: what is kept beyond nKeep bytes of m_strMailText goes
    // to it (nKeep: the bytes that may yet be the end line, or the last CR LF).
    void SpillText(size_t nKeep);
    // The end of a text: written to the spool first when there is one, then delivered.
    void EndText();
    void OnSpoolEnded(bool bWritten, const std::string& strWhat);
    void DropText();
    // The bytes of the current text kept so far, spooled and in memory.
    uint64_t KeptBytes() const;
    std::unique_ptr<CTextSpool> m_pSpool;
    bool m_bSpoolPaused = false;     // the spool's buffer is full: input paused until it drains
    bool m_bWaitingSpool = false;    // the text's end waits for its last writes
    std::string m_strSpoolFailure;   // why the text could not be spooled (empty: it could)

    // The standard mode's text, a line at a time.
    bool TakeTextLine();
    void KeepTextLine(size_t nStart, size_t nLength);
    void EndStandardText();
    void ResetTransaction();
    bool m_bInLongTextLine = false;  // the rest of an over-long text line is dropped
    bool m_bTextTooLong = false;
    bool m_bTextTooBig = false;
    bool m_bLastLineCrLf = true;     // the text line before ended with CR LF
    std::string LocalHostName();
};
