// smtp/SmtpSocket.cpp
//
// CSmtpSocket: the SMTP listener and, one object per accepted connection, the session.
// In the strict mode (the default) the session takes each read as one command line (no
// assembly over reads), answers with one line, and in the data state collects the mail
// text until a read leaves CR LF "." CR LF at the end of what has arrived since the DATA
// line. The standard mode (its section at the end of this file) assembles lines over
// reads and answers pipelined commands in order, with EHLO, STARTTLS and the replies
// mail programs expect; both modes share the handlers where their replies agree.
// Delivery writes each recipient's message into the round that forms (CSyncCommit),
// whose syncs run on the sync thread and are shared by every text that ended while the
// round before it was out. A store failure (file or archive error, a full or unsafe
// mailbox, an index that could not be written durably) fails that recipient only, with
// an "-E" trace. "250 Mail accepted!"
// is sent only when the message and index of every recipient in the list are on disk;
// any failure is answered 451 (a temporary code: the sender tries again), and a text
// with no recipient left in the list is answered 554 and stored nowhere.
// A text over m_nMaxMessageSize (bytes as stored) is not kept: once it is over, the
// rest is read and discarded until its end line, nothing is stored and the reply is
// 552, so a session holds at most the limit (plus the end line) of text at any time.
// Sessions end through Destroy(): FD_CLOSE, the tenth timer expiry, or shutdown.

#include "smtp/SmtpSocket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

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
// The standard mode's own replies (the strict texts above serve both where they fit).
static const char kStdWords[] = "HELO EHLO MAIL RCPT DATA RSET NOOP QUIT VRFY HELP STARTTLS";
static const char kStdHelp[] = "214 Commands: ";
static const char kStdOk[] = "250 OK";
static const char kStdVrfy[] = "252 Cannot VRFY user, but will accept message and attempt delivery";
static const char kStdUnknown[] = "500 Command unrecognized";
static const char kStdLineTooLong[] = "500 Command line too long";
static const char kStdTextTooLong[] = "500 Text line too long, message not accepted";
static const char kStdMailSyntax[] = "501 Syntax: MAIL FROM:<address>";
static const char kStdRcptSyntax[] = "501 Syntax: RCPT TO:<address>";
static const char kStdSenderGiven[] = "503 Sender already given";
static const char kStdNeedMail[] = "503 Need MAIL before RCPT";
static const char kStdNeedRcpt[] = "503 Need RCPT before DATA";
static const char kStdBadParameter[] = "555 Unsupported parameter";
static const char kStdTlsReady[] = "220 Ready to start TLS";
static const char kStdNoTls[] = "502 Command not implemented";
static const char kStdTlsActive[] = "503 TLS already active";

constexpr int kReadBytes = 520;
constexpr int kMaxCommandBytes = 80;
constexpr int kHostNameBuffer = 30;
constexpr unsigned kSessionTimerMs = 60000;
constexpr int kTimeOutTicks = 10;
constexpr size_t kEndWindowBytes = 5;
constexpr int kStandardReadBytes = 16384;
constexpr size_t kMaxStdCommandLine = 512;    // octets with the CR LF
constexpr size_t kMaxStdTextLine = 1000;      // octets with the CR LF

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
    pSession->m_mode = m_mode;
    pSession->m_recipients.clear();
    if (m_mode.m_bImplicitTls && m_mode.m_pTls) {
        pSession->StartTimer(kSessionTimerMs);
        pSession->StartTls(*m_mode.m_pTls);      // the greeting follows the handshake
        return pSession;
    }
    pSession->SendGreeting();
    if (pSession->IsDestroyed())
        return pSession;                 // the peer went away inside the send
    pSession->StartTimer(kSessionTimerMs);
    return pSession;
}

void CSmtpSocket::SendGreeting()
{
    const std::string strGreeting = std::string(kGreeting) + kCrLf;
    m_pWinsock->Trace(strGreeting);
    Send(strGreeting.data(), static_cast<int>(strGreeting.size()), 0);
}

// TLS is on: an implicit-TLS session is greeted now; after STARTTLS the client speaks
// first, and what it sent with its last handshake bytes may already wait.
void CSmtpSocket::OnTlsReady()
{
    if (m_mode.m_bImplicitTls) {
        SendGreeting();
        return;
    }
    OnStandardRead();
}

void CSmtpSocket::OnEvent(SOCKET hSocket, uint32_t dwEventWord)
{
    if (HandleTlsEvent(dwEventWord))
        return;                          // the handshake took it
    if ((dwEventWord & 0xFFFF) != FD_READ) {
        CSocket::OnEvent(hSocket, dwEventWord);
        return;
    }
    OnRead();
}

void CSmtpSocket::OnRead()
{
    if (m_mode.m_bStandard) {
        OnStandardRead();
        return;
    }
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
        m_nDataBytes = 0;
        return Reply(kDataReply);
    }
    // m_endWindow keeps the last five bytes of everything since the DATA line, so the
    // end is found however the client split it over reads.
    m_endWindow.append(pBytes, static_cast<size_t>(nCount));
    if (m_endWindow.size() > kEndWindowBytes)
        m_endWindow.erase(0, m_endWindow.size() - kEndWindowBytes);
    m_nDataBytes += static_cast<uint64_t>(nCount);
    const bool bTooBig = m_nMaxMessageSize != 0 && TextBytes() > m_nMaxMessageSize;
    if (bTooBig)
        std::string().swap(m_strMailText);   // its memory goes now, not at the end line
    else
        AppendText(pBytes, nCount);
    if (m_endWindow != std::string(kEndOfText, kEndWindowBytes))
        return 0;
    if (bTooBig)
        return RefuseTooBig();
    m_strMailText.resize(m_strMailText.size() > kEndWindowBytes
                             ? m_strMailText.size() - kEndWindowBytes : 0);
    return DeliverMail();
}

// The last five bytes read may be the end line: only what lies before them is surely
// text, so at the end line this is the stored size exactly. It only grows, so a text
// once over the limit stays over it up to its end.
uint64_t CSmtpSocket::TextBytes() const
{
    return m_nDataBytes > kEndWindowBytes ? m_nDataBytes - kEndWindowBytes : 0;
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
    m_pWinsock->Trace(kTooBigTrace + std::to_string(TextBytes()));
    m_bInData = false;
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

// A reply on its way finds it gone.
CSmtpSocket::~CSmtpSocket()
{
    if (m_pbGone)
        *m_pbGone = true;
}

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
    if (!IsDestroyed() && m_mode.m_bStandard)
        ProcessInput();                      // commands pipelined behind the text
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

// --- the standard mode ---------------------------------------------------------------
//
// Bytes are assembled into CR LF lines over as many reads as it takes; every complete
// command in the buffer is answered in order (pipelining), except while a delivery
// waits for its sync or TLS is being set up: the rest waits in m_input and is taken
// up when that is over. In the data state each line is mail text until the line ".".
// The text is stored as it came, dot-stuffing included, exactly as the strict mode
// stores it: the stored form is shared by both modes, and a line that begins with "."
// goes out of RETR as it came in, which is the stuffed form POP3 needs on the wire.

// The command word in capitals, and the rest of the line after one blank.
static std::string UpperWord(const std::string& strLine)
{
    std::string strWord = strLine.substr(0, strLine.find(' '));
    for (char& c : strWord)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return strWord;
}

static bool StartsWithNoCase(const std::string& strText, const char* pszPrefix)
{
    size_t i = 0;
    for (; pszPrefix[i] != '\0'; ++i) {
        if (i >= strText.size())
            return false;
        char c = strText[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != pszPrefix[i])
            return false;
    }
    return true;
}

// "<address> PARAM=VALUE ..." after "MAIL FROM:" or "RCPT TO:", blanks allowed before
// the "<"; an address without angle brackets is taken up to the first blank.
static bool SplitPath(const std::string& strRest, std::string& strAddress, std::vector<std::string>& params)
{
    size_t i = strRest.find_first_not_of(' ');
    if (i == std::string::npos)
        return false;
    size_t nEnd;
    if (strRest[i] == '<') {
        nEnd = strRest.find('>', i);
        if (nEnd == std::string::npos)
            return false;
        strAddress = strRest.substr(i + 1, nEnd - i - 1);
        ++nEnd;
    } else {
        nEnd = strRest.find(' ', i);
        if (nEnd == std::string::npos)
            nEnd = strRest.size();
        strAddress = strRest.substr(i, nEnd - i);
    }
    if (strAddress.find_first_of(" <>") != std::string::npos)
        return false;
    std::istringstream in(strRest.substr(nEnd));
    for (std::string strParam; in >> strParam;)
        params.push_back(strParam);
    return true;
}

void CSmtpSocket::OnStandardRead()
{
    char buffer[kStandardReadBytes];
    const int nCount = Recv(buffer, kStandardReadBytes, 0);
    if (nCount == SOCKET_ERROR) {
        if (GetLastSocketError() != EWOULDBLOCK)    // EWOULDBLOCK: no whole TLS record yet
            m_pWinsock->Trace("-E recv error!");
        return;
    }
    m_input.Append(buffer, static_cast<size_t>(nCount));
    ProcessInput();
}

void CSmtpSocket::ProcessInput()
{
    if (m_bProcessing)
        return;                              // the loop below goes on by itself
    bool bGone = false;
    m_pbGone = &bGone;
    m_bProcessing = true;
    std::string strLine;
    while (!bGone && !IsDestroyed() && !m_bWaitingSync && !m_bClosing && !IsTlsHandshaking()) {
        if (m_bInData) {
            if (!TakeTextLine())
                break;
        } else if (TakeCommandLine(strLine)) {
            DispatchStandard(strLine);
        } else {
            break;
        }
    }
    if (bGone)
        return;                              // this object is gone: touch nothing
    m_pbGone = nullptr;
    m_bProcessing = false;
    m_input.Compact();
    if (m_bClosing && !IsDestroyed())
        Destroy();                           // after QUIT's reply: the last statement
}

// The next complete command line without its line end; false when more bytes are
// needed. An over-long line is answered and dropped up to its end.
bool CSmtpSocket::TakeCommandLine(std::string& strLine)
{
    for (;;) {
        switch (m_input.TakeLine(kMaxStdCommandLine, strLine)) {
        case CLineInput::kLine:
            return true;
        case CLineInput::kNeedMore:
            return false;
        case CLineInput::kTooLong:
            Reply(kStdLineTooLong);
            if (IsDestroyed())
                return false;
            break;
        }
    }
}

// One line of mail text; false when more bytes are needed.
bool CSmtpSocket::TakeTextLine()
{
    const size_t nEnd = m_input.m_strBytes.find('\n', m_input.m_nPos);
    if (nEnd == std::string::npos) {
        if (m_input.m_strBytes.size() - m_input.m_nPos > kMaxStdTextLine) {
            m_input.m_nPos = m_input.m_strBytes.size();   // the rest of the line is dropped too
            m_bInLongTextLine = true;
            m_bTextTooLong = true;
        }
        return false;
    }
    const size_t nStart = m_input.m_nPos;
    const size_t nLength = nEnd + 1 - nStart;
    m_input.m_nPos = nEnd + 1;
    if (m_bInLongTextLine) {
        m_bInLongTextLine = false;                   // the tail of a dropped line
        return true;
    }
    if (nLength > kMaxStdTextLine) {
        m_bTextTooLong = true;
        return true;
    }
    const std::string& strBytes = m_input.m_strBytes;
    if (strBytes.compare(nStart, nLength, ".\r\n") == 0 || strBytes.compare(nStart, nLength, ".\n") == 0) {
        EndStandardText();
        return true;
    }
    if (m_bTextTooLong || m_bTextTooBig)
        return true;                                 // refused at the end: not kept
    m_strMailText.append(m_input.m_strBytes, nStart, nLength);
    if (m_nMaxMessageSize > 0 && m_strMailText.size() > m_nMaxMessageSize + 2) {
        m_bTextTooBig = true;
        m_strMailText.clear();
        m_strMailText.shrink_to_fit();
    }
    return true;
}

void CSmtpSocket::DispatchStandard(const std::string& strLine)
{
    const std::string strWord = UpperWord(strLine);
    if (strWord == "HELO") {
        ResetTransaction();
        OnHelo(strLine);
    } else if (strWord == "EHLO") {
        OnEhlo(strLine);
    } else if (strWord == "MAIL") {
        OnStandardMail(strLine);
    } else if (strWord == "RCPT") {
        OnStandardRcpt(strLine);
    } else if (strWord == "DATA") {
        OnStandardData();
    } else if (strWord == "RSET") {
        ResetTransaction();
        Reply("250 Reset State");
    } else if (strWord == "NOOP") {
        Reply(kStdOk);
    } else if (strWord == "VRFY") {
        Reply(kStdVrfy);
    } else if (strWord == "HELP") {
        Reply(std::string(kStdHelp) + kStdWords);
    } else if (strWord == "QUIT") {
        OnQuit();
        m_bClosing = true;
    } else if (strWord == "STARTTLS") {
        OnStartTls();
    } else {
        m_pWinsock->Trace("-E Unknow Command:");
        m_pWinsock->Trace(strLine);
        Reply(kStdUnknown);
    }
}

void CSmtpSocket::ResetTransaction()
{
    m_bHaveSender = false;
    m_recipients.clear();
    m_strDeliveryNote.clear();
}

// EHLO: the greeting line and one line per extension, as one reply.
int CSmtpSocket::OnEhlo(const std::string& strLine)
{
    ResetTransaction();
    const std::string strArg = strLine.size() > 5 ? strLine.substr(5) : std::string();
    std::string strReply = "250-" + LocalHostName() + " Hello " + strArg + kCrLf;
    strReply += "250-PIPELINING\r\n";
    if (m_nMaxMessageSize > 0)
        strReply += "250-SIZE " + std::to_string(m_nMaxMessageSize) + kCrLf;
    else
        strReply += "250-SIZE\r\n";
    strReply += "250-8BITMIME\r\n";
    if (m_mode.m_pTls && !IsTlsActive())
        strReply += "250-STARTTLS\r\n";
    strReply += "250 HELP\r\n";
    m_pWinsock->Trace(strReply);
    return Send(strReply.data(), static_cast<int>(strReply.size()), 0);
}

int CSmtpSocket::OnStandardMail(const std::string& strLine)
{
    std::string strAddress;
    std::vector<std::string> params;
    if (!StartsWithNoCase(strLine, "MAIL FROM:") || !SplitPath(strLine.substr(10), strAddress, params)) {
        m_pWinsock->Trace("-E Error Mail Command!");
        return Reply(kStdMailSyntax);
    }
    if (m_bHaveSender)
        return Reply(kStdSenderGiven);
    for (const std::string& strParam : params) {
        const std::string strKey = UpperWord(strParam.substr(0, strParam.find('=')));
        const std::string strValue = strParam.find('=') == std::string::npos ? "" : strParam.substr(strParam.find('=') + 1);
        if (strKey == "SIZE" && !strValue.empty() && strValue.find_first_not_of("0123456789") == std::string::npos) {
            if (m_nMaxMessageSize > 0 &&
                (strValue.size() > 18 || std::stoull(strValue) > m_nMaxMessageSize))
                return Reply(kTooBig);
        } else if (strKey == "BODY" && (UpperWord(strValue) == "7BIT" || UpperWord(strValue) == "8BITMIME")) {
        } else {
            return Reply(kStdBadParameter);
        }
    }
    m_bHaveSender = true;
    m_pWinsock->Trace("+I " + strLine);
    return Reply("250 <" + strAddress + ">..Sender Okay");
}

// Only a directory user is kept as a recipient; the others are refused with 550.
int CSmtpSocket::OnStandardRcpt(const std::string& strLine)
{
    std::string strAddress;
    std::vector<std::string> params;
    if (!StartsWithNoCase(strLine, "RCPT TO:") || !SplitPath(strLine.substr(8), strAddress, params) ||
        strAddress.empty()) {
        m_pWinsock->Trace("-E Error RCPT Command!");
        return Reply(kStdRcptSyntax);
    }
    if (!m_bHaveSender)
        return Reply(kStdNeedMail);
    if (!params.empty())
        return Reply(kStdBadParameter);
    if (!IsLocalUser(strAddress))
        return Reply("550 <" + strAddress + ">..Unknown This User");
    m_recipients.push_back(strAddress);
    return Reply("250 <" + strAddress + ">..Recipient Okay");
}

int CSmtpSocket::OnStandardData()
{
    if (!m_bHaveSender)
        return Reply(kStdNeedMail);
    if (m_recipients.empty())
        return Reply(kStdNeedRcpt);
    m_strMailText.clear();
    m_bTextTooLong = m_bTextTooBig = m_bInLongTextLine = false;
    m_bInData = true;
    return Reply(kDataReply);
}

// The "." line: the text is what came before it, without the CR LF of its last line.
void CSmtpSocket::EndStandardText()
{
    m_bInData = false;
    m_bHaveSender = false;
    if (m_bTextTooLong || m_bTextTooBig) {
        const bool bTooBig = m_bTextTooBig;
        m_strMailText.clear();
        m_recipients.clear();
        m_strDeliveryNote.clear();
        Reply(bTooBig ? kTooBig : kStdTextTooLong);
        return;
    }
    if (m_strMailText.size() >= 2 && m_strMailText.compare(m_strMailText.size() - 2, 2, kCrLf) == 0)
        m_strMailText.resize(m_strMailText.size() - 2);
    else if (!m_strMailText.empty() && m_strMailText.back() == '\n')
        m_strMailText.pop_back();
    m_bInData = true;                        // DeliverMail leaves the data state itself
    DeliverMail();
}

int CSmtpSocket::OnStartTls()
{
    if (!m_mode.m_pTls)
        return Reply(kStdNoTls);
    if (IsTlsActive())
        return Reply(kStdTlsActive);
    // Nothing sent before the handshake may count after it: drop what is buffered.
    m_input.Clear();
    const int nResult = Reply(kStdTlsReady);
    if (IsDestroyed())
        return nResult;
    ResetTransaction();
    StartTls(*m_mode.m_pTls);
    return nResult;
}
