// net/qt/BindDialog.cpp
#include "net/qt/BindDialog.h"

#include <QApplication>
#include <climits>

#include "app/qt/DialogUnits.h"
#include "app/qt/MessageBox.h"
#include "ui_BindDialog.h"
#include "ui_SendDialog.h"

// Runs two modal Qt dialogs, one for a socket number, address and port, the other for a block of
// text. The host methods at the end copy the caller's values into a dialog's members, and exec
// moves those into the widgets. Accepted input travels back the same way, while a cancelled dialog
// leaves the caller's variables untouched.
static constexpr int kTemplatePointSize = 8;

static const char kEnterInteger[] = "Please enter an integer.";
static const char kEnterPositiveInteger[] = "Please enter a positive integer.";

CBindDialog::CBindDialog(QWidget* pParent)
    : QDialog(pParent), m_pUi(std::make_unique<Ui::BindDialog>())
{
    m_pUi->setupUi(this);
    CDialogUnits::ApplyTemplate(this, kTemplatePointSize);
    ApplyDialogColors(this);
    connect(m_pUi->btnOk, &QPushButton::clicked, this, &CBindDialog::OnOK);
}

// Defined here, where the generated ui header makes Ui::BindDialog a complete type, which
// unique_ptr needs to delete it.
CBindDialog::~CBindDialog() = default;

int CBindDialog::exec()
{
    m_pUi->editSocketId->setText(QString::number(m_nSocketId));
    m_pUi->editIpAddress->setText(m_strIpAddress);
    m_pUi->editPort->setText(QString::number(m_nPort));
    return QDialog::exec();
}

// Reads the three fields back; a field that does not parse gets the focus and the
// dialog stays open.
void CBindDialog::OnOK()
{
    bool bOk = false;
    // Base 10 is fixed, so "010" reads as 10 and "0x10" is refused, as is an empty field.
    const int nSocketId = m_pUi->editSocketId->text().trimmed().toInt(&bOk, 10);
    if (!bOk) {
        ShowOperatorMessage(this, QString::fromLatin1(kEnterInteger));
        m_pUi->editSocketId->setFocus();
        m_pUi->editSocketId->selectAll();
        return;
    }
    const QString strPort = m_pUi->editPort->text().trimmed();
    const unsigned nPort = strPort.toUInt(&bOk, 10);
    if (!bOk || strPort.startsWith(QLatin1Char('-'))) {   // a sign is no positive number
        ShowOperatorMessage(this, QString::fromLatin1(kEnterPositiveInteger));
        m_pUi->editPort->setFocus();
        m_pUi->editPort->selectAll();
        return;
    }
    // Members change only once both numbers have parsed: with "7" and "80x" the port check returns
    // first and m_nSocketId keeps its old value.
    m_nSocketId = nSocketId;
    m_strIpAddress = m_pUi->editIpAddress->text();
    m_nPort = nPort;
    accept();
}

CSendDialog::CSendDialog(QWidget* pParent)
    : QDialog(pParent), m_pUi(std::make_unique<Ui::SendDialog>())
{
    m_pUi->setupUi(this);
    CDialogUnits::ApplyTemplate(this, kTemplatePointSize);
    ApplyDialogColors(this);
}

CSendDialog::~CSendDialog() = default;

int CSendDialog::exec()
{
    // Works on a copy, so that cancelling leaves m_strText with its original line ends.
    QString strShown = m_strText;
    strShown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    m_pUi->editText->setPlainText(strShown);
    m_pUi->editText->setFocus();
    const int nResult = QDialog::exec();
    if (nResult == QDialog::Accepted) {
        m_strText = m_pUi->editText->toPlainText();
        // The editor's text has bare "\n" line ends, so "a\nb" becomes "a\r\nb". A lone "\n" in
        // the original text therefore also comes back as "\r\n".
        m_strText.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    }
    return nResult;
}

bool CQtDialogHost::RunBindDialog(int& nSocketId, std::string& strIpAddress, unsigned& nPort)
{
    CBindDialog dialog(QApplication::activeWindow());
    dialog.m_nSocketId = nSocketId;
    dialog.m_strIpAddress = QString::fromStdString(strIpAddress);
    dialog.m_nPort = nPort;
    // On false, CSocketUtil::SendData reports a user cancel and sends nothing.
    if (dialog.exec() != QDialog::Accepted)
        return false;
    nSocketId = dialog.m_nSocketId;
    strIpAddress = dialog.m_strIpAddress.toStdString();
    nPort = dialog.m_nPort;
    return true;
}

bool CQtDialogHost::RunSendDialog(std::string& strText)
{
    CSendDialog dialog(QApplication::activeWindow());
    dialog.m_strText = QString::fromStdString(strText);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    strText = dialog.m_strText.toStdString();
    return true;
}
