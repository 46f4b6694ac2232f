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
// This file holds the turn, dispatch and the CReactor calls; the socket side is in
// ReactorSockets.cpp, the timers in ReactorTimers.cpp, the shared state in ReactorImpl.h.
#include "platform/Reactor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Exception.h"
#include "platform/PosixSocket.h"
#include "platform/ReactorImpl.h"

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
