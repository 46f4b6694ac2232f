// tests/gui/FrameTest.cpp
//
// The main frame: caption, menu and toolbar, status prompts, the save prompt before
// New, Open and closing, files dropped on the window merging into the directory, the
// recent-file list in the profile, Save and Save As, the About box and Print Setup.
// .map files are written byte by byte here (time stamp, counted strings).
#include <QAction>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QStatusBar>
#include <QToolBar>
#include <QUrl>
#include <QtTest>

#include "admin/KelvraDoc.h"
#include "admin/qt/KelvraView.h"
#include "app/qt/MainFrame.h"
#include "platform/OperatorMessage.h"
#include "platform/Profile.h"
#include "platform/Reactor.h"
#include "tests/gui/GuiTestSupport.h"

using namespace std::string_literals;

// Drives a real main frame over a fresh document and checks what the operator would see: captions,
// list lines, boxes and the bytes of saved files. CTestFrame answers the file dialogs from strings
// set in advance, while message boxes and other dialogs are answered by a CModalScript, which also
// records what appeared. A modal box blocks the command that opened it, so the script must be
// started before the command; Run does this and returns the record. Dropped and queued files are
// opened later from the event loop, so those tests wait for the result. Opening a file merges its
// users into the document, which the expected lists reflect.
static const char kCaptionNew[] = "Pelorin Windows Application - Pelorin";

// Time stamp 1995-05-02 13:05:09 UTC; users ann->ann, bob->bob; no passwords.
static const std::string kFileA = "\x05\x2e\xa6\x2f"s "\x02\x00"s "\x03" "ann" "\x03" "ann" "\x03" "bob" "\x03" "bob" "\x00\x00"s;
// Time stamp 0x30000000; users carl->carl, bob->bob2; no passwords.
static const std::string kFileB = "\x00\x00\x00\x30"s "\x02\x00"s "\x04" "carl" "\x04" "carl" "\x03" "bob" "\x04" "bob2" "\x00\x00"s;
// Announces two users but holds one.
static const std::string kFileShort = "\x05\x2e\xa6\x2f"s "\x02\x00"s "\x03" "eve" "\x03" "eve";

// The file dialogs answered by the test.
class CTestFrame : public CMainFrame {
public:
    using CMainFrame::CMainFrame;
    // An empty string in either answer stands for an operator who cancelled the dialog.
    QString m_strOpenAnswer;
    QString m_strSaveAnswer;
    // Tells a save that asked for a name from one that wrote straight to the known file.
    int m_nSavePrompts = 0;

protected:
    QString PromptOpenFileName() override { return m_strOpenAnswer; }
    QString PromptSaveFileName() override
    {
        ++m_nSavePrompts;
        return m_strSaveAnswer;
    }
};

static QStringList Lines(const QListWidget* pList)
{
    QStringList lines;
    for (int i = 0; i < pList->count(); ++i)
        lines.append(pList->item(i)->text());
    return lines;
}

// The result holds "box:" and the text for a message box, or "dialog:" and a name for another
// dialog, in the order they appeared. With no steps given, an empty result means that the command
// asked nothing.
static QStringList Run(const std::function<void()>& fnCommand, const std::vector<CModalScript::CStep>& steps)
{
    CModalScript script;
    for (const CModalScript::CStep& step : steps)
        script.Then(step);
    // The command may not return until its box is closed, so the script has to be waiting already.
    script.Start();
    fnCommand();
    return script.m_seen;
}

static void Drop(QWidget* pTarget, const QStringList& paths)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& strPath : paths)
        urls.append(QUrl::fromLocalFile(strPath));
    data.setUrls(urls);
    // A drop follows only an accepted drag, so the enter event is sent and checked first. A failed
    // check leaves this helper only; the calling test runs on and fails at its own wait.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(pTarget, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // sendEvent returns after the handler has run, so the local data lives long enough. The files
    // themselves may be opened after this returns.
    QApplication::sendEvent(pTarget, &drop);
}

class CFrameTest : public QObject {
    Q_OBJECT
private:
    // The frame works on the application held by the fixture, so the fixture is created first and
    // destroyed last.
    std::unique_ptr<CGuiFixture> m_pFixture;
    std::unique_ptr<CTestFrame> m_pFrame;
    // Borrowed from the fixture's application: valid from init until cleanup, and never deleted
    // here.
    CKelvraDoc* m_pDoc = nullptr;

    CKelvraView* View() { return m_pFrame->GetView(); }
    QStringList ShownLines() { return Lines(View()->m_listUsers); }
    // Each call writes the file again with its starting bytes. A test that saves over the file
    // must keep the path and not call this a second time before looking at the result.
    QString FileA() { return WriteBytes(m_pFixture->m_dir, "a.map", kFileA); }
    QString FileB() { return WriteBytes(m_pFixture->m_dir, "b.map", kFileB); }

private slots:
    void init()
    {
        m_pFixture = std::make_unique<CGuiFixture>();
        m_pDoc = &m_pFixture->m_pApp->GetDocument();
        m_pFrame = std::make_unique<CTestFrame>(m_pFixture->m_pApp.get());
        // Has to be repeated when a test replaces the frame and then expects a box, as
        // RecentFileThatIsGoneLeavesTheList does.
        m_pFixture->m_messages.SetParent(m_pFrame.get());
        m_pFrame->show();
    }

    void cleanup()
    {
        // The reverse of init: the frame still refers to the application that the fixture owns.
        m_pFrame.reset();
        m_pFixture.reset();
    }

    void CaptionFollowsTheDocument()
    {
        QCOMPARE(m_pFrame->windowTitle(), QString(kCaptionNew));
        QVERIFY(m_pFrame->OpenDocumentFile(FileA()));
        // The caption shows the file name alone, although the document was opened by its full
        // path.
        QCOMPARE(m_pFrame->windowTitle(), QStringLiteral("Pelorin Windows Application - a.map"));
        m_pFrame->OnFileNew();
        QCOMPARE(m_pFrame->windowTitle(), QString(kCaptionNew));
    }

    void MenusToolbarAndStatusBar()
    {
        const QList<QAction*> menus = m_pFrame->menuBar()->actions();
        QCOMPARE(menus.size(), 3);
        QCOMPARE(menus[0]->text(), QStringLiteral("&File"));
        QCOMPARE(menus[1]->text(), QStringLiteral("&View"));
        QCOMPARE(menus[2]->text(), QStringLiteral("&Help"));
        // Turns the menu into a list of strings, so that one comparison covers order, text,
        // separators and enabled state. A greyed Print item becomes "&Print... (disabled)". Hidden
        // items are skipped, which is why the unused recent-file slots do not appear and only the
        // "Recent File" placeholder does.
        QStringList fileItems;
        for (QAction* pAction : menus[0]->menu()->actions())
            if (pAction->isVisible())
                fileItems.append(pAction->isSeparator() ? QStringLiteral("-")
                                                        : pAction->text() + (pAction->isEnabled() ? "" : " (disabled)"));
        QCOMPARE(fileItems, (QStringList{"&New", "&Open...", "&Save", "Save &As...", "-", "&Print... (disabled)",
                                         "Print Pre&view (disabled)", "P&rint Setup...", "-", "Recent File (disabled)",
                                         "-", "E&xit"}));
        QCOMPARE(m_pFrame->m_actionNew->shortcut(), QKeySequence(QStringLiteral("Ctrl+N")));
        QCOMPARE(m_pFrame->m_actionOpen->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
        QCOMPARE(m_pFrame->m_actionSave->shortcut(), QKeySequence(QStringLiteral("Ctrl+S")));

        const QToolBar* pToolBar = m_pFrame->findChild<QToolBar*>(QStringLiteral("toolBar"));
        QVERIFY(pToolBar);
        QList<QAction*> buttons = pToolBar->actions();
        // Four commands and one separator. The separator at index 3 has no picture, so the icon
        // check below leaves it out.
        QCOMPARE(buttons.size(), 5);
        QCOMPARE(buttons[0], m_pFrame->m_actionNew);
        QCOMPARE(buttons[1], m_pFrame->m_actionOpen);
        QCOMPARE(buttons[2], m_pFrame->m_actionSave);
        QVERIFY(buttons[3]->isSeparator());
        QCOMPARE(buttons[4], m_pFrame->m_actionAbout);
        for (int i : {0, 1, 2, 4})
            QCOMPARE(buttons[i]->icon().availableSizes().value(0), QSize(16, 15));

        QStatusBar* pStatus = m_pFrame->statusBar();
        QCOMPARE(pStatus->findChild<QLabel*>(QStringLiteral("messagePane"))->text(), QStringLiteral("Ready"));
        // Each indicator label carries its own text as its object name, so one string serves for
        // finding it and for checking it.
        for (const char* pszIndicator : {"CAP", "NUM", "SCRL"})
            QCOMPARE(pStatus->findChild<QLabel*>(QString::fromLatin1(pszIndicator))->text(), QString::fromLatin1(pszIndicator));
        // Pointing at a command shows its prompt in the message pane.
        m_pFrame->m_actionNew->showStatusText(m_pFrame.get());
        QCOMPARE(pStatus->currentMessage(), QStringLiteral("Create a new document"));
        m_pFrame->m_actionPrintSetup->showStatusText(m_pFrame.get());
        QCOMPARE(pStatus->currentMessage(), QStringLiteral("Change the printer and printing options"));

        // Leaving it brings "Ready" back.
        QStatusTipEvent leave{QString()};
        QApplication::sendEvent(m_pFrame.get(), &leave);
        QCOMPARE(pStatus->currentMessage(), QString());
        // QStatusBar hides its ordinary labels while a temporary message is shown, so the pane
        // must be visible again and not merely still hold "Ready".
        QVERIFY(pStatus->findChild<QLabel*>(QStringLiteral("messagePane"))->isVisible());
        // SCRL follows the Scroll Lock key.
        QLabel* pScrl = pStatus->findChild<QLabel*>(QStringLiteral("SCRL"));
        QVERIFY(!pScrl->isEnabled());
        // Each click toggles the indicator; the second one puts it back for the checks that
        // follow.
        QTest::keyClick(m_pFrame.get(), Qt::Key_ScrollLock);
        QVERIFY(pScrl->isEnabled());
        QTest::keyClick(m_pFrame.get(), Qt::Key_ScrollLock);
        QVERIFY(!pScrl->isEnabled());

        // View, Toolbar and View, Status Bar show and hide them.
        m_pFrame->m_actionViewToolbar->trigger();
        // isHidden asks about the bar's own state, whatever its parent window does.
        QVERIFY(pToolBar->isHidden());
        m_pFrame->m_actionViewToolbar->trigger();
        QVERIFY(!pToolBar->isHidden());
        m_pFrame->m_actionViewStatusBar->trigger();
        QVERIFY(pStatus->isHidden());
        m_pFrame->m_actionViewStatusBar->trigger();
        QVERIFY(!pStatus->isHidden());
    }

    void SavePrompt_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("answer");
        // Cancel leaves the document modified in each case. No clears the flag for New and Open,
        // which carry on with the document, but closing with No leaves it set.
        QTest::addColumn<bool>("modifiedAfter");

        QTest::newRow("New, Cancel") << "new" << int(QMessageBox::Cancel) << true;
        QTest::newRow("New, No") << "new" << int(QMessageBox::No) << false;
        QTest::newRow("Open, Cancel") << "open" << int(QMessageBox::Cancel) << true;
        QTest::newRow("Open, No") << "open" << int(QMessageBox::No) << false;
        QTest::newRow("close, Cancel") << "close" << int(QMessageBox::Cancel) << true;
        QTest::newRow("close, No") << "close" << int(QMessageBox::No) << true;
    }

    void SavePrompt()
    {
        QFETCH(QString, command);
        QFETCH(int, answer);
        QFETCH(bool, modifiedAfter);

        // Adding a user marks the document as modified, and this is what brings up the prompt.
        m_pDoc->AddUser("dave", "dave", "pw");
        // The user was added behind the view's back, so the list must be refreshed before its
        // lines can be compared.
        View()->UpdateData(false);
        // Used by the Open rows alone; the other commands do not ask for a file.
        m_pFrame->m_strOpenAnswer = FileA();
        bool bClosed = false;
        const QStringList seen = Run([&] {
            if (command == "new")
                m_pFrame->OnFileNew();
            else if (command == "open")
                m_pFrame->OnFileOpen();
            else
                bClosed = m_pFrame->close();
        }, {CModalScript::Press(static_cast<QMessageBox::StandardButton>(answer))});
        // A document without a file is called "Pelorin" in the question; one with a file is named
        // by its full path, as SavePromptYesSavesFirst shows.
        QCOMPARE(seen, QStringList{"box:Save changes to Pelorin?"});
        QCOMPARE(m_pDoc->IsModified(), modifiedAfter);
        // Neither Cancel nor No may lead on to the Save As dialog.
        QCOMPARE(m_pFrame->m_nSavePrompts, 0);
        const bool bCancelled = answer == QMessageBox::Cancel;
        // Of the six rows, only "close, No" closes the window. In the others bClosed stays false
        // and the window must still be visible.
        QCOMPARE(bClosed, command == "close" && !bCancelled);
        QCOMPARE(m_pFrame->isVisible(), !bClosed);
        // Open goes on after No: the file's users join dave.
        const QStringList expected = command == "open" && !bCancelled
                                         ? QStringList{"ann-->ann", "bob-->bob", "dave-->dave"}
                                         : QStringList{"dave-->dave"};
        QCOMPARE(ShownLines(), expected);
    }

    // Yes saves to the document's file before opening the next one.
    void SavePromptYesSavesFirst()
    {
        // Gives the document a file name, so that Yes can save without asking for one.
        QVERIFY(m_pFrame->OpenDocumentFile(FileA()));
        m_pDoc->AddUser("dave", "dave", "pw");
        const QString strB = FileB();
        const QStringList seen = Run([&] { m_pFrame->OpenDocumentFile(strB); },
                                     {CModalScript::Press(QMessageBox::Yes)});
        QCOMPARE(seen, QStringList{QStringLiteral("box:Save changes to %1?").arg(m_pFixture->m_dir.File("a.map").c_str())});
        const std::string strSaved = CTempDir::ReadFile(m_pFixture->m_dir.File("a.map"));
        // Guards the next line: substr throws when its start lies beyond the end of the string.
        QVERIFY(strSaved.size() > 4);
        // The first four bytes are the time stamp, which changes with each save. The user count
        // follows as two bytes, low byte first, so "\x03\x00" is 3.
        QCOMPARE(strSaved.substr(4, 2), "\x03\x00"s);                   // ann, bob, dave
        QVERIFY(strSaved.find("\x04" "dave" "\x04" "dave") != std::string::npos);
        // bob is in both files, and the one opened last wins: his mailbox changes from bob to
        // bob2. dave is in neither file opened and stays.
        QCOMPARE(ShownLines(), (QStringList{"ann-->ann", "bob-->bob2", "carl-->carl", "dave-->dave"}));
        QCOMPARE(m_pFrame->windowTitle(), QStringLiteral("Pelorin Windows Application - b.map"));
    }

    void NoPromptWhenUnmodified()
    {
        // The script has no steps, so an empty record shows that no question was asked.
        QCOMPARE(Run([&] { m_pFrame->OnFileNew(); }, {}), QStringList());
        QCOMPARE(Run([&] { QVERIFY(m_pFrame->close()); }, {}), QStringList());
    }

    // New keeps the users, forgets the file name: the next Save asks for one.
    void NewKeepsUsersAndForgetsTheName()
    {
        QVERIFY(m_pFrame->OpenDocumentFile(FileA()));
        m_pFrame->OnFileNew();
        QCOMPARE(ShownLines(), (QStringList{"ann-->ann", "bob-->bob"}));
        QCOMPARE(m_pDoc->GetPathName(), std::string());
        m_pFrame->m_strSaveAnswer = QString();                          // the operator cancels Save As
        // A cancelled name dialog makes Save itself return false. The prompt count of 1 shows that
        // the old name a.map was not silently used again.
        QVERIFY(!m_pFrame->OnFileSave());
        QCOMPARE(m_pFrame->m_nSavePrompts, 1);
    }

    void DroppedFilesAllMerge()
    {
        m_pDoc->AddUser("dave", "dave", "pw");
        // Without this, the first dropped file would bring up the save prompt for dave.
        m_pDoc->SetModifiedFlag(false);
        const QString strA = FileA();
        const QString strB = FileB();
        CModalScript script;
        script.Start();
        Drop(m_pFrame.get(), {strA, strB});
        // The path becomes that of the last file only when both have been opened, so this waits
        // for the whole drop.
        QTRY_COMPARE_WITH_TIMEOUT(m_pDoc->GetPathName(), strB.toStdString(), 5000);
        QCOMPARE(script.m_seen, QStringList());
        // bob takes the mailbox of the last file that names him; dave stays.
        QCOMPARE(ShownLines(), (QStringList{"ann-->ann", "bob-->bob2", "carl-->carl", "dave-->dave"}));
        // The time shown is the stamp of b.map, the last file merged: 0x30000000 seconds after
        // 1970 is 1995-07-09 16:12:48 UTC.
        QCOMPARE(View()->m_editUpdateTime->text(), QStringLiteral("1995,07,09 16:12:48"));
        // The newest file comes first, so the list runs opposite to the order of the drop.
        QCOMPARE(m_pFrame->GetRecentFiles(), (QStringList{strB, strA}));
        // Merging from files is not an edit by the operator, so a later New or close would not
        // ask.
        QVERIFY(!m_pDoc->IsModified());
    }

    // A file handed over while the operator answers a box waits for the box to close.
    void QueuedFileWaitsForTheOpenBox()
    {
        const QString strA = FileA();
        bool bOpenedUnderTheBox = false;
        int nTicks = 0;
        // A step that returns false is called again with the same box, which lets the test keep
        // the box open while the queue has time to try.
        const QStringList seen = Run([&] { AfxMessageBox("Password Error!"); }, {[&](QWidget* pBox) {
            // The file is queued on the first call, when the box is certainly open. Calls 1 to 49
            // return false, and call 50 presses OK.
            if (nTicks++ == 0)
                m_pFrame->QueueOpen({strA});
            // Once set, the flag stays set, so a file opened on one call is not missed on a later
            // one.
            bOpenedUnderTheBox = bOpenedUnderTheBox || !m_pDoc->GetPathName().empty();
            if (nTicks < 50)                                    // the queue retries meanwhile
                return false;
            return CModalScript::Press(QMessageBox::Ok)(pBox);
        }});
        QCOMPARE(seen, QStringList{"box:Password Error!"});
        QVERIFY(!bOpenedUnderTheBox);
        // The queued file must not be lost either: it opens by itself once the box has closed.
        QTRY_COMPARE_WITH_TIMEOUT(m_pDoc->GetPathName(), strA.toStdString(), 5000);
        QCOMPARE(ShownLines(), (QStringList{"ann-->ann", "bob-->bob"}));
    }

    // A message raised inside a handler of the core's loop (a round's outcome, an index
    // repair) must not open its modal box there: the box would run the loop again under
    // the handler. It is shown from Qt's loop once the handler has returned.
    void MessageFromInsideTheLoopWaitsForItsHandler()
    {
        bool bInHandler = false;
        bool bBoxInsideHandler = false;
        bool bHandlerReturned = false;
        // The flag is true exactly while the handler runs. A box opened directly by AfxMessageBox
        // would run its own event loop before the flag is cleared, and the script's step would
        // then see it as true.
        CReactor::Get().SetOneShot(0, [&] {
            bInHandler = true;
            AfxMessageBox("Raised in a handler");
            bInHandler = false;
            bHandlerReturned = true;
        });
        CModalScript script;
        script.Then([&](QWidget* pBox) {
            bBoxInsideHandler = bBoxInsideHandler || bInHandler;
            return CModalScript::Press(QMessageBox::Ok)(pBox);
        });
        script.Start();
        // Starts the reactor from a Qt timer, so it runs inside Qt's loop, which the wait below
        // enters.
        QTimer::singleShot(0, [] { CReactor::Get().RunReady(); });   // the loop, as the bridge runs it
        // Both conditions are needed: the handler must have returned and the box must have been
        // answered. The lambdas use local variables, so the test must not go on before they are
        // done with them.
        QTRY_VERIFY_WITH_TIMEOUT(bHandlerReturned && script.AllStepsUsed(), 5000);
        QVERIFY(!bBoxInsideHandler);
        QCOMPARE(script.m_seen, QStringList{"box:Raised in a handler"});
    }

    void DroppedFileCutShort()
    {
        const QString strShort = WriteBytes(m_pFixture->m_dir, "short.map", kFileShort);
        CModalScript script;
        // The box appears only when the event loop opens the file, after Drop has returned, so the
        // script is set up directly and not through Run.
        script.Then(CModalScript::Press(QMessageBox::Ok));
        script.Start();
        Drop(m_pFrame.get(), {strShort});
        QTRY_COMPARE_WITH_TIMEOUT(script.m_seen, QStringList{"box:Unexpected file format."}, 5000);
        QCOMPARE(ShownLines(), QStringList{"eve-->eve"});                // what was read stays
        // A failed open gives the document neither the file's name nor a place in the recent list,
        // even though its one readable user was merged.
        QCOMPARE(m_pFrame->windowTitle(), QString(kCaptionNew));
        QVERIFY(m_pFrame->GetRecentFiles().isEmpty());
    }

    void RecentFilesKeptInTheProfile()
    {
        QStringList opened;
        for (const char* pszName : {"1.map", "2.map", "3.map", "4.map", "5.map"}) {
            // The files hold the same users and leave the document unmodified, so five opens in a
            // row raise no prompt. Prepending keeps the newest in front, as the frame's own list
            // does.
            opened.prepend(WriteBytes(m_pFixture->m_dir, pszName, kFileA));
            QVERIFY(m_pFrame->OpenDocumentFile(opened.first()));
        }
        // After five opens the order is 5, 4, 3, 2, 1. The list keeps four entries, so 1.map drops
        // out.
        const QStringList expected = opened.mid(0, 4);
        QCOMPARE(m_pFrame->GetRecentFiles(), expected);
        // The profile keys count from 1 and the list from 0: File1 holds 5.map and File4 holds
        // 2.map.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(QString::fromStdString(GetProfileString("Recent File List", "File" + std::to_string(i + 1))),
                     expected[i]);
        // A new window reads the list back and shows it in the File menu.
        m_pFrame.reset();
        m_pFrame = std::make_unique<CTestFrame>(m_pFixture->m_pApp.get());
        QCOMPARE(m_pFrame->GetRecentFiles(), expected);
        // The placeholder and the real entries exclude each other: one recent file is enough to
        // hide it.
        QVERIFY(!m_pFrame->m_actionRecentNone->isVisible());
        QVERIFY(m_pFrame->m_actionRecent[0]->isVisible());
        // The ampersand makes the digit the key for choosing the entry from the open menu.
        QVERIFY(m_pFrame->m_actionRecent[0]->text().startsWith("&1 "));
        QVERIFY(m_pFrame->m_actionRecent[0]->text().endsWith("5.map"));
        QVERIFY(m_pFrame->m_actionRecent[3]->text().endsWith("2.map"));
    }

    void RecentFileThatIsGoneLeavesTheList()
    {
        const std::string strGone = m_pFixture->m_dir.File("gone.map");
        // Must be written before the next frame is created, because the list is read at that
        // point; the frame made by init saw no such entry.
        QVERIFY(WriteProfileString("Recent File List", "File1", strGone));
        m_pFrame = std::make_unique<CTestFrame>(m_pFixture->m_pApp.get());
        m_pFixture->m_messages.SetParent(m_pFrame.get());
        const QStringList seen = Run([&] { m_pFrame->m_actionRecent[0]->trigger(); },
                                     {CModalScript::Press(QMessageBox::Ok)});
        QCOMPARE(seen, QStringList{QStringLiteral("box:%1\nCannot find this file.\nPlease verify that the correct "
                                                  "path and file name are given.").arg(strGone.c_str())});
        QVERIFY(m_pFrame->GetRecentFiles().isEmpty());
        // The default "<missing>" tells an absent key from an empty one. Getting "" back shows
        // that the entry was overwritten with an empty value and not removed.
        QCOMPARE(GetProfileString("Recent File List", "File1", "<missing>"), std::string());
        QVERIFY(m_pFrame->m_actionRecentNone->isVisible());
    }

    void SaveAsAddsTheExtensionAndSaveRefreshesTheView()
    {
        m_pDoc->AddUser("ann", "ann", "pw");
        // A document that was neither loaded nor saved has no time to show.
        QCOMPARE(View()->m_editUpdateTime->text(), QString());
        // Given without an extension; the path checked below ends in ".map", which the frame has
        // added.
        m_pFrame->m_strSaveAnswer = QString::fromStdString(m_pFixture->m_dir.File("users"));
        QVERIFY(m_pFrame->OnFileSave());                               // unnamed: Save asks for a name
        QCOMPARE(m_pFrame->m_nSavePrompts, 1);
        const std::string strPath = m_pFixture->m_dir.File("users.map");
        QCOMPARE(m_pDoc->GetPathName(), strPath);
        QCOMPARE(m_pFrame->windowTitle(), QStringLiteral("Pelorin Windows Application - users.map"));
        QVERIFY(!m_pDoc->IsModified());
        const std::string strBytes = CTempDir::ReadFile(strPath);
        QVERIFY(strBytes.size() > 18);
        // Sixteen bytes after the time stamp: user count 1, "ann" and mailbox "ann" with their
        // length bytes, then password count 1 and the name it belongs to. The stored password
        // after that is not compared. The literals are split because "\x03ann" would take the a as
        // another hex digit.
        QCOMPARE(strBytes.substr(4, 16), "\x01\x00" "\x03" "ann" "\x03" "ann" "\x01\x00" "\x03" "ann"s);
        const QDateTime shown = QDateTime::fromString(View()->m_editUpdateTime->text(), QStringLiteral("yyyy,MM,dd HH:mm:ss"));
        QVERIFY(shown.isValid());
        // The stamp is the time of saving, so it can only be compared with the clock; two minutes
        // allow for a slow machine.
        QVERIFY(qAbs(shown.secsTo(QDateTime::currentDateTime())) < 120);
        QCOMPARE(m_pFrame->GetRecentFiles(), QStringList{QString::fromStdString(strPath)});

        m_pDoc->AddUser("bob", "bob", "pw");
        QVERIFY(m_pFrame->OnFileSave());                               // named: no dialog
        // Still 1 from the first save: the second went to the known path.
        QCOMPARE(m_pFrame->m_nSavePrompts, 1);
        // Only the user count is compared, which has gone from 1 to 2.
        QCOMPARE(CTempDir::ReadFile(strPath).substr(4, 2), "\x02\x00"s);
    }

    // kelvra-users adds a user to the file while the window holds it modified: Save asks.
    // Cancel reads the file again (both users shown, the document still modified, the
    // file untouched); the next Save writes both. Yes replaces the file with the window's.
    void SaveOfAFileChangedOnDiskAsks_data()
    {
        QTest::addColumn<int>("answer");
        QTest::newRow("Cancel") << int(QMessageBox::Cancel);
        QTest::newRow("Yes") << int(QMessageBox::Yes);
    }

    void SaveOfAFileChangedOnDiskAsks()
    {
        QFETCH(int, answer);
        const std::string strPath = m_pFixture->m_dir.File("users.map");
        m_pDoc->AddUser("ann", "ann", "pw");
        m_pFrame->m_strSaveAnswer = QString::fromStdString(strPath);
        // The first save creates the file and makes it the document's own, so the change made next
        // happens after the window last saw it.
        QVERIFY(m_pFrame->OnFileSave());
        {
            // A separate document object on the same path stands in for the other program. It
            // reads ann, adds cy and saves, without the window's document being told.
            CKelvraDoc other;                               // another program's turn
            std::string strMessage;
            QVERIFY(other.OnOpenDocument(strPath, strMessage));
            other.AddUser("cy", "cy", "pw");
            QVERIFY(other.OnSaveDocument(strPath, strMessage));
        }
        // Kept so that Cancel can be shown to leave the other program's file unchanged to the last
        // byte.
        const std::string strTheirs = CTempDir::ReadFile(strPath);
        m_pDoc->AddUser("bob", "bob", "pw");
        // Starts as true, so the false expected after Cancel must have come from the call itself.
        bool bSaved = true;
        QStringList seen = Run([&] { bSaved = m_pFrame->OnFileSave(); },
                               {CModalScript::Press(static_cast<QMessageBox::StandardButton>(answer))});
        QCOMPARE(seen.size(), 1);
        QVERIFY2(seen[0].startsWith(QStringLiteral("box:%1\nhas been changed by another program").arg(strPath.c_str())),
                 qPrintable(seen[0]));
        // Opening merges into what a document already holds, so an empty one is used to see just
        // what the file contains.
        CKelvraDoc onDisk;
        std::string strMessage;
        if (answer == QMessageBox::Yes) {
            QVERIFY(bSaved);
            QVERIFY(!m_pDoc->IsModified());
            QVERIFY(onDisk.OnOpenDocument(strPath, strMessage));
            QVERIFY(onDisk.m_mailboxes.Contains("bob"));
            // Yes writes the window's users alone, ann and bob. cy, who was only in the file, is
            // lost by this choice.
            QVERIFY(!onDisk.m_mailboxes.Contains("cy"));   // the operator chose to replace it
            return;
        }
        QVERIFY(!bSaved);
        QCOMPARE(CTempDir::ReadFile(strPath), strTheirs);
        // bob is not in the file yet, so the document has to remain modified or the next close
        // would drop him without asking.
        QVERIFY(m_pDoc->IsModified());
        // ann was in both, bob only in the window and cy only in the file; the merge keeps all
        // three.
        QCOMPARE(Lines(View()->m_listUsers), (QStringList{"ann-->ann", "bob-->bob", "cy-->cy"}));
        // Reading the file again has brought the document up to date with it, so this save goes
        // through without a box.
        seen = Run([&] { bSaved = m_pFrame->OnFileSave(); }, {});
        QVERIFY(seen.isEmpty());                            // read again: no question now
        QVERIFY(bSaved);
        QVERIFY(onDisk.OnOpenDocument(strPath, strMessage));
        QCOMPARE(onDisk.m_mailboxes.GetCount(), 3);
    }

    void SaveFailureIsReported()
    {
        m_pDoc->AddUser("ann", "ann", "pw");
        // The folder does not exist, so the file cannot be created there.
        m_pFrame->m_strSaveAnswer = QString::fromStdString(m_pFixture->m_dir.File("no/such/dir/users.map"));
        bool bSaved = true;
        const QStringList seen = Run([&] { bSaved = m_pFrame->OnFileSaveAs(); }, {CModalScript::Press(QMessageBox::Ok)});
        QVERIFY(!bSaved);
        QCOMPARE(seen, QStringList{"box:Failed to save document."});
        // After a failed save the changes still count as unsaved, and the caption shows that the
        // new name was not adopted.
        QVERIFY(m_pDoc->IsModified());
        QCOMPARE(m_pFrame->windowTitle(), QString(kCaptionNew));
    }

    // Every operator message: modal, one OK, the exclamation icon, the application's
    // caption, light grey with black text; the dialogs share the colours.
    void MessageBoxesAndDialogsLook()
    {
        // Values are copied out while the window is open, since the widget may be gone when they
        // are compared.
        struct CLook {
            QString strTitle;
            // Stays -1 for a window that is not a message box, such as the password dialog.
            int nIcon = -1;
            int nButtons = 0;
            bool bModal = false;
            QColor window, text;
        };
        std::vector<CLook> looks;
        // One recorder is used for three steps. It adds to the shared list in order of appearance,
        // then rejects the window so that the command can go on.
        auto record = [&](QWidget* pWidget) {
            CLook look;
            look.strTitle = pWidget->windowTitle();
            look.bModal = pWidget->isModal() || pWidget->windowModality() != Qt::NonModal;
            look.window = pWidget->palette().color(QPalette::Window);
            look.text = pWidget->palette().color(QPalette::WindowText);
            if (QMessageBox* pBox = qobject_cast<QMessageBox*>(pWidget)) {
                look.nIcon = pBox->icon();
                look.nButtons = int(pBox->standardButtons());
            }
            looks.push_back(look);
            return CModalScript::Reject()(pWidget);
        };
        const QStringList seen = Run([&] {
            AfxMessageBox("Password Error!");
            // With no administrator password set, one click brings up two windows: the message
            // first, then the dialog for entering a password. With the box before it, that makes
            // the three steps.
            View()->m_btnAdministrator->click();
        }, {record, record, record});
        QCOMPARE(seen, (QStringList{"box:Password Error!", "box:You need setup a adaminstrater password!",
                                    "dialog:UserPasswordDialog"}));
        QCOMPARE(looks.size(), size_t(3));
        // Only the first two are message boxes; icon and buttons mean nothing for the dialog,
        // whose title is checked separately.
        for (size_t i = 0; i < 2; ++i) {
            QCOMPARE(looks[i].strTitle, QStringLiteral("Pelorin Windows Application"));
            QCOMPARE(looks[i].nIcon, int(QMessageBox::Warning));
            QCOMPARE(looks[i].nButtons, int(QMessageBox::Ok));
        }
        QCOMPARE(looks[2].strTitle, QStringLiteral("Password Dialog"));
        // The modal state and the colours have to be the same for boxes and dialog alike.
        for (const CLook& look : looks) {
            QVERIFY(look.bModal);
            QCOMPARE(look.window, QColor(192, 192, 192));
            QCOMPARE(look.text, QColor(Qt::black));
        }
    }

    void AboutBoxAndPrintSetup()
    {
        QString strVersion;
        const QStringList seen = Run([&] { m_pFrame->m_actionAbout->trigger(); }, {[&](QWidget* pDialog) {
            // The label is read while the dialog is open, because the dialog may no longer exist
            // once trigger returns.
            strVersion = pDialog->findChild<QLabel*>(QStringLiteral("labelVersion"))->text();
            static_cast<QDialog*>(pDialog)->accept();
            // Tells the script that this step is finished; false would have it called again.
            return true;
        }});
        QCOMPARE(seen, QStringList{"dialog:AboutDialog"});
        QCOMPARE(strVersion, QStringLiteral("Pelorin Version 1.0.0.1"));

        // The setup dialog is rejected, so the test changes no printer settings. Only the
        // "dialog:" prefix is compared, not the dialog's name.
        const QStringList printSeen = Run([&] { m_pFrame->m_actionPrintSetup->trigger(); }, {CModalScript::Reject()});
        QCOMPARE(printSeen.size(), 1);
        QVERIFY(printSeen[0].startsWith("dialog:"));
    }
};

// The test slots share nothing but the members that init sets up again each time, so a single one
// can be run by name.
QTEST_MAIN(CFrameTest)
#include "FrameTest.moc"
