// net/SocketUtil.cpp
//
// CSocketUtil: creating a listening server, sending one buffer, sending a file in
// 512-byte pieces (optionally framed by the 56-byte transfer header). A datagram
// socket gets one datagram per piece, read through one reused piece buffer. On a
// stream, which shows no piece boundaries, the body is handed to the socket's output
// queue as a source of its own (a duplicate of the descriptor): it leaves as the
// socket drains, in large pieces or straight from the file, after whatever was sent
// before it and before whatever is sent after it; the result and the status are those
// of the 512-byte pieces it stands for. A file that cannot be opened or read raises
// CFileException, which travels up to the event dispatch; one that fails while it is
// being streamed ends the connection (CSocket::OnOutputFailure).
#include "net/SocketUtil.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/DialogHost.h"
#include "net/Socket.h"
#include "net/Winsock.h"
#include "platform/Exception.h"

// Every status text of this file, in one place.
static const char kNotStarted[] = "Call WSAStratup() first!!!";
static const char kInvalidSocket[] = "INVALID_SOCKET";
static const char kBindError[] = "bind() error!";
static const char kListenError[] = "listen() error!";
static const char kUserCancel[] = "User Cancel!";
static const char kCantOpen[] = "File Can't Open!!";
static const char kFilePrefix[] = "File:";
static const char kLengthError[] = "Send Length SOCKET_ERROR!";
static const char kFileSendOk[] = "File Send OK!";
static const char kDataError[] = "Send Data SOCKET_ERROR!";
static const char kLastDataError[] = "Send Last Data SOCKET_ERROR!";
static const char kMagic[] = "*QZmarkWX*";

// A burst of connects while the loop is busy must wait in the queue: with a short
// backlog the kernel drops their SYNs and each client stalls on retransmits.
constexpr int kListenBacklog = SOMAXCONN;
constexpr int kPieceBytes = 512;
constexpr uint64_t kInlineBytes = 64 * 1024;   // a body this small is queued as bytes
constexpr int kHeaderBytes = 56;
constexpr int kHeaderNameBytes = 40;
constexpr uint16_t kTypeFile = 2;
constexpr uint16_t kTypeBrokenOff = 4;

namespace {

// Closes the file on every way out of SendFile, exceptions included.
class CFileCloser {
public:
    explicit CFileCloser(int fd) : m_fd(fd) {}
    ~CFileCloser() { close(m_fd); }
    CFileCloser(const CFileCloser&) = delete;
    CFileCloser& operator=(const CFileCloser&) = delete;

private:
    int m_fd;
};

void PutLittleEndian(unsigned char* pOut, uint32_t dwValue, int nBytes)
{
    for (int i = 0; i < nBytes; ++i)
        pOut[i] = static_cast<unsigned char>(dwValue >> (8 * i));
}

}  // namespace

CSocket* CSocketUtil::CreateServer(CWinsock* pWinsock, int nSocketType, int nPort, CSocket* pServer,
                                   const std::string& strListenAddress)
{
    if (!pWinsock || pWinsock->m_nStartupError != 0) {
        m_strStatus = kNotStarted;
        return nullptr;
    }
    if (!pServer)
        pServer = new CSocket(pWinsock);
    if (pServer->Create(AF_INET, nSocketType, 0) == INVALID_SOCKET) {
        m_strStatus = kInvalidSocket;
        pWinsock->DestroySocket(pServer);
        return nullptr;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    int nAddressLen = sizeof addr;
    if (!strListenAddress.empty() && inet_pton(AF_INET, strListenAddress.c_str(), &addr.sin_addr) != 1)
        nAddressLen = 1;                // not an address: a length the bind refuses, so it fails and traces
    if (pServer->Bind(reinterpret_cast<const sockaddr*>(&addr), nAddressLen) == SOCKET_ERROR) {
        m_strStatus = kBindError;
        pWinsock->DestroySocket(pServer);
        return nullptr;
    }
    if (nSocketType == SOCK_STREAM && pServer->Listen(kListenBacklog) == SOCKET_ERROR) {
        m_strStatus = kListenError;
        pWinsock->DestroySocket(pServer);
        return nullptr;
    }
    return pServer;
}

int CSocketUtil::SendData(CSocket* pSocket, const char* pData, int nLength, const char* pszAddress, int nPort)
{
    int nResult;
    if (pSocket->m_nType == SOCK_STREAM) {
        nResult = pSocket->Send(pData, nLength, 0);
    } else {
        std::string strAddress = pszAddress ? pszAddress : "";
        unsigned nDestPort = static_cast<unsigned>(nPort);
        if (!pszAddress || nPort == -1) {
            int nSocketId = 0;
            unsigned nTypedPort = 0;
            strAddress.clear();
            CDialogHost* pHost = GetDialogHost();
            if (!pHost || !pHost->RunBindDialog(nSocketId, strAddress, nTypedPort)) {
                m_strStatus = kUserCancel;
                return 0;
            }
            nDestPort = nTypedPort;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(nDestPort));
        to.sin_addr.s_addr = inet_addr(strAddress.c_str());
        nResult = pSocket->SendTo(pData, nLength, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    m_strStatus = "Send " + std::to_string(nResult) + " bytes!";
    return nResult;
}

int CSocketUtil::SendFile(CSocket* pSocket, const std::string& strPath, bool bHeader)
{
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);   // a FIFO must not hang the loop
    if (fd < 0) {
        m_strStatus = kCantOpen;
        throw CFileException(CFileException::CauseFromErrno(errno), -1, strPath);
    }
    CFileCloser closer(fd);
    return SendFile(pSocket, fd, strPath, bHeader);
}

int CSocketUtil::SendFile(CSocket* pSocket, int fd, const std::string& strPath, bool bHeader)
{
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // A directory opens here but is no file to send: refused like a failed open.
        m_strStatus = kCantOpen;
        throw CFileException(CFileException::accessDenied, -1, strPath);
    }
    const uint32_t dwLength = static_cast<uint32_t>(info.st_size);
    const uint64_t nLength = static_cast<uint64_t>(info.st_size);

    unsigned char header[kHeaderBytes] = {};
    std::memcpy(header, kMagic, 10);
    PutLittleEndian(header + 10, kTypeFile, 2);
    PutLittleEndian(header + 12, dwLength, 4);
    std::strncpy(reinterpret_cast<char*>(header + 16), strPath.c_str(), kHeaderNameBytes - 1);
    const char* pHeader = reinterpret_cast<const char*>(header);
    if (bHeader) {
        m_strStatus = kFilePrefix + strPath;
        if (SendData(pSocket, pHeader, kHeaderBytes, nullptr, -1) == SOCKET_ERROR) {
            m_strStatus = kLengthError;
            return SOCKET_ERROR;
        }
    }
    m_strStatus = kFileSendOk;
    if (pSocket->m_nType == SOCK_STREAM)
        return StreamFile(pSocket, fd, nLength, strPath);

    char piece[kPieceBytes];
    uint32_t dwRemaining = dwLength;
    while (dwRemaining != 0) {
        // Never more than the header announced, even if the file grew meanwhile.
        const size_t nWant = dwRemaining < sizeof piece ? dwRemaining : sizeof piece;
        const ssize_t nRead = read(fd, piece, nWant);
        // A file that shrank under us or fails to read must not turn into an empty
        // send (that would open the send dialog) or a silently short transfer.
        if (nRead <= 0)
            throw CFileException(nRead < 0 ? CFileException::CauseFromErrno(errno) : CFileException::endOfFile,
                                 nRead < 0 ? errno : -1, strPath);
        const int nCount = static_cast<int>(nRead);
        const int nResult = SendData(pSocket, piece, nCount, nullptr, -1);
        if (nCount == kPieceBytes && nResult != SOCKET_ERROR) {
            dwRemaining -= kPieceBytes;
            continue;
        }
        if (nResult == SOCKET_ERROR) {
            m_strStatus = nCount == kPieceBytes ? kDataError : kLastDataError;
            if (bHeader) {
                PutLittleEndian(header + 10, kTypeBrokenOff, 2);
                SendData(pSocket, pHeader, kHeaderBytes, nullptr, -1);
            }
            return SOCKET_ERROR;
        }
        return nResult;                 // the last, shorter piece
    }
    return 0;
}

// A small file is read at once and queued as bytes, so that it leaves in one write with
// what comes before and after it; a larger one is streamed from a descriptor of its own.
int CSocketUtil::StreamFile(CSocket* pSocket, int fd, uint64_t nLength, const std::string& strPath)
{
    if (nLength == 0)
        return 0;
    if (nLength > kInlineBytes) {
        const int fdBody = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (fdBody < 0)
            throw CFileException(CFileException::CauseFromErrno(errno), errno, strPath);
        return QueueSource(pSocket, nLength, std::make_unique<CFileSource>(fdBody, nLength, strPath));
    }
    std::string strBody;
    AppendFileBytes(fd, 0, static_cast<size_t>(nLength), strPath, strBody);
    if (pSocket->Send(strBody.data(), static_cast<int>(strBody.size()), 0) == SOCKET_ERROR) {
        m_strStatus = nLength >= static_cast<uint64_t>(kPieceBytes) ? kDataError : kLastDataError;
        return SOCKET_ERROR;
    }
    return QueueSource(pSocket, nLength, nullptr);
}

int CSocketUtil::SendBody(CSocket* pSocket, uint64_t nLength, std::unique_ptr<COutputSource> pBody)
{
    m_strStatus = kFileSendOk;
    if (nLength == 0)
        return 0;
    return QueueSource(pSocket, nLength, std::move(pBody));
}

// Queues pBody (none: the body was sent as bytes already); the result and status of the
// 512-byte pieces it stands for.
int CSocketUtil::QueueSource(CSocket* pSocket, uint64_t nLength, std::unique_ptr<COutputSource> pBody)
{
    const bool bWholePieces = nLength % kPieceBytes == 0;
    const int nLast = bWholePieces ? kPieceBytes : static_cast<int>(nLength % kPieceBytes);
    if (pBody)
        pSocket->SendSource(std::move(pBody));
    if (pSocket->IsDestroyed()) {
        m_strStatus = nLength >= static_cast<uint64_t>(kPieceBytes) ? kDataError : kLastDataError;
        return SOCKET_ERROR;
    }
    m_strStatus = "Send " + std::to_string(nLast) + " bytes!";
    return bWholePieces ? 0 : nLast;
}
