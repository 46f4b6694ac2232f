// app/qt/MessageBox.h
//
// The window's message boxes. Every operator message is modal, with one OK button,
// the exclamation icon and the caption "Pelorin Windows Application", on light grey
// with black text. CQtOperatorMessage is the core's COperatorMessage sink (installed
// with SetOperatorMessageSink), so AfxMessageBox from the core shows such a box.
// While a box is open Qt's loop runs, so the network sessions go on.
#pragma once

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
    void SetParent(QWidget* pParent) { m_pParent = pParent; }
    void Show(const std::string& strText) override;

private:
    QPointer<QWidget> m_pParent;
};
