// platform/Reactor.cpp
//
// CReactor over epoll, level-triggered. Two epoll sets:
//   the socket set  - every selected socket, looked at once a turn without waiting;
//   the outer set   - the socket set's own descriptor, an eventfd that is readable while
//                     posted work waits (queue, deferred calls), a timerfd armed for the
//                     next timer deadline, and the shell descriptors.
// The outer set is the poll descriptor: it is readable whenever RunReady has work (a
// timer set from outside the loop included), so an outer loop (Qt's socket notifier)
// can drive the reactor.
//
// Each selected socket carries arm flags. A notification is posted once and its flag
// cleared; the socket's recv, accept or blocked send re-arms it. The epoll interest of a
// socket is recomputed from its flags, so a level-triggered descriptor that has nothing
// to say is never reported again until re-armed.
//
// Errors: handlers' exceptions stop at DispatchOne and go to the sink's
// ReportDispatchFailure (or standard error when there is no sink for shell callbacks).
#include "platform/Reactor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Exception.h"
#include "platform/PosixSocket.h"

namespace {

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

int MillisecondsUntil(CTimePoint deadline, CTimePoint now)
{
    if (deadline <= now)
        return 0;
    const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    return nMs > 0x7fffffff ? 0x7fffffff : static_cast<int>(nMs);
}

}  // namespace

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

CReactor::CImpl::CImpl()
{
    // Handle 0 means "no socket" to the socket objects: make sure none of ours is 0-2.
    EnsureStandardDescriptors();
    // A peer that resets while TLS writes to it (OpenSSL writes without MSG_NOSIGNAL)
    // must cost that connection, not the process: every program that runs the loop
    // ignores SIGPIPE and sees EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    m_fdOuter = epoll_create1(EPOLL_CLOEXEC);
    m_fdSockets = epoll_create1(EPOLL_CLOEXEC);
    m_fdSignal = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_fdTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (m_fdOuter < 0 || m_fdSockets < 0 || m_fdSignal < 0 || m_fdTimer < 0) {
        std::perror("reactor");
        std::abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_fdSockets;
    epoll_ctl(m_fdOuter, EPOLL_CTL_ADD, m_fdSockets, &ev);
    ev.data.fd = m_fdSignal;
    epoll_ctl(m_fdOuter, EPOLL_CTL_ADD, m_fdSignal, &ev);
    ev.data.fd = m_fdTimer;
    epoll_ctl(m_fdOuter, EPOLL_CTL_ADD, m_fdTimer, &ev);
}

CReactor::CImpl::~CImpl()
{
    m_pSink = nullptr;                   // the manager is gone by now
    RunDeferred();
    close(m_fdTimer);
    close(m_fdSignal);
    close(m_fdSockets);
    close(m_fdOuter);
}

// --- socket selection ----------------------------------------------------------------

int CReactor::CImpl::Select(int hSocket, CWnd* pWnd, uint32_t dwMask)
{
    if (hSocket <= 0 || fcntl(hSocket, F_GETFD) < 0) {
        errno = EBADF;
        return -1;
    }
    int nListening = 0;
    socklen_t nLen = sizeof nListening;
    const bool bListener =
        getsockopt(hSocket, SOL_SOCKET, SO_ACCEPTCONN, &nListening, &nLen) == 0 && nListening != 0;
    CSelection& sel = m_selections[hSocket];
    const uint32_t dwInterest = sel.m_dwInterest;
    const int nHolds = sel.m_nReadHolds;
    sel = CSelection{};
    sel.m_dwInterest = dwInterest;
    sel.m_nReadHolds = nHolds;
    sel.m_pWnd = pWnd;
    sel.m_dwMask = dwMask;
    sel.m_bListener = bListener;
    sel.m_bWriteArmed = !bListener;      // a connected socket reports FD_WRITE once
    if (UpdateInterest(hSocket, sel) != 0) {
        const int nError = errno;
        m_selections.erase(hSocket);
        errno = nError;
        return -1;
    }
    return 0;
}

void CReactor::CImpl::Inherit(int hListener, int hAccepted)
{
    const auto it = m_selections.find(hListener);
    if (it == m_selections.end() || hAccepted <= 0)
        return;
    if (m_selections.count(hAccepted) != 0)
        Deselect(hAccepted);             // a stale record of a reused descriptor
    CSelection sel;
    sel.m_pWnd = it->second.m_pWnd;
    sel.m_dwMask = it->second.m_dwMask;
    sel.m_bWriteArmed = true;            // FD_WRITE once after accept
    CSelection& stored = m_selections[hAccepted] = sel;
    UpdateInterest(hAccepted, stored);
}

void CReactor::CImpl::Deselect(int hSocket)
{
    const auto it = m_selections.find(hSocket);
    if (it != m_selections.end()) {
        if (it->second.m_dwInterest != 0) {
            epoll_ctl(m_fdSockets, EPOLL_CTL_DEL, hSocket, nullptr);
            --m_nInSet;
        }
        m_nHolds -= it->second.m_nReadHolds;
        m_selections.erase(it);
    }
    std::erase_if(m_queue, [hSocket](const CPosted& p) { return !p.m_bTimer && p.m_hSocket == hSocket; });
    SyncSignal();
}

void CReactor::CImpl::Arm(int hSocket, bool CSelection::*pFlag)
{
    const auto it = m_selections.find(hSocket);
    if (it == m_selections.end())
        return;
    it->second.*pFlag = true;
    if (pFlag == &CSelection::m_bReadArmed)
        it->second.m_bStalled = false;
    UpdateInterest(hSocket, it->second, false);
}

// The recv just made left data queued, so the socket is readable: the notification
// OnReady would post after the next look at the socket set is posted now. Its epoll
// interest is left as it is (it is normally re-armed by the next recv).
void CReactor::CImpl::PostKnownRead(int hSocket)
{
    const auto it = m_selections.find(hSocket);
    if (it == m_selections.end())
        return;
    CSelection& sel = it->second;
    if (sel.m_bListener || sel.m_bCloseDone || !(sel.m_dwMask & FD_READ)) {
        Arm(hSocket, &CSelection::m_bReadArmed);
        return;
    }
    if (sel.m_bReadQueued)
        return;                          // one FD_READ waits already: it says the same
    sel.m_bReadArmed = false;
    sel.m_bStalled = false;
    Post(hSocket, FD_READ);
    m_bSocketsBusy = true;
}

void CReactor::CImpl::HoldRead(int hSocket, int nDelta)
{
    const auto it = m_selections.find(hSocket);
    if (it == m_selections.end())
        return;
    const int nBefore = it->second.m_nReadHolds;
    it->second.m_nReadHolds = std::max(0, nBefore + nDelta);
    m_nHolds += it->second.m_nReadHolds - nBefore;
    SyncSignal();
}

// With bDrop false, interest is only added: a socket whose notification was just
// posted is normally re-armed by its handler before the next wait, so dropping and
// re-adding it would cost two system calls per event. If it is reported again while
// unarmed, OnReady drops the interest then.
int CReactor::CImpl::UpdateInterest(int hSocket, CSelection& sel, bool bDrop)
{
    uint32_t dwWant = 0;
    bool bIn = false;
    if (sel.m_bListener) {
        bIn = (sel.m_dwMask & FD_ACCEPT) && sel.m_bAcceptArmed;
    } else if (!sel.m_bCloseDone && !sel.m_bStalled) {
        const bool bRead = (sel.m_dwMask & FD_READ) != 0;
        // FD_CLOSE comes only after the data before it has been read, so while a read
        // is unanswered the socket is not watched for the peer's close either.
        bIn = (bRead && sel.m_bReadArmed) || ((sel.m_dwMask & FD_CLOSE) && (!bRead || sel.m_bReadArmed));
    }
    if (bIn)
        dwWant |= EPOLLIN | EPOLLRDHUP;
    if ((sel.m_dwMask & FD_WRITE) && sel.m_bWriteArmed && !(sel.m_bCloseDone && sel.m_bStalled))
        dwWant |= EPOLLOUT;
    if (!bDrop)
        dwWant |= sel.m_dwInterest;
    if (dwWant == sel.m_dwInterest)
        return 0;
    epoll_event ev{};
    ev.events = dwWant;
    ev.data.fd = hSocket;
    int nResult = 0;
    if (dwWant == 0) {
        nResult = epoll_ctl(m_fdSockets, EPOLL_CTL_DEL, hSocket, nullptr);
        --m_nInSet;
    } else if (sel.m_dwInterest == 0) {
        nResult = epoll_ctl(m_fdSockets, EPOLL_CTL_ADD, hSocket, &ev);
        if (nResult != 0 && errno == EEXIST)
            nResult = epoll_ctl(m_fdSockets, EPOLL_CTL_MOD, hSocket, &ev);
        if (nResult == 0)
            ++m_nInSet;
    } else {
        nResult = epoll_ctl(m_fdSockets, EPOLL_CTL_MOD, hSocket, &ev);
        if (nResult != 0 && errno == ENOENT) {
            // The descriptor was closed and reopened without a Deselect.
            nResult = epoll_ctl(m_fdSockets, EPOLL_CTL_ADD, hSocket, &ev);
        }
    }
    if (nResult == 0 || dwWant == 0)
        sel.m_dwInterest = dwWant;
    return nResult;
}

void CReactor::CImpl::CollectSockets(int nTimeoutMs)
{
    epoll_event events[kMaxEvents];
    const int nCount = epoll_wait(m_fdSockets, events, kMaxEvents, nTimeoutMs);
    m_bSocketsBusy = nCount > 0;
    for (int i = 0; i < nCount; ++i)
        OnReady(events[i].data.fd, events[i].events);
}

// Turns one readiness report into at most one FD_WRITE and one input notification.
void CReactor::CImpl::OnReady(int hSocket, uint32_t dwEvents)
{
    const auto it = m_selections.find(hSocket);
    if (it == m_selections.end())
        return;
    CSelection& sel = it->second;
    const size_t nQueuedBefore = m_queue.size();
    if ((dwEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && sel.m_bWriteArmed && (sel.m_dwMask & FD_WRITE)) {
        sel.m_bWriteArmed = false;
        Post(hSocket, FD_WRITE);
    }
    const uint32_t dwInput = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
    if (sel.m_bListener) {
        if ((dwEvents & EPOLLIN) && sel.m_bAcceptArmed) {
            sel.m_bAcceptArmed = false;
            Post(hSocket, FD_ACCEPT);
        }
    } else if ((dwEvents & dwInput) && !sel.m_bCloseDone) {
        int nError = 0;
        if (dwEvents & EPOLLERR) {
            socklen_t nLen = sizeof nError;
            getsockopt(hSocket, SOL_SOCKET, SO_ERROR, &nError, &nLen);
        }
        const bool bPeerClosed = (dwEvents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        int nUnread = 0;                 // asked only when it decides between FD_READ and FD_CLOSE
        if (bPeerClosed)
            ioctl(hSocket, FIONREAD, &nUnread);
        const bool bReadable = (sel.m_dwMask & FD_READ) && sel.m_bReadArmed;
        if (nError != 0 || (bPeerClosed && nUnread == 0)) {
            sel.m_bCloseDone = true;
            if (sel.m_dwMask & FD_CLOSE)
                Post(hSocket, FD_CLOSE | (static_cast<uint32_t>(nError & 0xffff) << 16));
        } else if (bReadable && (nUnread > 0 || !bPeerClosed)) {
            sel.m_bReadArmed = false;
            Post(hSocket, FD_READ);
        } else {
            sel.m_bStalled = true;       // nothing to say until the next recv
        }
    }
    if (sel.m_bCloseDone && (dwEvents & (EPOLLHUP | EPOLLERR)) && !(dwEvents & EPOLLOUT))
        sel.m_bStalled = true;           // a dead socket that would only report its hang-up
    UpdateInterest(hSocket, sel, m_queue.size() == nQueuedBefore || sel.m_bCloseDone);
}

void CReactor::CImpl::Post(int hSocket, uint32_t dwEventWord)
{
    if ((dwEventWord & 0xffff) == FD_READ) {
        const auto it = m_selections.find(hSocket);
        if (it != m_selections.end())
            it->second.m_bReadQueued = true;
    }
    CPosted posted;
    posted.m_hSocket = hSocket;
    posted.m_dwEventWord = dwEventWord;
    m_queue.push_back(posted);
}

// --- timers --------------------------------------------------------------------------

// Setting a timer again restarts its full interval; an expiry already queued goes.
unsigned CReactor::CImpl::SetTimer(CWnd* pWnd, unsigned nId, unsigned nMilliseconds)
{
    KillTimer(pWnd, nId);
    const CTimerKey key{pWnd, nId};
    CSocketTimer& timer = m_timers[key];
    timer.m_nMilliseconds = nMilliseconds;
    timer.m_deadline = CClock::now() + std::chrono::milliseconds(nMilliseconds);
    m_deadlines.insert({timer.m_deadline, key});
    ArmTimerDescriptor();
    return nId;
}

void CReactor::CImpl::KillTimer(CWnd* pWnd, unsigned nId)
{
    const auto it = m_timers.find({pWnd, nId});
    if (it == m_timers.end())
        return;
    if (!it->second.m_bQueued)
        m_deadlines.erase({it->second.m_deadline, it->first});
    m_timers.erase(it);
    // An expiry already posted goes with its timer: it must not reach whatever is
    // registered under that id next.
    std::erase_if(m_queue, [pWnd, nId](const CPosted& p) {
        return p.m_bTimer && p.m_pWnd == pWnd && p.m_nTimerId == nId;
    });
    SyncSignal();
}

// A due timer posts one expiry; its next deadline counts from now and enters the
// deadline set again when that expiry has been dispatched.
void CReactor::CImpl::CollectTimers(CTimePoint now)
{
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
        const CTimerKey key = m_deadlines.begin()->second;
        m_deadlines.erase(m_deadlines.begin());
        CSocketTimer& timer = m_timers[key];
        timer.m_bQueued = true;
        timer.m_deadline = now + std::chrono::milliseconds(timer.m_nMilliseconds);
        CPosted posted;
        posted.m_bTimer = true;
        posted.m_pWnd = key.first;
        posted.m_nTimerId = key.second;
        m_queue.push_back(posted);
    }
}

void CReactor::CImpl::RunOneShots(CTimePoint now)
{
    std::vector<unsigned> due;
    for (const auto& [nId, oneShot] : m_oneShots)
        if (oneShot.m_deadline <= now)
            due.push_back(nId);
    for (unsigned nId : due) {
        const auto it = m_oneShots.find(nId);
        if (it == m_oneShots.end())
            continue;                    // cancelled by an earlier one
        const std::function<void()> fn = std::move(it->second.m_fn);
        m_oneShots.erase(it);
        RunShellCallback(fn, "timer");
    }
}

// A shell descriptor's handler or a one-shot: a dispatch as a notification's is, so an
// object it destroys is freed only after it returns, and its exceptions stop here.
void CReactor::CImpl::RunShellCallback(const std::function<void()>& fn, const char* pszWhat)
{
    ++m_nDepth;
    try {
        fn();
    } catch (const std::exception& e) {
        Report(std::string("Exception in ") + pszWhat + " handler: " + e.what());
    } catch (...) {
        Report(std::string("Exception in ") + pszWhat + " handler: unknown");
    }
    --m_nDepth;
    if (m_nDepth == 0)
        RunDeferred();
}

// --- dispatch ------------------------------------------------------------------------

bool CReactor::CImpl::IsDispatchable(const CPosted& posted) const
{
    if (posted.m_bTimer || (posted.m_dwEventWord & 0xffff) != FD_READ)
        return true;
    const auto it = m_selections.find(posted.m_hSocket);
    return it == m_selections.end() || it->second.m_nReadHolds == 0;
}

bool CReactor::CImpl::HasDispatchable() const
{
    if (m_nHolds == 0)
        return !m_queue.empty();
    return std::any_of(m_queue.begin(), m_queue.end(),
                       [this](const CPosted& p) { return IsDispatchable(p); });
}

// Takes the first queued notification that may run now (a held FD_READ stays queued).
bool CReactor::CImpl::DispatchNext()
{
    const auto it = m_nHolds == 0 ? m_queue.begin() : std::find_if(m_queue.begin(), m_queue.end(),
                                 [this](const CPosted& p) { return IsDispatchable(p); });
    if (it == m_queue.end())
        return false;
    const CPosted posted = *it;
    m_queue.erase(it);
    if (!posted.m_bTimer && (posted.m_dwEventWord & 0xffff) == FD_READ) {
        const auto sel = m_selections.find(posted.m_hSocket);
        if (sel != m_selections.end())
            sel->second.m_bReadQueued = false;
    }
    if (posted.m_bTimer) {
        const auto timer = m_timers.find({posted.m_pWnd, posted.m_nTimerId});
        if (timer != m_timers.end()) {
            timer->second.m_bQueued = false;
            m_deadlines.insert({timer->second.m_deadline, timer->first});
        }
    }
    DispatchOne(posted);
    if (m_nDepth == 0)
        RunDeferred();
    return true;
}

// Every socket event and timer expiry enters the core here.
void CReactor::CImpl::DispatchOne(const CPosted& posted)
{
    if (!m_pSink)
        return;
    ++m_nDepth;
    try {
        if (posted.m_bTimer)
            m_pSink->OnSocketTimer(posted.m_nTimerId);
        else
            m_pSink->OnSocketMessage(posted.m_hSocket, posted.m_dwEventWord);
    } catch (const CFileException& e) {
        Report(std::string("File exception in event handler: ") + e.what());
    } catch (const CArchiveException& e) {
        Report(std::string("Archive exception in event handler: ") + e.what());
    } catch (const std::exception& e) {
        Report(std::string("Exception in event handler: ") + e.what());
    } catch (...) {
        Report("Exception in event handler: unknown");
    }
    --m_nDepth;
}

void CReactor::CImpl::Report(const std::string& strWhat)
{
    try {
        if (m_pSink) {
            m_pSink->ReportDispatchFailure(strWhat);
            return;
        }
    } catch (...) {
    }
    std::fprintf(stderr, "%s\n", strWhat.c_str());
}

void CReactor::CImpl::RunDeferred()
{
    while (!m_deferred.empty()) {
        std::vector<std::function<void()>> deferred;
        deferred.swap(m_deferred);
        for (auto& fn : deferred) {
            try {
                fn();
            } catch (...) {
                Report("Exception in deferred call");
            }
        }
    }
}

// One turn of the loop (the phases of Reactor.h): what the socket set reports, due
// socket timers, every notification queued before this turn that may run, ready shell
// descriptors (completions of the work queues among them), due one-shot timers.
// Notifications posted during the turn wait for the next one, behind what others
// posted: a session that reposts its own FD_READ cannot keep the loop to itself.
void CReactor::CImpl::Process(const epoll_event* pEvents, int nCount)
{
    CollectSockets(0);
    const CTimePoint now = CClock::now();
    CollectTimers(now);
    for (size_t n = m_queue.size(); n > 0 && !m_bQuit; --n)
        if (!DispatchNext())
            break;
    for (int i = 0; i < nCount && !m_bQuit; ++i) {
        const int fd = pEvents[i].data.fd;
        if (fd == m_fdTimer) {
            uint64_t nExpiries = 0;
            if (read(m_fdTimer, &nExpiries, sizeof nExpiries) > 0)
                m_armedDeadline = CTimePoint::max();   // spent: set again below
            continue;
        }
        if (fd == m_fdSockets || fd == m_fdSignal)
            continue;
        const auto it = m_watches.find(fd);
        if (it == m_watches.end())
            continue;                    // unwatched by an earlier callback
        const std::function<void()> fn = it->second;
        RunShellCallback(fn, "descriptor");
    }
    if (!m_bQuit)
        RunOneShots(CClock::now());
    if (m_nDepth == 0)
        RunDeferred();
    SyncSignal();
    ArmTimerDescriptor();
}

// The before-wait work; true when it did something. Its exceptions stop here.
bool CReactor::CImpl::RunBeforeWait()
{
    if (!m_fnBeforeWait)
        return false;
    const std::function<bool()> fn = m_fnBeforeWait;   // it may replace itself
    try {
        return fn();
    } catch (const std::exception& e) {
        Report(std::string("Exception in before-wait handler: ") + e.what());
    } catch (...) {
        Report("Exception in before-wait handler: unknown");
    }
    return true;
}

void CReactor::CImpl::SyncSignal()
{
    const bool bWant = !m_deferred.empty() || HasDispatchable();
    if (bWant == m_bSignalled)
        return;
    uint64_t nValue = 1;
    if (bWant) {
        if (write(m_fdSignal, &nValue, sizeof nValue) < 0)
            return;
    } else if (read(m_fdSignal, &nValue, sizeof nValue) < 0) {
        return;
    }
    m_bSignalled = bWant;
}

// Keeps the timerfd on the soonest deadline of any timer, so the poll descriptor turns
// readable when a timer is due even if nobody asked GetNextTimeoutMs since it was set.
void CReactor::CImpl::ArmTimerDescriptor()
{
    CTimePoint next = m_deadlines.empty() ? CTimePoint::max() : m_deadlines.begin()->first;
    for (const auto& [nId, oneShot] : m_oneShots)
        next = std::min(next, oneShot.m_deadline);
    if (next == m_armedDeadline)
        return;
    itimerspec when{};
    if (next != CTimePoint::max()) {
        const auto nNs = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
        when.it_value.tv_sec = static_cast<time_t>(nNs / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(nNs % 1000000000);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1;   // zero would disarm it
    }
    if (timerfd_settime(m_fdTimer, TFD_TIMER_ABSTIME, &when, nullptr) == 0)
        m_armedDeadline = next;
}

int CReactor::CImpl::NextTimeoutMs() const
{
    if (m_bQuit || !m_deferred.empty() || HasDispatchable())
        return 0;
    const CTimePoint now = CClock::now();
    int nTimeoutMs = -1;
    auto consider = [&](CTimePoint deadline) {
        const int nMs = MillisecondsUntil(deadline, now);
        nTimeoutMs = nTimeoutMs < 0 ? nMs : std::min(nTimeoutMs, nMs);
    };
    if (!m_deadlines.empty())
        consider(m_deadlines.begin()->first);
    for (const auto& [nId, oneShot] : m_oneShots)
        consider(oneShot.m_deadline);
    return nTimeoutMs;
}

// --- CReactor ------------------------------------------------------------------------

CReactor& CReactor::Get()
{
    static CReactor reactor;
    return reactor;
}

CReactor::CReactor() : m_pImpl(std::make_unique<CImpl>()) {}
CReactor::~CReactor() = default;

void CReactor::SetSink(CSocketSink* pSink) { m_pImpl->m_pSink = pSink; }
CSocketSink* CReactor::GetSink() const { return m_pImpl->m_pSink; }

int CReactor::Select(int hSocket, CWnd* pWnd, uint32_t dwEventMask)
{
    return m_pImpl->Select(hSocket, pWnd, dwEventMask);
}

void CReactor::InheritSelection(int hListener, int hAccepted) { m_pImpl->Inherit(hListener, hAccepted); }
void CReactor::Deselect(int hSocket) { m_pImpl->Deselect(hSocket); }
void CReactor::EnableRead(int hSocket) { m_pImpl->Arm(hSocket, &CSelection::m_bReadArmed); }
void CReactor::EnableReadWithDataQueued(int hSocket) { m_pImpl->PostKnownRead(hSocket); }
void CReactor::EnableAccept(int hSocket) { m_pImpl->Arm(hSocket, &CSelection::m_bAcceptArmed); }
void CReactor::EnableWrite(int hSocket) { m_pImpl->Arm(hSocket, &CSelection::m_bWriteArmed); }
void CReactor::HoldRead(int hSocket) { m_pImpl->HoldRead(hSocket, 1); }
void CReactor::ReleaseRead(int hSocket) { m_pImpl->HoldRead(hSocket, -1); }

bool CReactor::IsSelected(int hSocket) const
{
    return m_pImpl->m_selections.count(hSocket) != 0;
}

unsigned CReactor::SetTimer(CWnd* pWnd, unsigned nId, unsigned nMilliseconds)
{
    return m_pImpl->SetTimer(pWnd, nId, nMilliseconds);
}

void CReactor::KillTimer(CWnd* pWnd, unsigned nId) { m_pImpl->KillTimer(pWnd, nId); }

bool CReactor::HasTimer(CWnd* pWnd, unsigned nId) const
{
    return m_pImpl->m_timers.count({pWnd, nId}) != 0;
}

int CReactor::GetDispatchDepth() const { return m_pImpl->m_nDepth; }

void CReactor::DeferUntilOuter(std::function<void()> fn)
{
    if (m_pImpl->m_nDepth == 0) {
        fn();
        return;
    }
    m_pImpl->m_deferred.push_back(std::move(fn));
    m_pImpl->SyncSignal();
}

void CReactor::SetBeforeWait(std::function<bool()> fn) { m_pImpl->m_fnBeforeWait = std::move(fn); }

// A descriptor's readability into one of the two epoll sets; true when it was added.
static bool AddReadInterest(int fdSet, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(fdSet, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void CReactor::WatchDescriptor(int fd, std::function<void()> fnReadable)
{
    CImpl& impl = *m_pImpl;
    const bool bNew = impl.m_watches.count(fd) == 0;
    impl.m_watches[fd] = std::move(fnReadable);
    if (bNew)
        AddReadInterest(impl.m_fdOuter, fd);
}

void CReactor::UnwatchDescriptor(int fd)
{
    if (m_pImpl->m_watches.erase(fd) != 0)
        epoll_ctl(m_pImpl->m_fdOuter, EPOLL_CTL_DEL, fd, nullptr);
}

unsigned CReactor::SetOneShot(unsigned nMilliseconds, std::function<void()> fn)
{
    const unsigned nId = m_pImpl->m_nNextOneShot++;
    m_pImpl->m_oneShots[nId] = COneShot{CClock::now() + std::chrono::milliseconds(nMilliseconds), std::move(fn)};
    m_pImpl->ArmTimerDescriptor();
    return nId;
}

// A cancelled deadline may leave the timerfd early; that costs one empty round only.
void CReactor::CancelOneShot(unsigned nId) { m_pImpl->m_oneShots.erase(nId); }

// While sockets keep having input the outer set is looked at without waiting, so its
// descriptors (completions, signals) and the timers are seen every turn.
void CReactor::Run()
{
    CImpl& impl = *m_pImpl;
    ++impl.m_nLoopDepth;
    epoll_event events[kMaxEvents];
    while (!impl.m_bQuit) {
        impl.RunBeforeWait();
        if (impl.m_bQuit)
            break;
        const int nTimeoutMs = impl.m_bSocketsBusy ? 0 : impl.NextTimeoutMs();
        const int nCount = epoll_wait(impl.m_fdOuter, events, kMaxEvents, nTimeoutMs);
        impl.Process(events, nCount > 0 ? nCount : 0);
    }
    impl.m_bQuit = false;
    impl.SyncSignal();
    --impl.m_nLoopDepth;
}

void CReactor::Quit()
{
    m_pImpl->m_bQuit = true;
    m_pImpl->SyncSignal();
}

void CReactor::RunReady()
{
    CImpl& impl = *m_pImpl;
    ++impl.m_nLoopDepth;
    epoll_event events[kMaxEvents];
    const int nCount = epoll_wait(impl.m_fdOuter, events, kMaxEvents, 0);
    impl.Process(events, nCount > 0 ? nCount : 0);
    impl.RunBeforeWait();
    impl.SyncSignal();
    --impl.m_nLoopDepth;
}

bool CReactor::IsInLoop() const { return m_pImpl->m_nLoopDepth > 0; }

int CReactor::GetPollDescriptor() const { return m_pImpl->m_fdOuter; }
int CReactor::GetNextTimeoutMs() const { return m_pImpl->NextTimeoutMs(); }
