// platform/Reactor.h
//
// CReactor: the one event loop of the process, on the one thread. It stands in for
// asynchronous socket selection and window timers: for every selected socket it
// produces the notification (socket handle, event word) and hands it to the installed
// CSocketSink (the socket manager); every expiry of a socket timer likewise. Posted
// notifications wait in a queue and are dispatched one at a time.
//
// Event words: low 16 bits FD_READ 1, FD_WRITE 2, FD_ACCEPT 8, FD_CLOSE 32; high 16
// bits the error of that event.
//   FD_READ   while unread data remains, re-armed by each recv (EnableRead); a recv
//             that knows more is queued posts the next one at once
//             (EnableReadWithDataQueued) instead of waiting for epoll to say so
//   FD_WRITE  once after connect/accept, and again once the socket is writable after a
//             send that would have blocked (EnableWrite)
//   FD_ACCEPT on a listener, re-armed by each accept (EnableAccept)
//   FD_CLOSE  once the peer has closed, after the data still queued before it
// A socket accepted from a selected listener inherits the listener's selection
// (InheritSelection).
//
// Every dispatch is wrapped: an exception escaping a handler is reported through the
// sink's ReportDispatchFailure and the loop carries on with the next event.
//
// The shell (daemon or desktop window) also watches descriptors of its own (signals,
// a local server, the work queues' eventfds) and one-shot timers (the start-up delay,
// a log-on delay).
//
// There is one loop and nothing runs it again from inside: no handler waits for the
// network (a send that cannot finish queues the rest and asks for FD_WRITE) or for the
// disk (that work goes to the queues of platform/WorkQueue.h). One turn of the loop:
//
//   phase               what runs                                   where it comes from
//   1 before wait       the before-wait work (SetBeforeWait)        the sync round's start
//   2 wait              epoll on the outer set; no wait while       sockets, timerfd,
//                       anything is queued or sockets were busy     eventfd, shell fds
//   3 collect sockets   readiness becomes notifications, queued     socket set
//   4 collect timers    due socket timers post their expiry         timer deadlines
//   5 dispatch          every notification and expiry queued        queue, in order;
//                       before this phase, one at a time, unless    an FD_READ posted
//                       its socket's reads are held (HoldRead)      now waits a turn
//   6 shell descriptors each ready watched descriptor's handler:    signalfd, the work
//                       the work queues' completions arrive here    queues' eventfds
//   7 one-shots         each due one-shot timer                     SetOneShot
//   8 deferred          deferred calls (DeferUntilOuter): freeing   DestroySocket
//                       of objects destroyed in phases 5-7
//
// Every handler of phases 5 to 7 runs as a dispatch (GetDispatchDepth() > 0): an object
// it destroys has its closing steps at once and is freed in phase 8, once no handler
// is running, so a handler may look at IsDestroyed() after any call. RunReady, for an
// outer loop such as Qt's, runs phases 3 to 8 and then 1, without waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CWnd;

constexpr uint32_t FD_READ = 1;
constexpr uint32_t FD_WRITE = 2;
constexpr uint32_t FD_ACCEPT = 8;
constexpr uint32_t FD_CLOSE = 32;

class CSocketSink {
public:
    virtual ~CSocketSink() = default;
    virtual void OnSocketMessage(int hSocket, uint32_t dwEventWord) = 0;
    virtual void OnSocketTimer(unsigned nTimerId) = 0;
    virtual void ReportDispatchFailure(const std::string& strWhat) = 0;
};

class CReactor {
public:
    static CReactor& Get();

    // The sink that socket notifications and socket timers go to (null: dropped).
    void SetSink(CSocketSink* pSink);
    CSocketSink* GetSink() const;

    // Socket selection. Select returns 0, or -1 with errno set.
    int Select(int hSocket, CWnd* pWnd, uint32_t dwEventMask);
    void InheritSelection(int hListener, int hAccepted);
    void Deselect(int hSocket);          // also drops its queued notifications
    void EnableRead(int hSocket);
    // After a recv that left bytes queued (the socket said so), or for a session that
    // has input of its own left to take: FD_READ is posted at once (behind what is
    // queued already, and only once), without waiting for epoll.
    void EnableReadWithDataQueued(int hSocket);
    void EnableAccept(int hSocket);
    void EnableWrite(int hSocket);       // after a send that would block
    bool IsSelected(int hSocket) const;
    // While a session must not read (a password check or a commit is out, its output
    // is over its bound), FD_READ of that socket stays queued (held). Holds nest;
    // Deselect drops them.
    void HoldRead(int hSocket);
    void ReleaseRead(int hSocket);

    // Socket timers: repeating, keyed by (window, id); setting again restarts.
    unsigned SetTimer(CWnd* pWnd, unsigned nId, unsigned nMilliseconds);
    void KillTimer(CWnd* pWnd, unsigned nId);    // also drops an expiry already queued
    bool HasTimer(CWnd* pWnd, unsigned nId) const;

    // Depth of dispatch: above 0 inside any handler the loop runs (phases 5-7).
    int GetDispatchDepth() const;
    // True while Run or RunReady is on the stack (any phase, the before-wait work too):
    // what must not run the loop again, a modal dialog say, waits until it returns.
    bool IsInLoop() const;
    // Runs fn once the outermost dispatch has returned (deferred destruction).
    void DeferUntilOuter(std::function<void()> fn);

    // Work that must be done before the loop waits (replies held back until their
    // writes are durable, say): fn runs before every wait of the loop and at the end of
    // RunReady. It returns true when it did something (it may have queued work), false
    // when it had nothing to do. An empty function removes it.
    void SetBeforeWait(std::function<bool()> fn);

    // Shell-side descriptors and one-shot timers.
    void WatchDescriptor(int fd, std::function<void()> fnReadable);
    void UnwatchDescriptor(int fd);
    unsigned SetOneShot(unsigned nMilliseconds, std::function<void()> fn);
    void CancelOneShot(unsigned nId);

    // Running: Run blocks until Quit. RunReady dispatches what is ready without
    // waiting (for an outer loop such as Qt's, which polls GetPollDescriptor and
    // calls again after GetNextTimeoutMs milliseconds; -1 means no deadline).
    void Run();
    void Quit();
    void RunReady();
    int GetPollDescriptor() const;
    int GetNextTimeoutMs() const;

    CReactor(const CReactor&) = delete;
    CReactor& operator=(const CReactor&) = delete;

private:
    CReactor();
    ~CReactor();
    class CImpl;
    std::unique_ptr<CImpl> m_pImpl;
};
