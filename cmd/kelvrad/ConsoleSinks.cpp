// cmd/kelvrad/ConsoleSinks.cpp
#include "cmd/kelvrad/ConsoleSinks.h"

std::string EscapeControlBytes(const std::string& strText)
{
    static const char kHex[] = "0123456789abcdef";
    std::string strOut;
    strOut.reserve(strText.size());
    for (const char ch : strText) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            strOut += "\\x";
            strOut += kHex[c >> 4];
            strOut += kHex[c & 15];
        } else {
            strOut += ch;
        }
    }
    return strOut;
}

void CStdoutTraceList::AddString(const std::string& strLine)
{
    const std::string strOut = EscapeControlBytes(strLine) + "\n";
    std::fwrite(strOut.data(), 1, strOut.size(), m_pOut);
    std::fflush(m_pOut);
    ++m_nCount;
}

void CStderrMessage::Show(const std::string& strText)
{
    const std::string strOut = EscapeControlBytes(strText) + "\n";
    std::fwrite(strOut.data(), 1, strOut.size(), m_pOut);
    std::fflush(m_pOut);
}
