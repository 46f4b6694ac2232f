// platform/OperatorMessage.h
//
// COperatorMessage: one modal message to the operator (OK button, exclamation icon,
// caption "Pelorin Windows Application"). The window shows a message box; the daemon
// writes one line to standard error. AfxMessageBox goes to the installed sink, or to
// standard error when none is installed.
#pragma once

#include <string>

class COperatorMessage {
public:
    virtual ~COperatorMessage() = default;
    virtual void Show(const std::string& strText) = 0;
};

// Installs the process-wide sink (null restores the standard-error default).
void SetOperatorMessageSink(COperatorMessage* pSink);

void AfxMessageBox(const std::string& strText);
