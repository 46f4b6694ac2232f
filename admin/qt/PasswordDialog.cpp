// admin/qt/PasswordDialog.cpp
#include "admin/qt/PasswordDialog.h"

#include "app/qt/DialogUnits.h"
#include "ui_AdminPasswordDialog.h"
#include "ui_UserPasswordDialog.h"

// Carries password text between the dialogs' public members and their edit fields. Each exec()
// copies the members into the form, runs the base class's modal loop and copies the fields back
// only on acceptance, so after a cancel the members still hold what they held before the call.
static constexpr int kTemplatePointSize = 10;

CUserPasswordDialog::CUserPasswordDialog(QWidget* pParent)
    : QDialog(pParent), m_pUi(std::make_unique<Ui::UserPasswordDialog>())
{
    m_pUi->setupUi(this);
    CDialogUnits::ApplyTemplate(this, kTemplatePointSize);
    ApplyDialogColors(this);
}

// Defined here because the header only forward-declares the Ui class, and unique_ptr needs the
// complete type to delete it.
CUserPasswordDialog::~CUserPasswordDialog() = default;

int CUserPasswordDialog::exec()
{
    m_pUi->editPassword->setText(m_strPassword);
    m_pUi->editConfirm->setText(m_strConfirm);
    m_pUi->editPassword->setFocus();
    const int nResult = QDialog::exec();
    if (nResult == QDialog::Accepted) {
        m_strPassword = m_pUi->editPassword->text();
        m_strConfirm = m_pUi->editConfirm->text();
    }
    return nResult;
}

CAdminPasswordDialog::CAdminPasswordDialog(QWidget* pParent)
    : QDialog(pParent), m_pUi(std::make_unique<Ui::AdminPasswordDialog>())
{
    m_pUi->setupUi(this);
    CDialogUnits::ApplyTemplate(this, kTemplatePointSize);
    ApplyDialogColors(this);
}

CAdminPasswordDialog::~CAdminPasswordDialog() = default;

int CAdminPasswordDialog::exec()
{
    m_pUi->editPassword->setText(m_strPassword);
    m_pUi->editPassword->setFocus();
    const int nResult = QDialog::exec();
    if (nResult == QDialog::Accepted)
        m_strPassword = m_pUi->editPassword->text();
    return nResult;
}
