// tests/gui/ChannelTest.cpp
//
// One window per user and profile: a second kelvra (the real program, started as a
// child process) started with a .map file hands the file's absolute path to the
// running one and exits; requests that are not understood are refused; a socket name
// left behind by a crashed window is taken over.
#include <QDir>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "admin/KelvraDoc.h"
#include "app/qt/InstanceChannel.h"
#include "tests/support/TestSupport.h"

// Exercises both ends of the socket between a running window and later callers. Each test gets its
// own temporary directory, and the profile path inside it decides the socket name, so tests do not
// meet on one name. Requests come from Ask, which sends a raw line and reads the answer, or from
// RunSecondWindow, which starts the real program and reports its exit code. Where the listening
// channel lives in the test itself, both helpers must wait by running the event loop, because a
// blocking wait would keep the channel from answering. The whole-program test checks its child
// processes through POP3 log-ons and a picture file.
static constexpr int kChildLimitMs = 20000;

// A .map file with one user, written by the directory code itself.
static void WriteDirectory(const std::string& strPath, const std::string& strUser, const std::string& strPassword)
{
    CKelvraDoc doc;
    // The user's name serves as the mailbox name too. A failed save ends the test program through
    // qFatal, since nothing after it could work without the file.
    doc.AddUser(strUser, strUser, strPassword);
    std::string strMessage;
    if (!doc.OnSaveDocument(strPath, strMessage))
        qFatal("cannot write %s: %s", strPath.c_str(), strMessage.c_str());
}

// The reply to PASS of a POP3 log-on, or "" when no server answered.
static std::string Pop3Pass(int nPort, const std::string& strUser, const std::string& strPassword)
{
    CLoopbackClient client;
    // A connection without a greeting line counts as no server, so callers can simply try again
    // while the program is still starting.
    if (!client.Connect(nPort, 2000) || client.ReadUntil("\r\n", 5000).empty())
        return std::string();
    client.SendAll("USER " + strUser + "\r\n");
    // Each reply is read before the next command goes out. If this one were left unread, the read
    // after PASS would return the answer to USER.
    client.ReadUntil("\r\n", 5000);
    client.SendAll("PASS " + strPassword + "\r\n");
    const std::string strReply = client.ReadUntil("\r\n", 5000);
    client.SendAll("QUIT\r\n");
    client.ReadUntil("\r\n", 5000);
    return strReply;
}

class CChannelTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<CTempDir> m_pDir;
    QString m_strProfile;

    // Runs build/bin/kelvra with these arguments; gives its exit code (-1: did not end).
    int RunSecondWindow(const QStringList& args, const QString& strWorkingDir)
    {
        QProcess child;
        child.setWorkingDirectory(strWorkingDir);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Lets the child start without a display.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        child.setProcessEnvironment(env);
        child.start(QStringLiteral(KELVRA_BINARY), args);
        if (!child.waitForStarted(kChildLimitMs))
            return -1;
        // The running window answers from this loop, so wait by spinning it.
        QDeadlineTimer deadline(kChildLimitMs);
        // The limit is counted afresh after the start, so a call can take up to 20 seconds to
        // start and another 20 to end.
        while (child.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        if (child.state() != QProcess::NotRunning) {
            // The child must be gone before the QProcess object is destroyed and before the next
            // test uses the directory.
            child.kill();
            child.waitForFinished(5000);
            return -1;
        }
        // A crash also gives -1, so a test that expects 0 or 1 cannot mistake it for an orderly
        // exit.
        return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    }

    // Sends one raw request line and gives the answer line.
    QByteArray Ask(const QString& strName, const QByteArray& request)
    {
        QLocalSocket socket;
        socket.connectToServer(strName);
        // One deadline of 5 seconds covers connecting and answering together. If the connection
        // never comes, the second loop ends at once and the result is "<no answer>", which shows
        // up readably in a failed comparison.
        QDeadlineTimer deadline(5000);
        while (socket.state() != QLocalSocket::ConnectedState && !deadline.hasExpired())
            QTest::qWait(10);
        socket.write(request);
        while (!socket.canReadLine() && !deadline.hasExpired())
            QTest::qWait(10);
        return socket.canReadLine() ? socket.readLine() : QByteArray("<no answer>");
    }

private slots:
    void init()
    {
        m_pDir = std::make_unique<CTempDir>();
        // Only the path is made up; no profile is written. SecondWindowHandsItsFileOver relies on
        // this when it checks that the file still does not exist.
        m_strProfile = QString::fromStdString(m_pDir->File("kelvra.ini"));
        // The length is given because a string built from the literal alone would stop at the
        // first zero byte and be empty.
        CTempDir::WriteFile(m_pDir->File("users.map"), std::string("\0\0\0\0\0\0\0\0", 8));
    }

    void cleanup() { m_pDir.reset(); }

    void NameDependsOnUserAndProfile()
    {
        const QString strName = CInstanceChannel::ServerName(m_strProfile);
        QVERIFY(strName.startsWith(QStringLiteral("kelvra-%1-").arg(getuid())));
        // With user id 1000 the prefix "kelvra-1000-" has 12 characters, so the whole name has 24.
        QCOMPARE(strName.size(), QStringLiteral("kelvra-%1-").arg(getuid()).size() + 12);
        // The name must come out the same on each call: a second process works it out from the
        // profile by itself and has no other way to find the first.
        QCOMPARE(CInstanceChannel::ServerName(m_strProfile), strName);
        QVERIFY(CInstanceChannel::ServerName(m_strProfile + ".other") != strName);
    }

    void SecondWindowHandsItsFileOver_data()
    {
        QTest::addColumn<bool>("relative");     // typed relative to the working directory
        QTest::newRow("absolute path") << false;
        QTest::newRow("relative path") << true;
    }

    void SecondWindowHandsItsFileOver()
    {
        QFETCH(bool, relative);
        const QString strFile = QString::fromStdString(m_pDir->File("users.map"));
        // The child runs in the temporary directory, so "users.map" and the full path mean the
        // same file. Both rows expect the full path in the signal.
        const QString strTyped = relative ? QStringLiteral("users.map") : strFile;
        CInstanceChannel channel;
        // Listening has to come before the child starts, or the child would find no running window
        // to hand its file to.
        QVERIFY(channel.Listen(CInstanceChannel::ServerName(m_strProfile)));
        QSignalSpy opened(&channel, &CInstanceChannel::OpenRequested);
        QCOMPARE(RunSecondWindow({"--profile", m_strProfile, strTyped}, QString::fromStdString(m_pDir->Path())), 0);
        // The child's exit and the signal are separate events, so the signal gets its own wait.
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 5000);
        QCOMPARE(opened[0][0].toString(), strFile);
        // The second one never got as far as its own start-up: it wrote no profile.
        QVERIFY(!CTempDir::Exists(m_strProfile.toStdString()));
    }

    void ScreenshotRequestReachesTheRunningWindow()
    {
        CInstanceChannel channel;
        QVERIFY(channel.Listen(CInstanceChannel::ServerName(m_strProfile)));
        QStringList shots;
        bool bWritten = true;
        // The handler holds bWritten by reference, so changing the variable later changes what the
        // second request is told.
        channel.SetShotHandler([&](const QString& strPath) {
            shots.append(strPath);
            return bWritten;
        });
        const QString strDir = QString::fromStdString(m_pDir->Path());
        QCOMPARE(RunSecondWindow({"--profile", m_strProfile, "--screenshot", "out.png"}, strDir), 0);
        QCOMPARE(shots, QStringList{QString::fromStdString(m_pDir->File("out.png"))});
        // The second program tells whether the picture was written.
        bWritten = false;
        QCOMPARE(RunSecondWindow({"--profile", m_strProfile, "--screenshot", "out.png"}, strDir), 1);
        // The handler ran a second time, so exit code 1 came from its false result and not from a
        // failed connection.
        QCOMPARE(shots.size(), 2);
    }

    void RequestsNotUnderstoodAreRefused()
    {
        CInstanceChannel channel;
        const QString strName = CInstanceChannel::ServerName(m_strProfile);
        QVERIFY(channel.Listen(strName));
        QSignalSpy opened(&channel, &CInstanceChannel::OpenRequested);
        QCOMPARE(Ask(strName, "RUN /bin/true\n"), QByteArray("ERR unknown request\n"));
        QCOMPARE(Ask(strName, "SHOT /tmp/x.png\n"), QByteArray("ERR unknown request\n"));   // no handler
        // A relative path is refused because the request does not say which directory it is
        // relative to.
        QCOMPARE(Ask(strName, "OPEN users.map\n"), QByteArray("ERR unknown request\n"));
        QCOMPARE(Ask(strName, "OPEN\n"), QByteArray("ERR unknown request\n"));
        // The test creates no such file: OK means that the request was accepted, not that anything
        // was opened.
        QCOMPARE(Ask(strName, "OPEN /tmp/x.map\n"), QByteArray("OK\n"));
        // One signal after five requests, carrying the last path, shows that the refused ones
        // raised none.
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 5000);
        QCOMPARE(opened[0][0].toString(), QStringLiteral("/tmp/x.map"));
    }

    // The whole program: the first kelvra serves its .map file; a second one hands it
    // another, whose user can then log on; a third asks for the picture.
    void RunningWindowTakesTheHandedOverFile()
    {
        const int nSmtpPort = FindFreePort();
        int nPop3Port = FindFreePort();
        // Neither port is in use yet, so the same number could be found twice.
        while (nPop3Port == nSmtpPort)
            nPop3Port = FindFreePort();
        QVERIFY(QDir().mkdir(QString::fromStdString(m_pDir->File("mail"))));
        CTempDir::WriteFile(m_strProfile.toStdString(),
                            "[Mail]\nPath=" + m_pDir->File("mail") + "\nSmtpPort=" + std::to_string(nSmtpPort) +
                                "\nPop3Port=" + std::to_string(nPop3Port) + "\nListenAddress=127.0.0.1\n");
        WriteDirectory(m_pDir->File("a.map"), "ann", "pa");
        WriteDirectory(m_pDir->File("b.map"), "carl", "pc");
        const QString strDir = QString::fromStdString(m_pDir->Path());

        // If a check below fails and returns early, the destructor of QProcess kills this child.
        QProcess first;
        first.setWorkingDirectory(strDir);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        first.setProcessEnvironment(env);
        first.start(QStringLiteral(KELVRA_BINARY), {"--profile", m_strProfile, "a.map"});
        QVERIFY(first.waitForStarted(kChildLimitMs));
        const char kLoggedOn[] = "+OK use command STAT to check mail!\r\n";
        // This deadline is shared by both log-on loops, so the second gets only what the first
        // left over.
        QDeadlineTimer deadline(kChildLimitMs);
        while (Pop3Pass(nPop3Port, "ann", "pa") != kLoggedOn && !deadline.hasExpired())
            QTest::qWait(100);
        // Asked once more outside the loop, so that after a timeout the failure shows the server's
        // actual reply.
        QCOMPARE(Pop3Pass(nPop3Port, "ann", "pa"), std::string(kLoggedOn));
        // carl must be refused first; otherwise his later log-on would not prove that b.map was
        // taken over.
        QCOMPARE(Pop3Pass(nPop3Port, "carl", "pc"), std::string("-ERR logon error,try again!\r\n"));

        QCOMPARE(RunSecondWindow({"--profile", m_strProfile, "b.map"}, strDir), 0);
        while (Pop3Pass(nPop3Port, "carl", "pc") != kLoggedOn && !deadline.hasExpired())
            QTest::qWait(100);
        QCOMPARE(Pop3Pass(nPop3Port, "carl", "pc"), std::string(kLoggedOn));
        QCOMPARE(Pop3Pass(nPop3Port, "ann", "pa"), std::string(kLoggedOn));   // merged, not replaced

        QCOMPARE(RunSecondWindow({"--profile", m_strProfile, "--screenshot", "window.png"}, strDir), 0);
        const QImage picture(QString::fromStdString(m_pDir->File("window.png")));
        QVERIFY(!picture.isNull());
        QVERIFY(picture.width() > 300 && picture.height() > 150);

        // On Unix this sends SIGTERM, and the program has to end by itself within the limit.
        first.terminate();
        QVERIFY(first.waitForFinished(kChildLimitMs));
    }

    void NoRunningWindow()
    {
        QString strError;
        // Nothing listens on this name, so the call has to return false and also fill in the error
        // text.
        QVERIFY(!CInstanceChannel::SendRequest(CInstanceChannel::ServerName(m_strProfile), "OPEN", "/tmp/x.map", 2000,
                                               &strError));
        QVERIFY(!strError.isEmpty());
    }

    void StaleNameIsTakenOver()
    {
        const QString strName = CInstanceChannel::ServerName(m_strProfile);
        // On Unix, QLocalServer places a plain name in the temporary directory, so this is the
        // file that Listen will run into.
        const QString strPath = QDir::cleanPath(QDir::tempPath() + "/" + strName);
        // A socket file that nobody listens on any more, as a crash leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        // Zeroing the structure supplies the byte that ends the path, and the strict size check
        // below leaves room for it.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = strPath.toLocal8Bit();
        QVERIFY(size_t(path.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        ::unlink(path.constData());
        // bind creates the socket file and close does not remove it, which leaves a name without a
        // listener.
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFile::exists(strPath));

        CInstanceChannel channel;
        QVERIFY(channel.Listen(strName));
        QSignalSpy opened(&channel, &CInstanceChannel::OpenRequested);
        // An answer through the same name shows that the channel really listens there and did not
        // merely report success.
        QCOMPARE(Ask(strName, "OPEN /tmp/y.map\n"), QByteArray("OK\n"));
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 5000);
    }
};

// Runs the private slots as tests, with init and cleanup around each one. The class is defined in
// a .cpp file, so its moc output has to be included below.
QTEST_MAIN(CChannelTest)
#include "ChannelTest.moc"
