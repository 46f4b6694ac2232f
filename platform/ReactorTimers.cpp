// platform/ReactorTimers.cpp
//
// The reactor's timers: repeating socket timers keyed by (window, id), one-shots, and
// the timerfd that makes the poll descriptor readable when one is due.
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
