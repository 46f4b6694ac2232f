// smtp/SmtpSocket.cpp
//
// CSmtpSocket: the listener, the command table and its dispatch in both modes, the
// strict mode's handlers and text, and the delivery. The standard mode's handlers and
// its text lines are in SmtpStandard.cpp.
// In the strict mode (the default) the session takes each read as one command line (no
// assembly over reads), answers with one line, and in the data state collects the mail
// text until a read leaves CR LF "." CR LF at the end of what has arrived since the DATA
// line; in the data state it reads in large pieces.
// Delivery writes each recipient's message into the round that forms (CSyncCommit),
// whose syncs run on the sync thread and are shared by every text that ended while the
// round before it was out. A store failure (file or archive error, a full or unsafe
// mailbox, an index that could not be written durably) fails that recipient only, with
// an "-E" trace. "250 Mail accepted!" is sent only when the message and index of every
// recipient in the list are on disk; any failure is answered 451 (a temporary code: the
// sender tries again), and a text with no recipient left in the list is answered 554
// and stored nowhere. A recipient named twice in one transaction is kept once; a text
// has at most kMaxRecipients distinct ones, and the next is answered 452.
// A text over m_nMaxMessageSize (bytes as stored) is not kept: once it is over, the
// rest is read and discarded until its end line, nothing is stored and the reply is
// 552, so a session holds at most the limit (plus the end line) of text at any time.
// Sessions end through Destroy(): FD_CLOSE, the tenth timer expiry, or shutdown.

#include "smtp/SmtpSocket.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <unistd.h>

#include "net/Winsock.h"
#include "platform/Exception.h"
#include "smtp/SmtpTexts.h"
#include "store/MailServer.h"
#include "store/SyncCommit.h"
#include "store/TextSpool.h"
#include "store/UserDirectory.h"

using namespace smtp;

constexpr int kReadBytes = 520;
constexpr int kMaxCommandBytes = 80;
constexpr int kHostNameBuffer = 30;
constexpr size_t kEndWindowBytes = 5;

enum { kHelo = 0, kMail = 1, kRcpt = 2, kData = 3, kQuit = 4, kRset = 5,
       kUnknown = 99, kInData = 100, kTooLong = -1 };

constexpr unsigned kStrict = 1;
constexpr unsigned kStandard = 2;

// One command: its word, the modes that know it, and its handler. Every command may be
// given in every state but the text; the order checks of the standard mode (MAIL before
// RCPT, RCPT before DATA) follow its syntax checks, so they sit in their handlers.
struct CSmtpCommand {
    const char* m_pszWord;
    unsigned m_nModes;
    int (CSmtpSocket::*m_pfnHandler)(const std::string& strLine);
};

// The strict mode's codes index its first six rows, in this order.
static const CSmtpCommand kSmtpCommands[] = {
    {"HELO",     kStrict,   &CSmtpSocket::OnHelo},
    {"MAIL",     kStrict,   &CSmtpSocket::OnMail},
    {"RCPT",     kStrict,   &CSmtpSocket::OnRcpt},
    {"DATA",     kStrict,   &CSmtpSocket::OnData},
    {"QUIT",     kStrict,   &CSmtpSocket::OnQuit},
    {"RSET",     kStrict,   &CSmtpSocket::OnRset},
    {"HELO",     kStandard, &CSmtpSocket::OnStandardHelo},
    {"EHLO",     kStandard, &CSmtpSocket::OnEhlo},
    {"MAIL",     kStandard, &CSmtpSocket::OnStandardMail},
    {"RCPT",     kStandard, &CSmtpSocket::OnStandardRcpt},
    {"DATA",     kStandard, &CSmtpSocket::OnStandardData},
    {"RSET",     kStandard, &CSmtpSocket::OnStandardRset},
    {"NOOP",     kStandard, &CSmtpSocket::OnNoop},
    {"VRFY",     kStandard, &CSmtpSocket::OnVrfy},
    {"HELP",     kStandard, &CSmtpSocket::OnStandardHelp},
    {"QUIT",     kStandard, &CSmtpSocket::OnStandardQuit},
    {"STARTTLS", kStandard, &CSmtpSocket::OnStartTls},
};

std::string FitHostName(const char* pszName, int nResult)
{
    if (nResult != 0 || pszName == nullptr || *pszName == '\0')
        return "localhost";
    std::string strName(pszName, strnlen(pszName, kHostNameBuffer - 1));
    return strName;
}

// The live session that the handle and serial name, or null.
static CSmtpSocket* FindSession(SOCKET hSocket, uint64_t ullSerial)
{
    return dynamic_cast<CSmtpSocket*>(CLineSession::FindLive(hSocket, ullSerial));
}

CSmtpSocket::CSmtpSocket(CWinsock* pWinsock)
    : CLineSession(pWinsock), m_strCommands(kCommands)
{
    m_pWinsock->Trace(kStartLine);
}

CSmtpSocket::~CSmtpSocket() = default;   // a spool not delivered takes its file with it

CSocket* CSmtpSocket::OnAccept(SOCKET hNewSocket)
{
    CConnectionPlace place;
    if (!TakeConnectionPlace(hNewSocket, kTooManyTrace, place))
        return RefuseConnection(hNewSocket, kTooManyConnections);   // no greeting, no session
    CSmtpSocket* pSession = new CSmtpSocket(m_pWinsock);
    pSession->m_nMaxMessageSize = m_nMaxMessageSize;
    return StartSession(pSession, hNewSocket, std::move(place));
}

void CSmtpSocket::SendGreeting()
{
    const std::string strGreeting = std::string(kGreeting) + "\r\n";
    m_pWinsock->Trace(strGreeting);
    Send(strGreeting.data(), static_cast<int>(strGreeting.size()), 0);
}

const char* CSmtpSocket::TimeOutTrace() const
{
    return kTimeOut;
}

CSyncCommit& CSmtpSocket::Sync() const
{
    return m_mode.m_pSync ? *m_mode.m_pSync : CSyncCommit::Get();
}

void CSmtpSocket::SetState(EState eState)
{
    m_nState = eState;
    m_bInData = eState == kInText;
}

void CSmtpSocket::OnStrictRead()
{
    m_pWinsock->Trace("Event FD_READ");
    static char s_buffer[kReadBytes];            // the loop thread's alone
    static char s_text[CLineSession::kReadBytes];
    char* pBuffer = m_bInData ? s_text : s_buffer;
    const int nCount = Recv(pBuffer, m_bInData ? static_cast<int>(sizeof s_text) : kReadBytes, 0);
    if (nCount == SOCKET_ERROR) {
        m_pWinsock->Trace("-E recv error!");
        return;
    }
    // "Recv <count> bytes OK!": a line the filter always drops, so it is not formatted.
    DispatchStrict(ParseCommand(pBuffer, nCount), pBuffer, nCount);
}

void CSmtpSocket::DispatchStrict(int nCode, const char* pBytes, int nCount)
{
    switch (nCode) {
    case kInData:  OnTextRead(pBytes, nCount);                       break;
    case kUnknown: OnHelp(); m_pWinsock->Trace("NO_PROC!");          break;
    case kTooLong: m_pWinsock->Trace("NO_PROC!");                    break;   // no reply
    default:       Run(kSmtpCommands[nCode], CommandLine(pBytes, nCount)); break;
    }
}

void CSmtpSocket::Run(const CSmtpCommand& command, const std::string& strLine)
{
    (this->*command.m_pfnHandler)(strLine);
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

void CSmtpSocket::DispatchStandard(const std::string& strLine)
{
    const std::string strWord = UpperWord(strLine);
    for (const CSmtpCommand& command : kSmtpCommands) {
        if ((command.m_nModes & kStandard) && strWord == command.m_pszWord) {
            Run(command, strLine);
            return;
        }
    }
    m_pWinsock->Trace("-E Unknow Command:");
    m_pWinsock->Trace(strLine);
    Reply(kStdUnknown);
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
    return Reply(strReply, false);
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
    if (!strAddress.empty() && !KeepRecipient(strAddress))
        return Reply(kTooManyRecipients);
    return Reply("250 " + strLine.substr(8) + "..Recipient Okay");
}

bool CSmtpSocket::KeepRecipient(const std::string& strAddress)
{
    if (std::find(m_recipients.begin(), m_recipients.end(), strAddress) != m_recipients.end())
        return true;                     // named before: one copy is stored
    if (m_recipients.size() >= kMaxRecipients)
        return false;
    m_recipients.push_back(strAddress);
    return true;
}

bool CSmtpSocket::IsLocalUser(const std::string& strAddress) const
{
    const CUserDirectory* pDirectory = CStoreContext::Resolve(m_mode.m_pStore).m_pDirectory;
    std::string strMailbox;
    return pDirectory && pDirectory->FindMailbox(strAddress.substr(0, strAddress.find('@')), strMailbox);
}

int CSmtpSocket::OnRset(const std::string&)
{
    m_recipients.clear();
    return Reply(kResetState);
}

int CSmtpSocket::OnHelp()
{
    return Reply("250 vorp SMTP support command:" + std::string(m_strCommands));
}

int CSmtpSocket::OnQuit(const std::string&)
{
    const std::string strReply =
        "221 " + LocalHostName() + " closing connection,vorp waiting for you next time!";
    m_pWinsock->Trace("+I Message Receive OK!");
    return Reply(strReply, false);
}

int CSmtpSocket::OnData(const std::string&)
{
    DropText();
    m_endWindow = "\r\n";                // the CR LF that ended the DATA line
    SetState(kInText);
    m_nDataBytes = 0;
    return Reply(kDataReply);
}

// One read of the strict mode's text. m_endWindow keeps the last five bytes of
// everything since the DATA line, so the end is found however the client split it.
int CSmtpSocket::OnTextRead(const char* pBytes, int nCount)
{
    m_endWindow.append(pBytes, static_cast<size_t>(nCount));
    if (m_endWindow.size() > kEndWindowBytes)
        m_endWindow.erase(0, m_endWindow.size() - kEndWindowBytes);
    m_nDataBytes += static_cast<uint64_t>(nCount);
    const bool bTooBig = m_nMaxMessageSize != 0 && TextBytes() > m_nMaxMessageSize;
    if (bTooBig)
        DropText();                          // its memory and file go now, not at the end line
    else
        AppendText(pBytes, nCount);
    if (m_endWindow != std::string(kEndOfText, kEndWindowBytes)) {
        if (!bTooBig)
            SpillText(kEndWindowBytes);      // the last five bytes may yet be the end line
        return 0;
    }
    if (bTooBig)
        return RefuseTooBig();
    m_strMailText.resize(m_strMailText.size() > kEndWindowBytes
                             ? m_strMailText.size() - kEndWindowBytes : 0);
    EndText();
    return 0;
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
    SetState(kCommand);
    m_recipients.clear();
    return Reply(kTooBig);
}

// --- long texts ----------------------------------------------------------------------
//
// A text past kInMemoryTextBytes streams into a spool file in its first recipient's
// mailbox directory, written by the store's spool threads; its recipients' message
// files become links of it in their rounds. While the spool's buffer is full the
// session takes no input, so a fast sender is held to the disk's pace with a bounded
// buffer. A text that cannot be spooled (no recipient, no spool file) is read to its
// end and answered as it would be otherwise (554 without recipients, else 451).

uint64_t CSmtpSocket::KeptBytes() const
{
    return (m_pSpool ? m_pSpool->GetSize() : 0) + m_strMailText.size();
}

void CSmtpSocket::DropText()
{
    m_pSpool.reset();
    std::string().swap(m_strMailText);
    m_strSpoolFailure.clear();
}

void CSmtpSocket::SpillText(size_t nKeep)
{
    if (m_strMailText.size() <= nKeep || (!m_pSpool && m_strMailText.size() <= kInMemoryTextBytes))
        return;
    if (!m_pSpool && m_strSpoolFailure.empty()) {
        const std::string strDirectory =
            m_recipients.empty() ? std::string() : CTextSpool::DirectoryFor(m_recipients.front());
        std::string strWhat = "no recipient to spool the text for";
        if (!strDirectory.empty())
            m_pSpool = CTextSpool::Open(strDirectory, strWhat);
        if (!m_pSpool)
            m_strSpoolFailure = strWhat;
    }
    if (!m_pSpool) {
        m_strMailText.erase(0, m_strMailText.size() - nKeep);   // read to its end, kept nowhere
        return;
    }
    const size_t nGive = m_strMailText.size() - nKeep;
    const SOCKET hSocket = m_hSocket;
    const uint64_t ullSerial = GetSerial();
    const bool bTaken = m_pSpool->Append(m_strMailText.data(), nGive, [hSocket, ullSerial] {
        if (CSmtpSocket* pSession = FindSession(hSocket, ullSerial); pSession && pSession->m_bSpoolPaused) {
            pSession->m_bSpoolPaused = false;
            pSession->ResumeInput();
        }
    });
    m_strMailText.erase(0, nGive);
    if (!bTaken && !m_bSpoolPaused) {
        m_bSpoolPaused = true;
        PauseInput();
    }
}

// The text has ended and m_strMailText holds its last part.
void CSmtpSocket::EndText()
{
    if (!m_pSpool && m_strSpoolFailure.empty()) {
        DeliverMail();
        return;
    }
    if (!m_pSpool) {
        if (m_recipients.empty()) {
            DeliverMail();                   // answers 554
            return;
        }
        m_pWinsock->Trace("-E mail not stored for " + m_recipients.front() + ": " + m_strSpoolFailure);
        SetState(kCommand);
        m_recipients.clear();
        DropText();
        ReplyDelivery(false, std::string());
        return;
    }
    m_pSpool->Append(m_strMailText.data(), m_strMailText.size());
    std::string().swap(m_strMailText);
    const SOCKET hSocket = m_hSocket;
    const uint64_t ullSerial = GetSerial();
    m_bWaitingSpool = true;
    PauseInput();
    m_pSpool->End([hSocket, ullSerial](bool bWritten, const std::string& strWhat) {
        if (CSmtpSocket* pSession = FindSession(hSocket, ullSerial))
            pSession->OnSpoolEnded(bWritten, strWhat);
    });
}

void CSmtpSocket::OnSpoolEnded(bool bWritten, const std::string& strWhat)
{
    m_bWaitingSpool = false;
    if (m_bSpoolPaused) {
        m_bSpoolPaused = false;
        ResumeInput();
    }
    if (!bWritten && !m_pSpool->IsTooBig()) {
        m_pWinsock->Trace("-E mail not stored for " + m_recipients.front() + ": " + strWhat);
        SetState(kCommand);
        m_recipients.clear();
        DropText();
        ReplyDelivery(false, std::string());
    } else {
        DeliverMail();                       // 552 for a text too long for the index
    }
    if (!IsDestroyed())
        ResumeInput();                       // the pause of the end: the last statement
}

// --- the shared sync -----------------------------------------------------------------
//
// A session whose text ends writes its recipients' messages into the round that forms
// (CSyncCommit) and waits, with its input paused, sending nothing. The round's syncs run
// on the sync thread while the loop serves everyone else; when they are done the session
// is looked up again by its socket handle and serial, and only then replied to. A
// session that ended meanwhile is not found: its messages are stored all the same.

int CSmtpSocket::DeliverMail()
{
    if (m_recipients.empty()) {
        SetState(kCommand);
        return Reply(kNoRecipients);         // nothing to store
    }
    // The text goes to the rounds as it is (its serial step is made there); the
    // session keeps none of it.
    const std::shared_ptr<CDeliveryText> pText =
        m_pSpool ? CDeliveryText::Spooled(*m_pSpool) : CDeliveryText::InMemory(std::move(m_strMailText));
    std::vector<CStaged> staged;
    bool bAny = false;
    bool bTooBig = false;
    for (const std::string& strAddress : m_recipients) {
        staged.push_back(CStaged{StageTo(strAddress, pText), strAddress});
        bTooBig = bTooBig || staged.back().m_nTicket == CDeliveryBatch::kTextTooBig;
        if (staged.back().m_nTicket < 0)
            staged.back().m_nTicket = -1;
        bAny = bAny || staged.back().m_nTicket >= 0;
    }
    const uint64_t ullKept = pText->GetSize();
    m_pSpool.reset();                        // the rounds hold the text now
    std::string().swap(m_strMailText);
    if (bTooBig && !bAny) {
        m_nDataBytes = ullKept + kEndWindowBytes;
        return RefuseTooBig();               // longer than the index can size
    }
    SetState(kCommand);
    // The session state is settled before anything is sent.
    m_recipients.clear();
    if (!bAny)
        return ReplyDelivery(false, std::string());    // nothing to wait for
    // The reply waits for the round; the next command for the reply.
    const SOCKET hSocket = m_hSocket;
    const uint64_t ullSerial = GetSerial();
    Sync().WhenDurable(
        [hSocket, ullSerial, staged = std::move(staged), pText](const std::vector<CDeliveryBatch::COutcome>& outcomes) {
            if (CSmtpSocket* pSession = FindSession(hSocket, ullSerial))
                pSession->FinishDelivery(staged, *pText, outcomes);
        });
    m_bWaitingSync = true;
    PauseInput();
    return 0;
}

void CSmtpSocket::FinishDelivery(const std::vector<CStaged>& staged, const CDeliveryText& text,
                                 const std::vector<CDeliveryBatch::COutcome>& outcomes)
{
    const bool bWaited = m_bWaitingSync;
    m_bWaitingSync = false;
    if (IsDestroyed())
        return;
    bool bDelivered = true;                  // durable for every recipient
    for (const CStaged& recipient : staged) {
        const size_t nTicket = static_cast<size_t>(recipient.m_nTicket);
        if (recipient.m_nTicket < 0 || nTicket >= outcomes.size()) {
            bDelivered = false;
            continue;                        // traced when it was staged, or never settled
        }
        const CDeliveryBatch::COutcome& outcome = outcomes[nTicket];
        if (outcome.m_nResult != CDeliveryBatch::stored)
            bDelivered = false;
        switch (outcome.m_nResult) {
        case CDeliveryBatch::stored:
            break;
        case CDeliveryBatch::indexError:
            m_pWinsock->Trace("-E mail index not saved for " + recipient.m_strAddress);
            break;
        case CDeliveryBatch::notStored:
            // Every number in use, or a message file that cannot be created.
            m_pWinsock->Trace("-E mail not stored for " + recipient.m_strAddress);
            break;
        default:
            m_pWinsock->Trace("-E mail store error for " + recipient.m_strAddress + ": " + outcome.m_strWhat);
            break;
        }
    }
    ReplyDelivery(bDelivered, text.GetNote());   // the serial step's, made in the rounds
    if (bWaited)
        ResumeInput();                       // commands pipelined behind the text: the last statement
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
int CSmtpSocket::StageTo(const std::string& strAddress, const std::shared_ptr<CDeliveryText>& pText)
{
    int nTicket = -1;
    try {
        nTicket = Sync().Add(strAddress, pText);
        if (nTicket == CDeliveryBatch::kTextTooBig)
            return nTicket;                  // answered 552 by the caller
        if (nTicket < 0 && IsLocalUser(strAddress)) {
            // A directory user whose message cannot be stored: an unsafe mailbox name,
            // or a spooled text not written.
            m_pWinsock->Trace("-E mail not stored for " + strAddress);
        }
    } catch (const CException& e) {
        m_pWinsock->Trace("-E mail store error for " + strAddress + ": " + e.what());
        nTicket = -1;
    }
    return nTicket;
}
