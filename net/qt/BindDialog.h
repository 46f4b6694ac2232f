// net/qt/BindDialog.h
//
// The interactive fallbacks of CSocket::Bind and CSocket::Send, laid out from their
// templates (res/BindDialog.ui, template 102; res/SendDialog.ui, template 103), and
// CQtDialogHost, which shows them for the core (installed with SetDialogHost).
// The members are shown when the dialog opens and read back on OK; a number that does
// not parse keeps the bind dialog open with a complaint.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

#include "net/DialogHost.h"

namespace Ui {
class BindDialog;
class SendDialog;
}

class CBindDialog : public QDialog {
    Q_OBJECT
public:
    explicit CBindDialog(QWidget* pParent = nullptr);
    ~CBindDialog() override;
    int exec() override;

    int m_nSocketId = 0;
    QString m_strIpAddress;
    unsigned m_nPort = 0;

private slots:
    void OnOK();

private:
    std::unique_ptr<Ui::BindDialog> m_pUi;
};

class CSendDialog : public QDialog {
    Q_OBJECT
public:
    explicit CSendDialog(QWidget* pParent = nullptr);
    ~CSendDialog() override;
    int exec() override;

    // The text as typed, each line break sent as CR LF.
    QString m_strText;

private:
    std::unique_ptr<Ui::SendDialog> m_pUi;
};

class CQtDialogHost : public CDialogHost {
public:
    bool RunBindDialog(int& nSocketId, std::string& strIpAddress, unsigned& nPort) override;
    bool RunSendDialog(std::string& strText) override;
};
