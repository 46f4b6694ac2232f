// net/SocketUtil.h
//
// CSocketUtil: a short-lived utility with a status text, for three multi-step jobs
// over a CSocket: creating a listening server, sending one buffer, and sending a file
// in 512-byte pieces with an optional 56-byte header (on a stream, queued on the
// socket and streamed as it drains).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class COutputSource;
class CSocket;
class CWinsock;

class CSocketUtil {
public:
    CSocketUtil() = default;
    virtual ~CSocketUtil() = default;

    // Creates, binds (all interfaces, or the address named by strListenAddress) and,
    // for a stream socket, sets listening pServer; null on failure with the reason in
    // m_strStatus (pServer has then been destroyed, except when the manager was not
    // started). With no object given a plain CSocket is made.
    CSocket* CreateServer(CWinsock* pWinsock, int nSocketType, int nPort, CSocket* pServer,
                          const std::string& strListenAddress = std::string());

    int SendData(CSocket* pSocket, const char* pData, int nLength, const char* pszAddress,
                 int nPort);

    // Throws CFileException when the file cannot be opened.
    int SendFile(CSocket* pSocket, const std::string& strPath, bool bHeader);
    // The same for a file the caller has opened already (and closes): a caller that
    // must know the file can be read before it answers opens it first.
    int SendFile(CSocket* pSocket, int fd, const std::string& strPath, bool bHeader);
    // On a stream, without a header, for a file of nLength bytes whose body pBody
    // produces (one read on another thread, where the loop must not read the file):
    // queued as a source whatever its size, with the result and status SendFile gives
    // for that file.
    int SendBody(CSocket* pSocket, uint64_t nLength, std::unique_ptr<COutputSource> pBody);

    std::string m_strStatus;

private:
    int StreamFile(CSocket* pSocket, int fd, uint64_t nLength, const std::string& strPath);
    int QueueSource(CSocket* pSocket, uint64_t nLength, std::unique_ptr<COutputSource> pBody);
};
