// cmd/kelvrad/ConsoleSinks.h
//
// The daemon's stand-ins for the window: the trace list writes each shown line to
// standard output, the operator message writes its text to standard error, and the
// dialog fallbacks are cancelled. Every line goes out in one write(2), and control
// bytes inside a trace line are written as \xNN so that a line can never split or fake
// one in the log (peer input such as a command line reaches the trace). An operator
// message is the program's own text, laid out in lines as the window's box shows it:
// each of its lines is one line of output, written alike (no prefix, control bytes
// other than the line breaks escaped), all of them in one write(2).
#pragma once

#include <cstdio>
#include <string>

#include "net/DialogHost.h"
#include "platform/OperatorMessage.h"
#include "platform/TraceList.h"

// The text with every byte below 0x20, and 0x7F, written as \xNN (two hex digits).
std::string EscapeControlBytes(const std::string& strText);

// The lines of an operator message: LF and CR LF end a line, a break at the very end
// ends nothing, and each line is escaped as a trace line is. Joined by LF, without the
// last one.
std::string MessageLines(const std::string& strText);

// The line and its LF in one write(2) (the rest again only if the write was cut
// short), so that the lines of several worker processes on one output never mix.
void WriteWholeLine(int fd, const std::string& strLine);

class CStdoutTraceList : public CTraceList {
public:
    explicit CStdoutTraceList(std::FILE* pOut = stdout) : m_pOut(pOut) {}
    int GetCount() const override { return m_nCount; }
    void ResetContent() override { m_nCount = 0; }     // written lines stay written
    void AddString(const std::string& strLine) override;
    void SetTopIndex(int) override {}

private:
    std::FILE* m_pOut;
    int m_nCount = 0;
};

class CStderrMessage : public COperatorMessage {
public:
    explicit CStderrMessage(std::FILE* pOut = stderr) : m_pOut(pOut) {}
    void Show(const std::string& strText) override;

private:
    std::FILE* m_pOut;
};

class CCancelDialogs : public CDialogHost {
public:
    bool RunBindDialog(int&, std::string&, unsigned&) override { return false; }
    bool RunSendDialog(std::string&) override { return false; }
};
