// admin/qt/KelvraView.h
//
// CKelvraView: the one view, laid out from dialog template 101 (res/KelvraView.ui): the
// sorted user list of "user-->mailbox" lines, the time stamp of the directory, the
// user and mailbox fields, ADD, REMOVE, the administrator button, and the "Winsock
// Trace:" list that the network core writes into.
//
// The view is also the network core's window (CWnd): the servers start 1.5 s after it
// is made (CKelvraApp::ScheduleStart) and stop when it is destroyed.
//
// Every message to the operator is a modal box (AfxMessageBox); while it or a password
// dialog is open, Qt's loop keeps serving the sessions. The document is changed only in
// single handler steps between such boxes, so a session never sees a half-entered user.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

#include "admin/KelvraDoc.h"
#include "platform/TraceList.h"
#include "platform/Wnd.h"

class CKelvraApp;
class QListWidget;
class QLineEdit;
class QPushButton;
namespace Ui { class KelvraViewForm; }

// True while the administrator is logged on; ADD and REMOVE are enabled exactly then.
// Not saved, and not changed by New or Open.
extern bool g_bAdministrator;

// The administrator password has at most this many characters.
constexpr int kMaxAdminPasswordChars = 19;

// The trace list on a list widget: count, empty, append, show a line at the top.
class CTraceListWidget : public CTraceList {
public:
    void Attach(QListWidget* pList) { m_pList = pList; }
    int GetCount() const override;
    void ResetContent() override;
    void AddString(const std::string& strLine) override;
    void SetTopIndex(int nIndex) override;

private:
    QListWidget* m_pList = nullptr;
};

class CKelvraView : public QWidget, public CDocumentView, public CWnd {
    Q_OBJECT
public:
    // pApp may be null (no network core, as in tests of the form alone).
    CKelvraView(CKelvraDoc* pDoc, CKelvraApp* pApp, QWidget* pParent = nullptr);
    ~CKelvraView() override;

    // Exchange with the document: false fills the controls from it (time field and
    // user list), true reads the time field back into m_strUpdateTime.
    void UpdateData(bool bSaveAndValidate) override;

    CTraceList* GetTraceList() { return &m_traceList; }
    CKelvraDoc* GetDocument() { return m_pDoc; }

    QString m_strUpdateTime;

    QListWidget* m_listUsers;
    QLineEdit* m_editUpdateTime;
    QLineEdit* m_editUser;
    QLineEdit* m_editMailbox;
    QPushButton* m_btnAdd;
    QPushButton* m_btnRemove;
    QPushButton* m_btnAdministrator;
    QListWidget* m_listTrace;

public slots:
    void OnAdd();
    void OnRemove();
    void OnAdministrator();

private:
    void AddUserLine(const QString& strLine);
    bool SetUpAdministrator();
    bool LogOnAdministrator();
    void EnableUserButtons(bool bEnable);

    std::unique_ptr<Ui::KelvraViewForm> m_pUi;
    CTraceListWidget m_traceList;
    CKelvraDoc* m_pDoc;
    CKelvraApp* m_pApp;
};
