// net/LineInput.h
//
// CLineInput: the bytes a session in the standard mode has received and not yet taken,
// taken one line at a time (up to LF; a CR before it is dropped with it). A line longer
// than its limit is reported once and dropped up to its end, however many reads it
// spans, so the session answers it once and goes on with the next line. Both sessions
// take their command lines through it; the SMTP text reads its raw lines from the same
// bytes.
#pragma once

#include <cstddef>
#include <string>

class CLineInput {
public:
    enum ETake {
        kLine,       // strLine holds the next line, without its line end
        kNeedMore,   // no whole line yet
        kTooLong,    // a line over the limit: answer it; its rest is dropped as it comes
    };

    void Append(const char* pBytes, size_t nCount) { m_strBytes.append(pBytes, nCount); }
    ETake TakeLine(size_t nMaxLine, std::string& strLine);
    // Drops the bytes taken so far (after a batch of lines has been handled).
    void Compact();
    void Clear();

    std::string m_strBytes;
    size_t m_nPos = 0;           // the first byte not yet taken
    bool m_bSkipping = false;    // the rest of an over-long line is being dropped
};
