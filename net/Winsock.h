// net/Winsock.h
//
// CWinsock: the one socket manager. Starts and stops the socket layer, keeps the
// socket table (16-bit socket handle to the CSocket registered for it), turns every
// notification and timer expiry from the reactor into a virtual call on that object,
// and writes the trace.
//
// Trace: only texts that begin with "+I" or "-E" are shown; a shown line is the local
// time as "%d/%H:%M:%S," followed directly by the text, appended to the trace list,
// which is emptied first when it already holds more than 200 lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Reactor.h"

class CSocket;
class CTraceList;
class CWnd;

class CWinsock : public CSocketSink {
public:
    // How the socket layer's start-up ends. It always succeeds here; the other two let
    // the failure paths (their message boxes and the refusals that follow) be exercised.
    enum EStartup { kStartupOk, kStartupMissing, kStartupWrongVersion };

    explicit CWinsock(CTraceList* pTraceList);
    CWinsock(CTraceList* pTraceList, EStartup eStartup);
    virtual ~CWinsock();

    void Trace(std::string_view strText);
    // Whether a line of this text would be kept: only "+I" and "-E" lines are. Lines
    // that are always dropped need not be formatted at all.
    static bool IsKept(std::string_view strText)
    {
        return strText.starts_with("+I") || strText.starts_with("-E");
    }

    // Registers pSocket under its own socket for the given events (0 or SOCKET_ERROR).
    int AsyncSelect(CSocket* pSocket, CWnd* pWnd, unsigned nMessage, long lEvent);

    void OnSocketMessage(int hSocket, uint32_t dwEventWord) override;
    void OnSocketTimer(unsigned nTimerId) override;
    void ReportDispatchFailure(const std::string& strWhat) override;

    void DeleteAllSockets();

    // Destroys a socket object: at once in the outer loop; inside a nested dispatch its
    // closing steps run at once and the memory is freed when the outermost dispatch
    // returns, so a Send waiting on it can see that it is gone.
    void DestroySocket(CSocket* pSocket);

    uint16_t GetVersion(int& nMajor, int& nMinor) const;
    void GetDescription(char* pBuffer, int nSize) const;

    int m_nStartupError = 0;

    // The socket table; keys are socket handles taken as 16-bit values.
    CSocket* Lookup(uint16_t wKey) const;
    // The object registered under the handle, if it is the one with this serial and
    // its closing steps have not run: how a result that arrives later (a password check,
    // a timer of its own) finds its session, or learns that it is gone.
    CSocket* LookupLive(int hSocket, uint64_t ullSerial) const;
    bool RemoveKey(uint16_t wKey);
    void SetAt(uint16_t wKey, CSocket* pSocket);
    int GetTableCount() const;

private:
    CTraceList* m_pTraceList;
    std::map<uint16_t, CSocket*> m_socketMap;
    uint16_t m_wVersion = 0x0101;
    std::string m_strDescription;
};

// The application's manager, if one exists (set by the start-up, cleared at shutdown).
CWinsock* GetAppWinsock();
void SetAppWinsock(CWinsock* pWinsock);
