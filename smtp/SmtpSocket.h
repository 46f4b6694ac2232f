// smtp/SmtpSocket.h
//
// CSmtpSocket: the SMTP listener and, one object per accepted connection, the session.
// Each read is one command; the session keeps only the recipient list and, in the data
// state, the mail text, which it delivers to every recipient through its own
// CMailServer per recipient when the five bytes CR LF "." CR LF end a read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

private:
    void OnRead();
    void Dispatch(int nCode, const char* pBytes, int nCount);
    int StageTo(const std::string& strAddress);
    int ReplyDelivery(bool bDelivered, const std::string& strNote);
    bool m_bWaitingSync = false;     // in the shared sync's queue, its read held
    std::string LocalHostName();
    // Traces the reply text, then sends it with its CR LF in one Send.
    int Reply(const std::string& strText);
};
