// platform/PosixSocket.cpp
#include "platform/PosixSocket.h"

#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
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
    return Remember(::accept4(hListener, pAddress, pAddressLen, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

int PosixSetReuseAddress(int hSocket)
{
    const int nOn = 1;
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
