// tests/gui/GuiTestSupport.h
//
// Fixtures of the window tests.
// CModalScript answers the modal dialogs and message boxes that a command opens: a
// timer looks at the active modal widget every few milliseconds, records what it is
// ("box:<text>" for a message box, "dialog:<object name>" otherwise) and hands it to
// the next step, which is called again on every tick until it says it is done. A modal
// widget that no step expects is recorded and closed; so is everything once the
// script's time limit has passed, so a command under test can never hang the suite.
// CGuiFixture: a temporary directory with a profile (mail root inside it, free
// loopback ports), the application core installed on it, and the window's message
// box sink.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "app/KelvraApp.h"
#include "app/qt/MessageBox.h"
#include "tests/support/TestSupport.h"

class QAbstractButton;
class QWidget;

// Clicks the button from the event loop, after the current step has returned: a click
// that opens a further modal box must not run inside the script's own timer.
void ClickLater(QAbstractButton* pButton);

class CModalScript : public QObject {
    Q_OBJECT
public:
    // A step gets the modal widget and gives true once it has answered it.
    using CStep = std::function<bool(QWidget*)>;

    explicit CModalScript(int nTimeLimitMs = 10000);
    ~CModalScript() override;

    CModalScript& Then(CStep step);
    void Start();

    bool AllStepsUsed() const { return m_nNext == m_steps.size(); }
    bool TimedOut() const { return m_bTimedOut; }

    // What appeared, in order.
    QStringList m_seen;

    // Common answers.
    static CStep Press(QMessageBox::StandardButton button);
    static CStep FillTwice(const QString& strPassword, const QString& strConfirm, bool bOk = true);
    static CStep FillAdmin(const QString& strPassword, bool bOk = true);
    static CStep Reject();

private slots:
    void OnTick();

private:
    static QString Describe(QWidget* pWidget);

    std::vector<CStep> m_steps;
    size_t m_nNext = 0;
    QTimer m_timer;
    int m_nTimeLimitMs;
    qint64 m_llStartMs = 0;
    bool m_bTimedOut = false;
};

class CGuiFixture {
public:
    CGuiFixture();
    ~CGuiFixture();

    std::string MailRoot() const { return m_dir.File("mail"); }
    std::string ProfilePath() const { return m_dir.File("kelvra.ini"); }

    CTempDir m_dir;
    int m_nSmtpPort = 0;
    int m_nPop3Port = 0;
    std::unique_ptr<CKelvraApp> m_pApp;
    CQtOperatorMessage m_messages;
};

// Writes bytes to a file in the fixture's directory and gives its path.
QString WriteBytes(const CTempDir& dir, const std::string& strName, const std::string& strBytes);
