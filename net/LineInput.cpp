// net/LineInput.cpp
#include "net/LineInput.h"

CLineInput::ETake CLineInput::TakeLine(size_t nMaxLine, std::string& strLine)
{
    for (;;) {
        const size_t nEnd = m_strBytes.find('\n', m_nPos);
        if (nEnd == std::string::npos) {
            // With a limit of 10, ten bytes without LF still wait, while eleven are reported at
            // once.
            if (m_strBytes.size() - m_nPos <= nMaxLine)
                return kNeedMore;
            // Over the limit before its end has come: dropped as it arrives, reported once.
            m_nPos = m_strBytes.size();
            const bool bFirst = !m_bSkipping;
            m_bSkipping = true;
            return bFirst ? kTooLong : kNeedMore;
        }
        const size_t nStart = m_nPos;
        // The limit counts the line end too: eight characters with CR LF make 10.
        const size_t nLength = nEnd + 1 - nStart;
        m_nPos = nEnd + 1;
        if (m_bSkipping) {
            m_bSkipping = false;     // the end of a line already reported
            continue;
        }
        // The whole line has arrived and m_nPos is past it, so no skipping is needed.
        if (nLength > nMaxLine)
            return kTooLong;
        strLine.assign(m_strBytes, nStart, nLength - 1);
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        return kLine;
    }
}

void CLineInput::Compact()
{
    // m_bSkipping is kept, so an over-long line goes on being dropped after its first bytes are
    // erased.
    m_strBytes.erase(0, m_nPos);
    m_nPos = 0;
}

void CLineInput::Clear()
{
    m_strBytes.clear();
    m_nPos = 0;
    m_bSkipping = false;
}
