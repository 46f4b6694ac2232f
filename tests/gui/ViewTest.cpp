// tests/gui/ViewTest.cpp
//
// The form view on its own (no network core): the administrator log-on with its
// set-up at first use, ADD and REMOVE with every message they can show, the sorted
// user list, the time field, and the trace list kept within its bound by CWinsock.
// Modal boxes and dialogs are answered by CModalScript; what appeared is compared
// with the expected list, so a missing or extra box fails the test.
#include <QListWidget>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <filesystem>

#include "admin/KelvraDoc.h"
#include "admin/Password.h"
#include "admin/qt/KelvraView.h"
#include "net/Winsock.h"
#include "platform/Profile.h"
#include "tests/gui/GuiTestSupport.h"

// Drives the view's buttons and handlers the way a user would and checks three results: the boxes
// and dialogs that came up, the controls, and what was left in the document, the profile and the
// mail directory. Run plays a list of modal answers while a command runs and returns what
// appeared. Tests with a "_data" partner run once per table row. init builds a fresh fixture and
// view before every run and cleanup takes them down again, while the global g_bAdministrator
// outlives both and so is reset by hand. A test that changes the document directly must call
// UpdateData(false) before the controls show it.
static const QString kSetUpBox = QStringLiteral("box:You need setup a adaminstrater password!");
// These texts are compared whole with what the script recorded, spelling and punctuation included,
// so a message changed in the view has to be changed here as well.
static const QString kNotEqualBox = QStringLiteral("box:Password & Confirm Password Not Equal!");
static const QString kPasswordErrorBox = QStringLiteral("box:Password Error!");
static const QString kTooLongBox =
    QStringLiteral("box:The administrator password is too long: at most 19 characters are allowed!");
// The "dialog:" and "box:" prefixes keep the two kinds apart in one list, so an expected list also
// fixes the order in which they appear.
static const QString kUserDialog = QStringLiteral("dialog:UserPasswordDialog");
static const QString kAdminDialog = QStringLiteral("dialog:AdminPasswordDialog");

// Gives the lines in display order, so a comparison with the result checks the sorting as well as
// the content.
static QStringList Lines(const QListWidget* pList)
{
    QStringList lines;
    for (int i = 0; i < pList->count(); ++i)
        lines.append(pList->item(i)->text());
    return lines;
}

// Runs fnCommand with the modal answers given; gives what appeared.
static QStringList Run(const std::function<void()>& fnCommand, const std::vector<CModalScript::CStep>& steps)
{
    // A row may hand over more answers than it needs: a cancelled set-up is given three steps but
    // shows two windows. The result holds what really appeared, not what was planned.
    CModalScript script;
    for (const CModalScript::CStep& step : steps)
        script.Then(step);
    // The script must be running before the command, because a modal window holds fnCommand until
    // something answers it.
    script.Start();
    fnCommand();
    return script.m_seen;
}

// The private slots are the tests, found by name through Qt's meta-object. init, cleanup and the
// slots ending in "_data" are special to QtTest and do not count as tests themselves.
class CViewTest : public QObject {
    Q_OBJECT
private:
    // Owns the application object, and through it the document, as well as the temporary
    // directory. It is declared before the view so that the view is destroyed first by default
    // too.
    std::unique_ptr<CGuiFixture> m_pFixture;
    std::unique_ptr<CKelvraView> m_pView;
    // Not owned: it points into the fixture's application and is set anew by init.
    CKelvraDoc* m_pDoc = nullptr;

    // One button serves set-up, log-on and log-off; which of them a click means depends on the
    // state the test has built. A failed QCOMPARE leaves just this helper, so the calling test
    // still runs its next lines although the failure is recorded.
    void PressAdministrator(const QStringList& expected, const std::vector<CModalScript::CStep>& steps)
    {
        QCOMPARE(Run([this] { m_pView->m_btnAdministrator->click(); }, steps), expected);
    }
    bool UserButtonsEnabled() const
    {
        return m_pView->m_btnAdd->isEnabled() && m_pView->m_btnRemove->isEnabled();
    }
    // Not the plain opposite of UserButtonsEnabled: if one button were enabled and the other
    // disabled, both helpers would answer false, so either check would catch a half-switched pair.
    bool UserButtonsDisabled() const
    {
        return !m_pView->m_btnAdd->isEnabled() && !m_pView->m_btnRemove->isEnabled();
    }
    // The default "<missing>" tells an absent entry from one stored as empty text. The set-up rows
    // need that difference: a refusal leaves "<missing>", two empty entries leave "".
    std::string Stored() const { return GetProfileString("Mail", "MailAda", "<missing>"); }

private slots:
    void init()
    {
        // The flag is global, so it is cleared before the view is built; the tests count on
        // starting logged off.
        g_bAdministrator = false;
        m_pFixture = std::make_unique<CGuiFixture>();
        m_pDoc = &m_pFixture->m_pApp->GetDocument();
        m_pView = std::make_unique<CKelvraView>(m_pDoc, nullptr);
        m_pView->show();
    }

    void cleanup()
    {
        // The view goes first because it was given a pointer to the document, which lives inside
        // the fixture's application.
        m_pView.reset();
        m_pFixture.reset();
        g_bAdministrator = false;
    }

    void AdministratorSetUpThenLogOffAndLogOn()
    {
        QVERIFY(UserButtonsDisabled());
        // The fresh profile has no MailAda entry, so this click leads to the set-up and not to the
        // log-on dialog.
        PressAdministrator({kSetUpBox, kUserDialog},
                           {CModalScript::Press(QMessageBox::Ok), CModalScript::FillTwice("Secret1", "Secret1")});
        QVERIFY(UserButtonsEnabled());
        const std::string strStored = Stored();
        // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
        // with" test. The next check makes sure the password itself does not appear anywhere in
        // the stored text.
        QVERIFY2(strStored.rfind("$argon2id$", 0) == 0, strStored.c_str());
        QVERIFY(strStored.find("Secret1") == std::string::npos);
        QVERIFY(VerifyPassword(strStored, "Secret1"));

        PressAdministrator({}, {});                                    // log off asks nothing
        QVERIFY(UserButtonsDisabled());

        // "secret1" differs from the password in the case of one letter, which shows that the
        // comparison respects case.
        PressAdministrator({kAdminDialog, kPasswordErrorBox},
                           {CModalScript::FillAdmin("secret1"), CModalScript::Press(QMessageBox::Ok)});
        QVERIFY(UserButtonsDisabled());

        PressAdministrator({kAdminDialog}, {CModalScript::FillAdmin("Secret1")});
        QVERIFY(UserButtonsEnabled());
        QCOMPARE(Stored(), strStored);                                 // log-on writes nothing
    }

    void AdministratorSetUpRefusals_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QStringList>("seen");
        QTest::addColumn<bool>("loggedOn");
        QTest::addColumn<QString>("stored");    // "<hash>" for an argon2id string

        QTest::newRow("differing entries") << "Secret1" << "Secret2" << false
                                           << QStringList{kSetUpBox, kUserDialog, kNotEqualBox} << false << "<missing>";
        QTest::newRow("differing in case only") << "Secret1" << "secret1" << false
                                                << QStringList{kSetUpBox, kUserDialog, kNotEqualBox} << false << "<missing>";
        // Both entries agree here, so the cancel is the one reason why nothing is stored.
        QTest::newRow("cancelled") << "Secret1" << "Secret1" << true
                                   << QStringList{kSetUpBox, kUserDialog} << false << "<missing>";
        // This row and the next hold the limit from both sides: a to t makes 20 characters and is
        // refused, a to s makes 19 and is accepted.
        QTest::newRow("20 characters") << "abcdefghijklmnopqrst" << "abcdefghijklmnopqrst" << false
                                       << QStringList{kSetUpBox, kUserDialog, kTooLongBox} << false << "<missing>";
        QTest::newRow("19 characters") << "abcdefghijklmnopqrs" << "abcdefghijklmnopqrs" << false
                                       << QStringList{kSetUpBox, kUserDialog} << true << "<hash>";
        // These 19 letters take 38 bytes in UTF-8. The row would fail if the limit were applied to
        // bytes instead of characters.
        QTest::newRow("19 characters beyond ASCII") << QString::fromUtf8("äöüäöüäöüäöüäöüäöüä")
                                                    << QString::fromUtf8("äöüäöüäöüäöüäöüäöüä") << false
                                                    << QStringList{kSetUpBox, kUserDialog} << true << "<hash>";
        // Two empty entries are equal and therefore pass. The administrator is logged on, and the
        // entry exists afterwards but is empty.
        QTest::newRow("both empty") << "" << "" << false << QStringList{kSetUpBox, kUserDialog} << true << "";
    }

    void AdministratorSetUpRefusals()
    {
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(bool, cancel);
        QFETCH(QStringList, seen);
        QFETCH(bool, loggedOn);
        QFETCH(QString, stored);

        // The last answer is for the refusal box; rows that end without one leave it unused. The
        // third argument of FillTwice is false when the dialog is to be cancelled.
        PressAdministrator(seen, {CModalScript::Press(QMessageBox::Ok), CModalScript::FillTwice(password, confirm, !cancel),
                                  CModalScript::Press(QMessageBox::Ok)});
        // The global flag and the buttons have to agree, so both are compared with the same
        // expected value.
        QCOMPARE(g_bAdministrator, loggedOn);
        QCOMPARE(UserButtonsEnabled(), loggedOn);
        // A table row cannot hold the hash text to expect, so such rows are checked by verifying
        // the password against it. The other rows compare the stored text directly.
        if (stored == "<hash>")
            QVERIFY(VerifyPassword(Stored(), password.toStdString()));
        else
            QCOMPARE(QString::fromStdString(Stored()), stored);
    }

    // An empty set-up logs on but stores nothing usable: the next log-on sets up again.
    void EmptySetUpAsksAgainNextTime()
    {
        PressAdministrator({kSetUpBox, kUserDialog}, {CModalScript::Press(QMessageBox::Ok), CModalScript::FillTwice("", "")});
        // The same button now logs off, which brings the next click back to the question of set-up
        // or log-on.
        PressAdministrator({}, {});
        // Seeing the set-up box again, and not the log-on dialog, is the proof that the empty
        // entry counts as no password. Cancelling this time leaves the view logged off.
        PressAdministrator({kSetUpBox, kUserDialog},
                           {CModalScript::Press(QMessageBox::Ok), CModalScript::FillTwice("", "", false)});
        QVERIFY(UserButtonsDisabled());
    }

    void AdministratorLogOn_data()
    {
        QTest::addColumn<QString>("storedForm");   // "<hash>" stands for the hash of "Secret1"
        QTest::addColumn<QString>("entered");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QStringList>("seen");
        QTest::addColumn<bool>("loggedOn");

        QTest::newRow("right") << "<hash>" << "Secret1" << false << QStringList{kAdminDialog} << true;
        QTest::newRow("wrong") << "<hash>" << "Secret2" << false << QStringList{kAdminDialog, kPasswordErrorBox} << false;
        // An empty entry gets no special treatment: it ends in the same error box as a wrong
        // password.
        QTest::newRow("empty") << "<hash>" << "" << false << QStringList{kAdminDialog, kPasswordErrorBox} << false;
        QTest::newRow("cancelled") << "<hash>" << "Secret1" << true << QStringList{kAdminDialog} << false;
        // Three times "Secret1" makes 21 characters, over the limit of 19, so the length message
        // appears in place of the password error.
        QTest::newRow("too long") << "<hash>" << "Secret1Secret1Secret1" << false
                                  << QStringList{kAdminDialog, kTooLongBox} << false;
        // The stored text equals what is typed, yet log-on fails: a plain password written into
        // the profile does not open the view.
        QTest::newRow("stored as typed is no hash") << "Secret1" << "Secret1" << false
                                                    << QStringList{kAdminDialog, kPasswordErrorBox} << false;
    }

    void AdministratorLogOn()
    {
        QFETCH(QString, storedForm);
        QFETCH(QString, entered);
        QFETCH(bool, cancel);
        QFETCH(QStringList, seen);
        QFETCH(bool, loggedOn);

        const std::string strStored = storedForm == "<hash>" ? HashPassword("Secret1") : storedForm.toStdString();
        QVERIFY(WriteProfileString("Mail", "MailAda", strStored));
        PressAdministrator(seen, {CModalScript::FillAdmin(entered, !cancel), CModalScript::Press(QMessageBox::Ok)});
        QCOMPARE(UserButtonsEnabled(), loggedOn);
        // Whatever the outcome, log-on must leave the stored entry as it was.
        QCOMPARE(Stored(), strStored);
    }

    // Disabled buttons do nothing, whatever the fields hold.
    void AddAndRemoveDisabledBeforeLogOn()
    {
        // Goes to the document directly, past the view; UpdateData(false) then brings the new
        // entry into the list.
        m_pDoc->AddUser("ann", "ann", "pw");
        m_pView->UpdateData(false);
        // The fields are filled and a line is selected, so the disabled state is the one thing
        // left that keeps both commands from acting.
        m_pView->m_editUser->setText("bob");
        m_pView->m_editMailbox->setText("bob");
        m_pView->m_listUsers->setCurrentRow(0);
        QCOMPARE(Run([this] { m_pView->m_btnAdd->click(); m_pView->m_btnRemove->click(); }, {}), QStringList());
        QCOMPARE(Lines(m_pView->m_listUsers), QStringList{"ann-->ann"});
        QCOMPARE(m_pDoc->m_mailboxes.GetCount(), 1);
    }

    void Add_data()
    {
        QTest::addColumn<QStringList>("before");     // "user=mailbox", each with its directory
        QTest::addColumn<bool>("rootExists");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("mailbox");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QStringList>("seen");       // %ROOT% stands for the mail root
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("entered");

        QTest::newRow("new user") << QStringList{} << true << "ann" << "ann" << "pw1" << "pw1" << false
                                  << QStringList{kUserDialog} << QStringList{"ann-->ann"} << true;
        QTest::newRow("empty password") << QStringList{} << true << "ann" << "ann" << "" << "" << false
                                        << QStringList{kUserDialog} << QStringList{"ann-->ann"} << true;
        // The directory "ann" already exists for bob. The message merely informs: carl is still
        // entered, with the same mailbox.
        QTest::newRow("shared mailbox") << QStringList{"bob=ann"} << true << "carl" << "ann" << "pw1" << "pw1" << false
                                        << QStringList{kUserDialog, "box:%ROOT%/ann already exist!"}
                                        << QStringList{"bob-->ann", "carl-->ann"} << true;
        // The directory cannot be created under a root that is not there, but the user is entered
        // all the same after the message.
        QTest::newRow("mail root missing") << QStringList{} << false << "ann" << "ann" << "pw1" << "pw1" << false
                                           << QStringList{kUserDialog, "box:%ROOT%/ann create error!"}
                                           << QStringList{"ann-->ann"} << true;
        // The expected list has no password dialog, which fixes the order: the duplicate check
        // comes first.
        QTest::newRow("existing user, before any password")
            << QStringList{"ann=old"} << true << "ann" << "new" << "pw1" << "pw1" << false
            << QStringList{"box:Key exist already,please remove it first!"} << QStringList{"ann-->old"} << false;
        // User names are keys that respect case, so "ann" and "Ann" are two separate entries.
        QTest::newRow("user names differ in case") << QStringList{"ann=ann"} << true << "Ann" << "ann2" << "pw1" << "pw1"
                                                   << false << QStringList{kUserDialog}
                                                   << QStringList{"ann-->ann", "Ann-->ann2"} << true;
        // With either field empty, ADD returns silently: no dialog, no message and no entry.
        QTest::newRow("mailbox empty") << QStringList{} << true << "ann" << "" << "pw1" << "pw1" << false
                                       << QStringList{} << QStringList{} << false;
        QTest::newRow("user empty") << QStringList{} << true << "" << "ann" << "pw1" << "pw1" << false
                                    << QStringList{} << QStringList{} << false;
        QTest::newRow("passwords differ") << QStringList{} << true << "ann" << "ann" << "pw1" << "PW1" << false
                                          << QStringList{kUserDialog, kNotEqualBox} << QStringList{} << false;
        QTest::newRow("password dialog cancelled") << QStringList{} << true << "ann" << "ann" << "pw1" << "pw1" << true
                                                   << QStringList{kUserDialog} << QStringList{} << false;
        // "-->" joins user and mailbox in a list line. A user name containing it would make the
        // line ambiguous for REMOVE, so it is refused before the password is asked.
        QTest::newRow("user name holding -->") << QStringList{} << true << "a-->b" << "c" << "pw1" << "pw1" << false
                                               << QStringList{"box:The user name cannot contain \"-->\"!"}
                                               << QStringList{} << false;
        // A separator in the name would make the directory land outside the mail root. The next
        // row needs a check of its own, since ".." leads upwards without containing any separator.
        QTest::newRow("mailbox leaving the mail root")
            << QStringList{} << true << "ann" << "../etc" << "pw1" << "pw1" << false
            << QStringList{"box:The mailbox name cannot contain \"/\", \"\\\" or a zero byte!"} << QStringList{} << false;
        QTest::newRow("mailbox ..") << QStringList{} << true << "ann" << ".." << "pw1" << "pw1" << false
                                    << QStringList{"box:The mailbox name cannot be \".\" or \"..\"!"}
                                    << QStringList{} << false;
    }

    void Add()
    {
        QFETCH(QStringList, before);
        QFETCH(bool, rootExists);
        QFETCH(QString, user);
        QFETCH(QString, mailbox);
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(bool, cancel);
        QFETCH(QStringList, seen);
        QFETCH(QStringList, lines);
        QFETCH(bool, entered);

        // "missing" is a path inside the temporary directory that is not created, so making a
        // mailbox below it fails.
        const std::string strRoot = rootExists ? m_pFixture->MailRoot() : m_pFixture->m_dir.File("missing");
        QVERIFY(WriteProfileString("Mail", "Path", strRoot));
        for (const QString& strPair : before) {
            const QStringList parts = strPair.split('=');
            // The password "old" differs from those typed in the rows, so the last check can tell
            // an untouched entry from an overwritten one.
            m_pDoc->AddUser(parts[0].toStdString(), parts[1].toStdString(), "old");
            std::filesystem::create_directory(m_pFixture->MailRoot() + "/" + parts[1].toStdString());
        }
        // The preparation may have marked the document as changed. Clearing the flag makes the
        // later IsModified check speak for the click alone.
        m_pDoc->SetModifiedFlag(false);
        m_pView->UpdateData(false);
        // Stands in for a log-on: the flag and the button are set by hand, which spares each row
        // the administrator dialog.
        g_bAdministrator = true;
        m_pView->m_btnAdd->setEnabled(true);
        m_pView->m_editUser->setText(user);
        m_pView->m_editMailbox->setText(mailbox);

        // The path of the temporary directory is known only at run time, so the placeholder is
        // replaced here. The loop variable is a copy because replace changes the string in place.
        QStringList expected;
        for (QString strLine : seen)
            expected.append(strLine.replace("%ROOT%", QString::fromStdString(strRoot)));
        QCOMPARE(Run([this] { m_pView->m_btnAdd->click(); },
                     {CModalScript::FillTwice(password, confirm, !cancel), CModalScript::Press(QMessageBox::Ok)}),
                 expected);
        QCOMPARE(Lines(m_pView->m_listUsers), lines);
        QCOMPARE(m_pView->m_editUser->text(), user);           // the fields keep their text
        QCOMPARE(m_pView->m_editMailbox->text(), mailbox);
        QCOMPARE(m_pDoc->IsModified(), entered);
        const std::string strUser = user.toStdString();
        std::string strMailbox;
        if (entered) {
            QVERIFY(m_pDoc->FindMailbox(strUser, strMailbox));
            QCOMPARE(QString::fromStdString(strMailbox), mailbox);
            QVERIFY(m_pDoc->CheckPassword(strUser, password.toStdString()));
            // The counterpart to the check above: with "pw1" entered, "pw1x" must fail, and after
            // an empty password "x" must fail. A check that accepted everything would not pass.
            QVERIFY(!m_pDoc->CheckPassword(strUser, password.toStdString() + "x"));
            // The directory must exist exactly when the mail root did, whether this click made it
            // or it was there before.
            QCOMPARE(std::filesystem::is_directory(strRoot + "/" + mailbox.toStdString()), rootExists);
        } else if (before.isEmpty()) {
            // A refused ADD must leave no trace in any of the three places: the mailbox map, the
            // password map and the disk.
            QVERIFY(!m_pDoc->FindMailbox(strUser, strMailbox));
            QCOMPARE(m_pDoc->m_passwords.GetCount(), 0);
            QVERIFY(std::filesystem::is_empty(m_pFixture->MailRoot()));
        } else {
            QVERIFY(m_pDoc->CheckPassword(strUser, "old"));      // the existing entry is untouched
        }
    }

    void Remove_data()
    {
        QTest::addColumn<QStringList>("users");      // "user=mailbox"
        QTest::addColumn<QString>("selected");       // empty: no selection
        QTest::addColumn<QStringList>("seen");
        QTest::addColumn<QStringList>("linesAfter");
        QTest::addColumn<QStringList>("usersAfter");

        QTest::newRow("selected user") << QStringList{"ann=a", "bob=b"} << "bob-->b" << QStringList{}
                                       << QStringList{"ann-->a"} << QStringList{"ann"};
        QTest::newRow("nothing selected") << QStringList{"ann=a", "bob=b"} << "" << QStringList{}
                                          << QStringList{"ann-->a", "bob-->b"} << QStringList{"ann", "bob"};
        // A name from a file holding "-->": splitting at the first one would take "x".
        QTest::newRow("name holding -->") << QStringList{"x-->y=z", "x=q"} << "x-->y-->z" << QStringList{}
                                          << QStringList{"x-->q"} << QStringList{"x"};
        // The selected line can be read as "x" with "y-->z" or as "x-->y" with "z". As "x-->y"
        // really has the mailbox "q", just the first reading fits an entry, and "x" is removed.
        QTest::newRow("mailbox holding -->") << QStringList{"x=y-->z", "x-->y=q"} << "x-->y-->z" << QStringList{}
                                             << QStringList{"x-->y-->q"} << QStringList{"x-->y"};
        // Here both readings fit an entry, so REMOVE cannot tell which user is meant. It shows the
        // error and keeps both users, while the selected one of the two equal lines still leaves
        // the list.
        QTest::newRow("two users making one line") << QStringList{"x=y-->z", "x-->y=z"} << "x-->y-->z"
                                                   << QStringList{"box:Error when remove this user(account)!"}
                                                   << QStringList{"x-->y-->z"} << QStringList{"x", "x-->y"};
        // The line begins with the separator, so the user part is empty, and that is a valid key
        // to remove.
        QTest::newRow("empty user name") << QStringList{"=e", "ann=a"} << "-->e" << QStringList{}
                                         << QStringList{"ann-->a"} << QStringList{"ann"};
    }

    void Remove()
    {
        QFETCH(QStringList, users);
        QFETCH(QString, selected);
        QFETCH(QStringList, seen);
        QFETCH(QStringList, linesAfter);
        QFETCH(QStringList, usersAfter);

        // Entries go straight into the map because some rows hold names that ADD refuses. They
        // have no passwords, which this test does not need.
        for (const QString& strPair : users) {
            const QStringList parts = strPair.split('=');
            m_pDoc->m_mailboxes.SetAt(parts[0].toStdString(), parts[1].toStdString());
        }
        m_pView->UpdateData(false);
        if (!selected.isEmpty()) {
            const QList<QListWidgetItem*> items = m_pView->m_listUsers->findItems(selected, Qt::MatchExactly);
            QVERIFY(!items.isEmpty());
            m_pView->m_listUsers->setCurrentItem(items.first());
        }
        // Calls the handler itself: the REMOVE button is disabled without a log-on, and a click on
        // it would do nothing.
        QCOMPARE(Run([this] { m_pView->OnRemove(); }, {CModalScript::Press(QMessageBox::Ok)}), seen);
        QStringList remaining;
        for (const auto& pair : m_pDoc->m_mailboxes.GetPairs())
            remaining.append(QString::fromStdString(pair.first));
        // Sorting makes the comparison independent of the order in which the map gives its pairs.
        remaining.sort();
        QCOMPARE(remaining, usersAfter);
        QCOMPARE(Lines(m_pView->m_listUsers), linesAfter);
    }

    // A line whose user has gone meanwhile: the message, and the line leaves the list.
    void RemoveOfAUserNoLongerInTheDirectory()
    {
        m_pDoc->AddUser("ann", "a", "pw");
        m_pView->UpdateData(false);
        // UpdateData is left out on purpose after this, so the list still shows a line for a user
        // the document no longer has.
        QVERIFY(m_pDoc->RemoveUser("ann"));
        m_pView->m_listUsers->setCurrentRow(0);
        QCOMPARE(Run([this] { m_pView->OnRemove(); }, {CModalScript::Press(QMessageBox::Ok)}),
                 QStringList{"box:Error when remove this user(account)!"});
        QCOMPARE(m_pView->m_listUsers->count(), 0);
    }

    void UserListSortedAlphabetically()
    {
        for (const char* pszUser : {"Bob", "ann", "Carl", "bob"})
            m_pDoc->m_mailboxes.SetAt(pszUser, "m");
        m_pView->UpdateData(false);
        // By character codes "Bob" and "Carl" would come before "ann". The expected order puts the
        // letters first and lets case decide only between "Bob" and "bob".
        QCOMPARE(Lines(m_pView->m_listUsers), (QStringList{"ann-->m", "Bob-->m", "bob-->m", "Carl-->m"}));
        // A line added by ADD goes to its place too.
        g_bAdministrator = true;
        m_pView->m_editUser->setText("bea");
        m_pView->m_editMailbox->setText("m");
        // What appears is not compared here; the second answer is ready in case a message about
        // the directory comes up.
        Run([this] { m_pView->OnAdd(); }, {CModalScript::FillTwice("p", "p"), CModalScript::Press(QMessageBox::Ok)});
        QCOMPARE(Lines(m_pView->m_listUsers), (QStringList{"ann-->m", "bea-->m", "Bob-->m", "bob-->m", "Carl-->m"}));
    }

    // Runs with TZ=UTC (set by the test registration).
    void TimeFieldShowsTheDocumentTime()
    {
        QCOMPARE(m_pView->m_editUpdateTime->text(), QString());        // nothing loaded or saved yet
        QVERIFY(m_pView->m_editUpdateTime->isReadOnly());
        // 799419909 seconds are 9252 whole days, which lead to 2 May 1995, plus 47109 seconds: 13
        // hours, 5 minutes and 9 seconds.
        m_pDoc->m_updateTime = CTime(799419909);
        m_pView->UpdateData(false);
        QCOMPARE(m_pView->m_editUpdateTime->text(), QStringLiteral("1995,05,02 13:05:09"));
        QCOMPARE(m_pView->m_strUpdateTime, QStringLiteral("1995,05,02 13:05:09"));

        // A file whose time stamp is 0 shows the epoch, not an empty field.
        const std::string strMap = m_pFixture->m_dir.File("epoch.map");
        // The length 16 must be given, since the text would otherwise end at its first zero byte.
        // The literal is split after "\x03" because the "b" of "box" would be read as another
        // hexadecimal digit.
        CTempDir::WriteFile(strMap, std::string("\0\0\0\0\x01\0\x03" "zed\x03" "box\0\0", 16));
        std::string strMessage;
        QVERIFY(m_pDoc->OnOpenDocument(strMap, strMessage));
        m_pView->UpdateData(false);
        QCOMPARE(m_pView->m_editUpdateTime->text(), QStringLiteral("1970,01,01 00:00:00"));
        QCOMPARE(Lines(m_pView->m_listUsers), QStringList{"zed-->box"});
    }

    // Template 101 in dialog units: x px = du * cxChar / 4, y px = du * cyChar / 8, with
    // cxChar the rounded average width of the 52 letters and cyChar the line height.
    void FormLaidOutInDialogUnits()
    {
        QCOMPARE(m_pView->font().pointSize(), 8);
        const QFontMetrics metrics(m_pView->font());
        // Rounds the average to the nearest pixel in whole numbers. A total width of 338 gives 338
        // / 26 = 13, then (13 + 1) / 2 = 7, where the exact average is 6.5.
        const int cx = (metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
        const int cy = metrics.height();
        // Adding half the divisor rounds to the nearest pixel instead of down. With cx = 6 the
        // form width is (387 * 6 + 2) / 4 = 581, from an exact 580.5.
        auto px = [](int nUnits, int nBase, int nDivisor) { return (nUnits * nBase + nDivisor / 2) / nDivisor; };
        QCOMPARE(m_pView->size(), QSize(px(387, cx, 4), px(162, cy, 8)));
        struct CPlace { QWidget* pControl; int x, y, cx, cy; };
        const CPlace places[] = {
            {m_pView->m_listUsers, 2, 12, 97, 101},    {m_pView->m_editUpdateTime, 2, 129, 96, 12},
            {m_pView->m_editUser, 106, 12, 60, 14},    {m_pView->m_editMailbox, 105, 42, 60, 14},
            {m_pView->m_btnAdd, 106, 59, 57, 15},      {m_pView->m_btnRemove, 106, 77, 57, 15},
            {m_pView->m_btnAdministrator, 106, 95, 57, 15}, {m_pView->m_listTrace, 171, 12, 215, 127},
        };
        // Position and size are converted separately, so a right or bottom edge is the sum of two
        // rounded values and not a rounded edge.
        for (const CPlace& place : places)
            QCOMPARE(place.pControl->geometry(),
                     QRect(px(place.x, cx, 4), px(place.y, cy, 8), px(place.cx, cx, 4), px(place.cy, cy, 8)));
        QCOMPARE(m_pView->m_btnAdd->text(), QStringLiteral("&<<  ADD"));
        QCOMPARE(m_pView->m_btnRemove->text(), QStringLiteral("&>>  REMOVE"));
        QCOMPARE(m_pView->m_btnAdministrator->text(), QStringLiteral("&Adminstrator"));
        // The trace list must stay unsorted to keep its lines in order of arrival; the user list
        // sorts itself.
        QVERIFY(m_pView->m_listUsers->isSortingEnabled());
        QVERIFY(!m_pView->m_listTrace->isSortingEnabled());
    }

    // CWinsock empties the list when it already holds more than 200 lines.
    void TraceListKeptWithinItsBound()
    {
        QListWidget* pList = m_pView->m_listTrace;
        // Constructing the object already writes the start-up line, so the count begins at 1.
        CWinsock winsock(m_pView->GetTraceList());
        QCOMPARE(pList->count(), 1);
        QVERIFY(pList->item(0)->text().endsWith(",+I Startup OK"));
        // A text without a prefix such as "+I" or "-E" does not reach the list, so the count stays
        // the same.
        winsock.Trace("detail without a prefix");
        QCOMPARE(pList->count(), 1);
        for (int i = 2; i <= 201; ++i)
            winsock.Trace("+I line " + std::to_string(i));
        QCOMPARE(pList->count(), 201);
        QVERIFY(pList->item(200)->text().endsWith(",+I line 201"));
        // The last line is scrolled into view.
        QVERIFY(pList->viewport()->rect().intersects(pList->visualItemRect(pList->item(200))));
        // Now the list holds 201 lines, so it is emptied before this one is added, which leaves
        // the new line alone at index 0.
        winsock.Trace("-E line 202");
        QCOMPARE(pList->count(), 1);
        const QString strLine = pList->item(0)->text();
        // The time in front of the line changes from run to run, so its shape is checked by a
        // pattern, while the message after the comma must match exactly.
        QVERIFY2(QRegularExpression("^\\d\\d/\\d\\d:\\d\\d:\\d\\d,-E line 202$").match(strLine).hasMatch(),
                 qPrintable(strLine));
    }
};

// Supplies main with a QApplication, which the widgets need. The moc file is included below
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(CViewTest)
#include "ViewTest.moc"
