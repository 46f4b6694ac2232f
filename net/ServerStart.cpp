// net/ServerStart.cpp
//
// Start-up and shutdown of the network core. StartServers makes the one CWinsock and
// then the SMTP listener and the POP3 listener, each created, bound and set listening
// by CSocketUtil::CreateServer and registered for accept, read, write and close events.
// Each server starts on its own: a port that is taken costs that server only, and the
// operator is told why with the utility's status text. StopServers deletes the manager,
// which destroys every listener and session without a protocol farewell.
// Ports and address come from the profile, section "Mail": "SmtpPort" (25), "Pop3Port"
// (110) and "ListenAddress" (empty: all interfaces), read at each start.

#include "net/ServerStart.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/socket.h>

#include "net/Socket.h"
#include "net/SocketUtil.h"
#include "net/Winsock.h"
#include "platform/OperatorMessage.h"
#include "platform/Profile.h"
#include "pop3/Pop3Socket.h"
#include "smtp/SmtpSocket.h"

constexpr long kEventMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;   // 0x2B
constexpr int kDefaultSmtpPort = 25;
constexpr int kDefaultPop3Port = 110;

// A port from the profile; a value that is not a whole number from 0 to 65535 gives
// the default, as a missing key does.
static int ProfilePort(const char* pszKey, int nDefault)
{
    const std::string strValue = GetProfileString("Mail", pszKey, std::to_string(nDefault));
    if (strValue.empty())
        return nDefault;
    errno = 0;
    char* pEnd = nullptr;
    const long lPort = std::strtol(strValue.c_str(), &pEnd, 10);
    if (errno != 0 || *pEnd != '\0' || lPort < 0 || lPort > 65535)
        return nDefault;
    return static_cast<int>(lPort);
}

// Creates and registers one listener; false (after the operator message, or the
// registration's own trace) when it did not come up.
static bool StartServer(CWinsock* pWinsock, CSocket* pListener, int nPort,
                        const std::string& strAddress, CWnd* pWnd)
{
    CSocketUtil util;
    if (util.CreateServer(pWinsock, SOCK_STREAM, nPort, pListener, strAddress) == nullptr) {
        AfxMessageBox(util.m_strStatus);
        if (pWinsock->m_nStartupError != 0)
            delete pListener;            // never got a socket; CreateServer left it to us
        return false;
    }
    if (pListener->AsyncSelect(pWnd, WM_SOCKET_NOTIFY, kEventMask) == SOCKET_ERROR) {
        // Unregistered, the listener would hold its port open and serve nobody; close it.
        pListener->Destroy();
        return false;
    }
    return true;
}

CServerStartResult StartServers(CTraceList* pTraceList, CWnd* pWnd)
{
    CServerStartResult result;
    CWinsock* pWinsock = new CWinsock(pTraceList);
    SetAppWinsock(pWinsock);
    const std::string strAddress = GetProfileString("Mail", "ListenAddress", "");
    result.bSmtpStarted = StartServer(pWinsock, new CSmtpSocket(pWinsock),
                                      ProfilePort("SmtpPort", kDefaultSmtpPort), strAddress, pWnd);
    result.bPop3Started = StartServer(pWinsock, new CPop3Socket(pWinsock),
                                      ProfilePort("Pop3Port", kDefaultPop3Port), strAddress, pWnd);
    return result;
}

void StopServers()
{
    CWinsock* pWinsock = GetAppWinsock();
    if (pWinsock == nullptr)
        return;
    delete pWinsock;
    SetAppWinsock(nullptr);
}
