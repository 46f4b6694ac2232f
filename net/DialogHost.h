// net/DialogHost.h
//
// CDialogHost: the interactive fallbacks of Bind (no address given) and Send (no data
// given). The desktop window shows real dialogs; the daemon cancels both. Without an
// installed host both are cancelled.
#pragma once

#include <string>

class CDialogHost {
public:
    virtual ~CDialogHost() = default;
    // "bind/connect....": socket id, IP address, port. False on Cancel.
    virtual bool RunBindDialog(int& nSocketId, std::string& strIpAddress, unsigned& nPort) = 0;
    // "send dialog": multi-line text. False on Cancel.
    virtual bool RunSendDialog(std::string& strText) = 0;
};

void SetDialogHost(CDialogHost* pHost);
CDialogHost* GetDialogHost();
