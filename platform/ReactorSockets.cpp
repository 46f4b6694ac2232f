// platform/ReactorSockets.cpp
//
// The reactor's socket side: selection, arm flags, epoll interest, and readiness turned
// into notifications (the overview is at the top of Reactor.cpp).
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
    PostRead(hSocket, sel);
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
            PostRead(hSocket, sel);
        } else {
            sel.m_bStalled = true;       // nothing to say until the next recv
        }
    }
    if (sel.m_bCloseDone && (dwEvents & (EPOLLHUP | EPOLLERR)) && !(dwEvents & EPOLLOUT))
        sel.m_bStalled = true;           // a dead socket that would only report its hang-up
    UpdateInterest(hSocket, sel, m_queue.size() == nQueuedBefore || sel.m_bCloseDone);
}

// An FD_READ is noted on its selection, so that one already queued is not posted again.
void CReactor::CImpl::PostRead(int hSocket, CSelection& sel)
{
    sel.m_bReadQueued = true;
    Post(hSocket, FD_READ);
}

void CReactor::CImpl::Post(int hSocket, uint32_t dwEventWord)
{
    CPosted posted;
    posted.m_hSocket = hSocket;
    posted.m_dwEventWord = dwEventWord;
    m_queue.push_back(posted);
}
