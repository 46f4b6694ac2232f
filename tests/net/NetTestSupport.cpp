// tests/net/NetTestSupport.cpp
#include "tests/net/NetTestSupport.h"

#include <chrono>

#include <arpa/inet.h>
#include <poll.h>

// Drives the process-wide reactor from inside a test: each round dispatches what is ready, tests
// the condition, then sleeps in poll on the reactor's descriptor until the nearest of the
// deadline, the reactor's next timeout and 20 ms. The listener helper hands back the port that its
// clients connect to.
bool RunUntil(const std::function<bool()>& fnDone, int nTimeoutMs)
{
    CReactor& reactor = CReactor::Get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (true) {
        reactor.RunReady();
        if (fnDone())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // The added 1 keeps a remainder below a millisecond from becoming a zero wait that spins.
        int nWaitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        const int nNext = reactor.GetNextTimeoutMs();
        if (nNext >= 0 && nNext < nWaitMs)
            nWaitMs = nNext;
        if (nWaitMs > 20)
            nWaitMs = 20;                // also notices conditions outside the reactor
        pollfd pfd{reactor.GetPollDescriptor(), POLLIN, 0};
        poll(&pfd, 1, nWaitMs);
    }
}

void RunFor(int nMilliseconds)
{
    RunUntil([] { return false; }, nMilliseconds);
}

int StartLoopbackServer(CWinsock& winsock, CWnd& wnd, CSocket* pServer)
{
    CSocketUtil util;
    pServer = util.CreateServer(&winsock, SOCK_STREAM, 0, pServer, "127.0.0.1");
    if (!pServer)
        return 0;
    if (pServer->AsyncSelect(&wnd, WM_SOCKET_NOTIFY, FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE) != 0)
        return 0;
    sockaddr_in addr{};
    socklen_t nLen = sizeof addr;
    // Port 0 was asked for, so only the socket knows the number.
    getsockname(pServer->m_hSocket, reinterpret_cast<sockaddr*>(&addr), &nLen);
    return ntohs(addr.sin_port);
}
