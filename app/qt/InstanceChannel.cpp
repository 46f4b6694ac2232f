// app/qt/InstanceChannel.cpp
#include "app/qt/InstanceChannel.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTimer>
#include <unistd.h>

// Carries one-line requests between two processes over a local socket. The sending side blocks in
// SendRequest until a reply line or a timeout; the listening side runs on Qt's event loop, where
// OnNewConnection wires up each socket and OnRequestLine parses the line once it is whole. Each
// parsed request ends in Answer, which also closes the connection, so a connection carries a
// single request.
static constexpr qint64 kMaxRequestBytes = 8192;
static constexpr int kPeerTimeoutMs = 5000;

CInstanceChannel::CInstanceChannel(QObject* pParent)
    : QObject(pParent)
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &CInstanceChannel::OnNewConnection);
}

QString CInstanceChannel::ServerName(const QString& strProfilePath)
{
    // Made absolute first, so that a relative and an absolute spelling of one path give the same
    // name; symbolic links are not resolved.
    const QString strAbsolute = QFileInfo(strProfilePath).absoluteFilePath();
    const QByteArray digest = QCryptographicHash::hash(strAbsolute.toUtf8(), QCryptographicHash::Sha1);
    return QStringLiteral("kelvra-%1-%2")
        .arg(static_cast<qulonglong>(getuid()))
        .arg(QString::fromLatin1(digest.toHex().left(12)));
}

bool CInstanceChannel::SendRequest(const QString& strServerName, const QString& strVerb,
                                   const QString& strArgument, int nTimeoutMs, QString* pError)
{
    QLocalSocket socket;
    socket.connectToServer(strServerName);
    if (!socket.waitForConnected(nTimeoutMs)) {
        if (pError)
            *pError = socket.errorString();
        return false;
    }
    socket.write((strVerb + QLatin1Char(' ') + strArgument + QLatin1Char('\n')).toUtf8());
    // The wait for the answer has its own nTimeoutMs, apart from the one spent connecting. The
    // loop is needed because a reply may arrive in pieces.
    QDeadlineTimer deadline(nTimeoutMs);
    while (!socket.canReadLine() && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
    }
    const QByteArray reply = socket.canReadLine() ? socket.readLine().trimmed() : QByteArray();
    if (reply != "OK") {
        if (pError)
            *pError = reply.isEmpty() ? QStringLiteral("no answer from the running window")
                                      : QString::fromUtf8(reply);
        return false;
    }
    return true;
}

bool CInstanceChannel::Listen(const QString& strServerName)
{
    if (m_server.listen(strServerName))
        return true;
    // Nobody answered on this name (the caller tried first): a stale socket file.
    QLocalServer::removeServer(strServerName);
    return m_server.listen(strServerName);
}

void CInstanceChannel::OnNewConnection()
{
    while (QLocalSocket* pSocket = m_server.nextPendingConnection()) {
        // Nothing else here deletes the socket, so each way of ending a connection, abort
        // included, has to lead to this signal.
        connect(pSocket, &QLocalSocket::disconnected, pSocket, &QObject::deleteLater);
        connect(pSocket, &QLocalSocket::readyRead, this, [this, pSocket] { OnRequestLine(pSocket); });
        // A peer that never finishes its line is dropped.
        QTimer::singleShot(kPeerTimeoutMs, pSocket, [pSocket] { pSocket->abort(); });
        // The line may have arrived before readyRead was connected, and then no further signal
        // need come for it.
        if (pSocket->canReadLine())
            OnRequestLine(pSocket);
    }
}

void CInstanceChannel::OnRequestLine(QLocalSocket* pSocket)
{
    if (!pSocket->canReadLine()) {
        // An unfinished line waits for the next readyRead, but one already past the limit is cut
        // off rather than buffered further.
        if (pSocket->bytesAvailable() > kMaxRequestBytes)
            pSocket->abort();
        return;
    }
    QByteArray line = pSocket->readLine(kMaxRequestBytes);
    if (line.endsWith('\n'))
        line.chop(1);
    const QString strLine = QString::fromUtf8(line);
    // Only the first blank separates, so a path may hold blanks: "OPEN /a b.map" gives "OPEN" and
    // "/a b.map".
    const qsizetype nBlank = strLine.indexOf(QLatin1Char(' '));
    const QString strVerb = nBlank < 0 ? strLine : strLine.left(nBlank);
    const QString strPath = nBlank < 0 ? QString() : strLine.mid(nBlank + 1);
    const bool bOpen = strVerb == QLatin1String("OPEN");
    const bool bShot = strVerb == QLatin1String("SHOT") && m_fnShot;
    // A relative path is refused because it would be resolved against this process's working
    // directory, not the sender's.
    if (!(bOpen || bShot) || !QFileInfo(strPath).isAbsolute()) {
        Answer(pSocket, "ERR unknown request\n");
        return;
    }
    if (bShot) {
        Answer(pSocket, m_fnShot(strPath) ? "OK\n" : "ERR cannot write the picture\n");
        return;
    }
    Answer(pSocket, "OK\n");
    // Opened from the loop, after the peer has its answer.
    QTimer::singleShot(0, this, [this, strPath] { emit OpenRequested(strPath); });
}

void CInstanceChannel::Answer(QLocalSocket* pSocket, const char* pszAnswer)
{
    pSocket->write(pszAnswer);
    pSocket->flush();
    // Closes only after pending bytes are written; the disconnected signal then deletes the
    // socket, so callers must not use it for later work.
    pSocket->disconnectFromServer();
}
