// admin/qt/KelvraView.cpp
//
// CKelvraView: the form view with ADD, REMOVE and the administrator log-on.
// ADD and REMOVE work through admin/UserAdmin.h, which the user tool shares, so both
// refuse the same names with the same words and build the same mailbox paths.
// Passwords go to the core as typed (UTF-8); only their argon2id strings are kept.
#include "admin/qt/KelvraView.h"

#include <QListWidget>
#include <QListWidgetItem>
#include <QLineEdit>
#include <QPushButton>

#include "admin/Password.h"
#include "admin/UserAdmin.h"
#include "admin/qt/PasswordDialog.h"
#include "app/KelvraApp.h"
#include "app/qt/DialogUnits.h"
#include "platform/OperatorMessage.h"
#include "platform/Profile.h"
#include "ui_KelvraView.h"

bool g_bAdministrator = false;

static constexpr int kTemplatePointSize = 8;
static constexpr int kMaxTimeChars = 127;

static const char kTimeFormat[] = "%Y,%m,%d %H:%M:%S";
static const char kLineSeparator[] = "-->";
static const char kKeyExists[] = "Key exist already,please remove it first!";
static const char kNotEqual[] = "Password & Confirm Password Not Equal!";
static const char kRemoveError[] = "Error when remove this user(account)!";
static const char kSetUpFirst[] = "You need setup a adaminstrater password!";
static const char kPasswordError[] = "Password Error!";
static const char kAdminTooLong[] =
    "The administrator password is too long: at most 19 characters are allowed!";
static const char kAdminNotStored[] =
    "The administrator password could not be written to the profile!";

// The user list keeps its lines in alphabetical order without regard to case (ties
// broken by the exact bytes), the way a sorted list box of the desktop orders them.
class CUserLineItem : public QListWidgetItem {
public:
    explicit CUserLineItem(const QString& strText) : QListWidgetItem(strText) {}
    bool operator<(const QListWidgetItem& other) const override
    {
        const int nOrder = text().compare(other.text(), Qt::CaseInsensitive);
        if (nOrder != 0)
            return nOrder < 0;
        return text() < other.text();
    }
};

int CTraceListWidget::GetCount() const
{
    return m_pList->count();
}

void CTraceListWidget::ResetContent()
{
    m_pList->clear();
}

void CTraceListWidget::AddString(const std::string& strLine)
{
    m_pList->addItem(QString::fromStdString(strLine));
}

void CTraceListWidget::SetTopIndex(int nIndex)
{
    if (QListWidgetItem* pItem = m_pList->item(nIndex))
        m_pList->scrollToItem(pItem, QAbstractItemView::PositionAtTop);
}

CKelvraView::CKelvraView(CKelvraDoc* pDoc, CKelvraApp* pApp, QWidget* pParent)
    : QWidget(pParent), m_pUi(std::make_unique<Ui::KelvraViewForm>()), m_pDoc(pDoc), m_pApp(pApp)
{
    m_pUi->setupUi(this);
    CDialogUnits::ApplyTemplate(this, kTemplatePointSize);
    ApplyDialogColors(this);
    m_listUsers = m_pUi->listUsers;
    m_editUpdateTime = m_pUi->editUpdateTime;
    m_editUser = m_pUi->editUser;
    m_editMailbox = m_pUi->editMailbox;
    m_btnAdd = m_pUi->btnAdd;
    m_btnRemove = m_pUi->btnRemove;
    m_btnAdministrator = m_pUi->btnAdministrator;
    m_listTrace = m_pUi->listTrace;
    m_traceList.Attach(m_listTrace);
    m_listUsers->setSortingEnabled(true);

    connect(m_btnAdd, &QPushButton::clicked, this, &CKelvraView::OnAdd);
    connect(m_btnRemove, &QPushButton::clicked, this, &CKelvraView::OnRemove);
    connect(m_btnAdministrator, &QPushButton::clicked, this, &CKelvraView::OnAdministrator);

    EnableUserButtons(g_bAdministrator);
    m_pDoc->SetView(this);
    UpdateData(false);
    // The trace list exists now; the network core comes up 1.5 s later.
    if (m_pApp)
        m_pApp->ScheduleStart(&m_traceList, this);
}

CKelvraView::~CKelvraView()
{
    if (m_pApp)
        m_pApp->Shutdown();
    m_pDoc->SetView(nullptr);
}

void CKelvraView::UpdateData(bool bSaveAndValidate)
{
    if (bSaveAndValidate) {
        m_strUpdateTime = m_editUpdateTime->text();
        return;
    }
    // Before the first load or save of the run there is no time to show; a time stamp
    // of 0 read from a file is shown like any other.
    const bool bNoTime = !m_pDoc->m_bUpdateTimeKnown && m_pDoc->m_updateTime.GetTime() == 0;
    m_strUpdateTime = bNoTime ? QString()
                              : QString::fromStdString(m_pDoc->m_updateTime.Format(kTimeFormat)).left(kMaxTimeChars);
    m_editUpdateTime->setText(m_strUpdateTime);
    m_listUsers->clear();
    for (const auto& [strUser, strMailbox] : m_pDoc->m_mailboxes.GetPairs())
        AddUserLine(QString::fromStdString(strUser + kLineSeparator + strMailbox));
}

void CKelvraView::AddUserLine(const QString& strLine)
{
    m_listUsers->addItem(new CUserLineItem(strLine));
}

void CKelvraView::EnableUserButtons(bool bEnable)
{
    m_btnAdd->setEnabled(bEnable);
    m_btnRemove->setEnabled(bEnable);
}

// ADD: the name checks come before the password dialog, so nothing is asked for a
// user that cannot be entered. The fields keep their text.
void CKelvraView::OnAdd()
{
    const std::string strUser = m_editUser->text().toStdString();
    const std::string strMailbox = m_editMailbox->text().toStdString();
    if (strUser.empty() || strMailbox.empty())
        return;
    if (m_pDoc->m_mailboxes.Contains(strUser)) {
        AfxMessageBox(kKeyExists);
        return;
    }
    std::string strRefusal = CheckUserName(strUser);
    if (strRefusal.empty())
        strRefusal = CheckMailboxName(strMailbox);
    if (!strRefusal.empty()) {
        AfxMessageBox(strRefusal);
        return;
    }

    CUserPasswordDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (dialog.m_strPassword != dialog.m_strConfirm) {
        AfxMessageBox(kNotEqual);
        return;
    }

    std::string strMessage;
    const EAddResult result = AddUserWithMailbox(*m_pDoc, strUser, strMailbox,
                                                 dialog.m_strPassword.toStdString(), strMessage);
    if (result != EAddResult::refused)
        AddUserLine(QString::fromStdString(strUser + kLineSeparator + strMailbox));
    if (!strMessage.empty())
        AfxMessageBox(strMessage);
}

// REMOVE: the line goes from the list at once; its user is found in the directory by
// the whole line, so a name holding "-->" never leads to another user.
void CKelvraView::OnRemove()
{
    const QList<QListWidgetItem*> selected = m_listUsers->selectedItems();
    if (selected.isEmpty())
        return;
    const std::string strLine = selected.first()->text().toStdString();
    delete selected.first();

    std::string strUser = UserOfListLine(*m_pDoc, strLine);
    if (strUser.empty()) {
        // UserOfListLine gives "" for no user; the empty name itself makes "-->mailbox".
        std::string strMailbox;
        const bool bEmptyName = m_pDoc->m_mailboxes.Lookup(std::string(), strMailbox) &&
                                kLineSeparator + strMailbox == strLine;
        if (!bEmptyName) {
            AfxMessageBox(kRemoveError);
            return;
        }
    }
    if (!m_pDoc->RemoveUser(strUser))
        AfxMessageBox(kRemoveError);
}

void CKelvraView::OnAdministrator()
{
    if (g_bAdministrator) {
        g_bAdministrator = false;
        EnableUserButtons(false);
        return;
    }
    const bool bSetUp = GetProfileString("Mail", "MailAda").empty();
    if (!(bSetUp ? SetUpAdministrator() : LogOnAdministrator()))
        return;
    g_bAdministrator = true;
    EnableUserButtons(true);
}

static bool IsTooLongForAdmin(const QString& strPassword)
{
    return strPassword.toUcs4().size() > kMaxAdminPasswordChars;
}

// First use: the password is asked twice and its argon2id string stored as "MailAda".
// An empty password stores the empty value, so the set-up runs again next time.
bool CKelvraView::SetUpAdministrator()
{
    AfxMessageBox(kSetUpFirst);
    CUserPasswordDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    if (dialog.m_strPassword != dialog.m_strConfirm) {
        AfxMessageBox(kNotEqual);
        return false;
    }
    if (IsTooLongForAdmin(dialog.m_strPassword)) {
        AfxMessageBox(kAdminTooLong);
        return false;
    }
    std::string strStored;
    if (!dialog.m_strPassword.isEmpty()) {
        strStored = HashPassword(dialog.m_strPassword.toStdString());
        if (strStored.empty()) {
            AfxMessageBox(kAdminNotStored);
            return false;
        }
    }
    if (!WriteProfileString("Mail", "MailAda", strStored)) {
        AfxMessageBox(kAdminNotStored);
        return false;
    }
    return true;
}

bool CKelvraView::LogOnAdministrator()
{
    CAdminPasswordDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    if (IsTooLongForAdmin(dialog.m_strPassword)) {
        AfxMessageBox(kAdminTooLong);
        return false;
    }
    // Read again: the profile may have changed while the dialog was open.
    const std::string strStored = GetProfileString("Mail", "MailAda");
    if (!VerifyPassword(strStored, dialog.m_strPassword.toStdString())) {
        AfxMessageBox(kPasswordError);
        return false;
    }
    return true;
}
