// app/qt/LoopBridge.cpp
#include "app/qt/LoopBridge.h"

#include <cstdio>
#include <exception>

#include "platform/Reactor.h"

// Turns two Qt wake-ups, the reactor's descriptor becoming readable and a single-shot timer
// expiring, into one slot that runs the ready work and then rearms the timer. Construction rearms
// too, so a deadline that is already set is met.
CLoopBridge::CLoopBridge(QObject* pParent)
    : QObject(pParent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &CLoopBridge::OnReady);
    const int fd = CReactor::Get().GetPollDescriptor();
    if (fd >= 0) {
        m_pNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(m_pNotifier.get(), &QSocketNotifier::activated, this, &CLoopBridge::OnReady);
    }
    Rearm();
}

CLoopBridge::~CLoopBridge() = default;

void CLoopBridge::OnReady()
{
    ++m_nRuns;
    try {
        CReactor::Get().RunReady();
    } catch (const std::exception& e) {
        // The reactor reports handler failures itself; this only keeps Qt safe.
        std::fprintf(stderr, "kelvra: event loop: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kelvra: event loop: unknown failure\n");
    }
    Rearm();
}

void CLoopBridge::Rearm()
{
    const int nTimeoutMs = CReactor::Get().GetNextTimeoutMs();
    // A negative timeout means there is no deadline, so a timer left from an earlier call is
    // stopped; zero fires on Qt's next pass.
    if (nTimeoutMs < 0) {
        m_timer.stop();
        return;
    }
    m_timer.start(nTimeoutMs);
}
