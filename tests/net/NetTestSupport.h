// tests/net/NetTestSupport.h
//
// Small helpers for the network tests: run the reactor until a condition holds (bounded
// by a time limit), and make a loopback listener from a plain or derived CSocket.
#pragma once

#include <functional>

#include "net/Socket.h"
#include "net/SocketUtil.h"
#include "net/Winsock.h"
#include "platform/Reactor.h"
#include "platform/Wnd.h"

// Runs the reactor's outer loop until fnDone() is true or nTimeoutMs have passed.
bool RunUntil(const std::function<bool()>& fnDone, int nTimeoutMs = 5000);
// Runs the outer loop for about nMilliseconds (lets nothing-should-happen checks settle).
void RunFor(int nMilliseconds);

// Creates, binds to 127.0.0.1 on a free port, listens and registers pServer (a plain
// CSocket when null) for all four events on pWnd. Returns the port, 0 on failure.
int StartLoopbackServer(CWinsock& winsock, CWnd& wnd, CSocket* pServer = nullptr);
