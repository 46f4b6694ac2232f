// app/qt/MainFrame.cpp
#include "app/qt/MainFrame.h"

#include <cerrno>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPixmap>
#include <QPrintDialog>
#include <QPrinter>
#include <QSaveFile>
#include <QScrollArea>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include "admin/KelvraDoc.h"
#include "admin/qt/KelvraView.h"
#include "app/KelvraApp.h"
#include "app/qt/AboutDialog.h"
#include "app/qt/DialogUnits.h"
#include "app/qt/MessageBox.h"
#include "platform/File.h"
#include "platform/FileLock.h"
#include "platform/OperatorMessage.h"
#include "platform/Profile.h"

// Builds the main window around one document that it does not own and runs the file commands on
// it. The Open command, the recent list and queued files all meet in OpenDocumentFile, while Save
// and Save As end in DoSave, which tries for the map file's lock before it writes. New, Open and
// closing first ask SaveModified, and a false answer stops them. New and Open finish by refreshing
// the view and the caption. The recent list lives in memory, in the profile and in the menu, and
// the methods that change it update all three.
static void InitResources()
{
    // Resources linked in from a static library are registered only through this macro; without it
    // the ":/res" paths could fail to resolve.
    Q_INIT_RESOURCE(kelvra);
}

static const char kRecentSection[] = "Recent File List";
static const char kFilter[] = "Pelorin Files (*.map)";
static const char kExtension[] = ".map";
static const char kMapLocked[] = "The user directory is locked by another program; try again later.";
static constexpr int kMaxMenuPathChars = 40;
// kelvra-users holds the directory's lock for a read, a password hash and a write.
static constexpr int kMapLockWaitMs = 5000;

// On X11 the state word of a key event carries the lock keys.
static constexpr quint32 kX11LockMask = 0x02;
// This is the Mod2 bit, to which X11 keymaps by convention bind Num Lock.
static constexpr quint32 kX11NumLockMask = 0x10;

// A long path is shown in the menu as its first directory, "...", and its file name.
static QString MenuPath(const QString& strPath)
{
    const QString strShown = QDir::toNativeSeparators(strPath);
    if (strShown.size() <= kMaxMenuPathChars)
        return strShown;
    const QStringList parts = strShown.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // A path with fewer than two parts has no directory to shorten, so it is shown whole.
    if (parts.size() < 2)
        return strShown;
    // "/home/ops/projects/pelorin/site-a/users.map" has 43 characters, over the limit of 40, and
    // becomes "/home/.../users.map". The file name is never cut, so a long one can still exceed
    // the limit.
    return QStringLiteral("/%1/.../%2").arg(parts.first(), parts.last());
}

CMainFrame::CMainFrame(CKelvraApp* pApp, QWidget* pParent)
    : QMainWindow(pParent), m_pApp(pApp), m_pDoc(&pApp->GetDocument())
{
    InitResources();
    setObjectName(QStringLiteral("mainFrame"));
    QIcon icon;
    for (int nSize : {32, 64, 128})
        icon.addFile(QStringLiteral(":/res/icons/kelvra-%1.png").arg(nSize));
    setWindowIcon(icon);
    // Menu bar, toolbar, status bar and form share the dialogs' light grey.
    ApplyDialogColors(this);
    setAutoFillBackground(false);

    // The order counts: the menus and the toolbar add actions that CreateActions makes,
    // CreateToolBar appends View and Help after the File menu, and CreateStatusBar sets up the
    // status bar action that is already in the View menu.
    CreateActions();
    CreateMenus();
    CreateToolBar();
    CreateStatusBar();

    m_pScroll = new QScrollArea(this);
    m_pScroll->setFrameShape(QFrame::NoFrame);
    // The form keeps its own size instead of following the window, which is what makes the scroll
    // bars appear when the window is smaller.
    m_pScroll->setWidgetResizable(false);
    m_pView = new CKelvraView(m_pDoc, m_pApp);
    m_pScroll->setWidget(m_pView);
    ApplyDialogColors(m_pScroll->viewport());
    setCentralWidget(m_pScroll);

    // The window opens just large enough for the form; it may be made smaller (the
    // form then scrolls) or larger.
    m_pScroll->setMinimumSize(m_pView->size());
    // adjustSize works from the size hint, which respects the scroll area's minimum. The minimum
    // is therefore raised only for this call and dropped again right after, or the operator could
    // not shrink the window.
    adjustSize();
    m_pScroll->setMinimumSize(0, 0);

    setAcceptDrops(true);
    // Installed on the application rather than on this window, so that keys typed in any of its
    // widgets or dialogs are seen. It comes after CreateStatusBar because the filter uses the
    // three indicator labels.
    qApp->installEventFilter(this);
    LoadRecentFiles();
    UpdateCaption();
}

CMainFrame::~CMainFrame()
{
    // Taken out before the base class destructor deletes the status labels that the filter uses.
    qApp->removeEventFilter(this);
}

void CMainFrame::CreateActions()
{
    struct CActionText {
        QAction** ppAction;
        const char* pszText;
        const char* pszPrompt;
        QKeySequence keys;
    };
    // Each row holds the address of the member to fill, so the loop below can set them all. The
    // header gives these pointers no initial value: a new command needs a row here as well as a
    // member. m_actionViewToolbar has no row because CreateToolBar gets it from the toolbar.
    const CActionText actions[] = {
        {&m_actionNew, "&New", "Create a new document", QKeySequence(Qt::CTRL | Qt::Key_N)},
        {&m_actionOpen, "&Open...", "Open an existing document", QKeySequence(Qt::CTRL | Qt::Key_O)},
        {&m_actionSave, "&Save", "Save the active document", QKeySequence(Qt::CTRL | Qt::Key_S)},
        {&m_actionSaveAs, "Save &As...", "Save the active document with a new name", QKeySequence()},
        {&m_actionPrint, "&Print...", "Print the active document", QKeySequence(Qt::CTRL | Qt::Key_P)},
        {&m_actionPrintPreview, "Print Pre&view", "Display full pages", QKeySequence()},
        {&m_actionPrintSetup, "P&rint Setup...", "Change the printer and printing options", QKeySequence()},
        {&m_actionRecentNone, "Recent File", "Open this document", QKeySequence()},
        {&m_actionExit, "E&xit", "Quit the application; prompts to save documents", QKeySequence()},
        {&m_actionViewStatusBar, "&Status Bar", "Show or hide the status bar", QKeySequence()},
        {&m_actionAbout, "&About Pelorin...", "Display program information, version number and copyright",
         QKeySequence()},
    };
    for (const CActionText& entry : actions) {
        // The frame is the parent and deletes the actions, so the raw member pointers stay valid
        // as long as the window lives.
        QAction* pAction = new QAction(QString::fromLatin1(entry.pszText), this);
        pAction->setStatusTip(QString::fromLatin1(entry.pszPrompt));
        if (!entry.keys.isEmpty())
            pAction->setShortcut(entry.keys);
        *entry.ppAction = pAction;
    }
    m_actionNew->setToolTip(QStringLiteral("New"));
    m_actionOpen->setToolTip(QStringLiteral("Open"));
    m_actionSave->setToolTip(QStringLiteral("Save"));
    m_actionAbout->setToolTip(QStringLiteral("About"));

    // Print and Print Preview have no handler in this window.
    m_actionPrint->setEnabled(false);
    m_actionPrintPreview->setEnabled(false);
    // A placeholder that UpdateRecentMenu shows only while the list is empty; it has no slot, so
    // it must not be selectable.
    m_actionRecentNone->setEnabled(false);

    // The recent-file entries are made once and start hidden. UpdateRecentMenu later changes only
    // their text, data and visibility, so the menu is never rebuilt. They share one slot, which
    // finds the chosen file through sender().
    for (int i = 0; i < kMaxRecentFiles; ++i) {
        m_actionRecent[i] = new QAction(this);
        m_actionRecent[i]->setStatusTip(QStringLiteral("Open this document"));
        m_actionRecent[i]->setVisible(false);
        connect(m_actionRecent[i], &QAction::triggered, this, &CMainFrame::OnRecentFile);
    }

    connect(m_actionNew, &QAction::triggered, this, &CMainFrame::OnFileNew);
    connect(m_actionOpen, &QAction::triggered, this, &CMainFrame::OnFileOpen);
    connect(m_actionSave, &QAction::triggered, this, &CMainFrame::OnFileSave);
    connect(m_actionSaveAs, &QAction::triggered, this, &CMainFrame::OnFileSaveAs);
    connect(m_actionPrintSetup, &QAction::triggered, this, &CMainFrame::OnFilePrintSetup);
    // Exit closes the window instead of quitting the application directly, so that closeEvent can
    // ask about unsaved changes.
    connect(m_actionExit, &QAction::triggered, this, &QWidget::close);
    connect(m_actionAbout, &QAction::triggered, this, &CMainFrame::OnAppAbout);
}

void CMainFrame::CreateMenus()
{
    m_pFileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    m_pFileMenu->addAction(m_actionNew);
    m_pFileMenu->addAction(m_actionOpen);
    m_pFileMenu->addAction(m_actionSave);
    m_pFileMenu->addAction(m_actionSaveAs);
    m_pFileMenu->addSeparator();
    m_pFileMenu->addAction(m_actionPrint);
    m_pFileMenu->addAction(m_actionPrintPreview);
    m_pFileMenu->addAction(m_actionPrintSetup);
    m_pFileMenu->addSeparator();
    m_pFileMenu->addAction(m_actionRecentNone);
    for (QAction* pAction : m_actionRecent)
        m_pFileMenu->addAction(pAction);
    m_pFileMenu->addSeparator();
    m_pFileMenu->addAction(m_actionExit);
    // The menus' own tips would hide the status pane's text; only items have prompts.
    m_pFileMenu->setToolTipsVisible(false);
}

void CMainFrame::CreateToolBar()
{
    m_pToolBar = new QToolBar(QStringLiteral("Toolbar"), this);
    m_pToolBar->setObjectName(QStringLiteral("toolBar"));
    m_pToolBar->setMovable(false);
    m_pToolBar->setFloatable(false);
    m_pToolBar->setIconSize(QSize(16, 15));
    const QPixmap strip(QStringLiteral(":/res/toolbar.xpm"));
    // The order must match the pictures in the strip. Button i takes the 16 by 15 piece that
    // starts at x = 16 * i, so About, with i = 3, starts at x = 48.
    QAction* const buttons[] = {m_actionNew, m_actionOpen, m_actionSave, m_actionAbout};
    for (int i = 0; i < 4; ++i)
        buttons[i]->setIcon(QIcon(strip.copy(i * 16, 0, 16, 15)));
    m_pToolBar->addAction(m_actionNew);
    m_pToolBar->addAction(m_actionOpen);
    m_pToolBar->addAction(m_actionSave);
    m_pToolBar->addSeparator();
    m_pToolBar->addAction(m_actionAbout);
    addToolBar(Qt::TopToolBarArea, m_pToolBar);

    // Qt keeps this action's check mark in step with the toolbar's visibility, so no slot or
    // setCheckable call is needed for it.
    m_actionViewToolbar = m_pToolBar->toggleViewAction();
    m_actionViewToolbar->setText(QStringLiteral("&Toolbar"));
    m_actionViewToolbar->setStatusTip(QStringLiteral("Show or hide the toolbar"));

    // View is made here and not in CreateMenus because it needs the toolbar's own toggle action,
    // which exists only from this point.
    QMenu* pViewMenu = menuBar()->addMenu(QStringLiteral("&View"));
    pViewMenu->addAction(m_actionViewToolbar);
    pViewMenu->addAction(m_actionViewStatusBar);
    QMenu* pHelpMenu = menuBar()->addMenu(QStringLiteral("&Help"));
    pHelpMenu->addAction(m_actionAbout);
}

void CMainFrame::CreateStatusBar()
{
    QStatusBar* pStatus = statusBar();
    pStatus->setObjectName(QStringLiteral("statusBar"));
    m_pReady = new QLabel(QStringLiteral("Ready"), pStatus);
    m_pReady->setObjectName(QStringLiteral("messagePane"));
    // Added as a normal widget, so a command's status tip covers it for a while and "Ready"
    // returns afterwards. The indicators below are permanent widgets, which such tips do not hide.
    pStatus->addWidget(m_pReady, 1);
    QLabel** const indicators[] = {&m_pCap, &m_pNum, &m_pScrl};
    const char* const texts[] = {"CAP", "NUM", "SCRL"};
    for (int i = 0; i < 3; ++i) {
        QLabel* pLabel = new QLabel(QString::fromLatin1(texts[i]), pStatus);
        pLabel->setObjectName(QString::fromLatin1(texts[i]));
        pLabel->setFrameShape(QFrame::Panel);
        pLabel->setFrameShadow(QFrame::Sunken);
        pLabel->setAlignment(Qt::AlignCenter);
        // All three panes are measured with the same text, so they share one minimum width.
        pLabel->setMinimumWidth(pLabel->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 10);
        pStatus->addPermanentWidget(pLabel);
        ShowLockState(pLabel, false);
        *indicators[i] = pLabel;
    }

    m_actionViewStatusBar->setCheckable(true);
    // Checked before the signal is connected, so setting the initial state does not call
    // setVisible during construction.
    m_actionViewStatusBar->setChecked(true);
    connect(m_actionViewStatusBar, &QAction::toggled, pStatus, &QWidget::setVisible);
}

// An indicator shows its text in black while its lock is on and greyed while off.
void CMainFrame::ShowLockState(QLabel* pLabel, bool bOn)
{
    pLabel->setEnabled(bOn);
}

bool CMainFrame::eventFilter(QObject* pWatched, QEvent* pEvent)
{
    // Releases are read as well as presses, because X11 reports the modifier state from just
    // before the event: the press that turns a lock on does not show it yet.
    if (pEvent->type() == QEvent::KeyPress || pEvent->type() == QEvent::KeyRelease) {
        const QKeyEvent* pKey = static_cast<const QKeyEvent*>(pEvent);
        // The two masks are X11 state bits. Native modifiers have other layouts on other
        // platforms, so CAP and NUM are left alone there.
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            ShowLockState(m_pCap, (pKey->nativeModifiers() & kX11LockMask) != 0);
            ShowLockState(m_pNum, (pKey->nativeModifiers() & kX11NumLockMask) != 0);
        }
        if (pKey->key() == Qt::Key_ScrollLock && pEvent->type() == QEvent::KeyPress && !pKey->isAutoRepeat()) {
            m_bScrollLock = !m_bScrollLock;
            ShowLockState(m_pScrl, m_bScrollLock);
        }
    }
    // Every event goes on to the base class, so watching the keys does not take them away from the
    // widget that should receive them.
    return QMainWindow::eventFilter(pWatched, pEvent);
}

void CMainFrame::UpdateCaption()
{
    setWindowTitle(QStringLiteral("%1 - %2")
                       .arg(QLatin1String(CKelvraApp::kTitle), QString::fromStdString(m_pDoc->GetTitle())));
}

// True means that the caller may go on: nothing was modified, the save worked, or the operator
// chose No. After No the modified flag stays set, and clearing it is left to the caller. A Yes
// followed by a cancelled file dialog gives false, so the edits are kept.
bool CMainFrame::SaveModified()
{
    if (!m_pDoc->IsModified())
        return true;
    const std::string strPath = m_pDoc->GetPathName();
    const QString strName = QString::fromStdString(strPath.empty() ? m_pDoc->GetTitle() : strPath);
    switch (AskSaveChanges(this, strName)) {
    case QMessageBox::Yes:
        return OnFileSave();
    case QMessageBox::No:
        return true;
    default:
        return false;
    }
}

// New keeps every user and the time stamp; it forgets the file name and the
// modified flag.
void CMainFrame::OnFileNew()
{
    if (!SaveModified())
        return;
    m_pDoc->OnNewDocument();
    // With an empty path the next Save asks for a name instead of writing over the previous file.
    m_pDoc->SetPathName(std::string());
    m_pDoc->SetModifiedFlag(false);
    m_pView->UpdateData(false);
    UpdateCaption();
}

void CMainFrame::OnFileOpen()
{
    const QString strPath = PromptOpenFileName();
    if (!strPath.isEmpty())
        OpenDocumentFile(strPath);
}

bool CMainFrame::OpenDocumentFile(const QString& strPath)
{
    // Remembered because a cancelled prompt and a failed load both return false, and OnRecentFile
    // must tell them apart.
    m_bOpenCancelled = !SaveModified();
    if (m_bOpenCancelled)
        return false;
    // An absolute path keeps the document's name and the recent list independent of the working
    // directory, and lets AddRecentFile recognise a file that is already listed.
    const QString strAbsolute = QFileInfo(strPath).absoluteFilePath();
    std::string strMessage;
    const bool bOpened = m_pDoc->OnOpenDocument(strAbsolute.toStdString(), strMessage);
    // After a failed load the document keeps its earlier path and the file does not enter the
    // recent list.
    if (bOpened) {
        m_pDoc->SetPathName(strAbsolute.toStdString());
        m_pDoc->SetModifiedFlag(false);
        AddRecentFile(strAbsolute);
    }
    // Pairs read before a failure stay in the directory, so the view shows them too.
    m_pView->UpdateData(false);
    UpdateCaption();
    // The message comes after the refresh, so the window already shows the outcome when the
    // operator reads it.
    if (!bOpened && !strMessage.empty())
        AfxMessageBox(strMessage);
    return bOpened;
}

// A document without a path, as after New, goes through the name dialog. The result reaches
// SaveModified, so a cancelled dialog also stops the command that asked for the save.
bool CMainFrame::OnFileSave()
{
    const std::string strPath = m_pDoc->GetPathName();
    if (strPath.empty())
        return OnFileSaveAs();
    return DoSave(QString::fromStdString(strPath));
}

bool CMainFrame::OnFileSaveAs()
{
    QString strPath = PromptSaveFileName();
    if (strPath.isEmpty())
        return false;
    // "users" becomes "users.map", while a name that already has a suffix, such as "users.txt", is
    // kept.
    if (QFileInfo(strPath).suffix().isEmpty())
        strPath += QLatin1String(kExtension);
    // A path enters the recent list only once it has been written.
    if (!DoSave(QFileInfo(strPath).absoluteFilePath()))
        return false;
    AddRecentFile(QFileInfo(strPath).absoluteFilePath());
    return true;
}

// The write holds the directory's lock, as kelvra-users does, so it never lands inside
// such a program's read and replace. A file that another program changed since this
// window read it is not replaced without asking: Cancel reads it again (merging its
// users in) and leaves the document modified, so the next Save writes both.
bool CMainFrame::DoSave(const QString& strPath)
{
    const std::string strFile = strPath.toStdString();
    CFileLock lock;
    if (!LockMapFile(lock, strFile))
        return false;
    // Compared while the lock is held, so a program that honours the lock cannot change the file
    // between this check and the write below.
    if (m_pDoc->ChangedOnDisk(strFile)) {
        lock.Unlock();                 // never held while the operator decides
        if (AskReplaceChanged(this, strPath) != QMessageBox::Yes) {
            ReadChangedFileAgain(strPath);
            // False also stops a New, Open or close that asked for this save, so the merged users
            // can be looked at and saved first.
            return false;
        }
        if (!LockMapFile(lock, strFile))
            return false;
    }
    std::string strMessage;
    const bool bSaved = m_pDoc->OnSaveDocument(strFile, strMessage);
    // Released before any message box below, so other programs do not wait for the operator to
    // press OK.
    lock.Unlock();
    // The path is adopted only on success. A failed Save As leaves the document with its old name
    // and still marked as modified.
    if (bSaved) {
        m_pDoc->SetPathName(strFile);
        m_pDoc->SetModifiedFlag(false);
    }
    UpdateCaption();
    if (!bSaved)
        AfxMessageBox(strMessage.empty() ? std::string("Failed to save document.") : strMessage);
    return bSaved;
}

// True means that the save may go ahead, which includes the case where no lock could be made.
// False means that another program kept the lock for the whole wait and that the operator has been
// told.
bool CMainFrame::LockMapFile(CFileLock& lock, const std::string& strFile)
{
    // The link is resolved first, so a save through a symbolic link uses the lock that belongs to
    // the file it points to. The wait lasts at most 5000 ms.
    if (lock.Lock(CFileLock::LockPathFor(CFile::ResolveLink(strFile)), kMapLockWaitMs))
        return true;
    // A directory where no lock file can be made cannot take the save either; its
    // own message follows from the save itself.
    if (errno != EWOULDBLOCK)
        return true;
    AfxMessageBox(kMapLocked);
    return false;
}

void CMainFrame::ReadChangedFileAgain(const QString& strPath)
{
    std::string strMessage;
    // Loads directly instead of through OpenDocumentFile, whose save prompt would lead back into
    // the save that was just cancelled.
    const bool bOpened = m_pDoc->OnOpenDocument(strPath.toStdString(), strMessage);
    if (bOpened)
        m_pDoc->SetPathName(strPath.toStdString());
    m_pDoc->SetModifiedFlag(true);     // what the window holds is not on disk yet
    m_pView->UpdateData(false);
    UpdateCaption();
    if (!bOpened && !strMessage.empty())
        AfxMessageBox(strMessage);
}

QString CMainFrame::PromptOpenFileName()
{
    // A cancelled dialog gives an empty string, which OnFileOpen takes as nothing to do.
    return QFileDialog::getOpenFileName(this, QStringLiteral("Open"), QString(),
                                        QStringLiteral("%1;;All Files (*)").arg(QLatin1String(kFilter)));
}

QString CMainFrame::PromptSaveFileName()
{
    const std::string strPath = m_pDoc->GetPathName();
    // A document that has no path is offered its title plus ".map"; otherwise the current path is
    // suggested.
    const QString strSuggested = strPath.empty()
        ? QString::fromStdString(m_pDoc->GetTitle()) + QLatin1String(kExtension)
        : QString::fromStdString(strPath);
    return QFileDialog::getSaveFileName(this, QStringLiteral("Save As"), strSuggested,
                                        QStringLiteral("%1;;All Files (*)").arg(QLatin1String(kFilter)));
}

void CMainFrame::OnFilePrintSetup()
{
    // The printer object is kept between calls, so the choices made in the dialog are still there
    // the next time it opens. Nothing is printed here.
    if (!m_pPrinter)
        m_pPrinter = std::make_unique<QPrinter>();
    QPrintDialog dialog(m_pPrinter.get(), this);
    dialog.setWindowTitle(QStringLiteral("Print Setup"));
    dialog.exec();
}

void CMainFrame::OnAppAbout()
{
    CAboutDialog dialog(this);
    dialog.exec();
}

void CMainFrame::closeEvent(QCloseEvent* pEvent)
{
    if (SaveModified())
        pEvent->accept();
    else
        pEvent->ignore();
}

void CMainFrame::dragEnterEvent(QDragEnterEvent* pEvent)
{
    if (!pEvent->mimeData()->hasUrls())
        return;
    // One local file is enough to accept the drag; dropEvent later leaves out the URLs that are
    // not local.
    for (const QUrl& url : pEvent->mimeData()->urls()) {
        if (url.isLocalFile()) {
            pEvent->acceptProposedAction();
            return;
        }
    }
}

// The files are opened after the drop has finished, since opening may ask the operator
// first (the save prompt).
void CMainFrame::dropEvent(QDropEvent* pEvent)
{
    QStringList paths;
    for (const QUrl& url : pEvent->mimeData()->urls())
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    if (paths.isEmpty())
        return;
    pEvent->acceptProposedAction();
    QueueOpen(paths);
}

void CMainFrame::QueueOpen(const QStringList& paths)
{
    // Files are appended, so those of a later call wait behind earlier ones. Each call schedules
    // its own run, and a run that finds the queue already emptied does nothing.
    m_queuedFiles.append(paths);
    QTimer::singleShot(0, this, &CMainFrame::OpenQueuedFiles);
}

void CMainFrame::OpenQueuedFiles()
{
    static constexpr int kRetryMs = 200;
    while (!m_queuedFiles.isEmpty()) {
        // Tested before each file, because opening one can show a prompt whose event loop starts
        // another scheduled run of this method. That inner run sees the modal box and tries again
        // 200 ms later instead of opening a file underneath it.
        if (QApplication::activeModalWidget()) {
            QTimer::singleShot(kRetryMs, this, &CMainFrame::OpenQueuedFiles);
            return;
        }
        // The path leaves the queue before it is opened, so a nested run cannot open it twice. A
        // cancelled or failed file is not put back, and the loop goes on with the next one.
        OpenDocumentFile(m_queuedFiles.takeFirst());
    }
}

void CMainFrame::OnRecentFile()
{
    const QAction* pAction = qobject_cast<const QAction*>(sender());
    if (!pAction)
        return;
    // The path comes from the action's data, since its text may be shortened and has its
    // ampersands doubled. It is copied before the open, which reorders the list and rewrites the
    // actions' data.
    const QString strPath = pAction->data().toString();
    // A file that cannot be opened leaves the list, unless the operator cancelled.
    if (!OpenDocumentFile(strPath) && !m_bOpenCancelled)
        RemoveRecentFile(strPath);
}

void CMainFrame::LoadRecentFiles()
{
    m_recentFiles.clear();
    // Keys run from File1 to File4. Empty ones are skipped, so with only File1 and File3 set the
    // menu shows two entries numbered 1 and 2.
    for (int i = 1; i <= kMaxRecentFiles; ++i) {
        const std::string strPath = GetProfileString(kRecentSection, "File" + std::to_string(i));
        if (!strPath.empty())
            m_recentFiles.append(QString::fromStdString(strPath));
    }
    UpdateRecentMenu();
}

void CMainFrame::SaveRecentFiles()
{
    // All four keys are written each time. With two files left, File3 and File4 become empty, so a
    // removed file does not come back at the next start.
    for (int i = 0; i < kMaxRecentFiles; ++i) {
        const QString strPath = i < m_recentFiles.size() ? m_recentFiles[i] : QString();
        WriteProfileString(kRecentSection, "File" + std::to_string(i + 1), strPath.toStdString());
    }
}

void CMainFrame::AddRecentFile(const QString& strPath)
{
    // Removed before it is put in front, so a file opened again moves up instead of appearing
    // twice. From A, B, C, D, opening C gives C, A, B, D; opening E instead gives E, A, B, C and
    // drops D.
    m_recentFiles.removeAll(strPath);
    m_recentFiles.prepend(strPath);
    while (m_recentFiles.size() > kMaxRecentFiles)
        m_recentFiles.removeLast();
    SaveRecentFiles();
    UpdateRecentMenu();
}

void CMainFrame::RemoveRecentFile(const QString& strPath)
{
    // A path that is not listed changes nothing, so the profile is not written.
    if (m_recentFiles.removeAll(strPath) == 0)
        return;
    SaveRecentFiles();
    UpdateRecentMenu();
}

void CMainFrame::UpdateRecentMenu()
{
    m_actionRecentNone->setVisible(m_recentFiles.isEmpty());
    for (int i = 0; i < kMaxRecentFiles; ++i) {
        QAction* pAction = m_actionRecent[i];
        if (i >= m_recentFiles.size()) {
            pAction->setVisible(false);
            continue;
        }
        QString strShown = MenuPath(m_recentFiles[i]);
        // A single ampersand would be taken as a mnemonic mark, so "R&D.map" is passed as
        // "R&&D.map" to appear as it is spelled.
        strShown.replace(QLatin1Char('&'), QLatin1String("&&"));
        // The ampersand before the number makes the digits 1 to 4 the access keys. The path is
        // inserted last, so a "%1" inside it is not replaced.
        pAction->setText(QStringLiteral("&%1 %2").arg(i + 1).arg(strShown));
        pAction->setData(m_recentFiles[i]);
        pAction->setVisible(true);
    }
}

// Written whole or not at all, so a reader that sees the file sees the whole picture.
bool CMainFrame::WriteScreenshot(const QString& strPath)
{
    QSaveFile file(strPath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The picture goes to a temporary file that replaces the target only at commit, so a failed
    // grab or encoding leaves an earlier picture in place.
    if (!grab().save(&file, "PNG")) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
