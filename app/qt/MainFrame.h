// app/qt/MainFrame.h
//
// CMainFrame: the main window. Caption "Pelorin Windows Application - " and the
// document's title; the File, View and Help menus; the toolbar (New, Open, Save,
// About); the status bar with its message pane ("Ready", or the prompt of the command
// pointed at) and the CAP, NUM and SCRL indicators; the four most recent files kept in
// the profile's "Recent File List"; files dropped on the window opened in turn as by
// File Open, so that several ".map" files all merge into the directory.
//
// The one document belongs to CKelvraApp; the frame runs the file commands on it and
// asks "Save changes to %1?" before New, Open and closing while it is modified.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <array>
#include <memory>
#include <string>

class CFileLock;
class CKelvraApp;
class CKelvraDoc;
class CKelvraView;
class QAction;
class QLabel;
class QMenu;
class QPrinter;
class QScrollArea;
class QToolBar;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kMaxRecentFiles = 4;

    explicit CMainFrame(CKelvraApp* pApp, QWidget* pParent = nullptr);
    ~CMainFrame() override;

    CKelvraView* GetView() { return m_pView; }
    CKelvraDoc& GetDocument() { return *m_pDoc; }

    // Opens (merges) a .map file as File Open does once its name is chosen: the save
    // prompt first, then the load, the recent-file list and the refreshed view.
    bool OpenDocumentFile(const QString& strPath);
    // Opens the files in turn as soon as no modal dialog or box is open: a file handed
    // over by a second window must not change the directory under an ADD in progress.
    void QueueOpen(const QStringList& paths);
    // Asks "Save changes to %1?" if the document is modified; false on Cancel or when
    // the save failed.
    bool SaveModified();
    void UpdateCaption();

    QStringList GetRecentFiles() const { return m_recentFiles; }
    // Puts a file at the top of the recent-file list (and the profile).
    void AddRecentFile(const QString& strPath);
    bool WriteScreenshot(const QString& strPath);

    QAction* m_actionNew;
    QAction* m_actionOpen;
    QAction* m_actionSave;
    QAction* m_actionSaveAs;
    QAction* m_actionPrint;
    QAction* m_actionPrintPreview;
    QAction* m_actionPrintSetup;
    QAction* m_actionRecentNone;
    std::array<QAction*, kMaxRecentFiles> m_actionRecent{};
    QAction* m_actionExit;
    QAction* m_actionViewToolbar;
    QAction* m_actionViewStatusBar;
    QAction* m_actionAbout;

public slots:
    void OnFileNew();
    void OnFileOpen();
    bool OnFileSave();
    bool OnFileSaveAs();
    void OnFilePrintSetup();
    void OnAppAbout();

protected:
    // The file dialogs; tests answer them by overriding.
    virtual QString PromptOpenFileName();
    virtual QString PromptSaveFileName();

    void closeEvent(QCloseEvent* pEvent) override;
    void dragEnterEvent(QDragEnterEvent* pEvent) override;
    void dropEvent(QDropEvent* pEvent) override;
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

private slots:
    void OnRecentFile();
    void OpenQueuedFiles();

private:
    void CreateActions();
    void CreateMenus();
    void CreateToolBar();
    void CreateStatusBar();
    bool DoSave(const QString& strPath);
    bool LockMapFile(CFileLock& lock, const std::string& strFile);
    void ReadChangedFileAgain(const QString& strPath);
    void LoadRecentFiles();
    void SaveRecentFiles();
    void RemoveRecentFile(const QString& strPath);
    void UpdateRecentMenu();
    void ShowLockState(QLabel* pLabel, bool bOn);

    CKelvraApp* m_pApp;
    CKelvraDoc* m_pDoc;
    CKelvraView* m_pView = nullptr;
    QScrollArea* m_pScroll = nullptr;
    QToolBar* m_pToolBar = nullptr;
    QMenu* m_pFileMenu = nullptr;
    QLabel* m_pReady = nullptr;
    QLabel* m_pCap = nullptr;
    QLabel* m_pNum = nullptr;
    QLabel* m_pScrl = nullptr;
    bool m_bScrollLock = false;
    bool m_bOpenCancelled = false;      // the last open stopped at the save prompt
    QStringList m_recentFiles;
    QStringList m_queuedFiles;
    std::unique_ptr<QPrinter> m_pPrinter;   // made at the first Print Setup
};
