// platform/TraceList.h
//
// CTraceList: the four list operations the trace needs (count the lines, empty the
// list, append a line at the end, make the last line visible). The desktop window
// implements it with a list widget, the daemon with standard output, tests with a
// recording vector.
#pragma once

#include <string>

class CTraceList {
public:
    virtual ~CTraceList() = default;
    virtual int GetCount() const = 0;
    virtual void ResetContent() = 0;
    virtual void AddString(const std::string& strLine) = 0;
    virtual void SetTopIndex(int nIndex) = 0;
};
