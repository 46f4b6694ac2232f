// pop3/Pop3Commands.cpp
//
// CPop3Socket's transaction commands (STAT, LIST, RETR, TOP, DELE, RSET, UIDL) and the
// standard mode's own (NOOP, CAPA, STLS); the table in Pop3Socket.cpp has checked the
// state before any of them runs.
// The first of them that needs the index has it read on a reading thread, and RETR and
// TOP have their message file opened there and their body read there piece by piece
// (CAwaySource) unless it is on a local disk (Pop3Reads.cpp), before they answer: one that is gone (a QUIT of another session removed it) or cannot
// be opened is answered "-ERR mail read error" and the session goes on. Once open, the
// message is streamed from its own descriptor as the socket drains, so it stays
// readable to the end of the answer even if its name goes meanwhile, and a long message
// costs one buffer, not its size.
// Messages go out as stored: the stored text keeps the dot-stuffing it came with over
// SMTP (both modes store it so), which is the form the POP3 wire needs.

#include "pop3/Pop3Socket.h"

#include <cerrno>

#include <unistd.h>

#include "net/SocketUtil.h"
#include "net/Winsock.h"
#include "platform/Exception.h"
#include "pop3/AwaySource.h"
#include "pop3/Pop3Texts.h"
#include "store/Mail.h"
#include "store/MailServer.h"
#include "store/StoreReads.h"

using namespace pop3;

constexpr size_t kTopChunkBytes = 4096;    // of one line, sent as it is read

// The text after the command word and one separator; empty for five characters or fewer.
static std::string ArgumentOf(const std::string& strLine)
{
    return strLine.size() > 5 ? strLine.substr(5) : std::string();
}

// Reads a message file as text, the way TOP needs it: CR LF is one line end (a lone
// LF ends a line too, a lone CR stays in it). A line of any length is handed out in
// chunks, so it goes out whole without being held whole. Zero bytes are kept.
class CTextLineReader {
public:
    // Owns fd, closed with the reader on whichever thread frees it.
    CTextLineReader(int fd, const std::string& strPath) : m_strPath(strPath), m_fd(fd) {}
    ~CTextLineReader() { ::close(m_fd); }
    CTextLineReader(const CTextLineReader&) = delete;
    CTextLineReader& operator=(const CTextLineReader&) = delete;

    // The next chunk of the current line, without its line end; bLineEnd is set when
    // the chunk ends its line (a last line without line end included). False at the
    // end of the file.
    bool Next(std::string& strChunk, bool& bLineEnd)
    {
        strChunk.clear();
        bLineEnd = false;
        int c;
        while (strChunk.size() < kTopChunkBytes) {
            if ((c = GetTextChar()) < 0) {
                bLineEnd = true;
                const bool bAny = !strChunk.empty() || m_bInLine;
                m_bInLine = false;
                return bAny;
            }
            if (c == '\n') {
                bLineEnd = true;
                m_bInLine = false;
                return true;
            }
            strChunk.push_back(static_cast<char>(c));
        }
        m_bInLine = true;
        return true;
    }

private:
    int GetRawByte()
    {
        if (m_nPos == m_nLen) {
            ssize_t n;
            do {
                n = ::read(m_fd, m_buffer, sizeof m_buffer);
            } while (n < 0 && errno == EINTR);
            if (n < 0)
                throw CFileException(CFileException::hardIO, errno, m_strPath);
            m_nPos = 0;
            m_nLen = static_cast<size_t>(n);
            if (n == 0)
                return -1;
        }
        return static_cast<unsigned char>(m_buffer[m_nPos++]);
    }
    // One character of the file read as text: CR LF becomes LF.
    int GetTextChar()
    {
        if (m_nPeek >= 0) {
            const int c = m_nPeek;
            m_nPeek = -1;
            return c;
        }
        const int c = GetRawByte();
        if (c != '\r')
            return c;
        const int next = GetRawByte();
        if (next == '\n')
            return '\n';
        m_nPeek = next;                  // a lone CR stays in the line
        return c;
    }

    std::string m_strPath;
    int m_fd;
    char m_buffer[4096];
    size_t m_nPos = 0;
    size_t m_nLen = 0;
    int m_nPeek = -1;
    bool m_bInLine = false;              // a chunk of the current line has gone out
};

// The body of TOP, produced as the socket drains: the header lines, the first empty
// line that ends them, then at most nBodyLines body lines (none for 0 or a negative
// count). Each line goes out whole, as stored, with CR LF in place of the line end
// read: splitting a long one could make a line of a lone "." that would end the
// message for the client.
class CTopSource : public COutputSource {
public:
    CTopSource(int fd, const std::string& strPath, int nBodyLines)
        : m_reader(fd, strPath), m_nBodyLines(nBodyLines) {}

    bool Fill(std::string& strOut, size_t nMax) override
    {
        const size_t nBefore = strOut.size();
        std::string strChunk;
        bool bLineEnd = false;
        while (strOut.size() - nBefore < nMax && !m_bDone) {
            if (!(m_bInHeader || m_nSentBody < m_nBodyLines) || !m_reader.Next(strChunk, bLineEnd)) {
                m_bDone = true;
                break;
            }
            if (bLineEnd) {
                if (m_bInHeader && m_bLineStart && strChunk.empty())
                    m_bInHeader = false;
                else if (!m_bInHeader)
                    ++m_nSentBody;
                strChunk += "\r\n";
            }
            m_bLineStart = bLineEnd;
            strOut += strChunk;
        }
        return strOut.size() > nBefore;
    }

private:
    CTextLineReader m_reader;
    int m_nBodyLines;
    int m_nSentBody = 0;
    bool m_bInHeader = true;
    bool m_bLineStart = true;            // the next chunk begins a line
    bool m_bDone = false;
};

int CPop3Socket::StatLine()
{
    int nCount = 0;
    long long llBytes = 0;
    const int nTotal = m_pMailServer->GetMailStat(nCount, llBytes);
    Answer("+OK " + std::to_string(nCount) + " " + std::to_string(llBytes));
    return nTotal;
}

int CPop3Socket::OnStat(const std::string& strLine)
{
    if (AwaitIndex(&CPop3Socket::OnStat, strLine))
        return 0;
    return StatLine();
}

int CPop3Socket::OnList(const std::string& strLine)
{
    if (AwaitIndex(&CPop3Socket::OnList, strLine))
        return 0;
    const std::string strArg = ArgumentOf(strLine);
    CMail mail;
    if (!strArg.empty()) {
        const int n = ReadNumber(strArg);
        if (!m_pMailServer->GetMailInfo(n, mail))
            return Answer(kReadError);
        return Answer("+OK " + std::to_string(n) + " " + std::to_string(mail.m_dwSize));
    }
    const int nTotal = StatLine();       // the listing's first line
    for (int n = 1; n <= nTotal; ++n)
        if (m_pMailServer->GetMailInfo(n, mail))
            Answer(std::to_string(n) + " " + std::to_string(mail.m_dwSize));
    return Answer(".");
}

int CPop3Socket::OnRetr(const std::string& strLine)
{
    const std::string strArg = ArgumentOf(strLine);
    if (strArg.empty())
        return Answer(kRetrUsage);
    if (AwaitIndex(&CPop3Socket::OnRetr, strLine))
        return 0;
    CMail mail;
    if (!m_pMailServer->GetMailInfo(ReadNumber(strArg), mail))
        return Answer(kReadError);
    CMessageFile file;
    const EMessageFile eFile = OpenMessage(&CPop3Socket::OnRetr, strLine, mail.m_strFileName, file);
    if (eFile != kOpen)
        return eFile == kAway ? 0 : Answer(kReadError);
    Answer("+OK " + std::to_string(mail.m_dwSize) + " octets");
    // The message goes out as stored; a read error while it streams closes the
    // connection (OnOutputFailure), so the missing terminator shows the cut.
    CSocketUtil util;
    int nResult;
    if (m_bLocalFiles) {
        // A body streamed later has a descriptor of its own; this one closes with file.
        nResult = util.SendFile(this, file.Descriptor(), mail.m_strFileName, false);
    } else {
        const uint64_t nSize = file.Size();
        auto pBody = std::make_unique<CFileSource>(file.Release(), nSize, mail.m_strFileName);
        nResult = util.SendBody(this, nSize,
                                std::make_unique<CAwaySource>(std::move(pBody), mail.m_strFileName, Reads()));
    }
    if (IsDestroyed())
        return SOCKET_ERROR;
    m_pWinsock->Trace(util.m_strStatus);
    if (nResult == SOCKET_ERROR)
        return SOCKET_ERROR;             // a broken transfer gets no terminator
    return Send(kEndOfMessage, sizeof kEndOfMessage - 1, 0);
}

int CPop3Socket::OnDele(const std::string& strLine)
{
    const std::string strArg = ArgumentOf(strLine);
    if (strArg.empty())
        return Answer(kDeleUsage);
    if (AwaitIndex(&CPop3Socket::OnDele, strLine))
        return 0;
    if (m_pMailServer->MarkDeleted(ReadNumber(strArg)))
        return Answer("+OK message deleted");
    return Answer("-ERR message delete error");
}

int CPop3Socket::OnRset(const std::string&)
{
    const int nUndeleted = m_pMailServer->UndeleteAll();
    if (nUndeleted > 0)
        return Answer("+OK " + std::to_string(nUndeleted) + " messages undeleted");
    return Answer("-ERR message undelete error");
}

int CPop3Socket::OnStandardRset(const std::string&)
{
    return Answer("+OK " + std::to_string(m_pMailServer->UndeleteAll()) + " messages undeleted");
}

// UIDL lists "n id" for every message not marked; UIDL n answers one, or the LIST
// error for a marked or missing message.
int CPop3Socket::OnUidl(const std::string& strLine)
{
    if (AwaitIndex(&CPop3Socket::OnUidl, strLine))
        return 0;
    const std::string strArg = ArgumentOf(strLine);
    std::string strId;
    if (!strArg.empty()) {
        const int n = ReadNumber(strArg);
        if (!m_pMailServer->GetUniqueId(n, strId))
            return Answer(kReadError);
        return Answer("+OK " + std::to_string(n) + " " + strId);
    }
    int nCount = 0;
    long long llBytes = 0;
    const int nTotal = m_pMailServer->GetMailStat(nCount, llBytes);
    Answer(kUidlListing);
    for (int n = 1; n <= nTotal; ++n)
        if (m_pMailServer->GetUniqueId(n, strId))
            Answer(std::to_string(n) + " " + strId, false);
    return Answer(".", false);
}

int CPop3Socket::OnTop(const std::string& strLine)
{
    if (strLine.size() < 7)
        return Answer(kTopUsage);
    const std::string strArgs = strLine.substr(4);
    const size_t nBlank = strArgs.find(' ');
    if (nBlank == std::string::npos)
        return Answer(kTopUsage);
    const int nMessage = ReadNumber(strArgs.substr(0, nBlank));
    const int nBodyLines = ReadNumber(strArgs.substr(nBlank + 1));
    if (AwaitIndex(&CPop3Socket::OnTop, strLine))
        return 0;
    CMail mail;
    if (!m_pMailServer->GetMailInfo(nMessage, mail))
        return Answer(kReadError);
    CMessageFile file;
    const EMessageFile eFile = OpenMessage(&CPop3Socket::OnTop, strLine, mail.m_strFileName, file);
    if (eFile != kOpen)
        return eFile == kAway ? 0 : Answer(kReadError);
    Answer("+OK " + std::to_string(mail.m_dwSize) + " octets");
    std::unique_ptr<COutputSource> pBody = std::make_unique<CTopSource>(file.Release(), mail.m_strFileName, nBodyLines);
    if (!m_bLocalFiles)
        pBody = std::make_unique<CAwaySource>(std::move(pBody), mail.m_strFileName, Reads());
    SendSource(std::move(pBody));
    if (IsDestroyed())
        return SOCKET_ERROR;
    return Send(".\r\n", 3, 0);
}

int CPop3Socket::OnNoop(const std::string&)
{
    return Answer(kStdOk, false);
}

int CPop3Socket::OnCapa(const std::string&)
{
    std::string strReply = std::string(kStdCapa) + "\r\n" + "USER\r\nTOP\r\nUIDL\r\nPIPELINING\r\nRESP-CODES\r\n";
    if (m_mode.m_pTls && !IsTlsActive() && m_nState == kAuthorization)
        strReply += "STLS\r\n";
    strReply += ".\r\n";
    m_bAnswerStarted = true;
    return Send(strReply.data(), static_cast<int>(strReply.size()), 0);
}

int CPop3Socket::OnStls(const std::string&)
{
    if (!m_mode.m_pTls || IsTlsActive() || m_nState != kAuthorization)
        return Answer(kStdNoTls);
    const int nResult = Answer(kStdTlsReady, false);
    BeginTls();                          // after the reply, in clear text
    return nResult;
}
