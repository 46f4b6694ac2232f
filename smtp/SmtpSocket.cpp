// smtp/SmtpSocket.cpp
//
// CSmtpSocket: the SMTP listener and, one object per accepted connection, the session.
// The session takes each read as one command line (no assembly over reads), answers
// with one line, and in the data state collects the mail text until a read leaves
// CR LF "." CR LF at the end of what has arrived since the DATA line.
// Delivery writes each recipient's message into the round that forms (CSyncCommit),
// whose syncs run on the sync thread and are shared by every text that ended while the
// round before it was out. A store
// failure (file or archive error, a full or unsafe mailbox, an index that could not be
// written durably) fails that recipient only, with an "-E" trace. "250 Mail accepted!"
// is sent only when the message and index of every recipient in the list are on disk;
// any failure is answered 451 (a temporary code: the sender tries again), and a text
// with no recipient left in the list is answered 554 and stored nowhere.
// A text over m_nMaxMessageSize (bytes as stored) is not kept: once it is over, the
// rest is read and discarded until its end line, nothing is stored and the reply is
// 552, so a session holds at most the limit (plus the end line) of text at any time.
// Sessions end through Destroy(): FD_CLOSE, the tenth timer expiry, or shutdown.

#include "smtp/SmtpSocket.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admin/KelvraDoc.h"
#include "net/Winsock.h"
#include "platform/Reactor.h"
#include "platform/Exception.h"
#include "platform/PosixSocket.h"
#include "store/MailServer.h"
#include "store/SyncCommit.h"

// Every wire and trace text of this file, in one place.
static const char kCommands[] = "HELO MAIL RCPT DATA QUIT RSET";
static const char kGreeting[] = "220 vorp Windows SMTP Ver1.0, Apr,11,1995";
static const char kStartLine[] = "+I VORP Windows SMTP ver1.0 Start!";
static const char kTooManyConnections[] = "421 too many connections from your address";
static const char kTooManyTrace[] = "-E SMTP connection refused, too many from ";
static const char kDataReply[] = "354 Enter mail,end with '.' on a line by itself";
static const char kAccepted[] = "250 Mail accepted!";
static const char kResourceLock[] = "451 SMTP resource lock,please try later";
static const char kNoRecipients[] = "554 no valid recipients";
static const char kResourceLockTrace[] = "-E SMTP resource(.mbx) lock!";
static const char kTooBig[] = "552 message size exceeds fixed maximum message size";
static const char kTooBigTrace[] = "-E mail text over the size limit discarded, bytes: ";
static const char kMailPrefix[] = "MAIL FROM:<";
static const char kRcptPrefix[] = "RCPT TO:<";
static const char kCrLf[] = "\r\n";
static const char kEndOfText[] = "\r\n.\r\n";

constexpr int kReadBytes = 520;
constexpr int kMaxCommandBytes = 80;
constexpr int kHostNameBuffer = 30;
constexpr unsigned kSessionTimerMs = 60000;
constexpr int kTimeOutTicks = 10;
constexpr size_t kEndWindowBytes = 5;

enum { kHelo = 0, kMail = 1, kRcpt = 2, kData = 3, kQuit = 4, kRset = 5,
       kUnknown = 99, kInData = 100, kTooLong = -1 };

std::string FitHostName(const char* pszName, int nResult)
{
    if (nResult != 0 || pszName == nullptr || *pszName == '\0')
        return "localhost";
    std::string strName(pszName, strnlen(pszName, kHostNameBuffer - 1));
    return strName;
}

// The command line: the received text up to its first CR LF, without it.
static std::string CommandLine(const char* pBytes, int nCount)
{
    const std::string strText(pBytes, static_cast<size_t>(nCount));
    const size_t nEnd = strText.find(kCrLf);
    return nEnd == std::string::npos ? strText : strText.substr(0, nEnd);
}

CSmtpSocket::CSmtpSocket(CWinsock* pWinsock)
    : CSocket(pWinsock), m_strCommands(kCommands)
{
    m_pWinsock->Trace(kStartLine);
}


CSocket* CSmtpSocket::OnAccept(SOCKET hNewSocket)
{
    CConnectionPlace place;
    if (!TakeConnectionPlace(hNewSocket, kTooManyTrace, place))
        return RefuseConnection(hNewSocket, kTooManyConnections);   // no greeting, no session
    PosixSetNoDelay(hNewSocket);
    CSmtpSocket* pSession = new CSmtpSocket(m_pWinsock);
    pSession->m_hSocket = hNewSocket;
    pSession->m_hDataSocket = hNewSocket;
    pSession->m_nType = m_nType;
    pSession->m_connectionPlace = std::move(place);   // given back however the session ends
    m_pWinsock->SetAt(static_cast<uint16_t>(hNewSocket), pSession);
    pSession->m_pWnd = m_pWnd;
    pSession->m_nMaxMessageSize = m_nMaxMessageSize;
    const std::string strGreeting = std::string(kGreeting) + kCrLf;
    m_pWinsock->Trace(strGreeting);
    pSession->Send(strGreeting.data(), static_cast<int>(strGreeting.size()), 0);
    if (pSession->IsDestroyed())
        return pSession;                 // the peer went away inside the send
    pSession->m_recipients.clear();
    pSession->StartTimer(kSessionTimerMs);
    return pSession;
}

void CSmtpSocket::OnEvent(SOCKET hSocket, uint32_t dwEventWord)
{
    if ((dwEventWord & 0xFFFF) != FD_READ) {
        CSocket::OnEvent(hSocket, dwEventWord);
        return;
    }
    OnRead();
}

void CSmtpSocket::OnRead()
{
    m_pWinsock->Trace("Event FD_READ");
    char buffer[kReadBytes];
    const int nCount = Recv(buffer, kReadBytes, 0);
    if (nCount == SOCKET_ERROR) {
        m_pWinsock->Trace("-E recv error!");
        return;
    }
    // "Recv <count> bytes OK!": a line the filter always drops, so it is not formatted.
    Dispatch(ParseCommand(buffer, nCount), buffer, nCount);
}

void CSmtpSocket::Dispatch(int nCode, const char* pBytes, int nCount)
{
    const std::string strLine = nCode == kInData ? std::string() : CommandLine(pBytes, nCount);
    switch (nCode) {
    case kHelo:    OnHelo(strLine);                   break;
    case kMail:    OnMail(strLine);                   break;
    case kRcpt:    OnRcpt(strLine);                   break;
    case kData:
    case kInData:  OnData(pBytes, nCount, nCode);     break;
    case kQuit:    OnQuit();                          break;
    case kRset:    OnRset();                          break;
    case kUnknown: OnHelp(); m_pWinsock->Trace("NO_PROC!"); break;
    default:       m_pWinsock->Trace("NO_PROC!");     break;   // too long: no reply
    }
}

int CSmtpSocket::ParseCommand(const char* pBytes, int nCount)
{
    if (m_bInData)
        return kInData;
    if (nCount > kMaxCommandBytes) {
        m_pWinsock->Trace("-E command too long,ignore!");
        return kTooLong;
    }
    // The key is the first four received bytes, a CR LF among them included.
    const std::string strKey(pBytes, static_cast<size_t>(nCount < 4 ? nCount : 4));
    const size_t nPos = m_strCommands.find(strKey);
    if (nPos == std::string::npos) {
        m_pWinsock->Trace("-E Unknow Command:");
        m_pWinsock->Trace(CommandLine(pBytes, nCount));
        return kUnknown;
    }
    return static_cast<int>(nPos / 5);
}

int CSmtpSocket::Reply(const std::string& strText)
{
    m_pWinsock->Trace(strText);
    const std::string strLine = strText + kCrLf;
    return Send(strLine.data(), static_cast<int>(strLine.size()), 0);
}

std::string CSmtpSocket::LocalHostName()
{
    // Query into a buffer large enough for any name, then cut it to what the
    // 30-byte buffer of the replies holds; a too small buffer would fail the query.
    char szName[HOST_NAME_MAX + 1] = {};
    const int nResult = GetHostName(szName, sizeof szName);
    szName[HOST_NAME_MAX] = '\0';
    return FitHostName(szName, nResult);
}

int CSmtpSocket::OnHelo(const std::string& strLine)
{
    const std::string strArg = strLine.size() > 5 ? strLine.substr(5) : std::string();
    return Reply("250 " + LocalHostName() + " Hello " + strArg);
}

int CSmtpSocket::OnMail(const std::string& strLine)
{
    if (strLine.compare(0, sizeof kMailPrefix - 1, kMailPrefix) != 0) {
        m_pWinsock->Trace("-E Error Mail Command!");
        return 0;
    }
    const std::string strReply = "250 " + strLine.substr(10) + "..Sender Okay";
    m_pWinsock->Trace("+I " + strLine);
    const std::string strOut = strReply + kCrLf;
    return Send(strOut.data(), static_cast<int>(strOut.size()), 0);
}

int CSmtpSocket::OnRcpt(const std::string& strLine)
{
    if (strLine.compare(0, sizeof kRcptPrefix - 1, kRcptPrefix) != 0) {
        m_pWinsock->Trace("-E Error RCPT Command!");
        return 0;
    }
    // The address runs to the first ">" after the "<", or to the end of the line.
    const std::string strRest = strLine.substr(sizeof kRcptPrefix - 1);
    const std::string strAddress = strRest.substr(0, strRest.find('>'));
    // A refused recipient is not kept: the sender has been told already, and the
    // reply at the end of the text speaks for the kept ones only.
    if (!IsLocalUser(strAddress))
        return Reply("550 " + strLine.substr(8) + "..Unknown This User");
    if (!strAddress.empty())
        m_recipients.push_back(strAddress);
    return Reply("250 " + strLine.substr(8) + "..Recipient Okay");
}

bool CSmtpSocket::IsLocalUser(const std::string& strAddress) const
{
    const CKelvraDoc* pDoc = GetActiveDocument();
    if (pDoc == nullptr)
        return false;
    std::string strMailbox;
    return pDoc->FindMailbox(strAddress.substr(0, strAddress.find('@')), strMailbox);
}

int CSmtpSocket::OnRset()
{
    m_recipients.clear();
    return Reply("250 Reset State");
}

int CSmtpSocket::OnHelp()
{
    return Reply("250 vorp SMTP support command:" + m_strCommands);
}

int CSmtpSocket::OnQuit()
{
    const std::string strReply =
        "221 " + LocalHostName() + " closing connection,vorp waiting for you next time!";
    m_pWinsock->Trace("+I Message Receive OK!");
    const std::string strOut = strReply + kCrLf;
    return Send(strOut.data(), static_cast<int>(strOut.size()), 0);
}

int CSmtpSocket::OnData(const char* pBytes, int nCount, int nCode)
{
    if (nCode == kData) {
        m_strMailText.clear();
        m_endWindow = kCrLf;             // the CR LF that ended the DATA line
        m_bInData = true;
        m_nTextBytes = 0;
        m_nDataBytes = 0;
        m_bTooBig = false;
        return Reply(kDataReply);
    }
    // m_endWindow keeps the last five bytes of everything since the DATA line, so the
    // end is found however the client split it over reads.
    m_endWindow.append(pBytes, static_cast<size_t>(nCount));
    if (m_endWindow.size() > kEndWindowBytes)
        m_endWindow.erase(0, m_endWindow.size() - kEndWindowBytes);
    // The last five bytes read may be the end line: only what lies before them is
    // surely text, so the count at the end is the stored size exactly.
    const auto SureText = [](uint64_t nRead) { return nRead > kEndWindowBytes ? nRead - kEndWindowBytes : 0; };
    const uint64_t nSureBefore = SureText(m_nDataBytes);
    m_nDataBytes += static_cast<uint64_t>(nCount);
    if (!CountTextBytes(SureText(m_nDataBytes) - nSureBefore) && !m_bTooBig) {
        m_bTooBig = true;
        std::string().swap(m_strMailText);   // its memory goes now, not at the end line
    }
    if (!m_bTooBig)
        AppendText(pBytes, nCount);
    if (m_endWindow != std::string(kEndOfText, kEndWindowBytes))
        return 0;
    if (m_bTooBig)
        return RefuseTooBig();
    m_strMailText.resize(m_strMailText.size() > kEndWindowBytes
                             ? m_strMailText.size() - kEndWindowBytes : 0);
    return DeliverMail();
}

bool CSmtpSocket::CountTextBytes(uint64_t nBytes)
{
    m_nTextBytes += nBytes;
    return m_nMaxMessageSize == 0 || m_nTextBytes <= m_nMaxMessageSize;
}

// Grows the text as a string would (doubling), but never beyond what a text within
// the limit can need (the limit and a possible end line): the last growth goes to that
// ceiling exactly, through a fresh string, since a string's own reserve would double.
void CSmtpSocket::AppendText(const char* pBytes, int nCount)
{
    const size_t nNeeded = m_strMailText.size() + static_cast<size_t>(nCount);
    if (m_nMaxMessageSize != 0 && nNeeded > m_strMailText.capacity()) {
        const uint64_t nCeiling = m_nMaxMessageSize + kEndWindowBytes;
        const uint64_t nDoubled = std::max<uint64_t>(nNeeded, 2 * static_cast<uint64_t>(m_strMailText.capacity()));
        if (nDoubled <= nCeiling || nNeeded > nCeiling) {
            m_strMailText.reserve(static_cast<size_t>(nDoubled));
        } else {
            std::string strText;
            strText.reserve(static_cast<size_t>(nCeiling));
            strText.append(m_strMailText);
            m_strMailText.swap(strText);
        }
    }
    m_strMailText.append(pBytes, static_cast<size_t>(nCount));
}

// The end line of a text over the limit: nothing is stored, and the session is as
// after a delivery (command state, no recipients).
int CSmtpSocket::RefuseTooBig()
{
    m_pWinsock->Trace(kTooBigTrace + std::to_string(m_nTextBytes));
    m_bInData = false;
    m_bTooBig = false;
    m_recipients.clear();
    m_strDeliveryNote.clear();
    return Reply(kTooBig);
}

// --- the shared sync -----------------------------------------------------------------
//
// A session whose text ends writes its recipients' messages into the round that forms
// (CSyncCommit) and waits, with its reads held, sending nothing. The round's syncs run on
// the sync thread while the loop serves everyone else; when they are done the session
// is looked up again by its socket handle and serial, and only then replied to. A
// session that ended meanwhile is not found: its messages are stored all the same.

CSmtpSocket::~CSmtpSocket() = default;   // a reply on its way finds it gone

// The live session that the handle and serial name, or null.
static CSmtpSocket* FindSession(SOCKET hSocket, uint64_t ullSerial)
{
    CWinsock* pWinsock = GetAppWinsock();
    return dynamic_cast<CSmtpSocket*>(pWinsock ? pWinsock->LookupLive(hSocket, ullSerial) : nullptr);
}

int CSmtpSocket::DeliverMail()
{
    if (m_recipients.empty()) {
        m_bInData = false;
        m_strDeliveryNote.clear();
        return Reply(kNoRecipients);         // nothing to store
    }
    std::vector<CStaged> staged;
    bool bAny = false;
    for (const std::string& strAddress : m_recipients) {
        staged.push_back(CStaged{StageTo(strAddress), strAddress});
        bAny = bAny || staged.back().m_nTicket >= 0;
    }
    m_bInData = false;
    // The session state is settled before anything is sent.
    const std::string strNote = m_strDeliveryNote;
    m_recipients.clear();
    m_strDeliveryNote.clear();
    if (!bAny)
        return ReplyDelivery(false, strNote);    // nothing to wait for
    // The reply waits for the round; the next command waits for the reply.
    const SOCKET hSocket = m_hSocket;
    const uint64_t ullSerial = GetSerial();
    CSyncCommit::Get().WhenDurable(
        [hSocket, ullSerial, staged = std::move(staged), strNote](const std::vector<CDeliveryBatch::COutcome>& outcomes) {
            if (CSmtpSocket* pSession = FindSession(hSocket, ullSerial))
                pSession->FinishDelivery(staged, strNote, outcomes);
        });
    m_bWaitingSync = true;
    CReactor::Get().HoldRead(m_hDataSocket);
    return 0;
}

void CSmtpSocket::FinishDelivery(const std::vector<CStaged>& staged, const std::string& strNote,
                                 const std::vector<CDeliveryBatch::COutcome>& outcomes)
{
    const bool bHeld = m_bWaitingSync;
    m_bWaitingSync = false;
    if (IsDestroyed())
        return;                              // its selection, and the hold, are gone
    if (bHeld)
        CReactor::Get().ReleaseRead(m_hDataSocket);
    bool bDelivered = true;                  // durable for every recipient
    for (const CStaged& recipient : staged) {
        if (recipient.m_nTicket < 0) {
            bDelivered = false;
            continue;                        // traced when it was staged
        }
        const CDeliveryBatch::COutcome& outcome = outcomes[static_cast<size_t>(recipient.m_nTicket)];
        if (outcome.m_nResult != CDeliveryBatch::stored)
            bDelivered = false;
        switch (outcome.m_nResult) {
        case CDeliveryBatch::stored:
            break;
        case CDeliveryBatch::indexError:
            m_pWinsock->Trace("-E mail index not saved for " + recipient.m_strAddress);
            break;
        case CDeliveryBatch::storeError:
            m_pWinsock->Trace("-E mail store error for " + recipient.m_strAddress + ": " + outcome.m_strWhat);
            break;
        }
    }
    ReplyDelivery(bDelivered, strNote);
}

int CSmtpSocket::ReplyDelivery(bool bDelivered, const std::string& strNote)
{
    std::string strReply;
    if (bDelivered) {
        strReply = kAccepted + strNote;
    } else {
        strReply = kResourceLock;
        m_pWinsock->Trace(kResourceLockTrace);
    }
    return Reply(strReply);
}

// One recipient: its message written into the shared batch (its ticket), or -1 with
// its "-E" trace when it could not be stored.
int CSmtpSocket::StageTo(const std::string& strAddress)
{
    int nTicket = -1;
    try {
        nTicket = CSyncCommit::Get().Add(strAddress, m_strMailText, m_strDeliveryNote);
        if (nTicket < 0 && IsLocalUser(strAddress)) {
            // A directory user whose message could not be stored: an unsafe mailbox
            // name, every number in use, or a message file that cannot be created.
            m_pWinsock->Trace("-E mail not stored for " + strAddress);
        }
    } catch (const CException& e) {
        m_pWinsock->Trace("-E mail store error for " + strAddress + ": " + e.what());
        nTicket = -1;
    }
    return nTicket;
}

void CSmtpSocket::OnTimeOut()
{
    if (++m_nTimeOutTicks < kTimeOutTicks)
        return;
    m_pWinsock->Trace("+I(TimeOut)kill SMTP socket connect!");
    Destroy();
}
