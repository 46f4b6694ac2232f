// app/qt/InstanceChannel.h
//
// CInstanceChannel: one running window per user and profile. The running kelvra
// listens on a local socket whose name holds the user id and a digest of the profile
// path (only that user may connect); a second kelvra started with a ".map" file hands
// the file's absolute path to it and exits, since two servers cannot share the ports.
// The running one opens the file as File Open does.
//
// Requests are one line each, answered "OK" or "ERR ...":
//   OPEN <absolute path>      open (merge) that .map file; answered first, since the
//                             open may wait for the operator (the save prompt)
//   SHOT <absolute path>      write a PNG picture of the main window to that path;
//                             answered once the picture is written
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

class QLocalSocket;

class CInstanceChannel : public QObject {
    Q_OBJECT
public:
    explicit CInstanceChannel(QObject* pParent = nullptr);

    // "kelvra-<uid>-<12 hex digits of the profile path's SHA-1>".
    static QString ServerName(const QString& strProfilePath);

    // Sends one request to a running window. True when one answered "OK" within
    // nTimeoutMs; false when none runs (or it refused or did not answer).
    static bool SendRequest(const QString& strServerName, const QString& strVerb,
                            const QString& strArgument, int nTimeoutMs, QString* pError = nullptr);

    // Starts listening (a name left behind by a crashed window is taken over).
    bool Listen(const QString& strServerName);
    QString GetServerName() const { return m_server.serverName(); }

    // Writes the picture for SHOT; without one SHOT is refused.
    void SetShotHandler(std::function<bool(const QString&)> fnShot) { m_fnShot = std::move(fnShot); }

signals:
    void OpenRequested(const QString& strPath);

private slots:
    void OnNewConnection();

private:
    void OnRequestLine(QLocalSocket* pSocket);
    static void Answer(QLocalSocket* pSocket, const char* pszAnswer);

    QLocalServer m_server;
    std::function<bool(const QString&)> m_fnShot;
};
