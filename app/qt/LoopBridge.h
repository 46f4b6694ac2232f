// app/qt/LoopBridge.h
//
// CLoopBridge: drives the core's one reactor from Qt's event loop. A QSocketNotifier
// watches the reactor's pollable descriptor and a single-shot QTimer waits for its next
// deadline; both run CReactor::RunReady(), which dispatches what is ready without
// waiting, and then re-arm the timer. Modal dialogs and message boxes run Qt's loop, so
// the notifier keeps firing and the sessions go on while the operator answers. The
// nested wait of a blocked send pumps only the reactor, never Qt.
// No exception leaves the bridge: what escapes RunReady is reported and dropped.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <memory>

class CLoopBridge : public QObject {
    Q_OBJECT
public:
    explicit CLoopBridge(QObject* pParent = nullptr);
    ~CLoopBridge() override;

    // Arms the timer for the reactor's next deadline; call after driving the core from
    // outside the bridge (for example after starting or stopping the servers).
    void Rearm();

    // Number of RunReady calls so far.
    int GetRunCount() const { return m_nRuns; }

public slots:
    void OnReady();

private:
    std::unique_ptr<QSocketNotifier> m_pNotifier;
    QTimer m_timer;
    int m_nRuns = 0;
};
