// platform/ReactorImpl.h
//
// The reactor's own state, shared by its three source files (not for other code):
// Reactor.cpp (the turn, dispatch and the CReactor calls), ReactorSockets.cpp (socket
// selection over epoll) and ReactorTimers.cpp (socket timers, one-shots, the timerfd).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

#include "platform/Reactor.h"

namespace reactor {

using CClock = std::chrono::steady_clock;
using CTimePoint = CClock::time_point;

constexpr int kMaxEvents = 256;

// One selected socket.
struct CSelection {
    CWnd* m_pWnd = nullptr;
    uint32_t m_dwMask = 0;
    bool m_bListener = false;
    bool m_bReadArmed = true;
    bool m_bAcceptArmed = true;
    bool m_bWriteArmed = false;
    bool m_bCloseDone = false;   // FD_CLOSE posted (or the connection is dead): no more input
    bool m_bStalled = false;     // input seen that nothing can report until the next recv
    int m_nReadHolds = 0;        // reasons not to read it now (a reply on its way, say)
    bool m_bReadQueued = false;  // an FD_READ of it waits in the queue
    uint32_t m_dwInterest = 0;   // what the socket set holds for it (0: not in the set)
};

// A posted notification or a socket timer expiry.
struct CPosted {
    bool m_bTimer = false;
    int m_hSocket = 0;
    uint32_t m_dwEventWord = 0;
    CWnd* m_pWnd = nullptr;
    unsigned m_nTimerId = 0;
};

struct CSocketTimer {
    unsigned m_nMilliseconds = 0;
    CTimePoint m_deadline;
    bool m_bQueued = false;      // an expiry waits in the queue; no second one is posted
};

struct COneShot {
    CTimePoint m_deadline;
    std::function<void()> m_fn;
};

using CTimerKey = std::pair<CWnd*, unsigned>;

inline int MillisecondsUntil(CTimePoint deadline, CTimePoint now)
{
    if (deadline <= now)
        return 0;
    const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    return nMs > 0x7fffffff ? 0x7fffffff : static_cast<int>(nMs);
}

}  // namespace reactor

using namespace reactor;         // the three reactor files alone include this header

class CReactor::CImpl {
public:
    CImpl();
    ~CImpl();

    // Socket side.
    int Select(int hSocket, CWnd* pWnd, uint32_t dwMask);
    void Inherit(int hListener, int hAccepted);
    void Deselect(int hSocket);
    void Arm(int hSocket, bool CSelection::*pFlag);
    void PostKnownRead(int hSocket);
    void HoldRead(int hSocket, int nDelta);
    int UpdateInterest(int hSocket, CSelection& sel, bool bDrop = true);
    void CollectSockets(int nTimeoutMs);
    void OnReady(int hSocket, uint32_t dwEvents);
    void Post(int hSocket, uint32_t dwEventWord);
    void PostRead(int hSocket, CSelection& sel);

    // Timers.
    unsigned SetTimer(CWnd* pWnd, unsigned nId, unsigned nMilliseconds);
    void KillTimer(CWnd* pWnd, unsigned nId);
    void CollectTimers(CTimePoint now);
    void RunOneShots(CTimePoint now);
    void RunShellCallback(const std::function<void()>& fn, const char* pszWhat);

    // Dispatch.
    bool IsDispatchable(const CPosted& posted) const;
    bool DispatchNext();
    void DispatchOne(const CPosted& posted);
    void Report(const std::string& strWhat);
    void RunDeferred();
    void Process(const epoll_event* pEvents, int nCount);
    void SyncSignal();
    void ArmTimerDescriptor();
    int NextTimeoutMs() const;
    bool HasDispatchable() const;
    bool RunBeforeWait();

    CSocketSink* m_pSink = nullptr;
    int m_fdOuter = -1;
    int m_fdSockets = -1;
    int m_fdSignal = -1;
    int m_fdTimer = -1;
    CTimePoint m_armedDeadline = CTimePoint::max();   // what m_fdTimer is set to (max: disarmed)
    bool m_bSignalled = false;
    bool m_bQuit = false;
    int m_nDepth = 0;
    int m_nLoopDepth = 0;        // Run / RunReady on the stack
    int m_nInSet = 0;            // sockets currently in the socket set
    bool m_bSocketsBusy = false; // the last look at the socket set found something
    int m_nHolds = 0;            // read holds over all sockets

    std::unordered_map<int, CSelection> m_selections;
    std::deque<CPosted> m_queue;
    std::map<CTimerKey, CSocketTimer> m_timers;
    std::set<std::pair<CTimePoint, CTimerKey>> m_deadlines;   // the timers not queued, soonest first
    std::map<unsigned, COneShot> m_oneShots;
    unsigned m_nNextOneShot = 1;
    std::map<int, std::function<void()>> m_watches;
    std::vector<std::function<void()>> m_deferred;
    std::function<bool()> m_fnBeforeWait;
};
