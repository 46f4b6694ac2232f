// tests/gui/NetworkTest.cpp
//
// The window and the network core on one thread: the servers start through the app
// core after the view exists and stop with it; SMTP and POP3 sessions over loopback
// are served while a modal message box or password dialog is open (the client runs
// on its own thread, the server in the modal box's loop); the bind and send dialogs
// the core falls back to.
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "admin/KelvraDoc.h"
#include "admin/qt/KelvraView.h"
#include "app/qt/LoopBridge.h"
#include "net/qt/BindDialog.h"
#include "platform/Profile.h"
#include "tests/gui/GuiTestSupport.h"

static constexpr int kStartLimitMs = 10000;

// One client dialogue on its own thread: the greeting, then one reply per line sent.
class CClientThread {
public:
    CClientThread(int nPort, std::vector<std::string> lines) : m_nPort(nPort), m_lines(std::move(lines)) {}
    ~CClientThread() { Join(); }

    void Start()
    {
        m_thread = std::thread([this] {
            CLoopbackClient client;
            if (client.Connect(m_nPort, 5000)) {
                m_replies.push_back(client.ReadUntil("\r\n", 5000));
                for (const std::string& strLine : m_lines) {
                    if (!client.SendAll(strLine))
                        break;
                    m_replies.push_back(client.ReadUntil("\r\n", 5000));
                }
            }
            m_bDone = true;
        });
    }
    bool IsDone() const { return m_bDone; }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    std::vector<std::string> m_replies;

private:
    int m_nPort;
    std::vector<std::string> m_lines;
    std::thread m_thread;
    std::atomic<bool> m_bDone{false};
};

static QStringList TraceTexts(const QListWidget* pList)
{
    QStringList texts;
    for (int i = 0; i < pList->count(); ++i)
        texts.append(pList->item(i)->text().section(',', 1));
    return texts;
}

// Starts the client when the modal widget appears, and lets fnAnswer answer it only
// once the client's whole dialogue has been served.
static CModalScript::CStep ServeWhileOpen(CClientThread& client, CModalScript::CStep fnAnswer)
{
    return [&client, fnAnswer, bStarted = false](QWidget* pModal) mutable {
        if (!bStarted) {
            client.Start();
            bStarted = true;
        }
        if (!client.IsDone())
            return false;
        return fnAnswer(pModal);
    };
}

class CNetworkTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<CGuiFixture> m_pFixture;
    std::unique_ptr<CLoopBridge> m_pBridge;
    std::unique_ptr<CKelvraView> m_pView;

    CKelvraApp& App() { return *m_pFixture->m_pApp; }

    void StartView()
    {
        m_pView = std::make_unique<CKelvraView>(&App().GetDocument(), &App());
        m_pFixture->m_messages.SetParent(m_pView.get());
        m_pView->show();
        m_pBridge->Rearm();
    }

    void AddThroughTheView(const QString& strUser, const QString& strMailbox, const std::vector<CModalScript::CStep>& steps,
                           const QStringList& expected)
    {
        m_pView->m_editUser->setText(strUser);
        m_pView->m_editMailbox->setText(strMailbox);
        CModalScript script(20000);
        for (const CModalScript::CStep& step : steps)
            script.Then(step);
        script.Start();
        m_pView->m_btnAdd->click();
        QCOMPARE(script.m_seen, expected);
        QVERIFY(!script.TimedOut());
    }

private slots:
    void init()
    {
        g_bAdministrator = false;
        m_pFixture = std::make_unique<CGuiFixture>();
        m_pBridge = std::make_unique<CLoopBridge>();
    }

    void cleanup()
    {
        m_pView.reset();
        m_pBridge.reset();
        m_pFixture.reset();
        g_bAdministrator = false;
    }

    void ServersStartAfterTheViewAndStopWithIt()
    {
        StartView();
        QVERIFY(App().IsStartPending());
        QVERIFY(!App().IsRunning());
        QCOMPARE(m_pView->m_listTrace->count(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(App().IsRunning(), kStartLimitMs);
        QCOMPARE(TraceTexts(m_pView->m_listTrace),
                 (QStringList{"+I Startup OK", "+I VORP Windows SMTP ver1.0 Start!", "+I VORP Windows POP3 Ver1.0 Start !"}));

        CClientThread pop3(m_pFixture->m_nPop3Port, {"QUIT\r\n"});
        pop3.Start();
        QTRY_VERIFY_WITH_TIMEOUT(pop3.IsDone(), 10000);
        pop3.Join();
        QCOMPARE(pop3.m_replies, (std::vector<std::string>{"+OK vorp Windows POP3 Ver1.0, Apr,15,1995\r\n",
                                                           "+OK logout !\r\n"}));

        // A session still open when the view goes is closed with it, without farewell.
        CLoopbackClient open;
        QVERIFY(open.Connect(m_pFixture->m_nSmtpPort, 5000));
        // Its session's start line: the listener's and then this one.
        QTRY_COMPARE_WITH_TIMEOUT(TraceTexts(m_pView->m_listTrace).count("+I VORP Windows SMTP ver1.0 Start!"), 2, 5000);
        m_pView.reset();
        QVERIFY(!App().IsRunning());
        QCOMPARE(open.ReadUntil("\r\n", 5000), std::string("220 vorp Windows SMTP Ver1.0, Apr,11,1995\r\n"));
        QVERIFY(open.WaitClosed(5000));
        CLoopbackClient late;
        QVERIFY(!late.Connect(m_pFixture->m_nPop3Port, 1000));
    }

    // The core's message box for a port in use is shown from inside the reactor's
    // dispatch; while it is open the loop goes on, and POP3 starts after it.
    void PortInUseIsReportedAndPop3StillStarts()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_pFixture->m_nSmtpPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        QCOMPARE(::listen(fd, 1), 0);

        CModalScript script(20000);
        script.Then(CModalScript::Press(QMessageBox::Ok));
        script.Start();
        StartView();
        QTRY_VERIFY_WITH_TIMEOUT(App().IsRunning(), kStartLimitMs);
        ::close(fd);
        QCOMPARE(script.m_seen, QStringList{"box:bind() error!"});
        QVERIFY(TraceTexts(m_pView->m_listTrace).contains("-E bind failure!!"));
        CClientThread pop3(m_pFixture->m_nPop3Port, {"QUIT\r\n"});
        pop3.Start();
        QTRY_VERIFY_WITH_TIMEOUT(pop3.IsDone(), 10000);
        pop3.Join();
        QCOMPARE(pop3.m_replies, (std::vector<std::string>{"+OK vorp Windows POP3 Ver1.0, Apr,15,1995\r\n",
                                                           "+OK logout !\r\n"}));
    }

    // ADD of a user through the window, then a POP3 log-on of that user while the
    // "Key exist already" box of a second ADD is open.
    void Pop3SessionServedWhileAMessageBoxIsOpen()
    {
        StartView();
        QTRY_VERIFY_WITH_TIMEOUT(App().IsRunning(), kStartLimitMs);
        g_bAdministrator = true;
        m_pView->m_btnAdd->setEnabled(true);
        AddThroughTheView("ann", "ann", {CModalScript::FillTwice("pw1", "pw1")}, {"dialog:UserPasswordDialog"});

        CClientThread pop3(m_pFixture->m_nPop3Port, {"USER ann\r\n", "PASS pw1\r\n", "STAT\r\n", "QUIT\r\n"});
        AddThroughTheView("ann", "other", {ServeWhileOpen(pop3, CModalScript::Press(QMessageBox::Ok))},
                          {"box:Key exist already,please remove it first!"});
        pop3.Join();
        QCOMPARE(pop3.m_replies, (std::vector<std::string>{
                                     "+OK vorp Windows POP3 Ver1.0, Apr,15,1995\r\n",
                                     "+OK ann please send PASS command.\r\n",
                                     "+OK use command STAT to check mail!\r\n",
                                     "+OK 0 0\r\n",
                                     "+OK vorp POP3 server signing off!\r\n",
                                 }));
        QVERIFY(TraceTexts(m_pView->m_listTrace).contains("+I (POP3) ann Logon!"));
    }

    // A message delivered over SMTP while the password dialog of an ADD is open.
    void SmtpDeliveryServedWhileAPasswordDialogIsOpen()
    {
        App().GetDocument().AddUser("ann", "ann", "pw1");
        QVERIFY(CTempDir::Exists(m_pFixture->MailRoot()));
        QVERIFY(QDir().mkdir(QString::fromStdString(m_pFixture->MailRoot() + "/ann")));
        StartView();
        QTRY_VERIFY_WITH_TIMEOUT(App().IsRunning(), kStartLimitMs);
        g_bAdministrator = true;
        m_pView->m_btnAdd->setEnabled(true);

        CClientThread smtp(m_pFixture->m_nSmtpPort,
                           {"HELO tester\r\n", "MAIL FROM:<zed@example.org>\r\n", "RCPT TO:<ann>\r\n", "DATA\r\n",
                            "Subject: during a dialog\r\n\r\nhello from the test\r\n.\r\n", "QUIT\r\n"});
        AddThroughTheView("bob", "bob", {ServeWhileOpen(smtp, CModalScript::FillTwice("pw2", "pw2"))},
                          {"dialog:UserPasswordDialog"});
        smtp.Join();
        QCOMPARE(smtp.m_replies.size(), size_t(7));
        QCOMPARE(smtp.m_replies[0], std::string("220 vorp Windows SMTP Ver1.0, Apr,11,1995\r\n"));
        QVERIFY(smtp.m_replies[1].rfind("250 ", 0) == 0);
        QVERIFY(smtp.m_replies[1].find(" Hello tester\r\n") != std::string::npos);
        QCOMPARE(smtp.m_replies[2], std::string("250 <zed@example.org>..Sender Okay\r\n"));
        QCOMPARE(smtp.m_replies[3], std::string("250 <ann>..Recipient Okay\r\n"));
        QCOMPARE(smtp.m_replies[4], std::string("354 Enter mail,end with '.' on a line by itself\r\n"));
        QCOMPARE(smtp.m_replies[5], std::string("250 Mail accepted!\r\n"));
        QVERIFY(smtp.m_replies[6].rfind("221 ", 0) == 0);
        QVERIFY(CTempDir::Exists(m_pFixture->MailRoot() + "/ann/ann.mbx"));
        QVERIFY(CTempDir::ReadFile(m_pFixture->MailRoot() + "/ann/ann.1").find("hello from the test") != std::string::npos);
        // The ADD itself went through once the dialog was answered.
        QVERIFY(App().GetDocument().CheckPassword("bob", "pw2"));
    }

    void SendDialog()
    {
        CQtDialogHost host;
        std::string strText;
        CModalScript script;
        script.Then([](QWidget* pDialog) {
            pDialog->findChild<QPlainTextEdit*>(QStringLiteral("editText"))->setPlainText("line one\nline two");
            ClickLater(pDialog->findChild<QPushButton*>(QStringLiteral("btnOk")));
            return true;
        });
        script.Then(CModalScript::Reject());
        script.Start();
        QVERIFY(host.RunSendDialog(strText));
        QCOMPARE(strText, std::string("line one\r\nline two"));     // line breaks go out as CR LF
        std::string strUntouched = "kept";
        QVERIFY(!host.RunSendDialog(strUntouched));
        QCOMPARE(strUntouched, std::string("kept"));
        QCOMPARE(script.m_seen, (QStringList{"dialog:SendDialog", "dialog:SendDialog"}));
    }

    void BindDialogParsesItsNumbers()
    {
        CQtDialogHost host;
        int nSocketId = 7;
        std::string strAddress = "127.0.0.1";
        unsigned nPort = 0;
        QString strShownId;
        QString strShownAddress;
        bool bComplained = false;
        int nState = 0;
        CModalScript script;
        auto typePort = [](QWidget* pDialog, const char* pszPort) {
            pDialog->findChild<QLineEdit*>(QStringLiteral("editPort"))->setText(QString::fromLatin1(pszPort));
            ClickLater(pDialog->findChild<QPushButton*>(QStringLiteral("btnOk")));
        };
        // A port that does not parse keeps the dialog open with a complaint; once that
        // has been answered, a good port closes it.
        script.Then([&](QWidget* pDialog) {
            if (nState == 0) {
                strShownId = pDialog->findChild<QLineEdit*>(QStringLiteral("editSocketId"))->text();
                strShownAddress = pDialog->findChild<QLineEdit*>(QStringLiteral("editIpAddress"))->text();
                typePort(pDialog, "-1");
                nState = 1;
                return false;
            }
            if (!bComplained || QApplication::activeModalWidget() != pDialog)
                return false;
            typePort(pDialog, "2525");
            return true;
        });
        script.Then([&](QWidget* pBox) {
            bComplained = true;
            return CModalScript::Press(QMessageBox::Ok)(pBox);
        });
        script.Start();
        QVERIFY(host.RunBindDialog(nSocketId, strAddress, nPort));
        QCOMPARE(script.m_seen, (QStringList{"dialog:BindDialog", "box:Please enter a positive integer."}));
        QCOMPARE(strShownId, QStringLiteral("7"));
        QCOMPARE(strShownAddress, QStringLiteral("127.0.0.1"));
        QCOMPARE(nPort, 2525u);
        QCOMPARE(nSocketId, 7);
    }
};

QTEST_MAIN(CNetworkTest)
#include "NetworkTest.moc"
