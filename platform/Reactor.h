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
// a local server) and one-shot timers (the start-up delay). Those run only from the
// outer loop, never inside the nested wait of a blocked send. A descriptor watched
// with WatchDescriptorInNestedWaits is the exception: it is looked at with the
// sockets, so its handler also runs inside a nested wait, as a dispatch of its own
// (for answers that a session waits for as it would for its next read).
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
    // After a recv that left bytes queued (the socket said so): FD_READ is posted at
    // once, without waiting for epoll to report what is already known.
    void EnableReadWithDataQueued(int hSocket);
    void EnableAccept(int hSocket);
    void EnableWrite(int hSocket);       // after a send that would block
    bool IsSelected(int hSocket) const;
    // While an object waits inside its own send, FD_READ of that socket stays queued
    // (held) so that the next command is not read in the middle of the reply. Holds
    // nest; Deselect drops them.
    void HoldRead(int hSocket);
    void ReleaseRead(int hSocket);

    // Socket timers: repeating, keyed by (window, id); setting again restarts.
    unsigned SetTimer(CWnd* pWnd, unsigned nId, unsigned nMilliseconds);
    void KillTimer(CWnd* pWnd, unsigned nId);    // also drops an expiry already queued
    bool HasTimer(CWnd* pWnd, unsigned nId) const;

    // The nested wait of a blocked send: dispatches the next socket notification or
    // socket timer expiry (blocking until there is one). False when nothing can ever
    // arrive (no sink, loop stopping).
    bool PumpSocketEvents();
    // Depth of nested dispatch; 0 in the outer loop.
    int GetDispatchDepth() const;
    // Runs fn once the outermost dispatch has returned (deferred destruction).
    void DeferUntilOuter(std::function<void()> fn);

    // Work that must be done before the loop waits (replies held back until their
    // writes are durable, say): fn runs before every wait of the outer loop, before
    // the nested wait of a blocked send blocks, and at the end of RunReady. It returns
    // true when it did something (it may have queued work), false when it had nothing
    // to do. An empty function removes it. It must tolerate being entered again from
    // a nested wait inside itself.
    void SetBeforeWait(std::function<bool()> fn);

    // Shell-side descriptors and one-shot timers.
    void WatchDescriptor(int fd, std::function<void()> fnReadable);
    // As WatchDescriptor, and also inside the nested wait of a blocked send. The
    // handler runs as a dispatch: an object it destroys is freed after it returns.
    void WatchDescriptorInNestedWaits(int fd, std::function<void()> fnReadable);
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
