// platform/PosixSocket.h
//
// Thin POSIX socket helpers under CSocket: every socket is non-blocking and
// close-on-exec, listeners reuse their address, sends never raise SIGPIPE. The last
// failing call's errno is kept as the socket layer's "last error" (what the socket
// objects put into their error traces).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

// Opens /dev/null onto any of descriptors 0, 1 and 2 that is closed, so that no socket
// ever gets handle 0 (which the socket objects read as "no socket"). Idempotent.
void EnsureStandardDescriptors();
// Raises the soft RLIMIT_NOFILE to the hard limit (the manager does it at start).
void RaiseDescriptorLimit();

int PosixSocket(int nAddressFamily, int nType, int nProtocol);
int PosixAccept(int hListener, sockaddr* pAddress, socklen_t* pAddressLen);
// Also SO_REUSEPORT once SetSharedListenPorts(true): the daemon's worker processes each
// bind the same ports, and the kernel spreads the new connections over them.
int PosixSetReuseAddress(int hSocket);
void PosixSetSharedListenPorts(bool bShared);

// Listening sockets the daemon's supervisor makes before it forks its workers. A
// worker's bind of the same IPv4 address and port takes a duplicate of that socket
// instead (PosixBindOrAdopt), so that all workers share one queue of new connections
// and whichever is idle takes the next one. PosixListenShared gives the new listening
// socket, or -1 (errno set) when the port cannot be had.
int PosixListenShared(const sockaddr_in& address, int nBacklog);
// bind(2), or, for an address a shared listener was made for, hSocket made a duplicate
// of that listener (already bound and listening). 0 or -1 like bind. A process adopts
// each shared listener once: its own inherited copy is closed then, so that closing
// hSocket lets go of the listener (a later bind of the address is a plain bind).
int PosixBindOrAdopt(int hSocket, const sockaddr* pAddress, socklen_t nAddressLen);
// True when hSocket is (a duplicate of) one of those shared listeners: an accept that
// finds nothing there is no fault, another worker took the connection.
bool PosixIsSharedListener(int hSocket);
// Sends small pieces at once: a reply, the pieces of a message and its end line go out
// as separate sends, and without it each one after the first would wait for the
// peer's delayed acknowledgement.
int PosixSetNoDelay(int hSocket);
// recv that also tells how many bytes of data are surely still queued after it (0 when
// none, when the socket cannot say, or when it cannot be told from the peer's close);
// an accepted TCP socket can say, since PosixAccept asks for it.
ssize_t PosixRecvCounting(int hSocket, void* pBuffer, size_t nLength, int nFlags, int* pQueued);
ssize_t PosixSend(int hSocket, const void* pData, size_t nLength, int nFlags);
ssize_t PosixSendTo(int hSocket, const void* pData, size_t nLength, int nFlags,
                    const sockaddr* pTo, socklen_t nToLen);
int PosixClose(int hSocket);

int GetLastSocketError();
void SetLastSocketError(int nError);
