// app/qt/main.cpp
//
// kelvra [--profile FILE] [FILE.map]: the desktop window. A second kelvra started with
// a file while one runs on the same profile hands the file to it and exits.
// "--screenshot FILE" asks the running window for a PNG picture of itself.
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <cstdio>
#include <string>
#include <vector>

#include "app/KelvraApp.h"
#include "app/qt/InstanceChannel.h"
#include "app/qt/LoopBridge.h"
#include "app/qt/MainFrame.h"
#include "app/qt/MessageBox.h"
#include "net/DialogHost.h"
#include "net/qt/BindDialog.h"
#include "platform/Profile.h"

// Both requests to a running window, SHOT and OPEN, pass this limit to SendRequest.
static constexpr int kHandOverTimeoutMs = 5000;

static const char kUsage[] =
    "Usage: kelvra [--profile FILE] [FILE.map]\n"
    "       kelvra [--profile FILE] --screenshot FILE.png\n"
    "The desktop window of the Kelvra mail server. A second kelvra started with a\n"
    "FILE.map while one runs on the same profile hands the file to the running one.\n";

// Takes "--screenshot FILE" out of the arguments; the rest is the shared command line.
static bool TakeScreenshotOption(std::vector<std::string>& args, std::string& strShot, std::string& strError)
{
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--screenshot")
            continue;
        // With only "--screenshot" in args, i is 0 and i + 1 equals the size 1, so this returns
        // before args[i + 1] is read.
        if (i + 1 >= args.size()) {
            strError = "--screenshot needs a FILE";
            return false;
        }
        strShot = args[i + 1];
        // Both words go, so ParseCommandLine never meets them: "--profile p --screenshot a.png"
        // becomes "--profile p". The erase upsets the index walk, which is why the function
        // returns at once.
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        return true;
    }
    // A missing option is no error; strShot stays empty, and main reads that as no picture wanted.
    return true;
}

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kelvra"));
    QApplication::setApplicationVersion(QString::fromLatin1(CKelvraApp::kVersion));

    std::vector<std::string> args;
    // The application object has to exist before arguments() is called. mid(1) drops the program
    // name.
    for (const QString& strArg : QApplication::arguments().mid(1))
        args.push_back(strArg.toStdString());
    std::string strShot;
    std::string strError;
    CCommandLine cmd;
    // The screenshot option must come out first, since the shared parser gets what is left. Either
    // one failing leaves its text in strError and ends with status 2.
    if (!TakeScreenshotOption(args, strShot, strError) || !ParseCommandLine(args, cmd, strError)) {
        std::fprintf(stderr, "kelvra: %s\n%s", strError.c_str(), kUsage);
        return 2;
    }
    if (cmd.m_bHelp) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cmd.m_bVersion) {
        std::printf("kelvra %s\n", CKelvraApp::kVersion);
        return 0;
    }

    // The channel name comes from this path, and the same name serves for sending here and for
    // listening further down.
    const QString strProfile = QString::fromStdString(cmd.m_strProfile.empty() ? DefaultProfilePath() : cmd.m_strProfile);
    const QString strChannel = CInstanceChannel::ServerName(strProfile);
    // This branch always returns, so a screenshot request never opens a window of its own.
    if (!strShot.empty()) {
        QString strReason;
        // The path is made absolute because the running window may have another current directory.
        const QString strTarget = QFileInfo(QString::fromStdString(strShot)).absoluteFilePath();
        if (CInstanceChannel::SendRequest(strChannel, QStringLiteral("SHOT"), strTarget, kHandOverTimeoutMs, &strReason))
            return 0;
        std::fprintf(stderr, "kelvra: no running window took the screenshot request: %s\n",
                     strReason.toLocal8Bit().constData());
        return 1;
    }
    if (!cmd.m_strMapFile.empty()) {
        const QString strMap = QFileInfo(QString::fromStdString(cmd.m_strMapFile)).absoluteFilePath();
        // A failed hand-over is not reported: this process carries on and becomes the window, with
        // the map still in cmd.
        if (CInstanceChannel::SendRequest(strChannel, QStringLiteral("OPEN"), strMap, kHandOverTimeoutMs))
            return 0;   // the running window opens it
    }

    CQtOperatorMessage messageSink;
    SetOperatorMessageSink(&messageSink);
    CQtDialogHost dialogHost;
    SetDialogHost(&dialogHost);

    int nResult = 0;
    {
        // Destruction runs in reverse order, so channel, frame and app are gone before the bridge.
        CLoopBridge bridge;
        CKelvraApp app;
        std::string strMessage;
        const bool bStarted = app.InitInstance(cmd, strMessage);

        // The frame is built even when InitInstance failed, so that the reason can be shown over a
        // visible window.
        CMainFrame frame(&app);
        messageSink.SetParent(&frame);
        if (bStarted && !cmd.m_strMapFile.empty()) {
            frame.AddRecentFile(QFileInfo(QString::fromStdString(cmd.m_strMapFile)).absoluteFilePath());
            frame.UpdateCaption();
        }
        frame.show();
        bridge.Rearm();
        if (!bStarted && !strMessage.empty())
            ShowOperatorMessage(&frame, QString::fromStdString(strMessage));

        // Declared after the frame and so destroyed before it, because both handlers hold a
        // reference to the frame.
        CInstanceChannel channel;
        QObject::connect(&channel, &CInstanceChannel::OpenRequested, &frame, [&frame](const QString& strPath) {
            frame.raise();
            frame.activateWindow();
            frame.QueueOpen({strPath});
        });
        channel.SetShotHandler([&frame](const QString& strPath) { return frame.WriteScreenshot(strPath); });
        // Failing to listen is not fatal; the window runs on without taking requests.
        if (!channel.Listen(strChannel))
            std::fprintf(stderr, "kelvra: cannot listen on %s; files will not be handed over\n",
                         strChannel.toLocal8Bit().constData());

        nResult = QApplication::exec();
        // The sink outlives the frame, so its pointer is cleared before the frame is destroyed at
        // the closing brace.
        messageSink.SetParent(nullptr);
    }
    // Both hosts are locals of main, so the global pointers to them are reset before they go out
    // of scope.
    SetDialogHost(nullptr);
    SetOperatorMessageSink(nullptr);
    return nResult;
}
