// app/qt/MessageBox.h
//
// The window's message boxes. Every operator message is modal, with one OK button,
// the exclamation icon and the caption "Pelorin Windows Application", on light grey
// with black text. CQtOperatorMessage is the core's COperatorMessage sink (installed
// with SetOperatorMessageSink), so AfxMessageBox from the core shows such a box.
// While a box is open Qt's loop runs, so the network sessions go on. A message raised
// from inside the core's loop (a handler, a completion, a round's outcome) is queued
// and shown from Qt's own loop once that handler has returned: a modal box inside the
// handler would run the reactor again under it.
#pragma once

#include <deque>
#include <memory>

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "platform/OperatorMessage.h"

// Shows one operator message box over pParent (or the active window) and returns
// when the operator has pressed OK.
void ShowOperatorMessage(QWidget* pParent, const QString& strText);

// The save prompt before New, Open and closing: Yes, No or Cancel.
QMessageBox::StandardButton AskSaveChanges(QWidget* pParent, const QString& strTitle);

// Save of a ".map" file that another program changed since it was read: Yes replaces
// it, Cancel (the default) keeps it.
QMessageBox::StandardButton AskReplaceChanged(QWidget* pParent, const QString& strPath);

class CQtOperatorMessage : public COperatorMessage {
public:
    CQtOperatorMessage();
    void SetParent(QWidget* pParent) { m_pParent = pParent; }
    void Show(const std::string& strText) override;

private:
    struct CPending {
        std::deque<QString> m_texts;
        bool m_bScheduled = false;
        bool m_bShowing = false;
    };
    static void ShowPending(const std::shared_ptr<CPending>& pPending, QPointer<QWidget> pParent);
    QPointer<QWidget> m_pParent;
    std::shared_ptr<CPending> m_pPending;   // shared with the scheduled call, which may outlive this
};
