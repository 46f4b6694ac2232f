// smtp/SmtpSocket.h
//
// CSmtpSocket: the SMTP listener and, one object per accepted connection, the session.
// In the strict mode each read is one command; the session keeps only the recipient
// list and, in the data state, the mail text, which it delivers to every recipient
// through its own CMailServer per recipient when the five bytes CR LF "." CR LF end a
// read. A text over the size limit is read to its end and discarded, and answered 552.
// The standard mode (m_mode) assembles lines over reads and answers pipelined commands
// in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/ServiceMode.h"
#include "net/LineInput.h"
#include "net/Socket.h"
#include "store/DeliveryBatch.h"

class CMailServer;
class CWinsock;

// The local host name as the replies show it: the name cut to fit a 30-byte buffer
// (29 characters), or "localhost" when the query failed (nResult is its result).
std::string FitHostName(const char* pszName, int nResult);

class CSmtpSocket : public CSocket {
public:
    explicit CSmtpSocket(CWinsock* pWinsock);
    ~CSmtpSocket() override;

    void OnEvent(SOCKET hSocket, uint32_t dwEventWord) override;
    void OnTimeOut() override;
    CSocket* OnAccept(SOCKET hNewSocket) override;
    void OnTlsReady() override;

    // A command code: 0..5 by the word's place in m_strCommands, 99 unknown, 100 any
    // read in the data state, -1 a command read over 80 bytes.
    int ParseCommand(const char* pBytes, int nCount);

    int OnHelo(const std::string& strLine);
    int OnMail(const std::string& strLine);
    int OnRcpt(const std::string& strLine);
    int OnRset();
    int OnHelp();
    int OnQuit();
    int OnData(const char* pBytes, int nCount, int nCode);
    int DeliverMail();
    bool IsLocalUser(const std::string& strAddress) const;

    // One recipient of a delivery waiting for the shared sync: its ticket in the batch
    // (-1: not stored, already traced) and its address.
    struct CStaged {
        int m_nTicket = -1;
        std::string m_strAddress;
    };
    // The batch has been committed: traces each failed recipient, replies as
    // DeliverMail would have (after the last recipient), and reads commands again.
    void FinishDelivery(const std::vector<CStaged>& staged, const std::string& strNote,
                        const std::vector<CDeliveryBatch::COutcome>& outcomes);

    std::string m_strCommands;
    std::vector<std::string> m_recipients;
    bool m_bInData = false;
    std::string m_strMailText;
    std::string m_endWindow;
    std::string m_strDeliveryNote;
    int m_nTimeOutTicks = 0;
    // The largest text a message may have, in bytes as stored; 0: no limit. The
    // start-up sets it on the listener, which hands it to each session it accepts.
    static constexpr uint64_t kDefaultMaxMessageSize = 26214400;   // 25 MiB
    uint64_t m_nMaxMessageSize = kDefaultMaxMessageSize;
    // The listener's mode, copied into each session at accept (net/ServiceMode.h).
    CServiceMode m_mode;

private:
    void OnRead();
    void SendGreeting();
    void Dispatch(int nCode, const char* pBytes, int nCount);
    int StageTo(const std::string& strAddress);
    int ReplyDelivery(bool bDelivered, const std::string& strNote);
    void AppendText(const char* pBytes, int nCount);
    int RefuseTooBig();
    // The bytes of the current text as it would be stored, from m_nDataBytes.
    uint64_t TextBytes() const;
    uint64_t m_nDataBytes = 0;       // read in the data state, a possible end line included
    bool m_bWaitingSync = false;     // its text in a round not yet durable, its read held

    // The standard mode: the bytes received and not yet taken (m_input),
    // taken a CR LF line at a time, each command answered in order.
    void OnStandardRead();
    void ProcessInput();
    bool TakeCommandLine(std::string& strLine);
    bool TakeTextLine();
    void DispatchStandard(const std::string& strLine);
    int OnEhlo(const std::string& strLine);
    int OnStandardMail(const std::string& strLine);
    int OnStandardRcpt(const std::string& strLine);
    int OnStandardData();
    void EndStandardText();
    int OnStartTls();
    void ResetTransaction();
    CLineInput m_input;
    bool m_bInLongTextLine = false;  // the rest of an over-long text line is dropped
    bool m_bTextTooLong = false;
    bool m_bTextTooBig = false;
    bool m_bHaveSender = false;
    bool m_bClosing = false;         // QUIT answered: the connection ends
    bool m_bProcessing = false;
    bool* m_pbGone = nullptr;        // set by the destructor while ProcessInput runs
    std::string LocalHostName();
    // Traces the reply text, then sends it with its CR LF in one Send.
    int Reply(const std::string& strText);
};
