// platform/PosixSocket.cpp
#include "platform/PosixSocket.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static int g_nLastSocketError = 0;

static int Remember(int nResult)
{
    if (nResult < 0)
        g_nLastSocketError = errno;
    return nResult;
}

void EnsureStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int fdNull = open("/dev/null", O_RDWR);
        if (fdNull >= 0 && fdNull != fd) {
            dup2(fdNull, fd);
            close(fdNull);
        }
    }
}

void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int PosixSocket(int nAddressFamily, int nType, int nProtocol)
{
    return Remember(::socket(nAddressFamily, nType | SOCK_NONBLOCK | SOCK_CLOEXEC, nProtocol));
}

int PosixAccept(int hListener, sockaddr* pAddress, socklen_t* pAddressLen)
{
    const int hNew = ::accept4(hListener, pAddress, pAddressLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (hNew >= 0) {
        // Each recv then reports what is still queued, so the loop knows a long text
        // is still arriving without asking epoll after every read. Not fatal if refused.
        const int nOn = 1;
        const int nSavedErrno = errno;
        ::setsockopt(hNew, IPPROTO_TCP, TCP_INQ, &nOn, sizeof nOn);
        errno = nSavedErrno;
    }
    return Remember(hNew);
}

ssize_t PosixRecvCounting(int hSocket, void* pBuffer, size_t nLength, int nFlags, int* pQueued)
{
    iovec iov{pBuffer, nLength};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t nResult = ::recvmsg(hSocket, &msg, nFlags);
    *pQueued = 0;
    if (nResult >= 0) {
        for (cmsghdr* pCmsg = CMSG_FIRSTHDR(&msg); pCmsg; pCmsg = CMSG_NXTHDR(&msg, pCmsg))
            if (pCmsg->cmsg_level == SOL_TCP && pCmsg->cmsg_type == TCP_CM_INQ)
                std::memcpy(pQueued, CMSG_DATA(pCmsg), sizeof(int));
    }
    // Once the peer's FIN is in, an empty queue is reported as 1 so that the reader goes
    // on to read the end; 1 therefore cannot tell one byte from no data at all.
    if (*pQueued <= 1)
        *pQueued = 0;
    return nResult;
}

static bool g_bSharedListenPorts = false;

void PosixSetSharedListenPorts(bool bShared)
{
    g_bSharedListenPorts = bShared;
}

struct CSharedListener {
    sockaddr_in m_address;
    int m_fd;               // -1 once this process has adopted it
    ino_t m_inode;          // of the socket: the same in every duplicate
};
static CSharedListener g_sharedListeners[8];
static int g_nSharedListeners = 0;

int PosixListenShared(const sockaddr_in& address, int nBacklog)
{
    if (g_nSharedListeners == static_cast<int>(sizeof g_sharedListeners / sizeof g_sharedListeners[0])) {
        errno = ENOSPC;
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int nOn = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, nBacklog) != 0) {
        const int nErrno = errno;
        ::close(fd);
        errno = nErrno;
        return -1;
    }
    struct stat st {};
    ::fstat(fd, &st);
    g_sharedListeners[g_nSharedListeners++] = {address, fd, st.st_ino};
    return fd;
}

int PosixBindOrAdopt(int hSocket, const sockaddr* pAddress, socklen_t nAddressLen)
{
    if (pAddress && pAddress->sa_family == AF_INET && nAddressLen == sizeof(sockaddr_in)) {
        const sockaddr_in& wanted = *reinterpret_cast<const sockaddr_in*>(pAddress);
        for (int i = 0; i < g_nSharedListeners; ++i) {
            CSharedListener& shared = g_sharedListeners[i];
            if (shared.m_fd < 0 || shared.m_address.sin_port != wanted.sin_port ||
                shared.m_address.sin_addr.s_addr != wanted.sin_addr.s_addr)
                continue;
            if (::dup3(shared.m_fd, hSocket, O_CLOEXEC) < 0)
                return Remember(-1);
            // The copy inherited from the supervisor goes, so that the listener lives
            // exactly as long as the server that adopted it: a worker that stops lets
            // go of the port at once, not when its last sync is done and it exits, and
            // a supervisor started again meanwhile can have the port.
            ::close(shared.m_fd);
            shared.m_fd = -1;
            return 0;
        }
    }
    return Remember(::bind(hSocket, pAddress, nAddressLen));
}

bool PosixIsSharedListener(int hSocket)
{
    struct stat st {};
    if (g_nSharedListeners == 0 || ::fstat(hSocket, &st) != 0)
        return false;
    for (int i = 0; i < g_nSharedListeners; ++i)
        if (g_sharedListeners[i].m_inode == st.st_ino)
            return true;
    return false;
}

int PosixSetReuseAddress(int hSocket)
{
    const int nOn = 1;
    if (g_bSharedListenPorts && ::setsockopt(hSocket, SOL_SOCKET, SO_REUSEPORT, &nOn, sizeof nOn) != 0)
        return Remember(-1);
    return Remember(::setsockopt(hSocket, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn));
}

int PosixSetNoDelay(int hSocket)
{
    const int nOn = 1;
    return Remember(::setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn));
}

ssize_t PosixSend(int hSocket, const void* pData, size_t nLength, int nFlags)
{
    ssize_t nSent;
    do {
        nSent = ::send(hSocket, pData, nLength, nFlags | MSG_NOSIGNAL);
    } while (nSent < 0 && errno == EINTR);
    return Remember(static_cast<int>(nSent));
}

ssize_t PosixSendTo(int hSocket, const void* pData, size_t nLength, int nFlags,
                    const sockaddr* pTo, socklen_t nToLen)
{
    return Remember(static_cast<int>(::sendto(hSocket, pData, nLength, nFlags | MSG_NOSIGNAL, pTo, nToLen)));
}

int PosixClose(int hSocket)
{
    return Remember(::close(hSocket));
}

int GetLastSocketError()
{
    return g_nLastSocketError;
}

void SetLastSocketError(int nError)
{
    g_nLastSocketError = nError;
}
