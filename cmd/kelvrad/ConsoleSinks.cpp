// cmd/kelvrad/ConsoleSinks.cpp
#include "cmd/kelvrad/ConsoleSinks.h"

#include <cerrno>

#include <unistd.h>

// Turns text into terminal output: the escaping functions build a clean string, and the two sinks
// flush their stdio stream before WriteWholeLine writes to its descriptor directly, bypassing that
// buffer.
std::string EscapeControlBytes(const std::string& strText)
{
    static const char kHex[] = "0123456789abcdef";
    std::string strOut;
    strOut.reserve(strText.size());
    for (const char ch : strText) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test;
        // unsigned, UTF-8 text stays as it is.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            strOut += "\\x";
            // High digit first: 0x1B gives 1, then 11, so \x1b.
            strOut += kHex[c >> 4];
            strOut += kHex[c & 15];
        } else {
            strOut += ch;
        }
    }
    return strOut;
}

std::string MessageLines(const std::string& strText)
{
    std::string strOut;
    size_t nStart = 0;
    while (nStart < strText.size()) {
        size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        size_t nLineEnd = nEnd;
        if (nLineEnd > nStart && strText[nLineEnd - 1] == '\r')
            --nLineEnd;
        // nStart > 0 keeps a leading empty line: for "\nA" strOut is still empty at A, yet the
        // break must be added.
        if (!strOut.empty() || nStart > 0)
            strOut += '\n';
        strOut += EscapeControlBytes(strText.substr(nStart, nLineEnd - nStart));
        nStart = nEnd + 1;
    }
    return strOut;
}

void WriteWholeLine(int fd, const std::string& strLine)
{
    const std::string strOut = strLine + "\n";
    size_t nDone = 0;
    while (nDone < strOut.size()) {
        const ssize_t n = ::write(fd, strOut.data() + nDone, strOut.size() - nDone);
        // Interrupted before any byte went out, so nDone still holds and the same rest is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;                    // nowhere to write: the line is dropped
        nDone += static_cast<size_t>(n);
    }
}

// Anything the stream still buffers goes first, so the order of lines stays.
void CStdoutTraceList::AddString(const std::string& strLine)
{
    std::fflush(m_pOut);
    WriteWholeLine(fileno(m_pOut), EscapeControlBytes(strLine));
    ++m_nCount;
}

void CStderrMessage::Show(const std::string& strText)
{
    std::fflush(m_pOut);
    // Empty text still writes a bare LF.
    WriteWholeLine(fileno(m_pOut), MessageLines(strText));
}
