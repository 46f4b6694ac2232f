// app/qt/MessageBox.cpp
#include "app/qt/MessageBox.h"

#include <QApplication>
#include <QTimer>

#include "app/KelvraApp.h"
#include "app/qt/DialogUnits.h"
#include "platform/Reactor.h"

// Shows the window's modal boxes and brings the core's messages into them. A message gets its box
// at once only when the reactor is not in its loop and no queued message is waiting or on screen.
// Otherwise it joins a shared queue, which a zero timer empties from Qt's loop. Two flags in the
// queue keep a second call from being scheduled while one is pending, and a second loop from
// showing boxes.
static QWidget* ParentFor(QWidget* pParent)
{
    if (pParent)
        return pParent;
    return QApplication::activeWindow();
}

static QString AppTitle()
{
    return QString::fromLatin1(CKelvraApp::kTitle);
}

void ShowOperatorMessage(QWidget* pParent, const QString& strText)
{
    QMessageBox box(QMessageBox::Warning, AppTitle(), strText, QMessageBox::Ok, ParentFor(pParent));
    box.setObjectName(QStringLiteral("operatorMessage"));
    box.setWindowModality(Qt::ApplicationModal);
    ApplyDialogColors(&box);
    box.exec();
}

QMessageBox::StandardButton AskSaveChanges(QWidget* pParent, const QString& strTitle)
{
    QMessageBox box(QMessageBox::Warning, AppTitle(),
                    QStringLiteral("Save changes to %1?").arg(strTitle),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, ParentFor(pParent));
    box.setObjectName(QStringLiteral("savePrompt"));
    box.setDefaultButton(QMessageBox::Yes);
    // Escape and the close box count as Cancel, so dismissing the prompt never discards edits.
    box.setEscapeButton(QMessageBox::Cancel);
    box.setWindowModality(Qt::ApplicationModal);
    ApplyDialogColors(&box);
    const int nResult = box.exec();
    if (nResult == QMessageBox::Yes || nResult == QMessageBox::No)
        return static_cast<QMessageBox::StandardButton>(nResult);
    return QMessageBox::Cancel;   // Cancel, Escape or the close box
}

QMessageBox::StandardButton AskReplaceChanged(QWidget* pParent, const QString& strPath)
{
    QMessageBox box(QMessageBox::Warning, AppTitle(),
                    QStringLiteral("%1\nhas been changed by another program since it was read.\n\n"
                                   "Yes replaces it with the users shown here, and the other "
                                   "program's change is lost.\nCancel reads the file again "
                                   "(its users join the ones shown here), so that both can be saved.")
                        .arg(strPath),
                    QMessageBox::Yes | QMessageBox::Cancel, ParentFor(pParent));
    box.setObjectName(QStringLiteral("replaceChangedPrompt"));
    // Enter alone picks Cancel, so replacing the other program's change takes a deliberate Yes.
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    box.setWindowModality(Qt::ApplicationModal);
    ApplyDialogColors(&box);
    return box.exec() == QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Cancel;
}

CQtOperatorMessage::CQtOperatorMessage() : m_pPending(std::make_shared<CPending>()) {}

void CQtOperatorMessage::Show(const std::string& strText)
{
    const QString strMessage = QString::fromStdString(strText);
    // The two queue tests keep a new message from overtaking those raised before it.
    if (!CReactor::Get().IsInLoop() && !m_pPending->m_bShowing && m_pPending->m_texts.empty()) {
        ShowOperatorMessage(m_pParent, strMessage);
        return;
    }
    m_pPending->m_texts.push_back(strMessage);
    // One run empties the whole queue, so three messages from one handler need a single timer.
    if (m_pPending->m_bScheduled)
        return;
    m_pPending->m_bScheduled = true;
    // The call captures copies and not this, so it can run after the sink is gone. If the parent
    // widget is destroyed, its QPointer becomes null and the active window is used.
    const std::shared_ptr<CPending> pPending = m_pPending;
    const QPointer<QWidget> pParent = m_pParent;
    QTimer::singleShot(0, qApp, [pPending, pParent] { ShowPending(pPending, pParent); });
}

// From Qt's loop: the queued messages, one box after another, in the order raised.
void CQtOperatorMessage::ShowPending(const std::shared_ptr<CPending>& pPending, QPointer<QWidget> pParent)
{
    // Cleared first, so a message raised while a box is open can schedule a new run.
    pPending->m_bScheduled = false;
    if (pPending->m_bShowing)
        return;                          // the loop below takes it
    pPending->m_bShowing = true;
    while (!pPending->m_texts.empty()) {
        // Taken off before the box opens, since its event loop may let Show add to the queue.
        const QString strText = pPending->m_texts.front();
        pPending->m_texts.pop_front();
        ShowOperatorMessage(pParent, strText);
    }
    pPending->m_bShowing = false;
}
