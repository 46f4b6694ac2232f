// net/Winsock.cpp
//
// CWinsock: the one socket manager. It is the reactor's sink while it lives: every
// notification and socket timer expiry arrives at OnSocketMessage / OnSocketTimer and
// goes to the object registered in the socket table. Exceptions from those handlers
// stop at the reactor's dispatch, which hands them back here to be traced.
// Objects destroyed while a dispatch is running (a Send may be waiting on them further
// up the stack) are closed at once and freed when the outermost dispatch returns.
#include "net/Winsock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "net/Socket.h"
#include "platform/PosixSocket.h"
#include "platform/TraceList.h"
#include "platform/OperatorMessage.h"

// Every trace and message text of this file, in one place.
static const char kNotFound[] = "WINSOCK.DLL Not Found!!";
static const char kWrongVersion[] = "WINSOCK.DLL version incorrect!!";
static const char kStartupLine[] = "+I Startup OK";
static const char kDescription[] = "Kelvra POSIX sockets";
static const char kSelectOk[] = "WSAAsyncSelect OK!!";
static const char kSelectFailure[] = "-E WSAAsyncSelect failure!!";
static const char kValidSocket[] = "Valid socket!";
static const char kInvalidSocket[] = "-E Invalid socket!";
static const char kCleanupOk[] = "WSACleanup OK!!";
static const char kCleanupError[] = "-E WSACleanup Error!!";
static const char kHandleTooLarge[] = "-E socket handle out of range!!";

constexpr int kMaxTraceLines = 200;
constexpr int kNotReady = 10091;          // the socket layer could not start
constexpr int kNotInitialised = 10093;    // cleanup without a start-up

// The socket layer's start-up count: each successful start-up is matched by one cleanup.
static int g_nStartups = 0;

static int StartupLayer(bool bAvailable)
{
    if (!bAvailable)
        return kNotReady;
    ++g_nStartups;
    return 0;
}

static int CleanupLayer()
{
    if (g_nStartups == 0)
        return kNotInitialised;
    --g_nStartups;
    return 0;
}

static CWinsock* g_pAppWinsock = nullptr;

CWinsock* GetAppWinsock()
{
    return g_pAppWinsock;
}

void SetAppWinsock(CWinsock* pWinsock)
{
    g_pAppWinsock = pWinsock;
}

CWinsock::CWinsock(CTraceList* pTraceList) : CWinsock(pTraceList, kStartupOk) {}

CWinsock::CWinsock(CTraceList* pTraceList, EStartup eStartup) : m_pTraceList(pTraceList)
{
    EnsureStandardDescriptors();
    RaiseDescriptorLimit();
    CReactor::Get().SetSink(this);
    m_nStartupError = StartupLayer(eStartup != kStartupMissing);
    if (m_nStartupError != 0) {
        AfxMessageBox(kNotFound);
        return;
    }
    if (eStartup == kStartupWrongVersion)
        m_wVersion = 0x0002;
    m_strDescription = kDescription;
    int nMajor = 0;
    int nMinor = 0;
    GetVersion(nMajor, nMinor);
    if (nMajor == 1 && nMinor == 1) {
        Trace(kStartupLine);
        char szVersion[32];
        std::snprintf(szVersion, sizeof szVersion, "Version:%1d.%1d!", nMajor, nMinor);
        Trace(szVersion);
        Trace(m_strDescription.substr(0, 50));
        return;
    }
    AfxMessageBox(kWrongVersion);
    CleanupLayer();
    m_nStartupError = 1;
}

CWinsock::~CWinsock()
{
    DeleteAllSockets();
    m_nStartupError = CleanupLayer();
    Trace(m_nStartupError != 0 ? kCleanupError : kCleanupOk);
    if (CReactor::Get().GetSink() == this)
        CReactor::Get().SetSink(nullptr);
    if (g_pAppWinsock == this)
        g_pAppWinsock = nullptr;
}

void CWinsock::Trace(std::string_view strText)
{
    if (!m_pTraceList || !IsKept(strText))
        return;
    if (m_pTraceList->GetCount() > kMaxTraceLines)
        m_pTraceList->ResetContent();
    char szPrefix[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local))
        std::strftime(szPrefix, sizeof szPrefix, "%d/%H:%M:%S,", &local);
    std::string strLine(szPrefix);
    strLine += strText;
    m_pTraceList->AddString(strLine);
    m_pTraceList->SetTopIndex(m_pTraceList->GetCount() - 1);
}

int CWinsock::AsyncSelect(CSocket* pSocket, CWnd* pWnd, unsigned nMessage, long lEvent)
{
    (void)nMessage;                     // there is one notification path; the number is kept for callers
    if (!pSocket || pSocket->m_hSocket == INVALID_SOCKET)
        return SOCKET_ERROR;
    if (pSocket->m_hSocket > 0xffff) {
        Trace(kHandleTooLarge);         // never let two sockets share one key
        return SOCKET_ERROR;
    }
    const int nResult = CReactor::Get().Select(pSocket->m_hSocket, pWnd, static_cast<uint32_t>(lEvent));
    if (nResult == 0) {
        SetAt(static_cast<uint16_t>(pSocket->m_hSocket), pSocket);
        Trace(kSelectOk);
    } else {
        SetLastSocketError(errno);
        Trace(kSelectFailure);
    }
    return nResult == 0 ? 0 : SOCKET_ERROR;
}

void CWinsock::OnSocketMessage(int hSocket, uint32_t dwEventWord)
{
    // The event's own line ("sd=<socket>,error=<code>") is one the filter always drops,
    // so it is not even formatted: that cost a printf per read.
    CSocket* pSocket = hSocket >= 0 && hSocket <= 0xffff ? Lookup(static_cast<uint16_t>(hSocket)) : nullptr;
    if (!pSocket) {
        Trace(kInvalidSocket);
        return;
    }
    Trace(kValidSocket);
    pSocket->DispatchEvent(hSocket, dwEventWord);
}

void CWinsock::OnSocketTimer(unsigned nTimerId)
{
    char szText[64];
    CSocket* pSocket = nTimerId <= 0xffff ? Lookup(static_cast<uint16_t>(nTimerId)) : nullptr;
    if (!pSocket) {
        std::snprintf(szText, sizeof szText, "-E(TimeOut)no this socket:%d", static_cast<int>(nTimerId));
        Trace(szText);
        return;
    }
    pSocket->OnTimeOut();               // may destroy the object: nothing touches it afterwards
    std::snprintf(szText, sizeof szText, "(TimeOut)socket ID:%d", static_cast<int>(nTimerId));
    Trace(szText);
}

void CWinsock::ReportDispatchFailure(const std::string& strWhat)
{
    Trace("-E " + strWhat);
}

// Each destruction removes its own entry; an entry that stays (registered under a key
// other than its socket) is taken out here so the walk always ends.
void CWinsock::DeleteAllSockets()
{
    while (!m_socketMap.empty()) {
        const auto it = m_socketMap.begin();
        const uint16_t wKey = it->first;
        CSocket* pSocket = it->second;
        DestroySocket(pSocket);
        const auto left = m_socketMap.find(wKey);
        if (left != m_socketMap.end() && left->second == pSocket)
            m_socketMap.erase(left);
    }
}

void CWinsock::DestroySocket(CSocket* pSocket)
{
    if (!pSocket || pSocket->m_bDestroyed)
        return;
    pSocket->m_bDestroyed = true;
    pSocket->CloseSteps();
    CReactor::Get().DeferUntilOuter([pSocket] { delete pSocket; });
}

uint16_t CWinsock::GetVersion(int& nMajor, int& nMinor) const
{
    nMajor = m_wVersion & 0xff;
    nMinor = (m_wVersion >> 8) & 0xff;
    return m_wVersion;
}

void CWinsock::GetDescription(char* pBuffer, int nSize) const
{
    if (!pBuffer || nSize <= 0)
        return;
    std::strncpy(pBuffer, m_strDescription.c_str(), static_cast<size_t>(nSize));
    pBuffer[nSize - 1] = '\0';
}

CSocket* CWinsock::Lookup(uint16_t wKey) const
{
    const auto it = m_socketMap.find(wKey);
    return it == m_socketMap.end() ? nullptr : it->second;
}

CSocket* CWinsock::LookupLive(int hSocket, uint64_t ullSerial) const
{
    if (hSocket < 0 || hSocket > 0xFFFF)
        return nullptr;
    CSocket* pSocket = Lookup(static_cast<uint16_t>(hSocket));
    if (pSocket == nullptr || pSocket->GetSerial() != ullSerial || pSocket->IsDestroyed())
        return nullptr;
    return pSocket;
}

bool CWinsock::RemoveKey(uint16_t wKey)
{
    return m_socketMap.erase(wKey) != 0;
}

void CWinsock::SetAt(uint16_t wKey, CSocket* pSocket)
{
    if (pSocket && pSocket->m_hSocket > 0xffff) {
        Trace(kHandleTooLarge);
        return;
    }
    m_socketMap[wKey] = pSocket;
}

int CWinsock::GetTableCount() const
{
    return static_cast<int>(m_socketMap.size());
}
