// smtp/SmtpStandard.cpp
//
// CSmtpSocket's standard mode: lines assembled over reads, every complete command in
// the buffer answered in order (pipelining), except while a delivery waits for its
// sync, TLS is being set up or the output is busy: the rest waits in m_input. EHLO,
// STARTTLS and the replies mail programs expect stand beside the strict handlers.
// In the data state each line is mail text until the end line. Only CR LF "." CR LF
// ends a text: a "." line after a line that ended with a bare LF is text. The text is
// stored with CR LF line ends, dot-stuffing included, as the strict mode stores it: a
// bare LF is stored as CR LF, and a line that this turns into a CR LF line beginning
// with "." (a bare LF before it or at its end) gets one more "." in front, so that no
// stored line can end the message for a POP3 reader, and a reader that undoes stuffing
// after CR LF gets the line back as it was sent. A bare CR is text.

#include "smtp/SmtpSocket.h"

#include <sstream>

#include "net/Winsock.h"
#include "smtp/SmtpTexts.h"

using namespace smtp;

constexpr size_t kMaxStdCommandLine = 512;    // octets with the CR LF
constexpr size_t kMaxStdTextLine = 1000;      // octets with the CR LF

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

CLineSession::ETaken CSmtpSocket::TakeStandardInput()
{
    if (m_bInData)
        return TakeTextLine() ? kTookText : kNeedMore;
    std::string strLine;
    if (!TakeCommandLine(kMaxStdCommandLine, kStdLineTooLong, strLine))
        return kNeedMore;
    DispatchStandard(strLine);
    return kTookCommand;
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
    const bool bCrLf = nLength >= 2 && m_input.m_strBytes[nEnd - 1] == '\r';
    const bool bAfterCrLf = m_bLastLineCrLf;
    m_bLastLineCrLf = bCrLf;
    if (m_bInLongTextLine) {
        m_bInLongTextLine = false;                   // the tail of a dropped line
        return true;
    }
    if (nLength > kMaxStdTextLine) {
        m_bTextTooLong = true;
        return true;
    }
    if (bAfterCrLf && m_input.m_strBytes.compare(nStart, nLength, ".\r\n") == 0) {
        EndStandardText();
        return true;
    }
    if (m_bTextTooLong || m_bTextTooBig)
        return true;                                 // refused at the end: not kept
    // A line that a bare LF at either end makes a CR LF line begins with a "." that
    // no CR LF reader has seen stuffed.
    if ((!bAfterCrLf || !bCrLf) && m_input.m_strBytes[nStart] == '.')
        m_strMailText += '.';
    KeepTextLine(nStart, bCrLf ? nLength : nLength - 1);
    if (!bCrLf)
        m_strMailText += "\r\n";
    if (m_nMaxMessageSize > 0 && KeptBytes() > m_nMaxMessageSize + 2) {
        m_bTextTooBig = true;
        DropText();
        return true;
    }
    SpillText(2);                                    // the last CR LF is not the text's
    return true;
}

void CSmtpSocket::KeepTextLine(size_t nStart, size_t nLength)
{
    m_strMailText.append(m_input.m_strBytes, nStart, nLength);
}

void CSmtpSocket::ResetTransaction()
{
    if (m_nState == kSenderGiven)
        SetState(kCommand);
    m_recipients.clear();
}

// After STARTTLS the client starts again: no sender, no recipients.
void CSmtpSocket::ForgetBeforeTls()
{
    ResetTransaction();
}

int CSmtpSocket::OnStandardHelo(const std::string& strLine)
{
    ResetTransaction();
    return OnHelo(strLine);
}

// EHLO: the greeting line and one line per extension, as one reply.
int CSmtpSocket::OnEhlo(const std::string& strLine)
{
    ResetTransaction();
    const std::string strArg = strLine.size() > 5 ? strLine.substr(5) : std::string();
    std::string strReply = "250-" + LocalHostName() + " Hello " + strArg + "\r\n";
    strReply += "250-PIPELINING\r\n";
    if (m_nMaxMessageSize > 0)
        strReply += "250-SIZE " + std::to_string(m_nMaxMessageSize) + "\r\n";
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
    if (m_nState == kSenderGiven)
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
    SetState(kSenderGiven);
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
    if (m_nState != kSenderGiven)
        return Reply(kStdNeedMail);
    if (!params.empty())
        return Reply(kStdBadParameter);
    if (!IsLocalUser(strAddress))
        return Reply("550 <" + strAddress + ">..Unknown This User");
    if (!KeepRecipient(strAddress))
        return Reply(kTooManyRecipients);
    return Reply("250 <" + strAddress + ">..Recipient Okay");
}

int CSmtpSocket::OnStandardData(const std::string&)
{
    if (m_nState != kSenderGiven)
        return Reply(kStdNeedMail);
    if (m_recipients.empty())
        return Reply(kStdNeedRcpt);
    DropText();
    m_bTextTooLong = m_bTextTooBig = m_bInLongTextLine = false;
    m_bLastLineCrLf = true;              // the DATA line's own end
    SetState(kInText);
    return Reply(kDataReply);
}

// The end line: the text is what came before it, without the CR LF of its last line.
void CSmtpSocket::EndStandardText()
{
    if (m_bTextTooLong || m_bTextTooBig) {
        const bool bTooBig = m_bTextTooBig;
        SetState(kCommand);
        DropText();
        m_recipients.clear();
        Reply(bTooBig ? kTooBig : kStdTextTooLong);
        return;
    }
    if (m_strMailText.size() >= 2 && m_strMailText.compare(m_strMailText.size() - 2, 2, "\r\n") == 0)
        m_strMailText.resize(m_strMailText.size() - 2);
    EndText();                           // leaves the data state itself
}

int CSmtpSocket::OnStandardRset(const std::string&)
{
    ResetTransaction();
    return Reply(kResetState);
}

int CSmtpSocket::OnNoop(const std::string&)
{
    return Reply(kStdOk);
}

int CSmtpSocket::OnVrfy(const std::string&)
{
    return Reply(kStdVrfy);
}

int CSmtpSocket::OnStandardHelp(const std::string&)
{
    return Reply(std::string(kStdHelp) + kStdWords);
}

int CSmtpSocket::OnStandardQuit(const std::string& strLine)
{
    const int nResult = OnQuit(strLine);
    EndAfterReply();
    return nResult;
}

int CSmtpSocket::OnStartTls(const std::string&)
{
    if (!m_mode.m_pTls)
        return Reply(kStdNoTls);
    if (IsTlsActive())
        return Reply(kStdTlsActive);
    const int nResult = Reply(kStdTlsReady);
    ResetTransaction();
    BeginTls();                          // after the reply, in clear text
    return nResult;
}
