// admin/qt/PasswordDialog.h
//
// The two password dialogs, laid out from their templates (res/UserPasswordDialog.ui,
// template 104; res/AdminPasswordDialog.ui, template 105), both in the 10 point font.
// CUserPasswordDialog asks for a password twice (a new user's POP3 password at ADD, the
// administrator password at set-up); its caller compares the two fields itself.
// CAdminPasswordDialog asks for the administrator password at log-on. Neither checks
// anything: OK closes the dialog with the fields read, Cancel or the close box without.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class AdminPasswordDialog;
class UserPasswordDialog;
}

class CUserPasswordDialog : public QDialog {
    Q_OBJECT
public:
    explicit CUserPasswordDialog(QWidget* pParent = nullptr);
    ~CUserPasswordDialog() override;
    int exec() override;     // reads the fields into the members on OK

    QString m_strPassword;
    QString m_strConfirm;

private:
    std::unique_ptr<Ui::UserPasswordDialog> m_pUi;
};

class CAdminPasswordDialog : public QDialog {
    Q_OBJECT
public:
    explicit CAdminPasswordDialog(QWidget* pParent = nullptr);
    ~CAdminPasswordDialog() override;
    int exec() override;

    QString m_strPassword;

private:
    std::unique_ptr<Ui::AdminPasswordDialog> m_pUi;
};
