// tests/gui/GuiTestSupport.cpp
#include "tests/gui/GuiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>

#include "admin/KelvraDoc.h"
#include "platform/Profile.h"

// Drives modal widgets from a timer and prepares the application core for window tests. Script
// state lives partly in dynamic properties on each widget, so a dialog keeps its own step while a
// message box is open above it. The step makers return closures that act on whatever widget a tick
// hands them, and the fixture must exist before a view is built on its core.
static constexpr int kTickMs = 10;
static const char kHandled[] = "modalScriptHandled";

CModalScript::CModalScript(int nTimeLimitMs)
    : m_nTimeLimitMs(nTimeLimitMs)
{
    m_timer.setInterval(kTickMs);
    connect(&m_timer, &QTimer::timeout, this, &CModalScript::OnTick);
}

CModalScript::~CModalScript() = default;

CModalScript& CModalScript::Then(CStep step)
{
    m_steps.push_back(std::move(step));
    return *this;
}

void CModalScript::Start()
{
    // The limit runs from here, not from construction; calling this again restarts the clock but
    // does not rewind the steps.
    m_llStartMs = QDateTime::currentMSecsSinceEpoch();
    m_timer.start();
}

QString CModalScript::Describe(QWidget* pWidget)
{
    if (const QMessageBox* pBox = qobject_cast<const QMessageBox*>(pWidget))
        return QStringLiteral("box:") + pBox->text();
    return QStringLiteral("dialog:") + pWidget->objectName();
}

void ClickLater(QAbstractButton* pButton)
{
    // The button is the timer's context object, so the click is dropped if the button is destroyed
    // first.
    QTimer::singleShot(0, pButton, &QAbstractButton::click);
}

static void CloseModal(QWidget* pWidget)
{
    // A message box is answered through a button, escape before Ok; with neither, it falls through
    // to reject() as a QDialog.
    if (QMessageBox* pBox = qobject_cast<QMessageBox*>(pWidget)) {
        if (QAbstractButton* pEscape = pBox->escapeButton()) {
            ClickLater(pEscape);
            return;
        }
        if (QAbstractButton* pOk = pBox->button(QMessageBox::Ok)) {
            ClickLater(pOk);
            return;
        }
    }
    if (QDialog* pDialog = qobject_cast<QDialog*>(pWidget)) {
        pDialog->reject();
        return;
    }
    pWidget->close();
}

void CModalScript::OnTick()
{
    QWidget* pModal = QApplication::activeModalWidget();
    // The timer keeps running, so the flag is set even with no modal open, and a modal that
    // appears later is closed on a following tick.
    if (QDateTime::currentMSecsSinceEpoch() - m_llStartMs > m_nTimeLimitMs) {
        m_bTimedOut = true;
        if (pModal)
            CloseModal(pModal);
        return;
    }
    if (!pModal)
        return;
    // Marks the widget on first sight, so later ticks neither record it again nor use up another
    // step.
    if (!pModal->property(kHandled).toBool()) {
        pModal->setProperty(kHandled, true);
        m_seen.append(Describe(pModal));
        if (m_nNext >= m_steps.size()) {
            CloseModal(pModal);      // nobody expects it: recorded, then closed
            return;
        }
        // The index advances when a step is assigned, not when it finishes. With two steps, a box
        // opened during step 0 gets step 1, and the dialog below resumes step 0 afterwards.
        pModal->setProperty("modalScriptStep", static_cast<qulonglong>(m_nNext++));
    }
    const QVariant step = pModal->property("modalScriptStep");
    if (!step.isValid())
        return;
    // An invalid QVariant removes the property, so ticks that arrive before the queued click do
    // not run the step again.
    if (m_steps[step.toULongLong()](pModal))
        pModal->setProperty("modalScriptStep", QVariant());
}

CModalScript::CStep CModalScript::Press(QMessageBox::StandardButton button)
{
    return [button](QWidget* pWidget) {
        QMessageBox* pBox = qobject_cast<QMessageBox*>(pWidget);
        // A wrong widget or missing button still counts as answered: it is closed and the step is
        // spent.
        if (!pBox || !pBox->button(button)) {
            CloseModal(pWidget);
            return true;
        }
        ClickLater(pBox->button(button));
        return true;
    };
}

CModalScript::CStep CModalScript::FillTwice(const QString& strPassword, const QString& strConfirm, bool bOk)
{
    return [=](QWidget* pWidget) {
        QLineEdit* pPassword = pWidget->findChild<QLineEdit*>(QStringLiteral("editPassword"));
        QLineEdit* pConfirm = pWidget->findChild<QLineEdit*>(QStringLiteral("editConfirm"));
        QPushButton* pButton = pWidget->findChild<QPushButton*>(bOk ? QStringLiteral("btnOk") : QStringLiteral("btnCancel"));
        if (!pPassword || !pConfirm || !pButton) {
            CloseModal(pWidget);
            return true;
        }
        pPassword->setText(strPassword);
        pConfirm->setText(strConfirm);
        ClickLater(pButton);
        return true;
    };
}

CModalScript::CStep CModalScript::FillAdmin(const QString& strPassword, bool bOk)
{
    return [=](QWidget* pWidget) {
        QLineEdit* pPassword = pWidget->findChild<QLineEdit*>(QStringLiteral("editPassword"));
        QPushButton* pButton = pWidget->findChild<QPushButton*>(bOk ? QStringLiteral("btnOk") : QStringLiteral("btnCancel"));
        // A confirm field marks the two-password dialog, which this step cancels instead of
        // filling.
        if (!pPassword || !pButton || pWidget->findChild<QLineEdit*>(QStringLiteral("editConfirm"))) {
            CloseModal(pWidget);
            return true;
        }
        pPassword->setText(strPassword);
        ClickLater(pButton);
        return true;
    };
}

CModalScript::CStep CModalScript::Reject()
{
    return [](QWidget* pWidget) {
        CloseModal(pWidget);
        return true;
    };
}

CGuiFixture::CGuiFixture()
{
    std::filesystem::create_directory(MailRoot());
    m_nSmtpPort = FindFreePort();
    m_nPop3Port = FindFreePort();
    // Nothing holds the first port, so the same number may come back; only the POP3 port is drawn
    // again.
    while (m_nPop3Port == m_nSmtpPort)
        m_nPop3Port = FindFreePort();
    // The profile must be on disk before InitProfile is given its path.
    CTempDir::WriteFile(ProfilePath(),
                        "[Mail]\nPath=" + MailRoot() + "\nSmtpPort=" + std::to_string(m_nSmtpPort) +
                            "\nPop3Port=" + std::to_string(m_nPop3Port) + "\nListenAddress=127.0.0.1\n");
    m_pApp = std::make_unique<CKelvraApp>();
    std::string strMessage;
    m_pApp->InitProfile(ProfilePath(), strMessage);
    SetOperatorMessageSink(&m_messages);
}

CGuiFixture::~CGuiFixture()
{
    // Detach the sink, then destroy the core while the directory and sink still exist; by member
    // order alone, m_messages would go before m_pApp.
    SetOperatorMessageSink(nullptr);
    m_pApp.reset();
}

QString WriteBytes(const CTempDir& dir, const std::string& strName, const std::string& strBytes)
{
    CTempDir::WriteFile(dir.File(strName), strBytes);
    return QString::fromStdString(dir.File(strName));
}
