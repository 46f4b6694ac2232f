// tests/support/TestSupport.cpp
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

std::vector<std::string> CRecordingTraceList::Texts() const
{
    std::vector<std::string> texts;
    for (const std::string& strLine : m_lines) {
        const size_t nComma = strLine.find(',');
        texts.push_back(nComma == std::string::npos ? strLine : strLine.substr(nComma + 1));
    }
    return texts;
}

bool CRecordingTraceList::Contains(const std::string& strText) const
{
    for (const std::string& strLine : Texts())
        if (strLine == strText)
            return true;
    return false;
}

CTempDir::CTempDir()
{
    const char* pszBase = std::getenv("TMPDIR");
    std::string strTemplate = std::string(pszBase && *pszBase ? pszBase : "/tmp") + "/kelvra-test-XXXXXX";
    std::vector<char> buffer(strTemplate.begin(), strTemplate.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed");
    m_strPath = buffer.data();
}

CTempDir::~CTempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
}

std::string CTempDir::ReadFile(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void CTempDir::WriteFile(const std::string& strPath, const std::string& strBytes)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
}

bool CTempDir::Exists(const std::string& strPath)
{
    return access(strPath.c_str(), F_OK) == 0;
}

CLoopbackClient::~CLoopbackClient()
{
    Close();
}

void CLoopbackClient::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool CLoopbackClient::Connect(int nPort, int nTimeoutMs)
{
    Close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    do {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(nPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return true;
        Close();
        usleep(20000);   // the server may still be starting
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void CLoopbackClient::SetReceiveBuffer(int nBytes)
{
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &nBytes, sizeof nBytes);
}

bool CLoopbackClient::SendAll(const std::string& strBytes)
{
    size_t nDone = 0;
    while (nDone < strBytes.size()) {
        const ssize_t n = ::send(m_fd, strBytes.data() + nDone, strBytes.size() - nDone, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

// Waits for readability; false when the time ran out.
static bool WaitReadable(int fd, int nTimeoutMs)
{
    pollfd pfd{fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&pfd, 1, nTimeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

static int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string CLoopbackClient::ReadSome(int nTimeoutMs)
{
    if (m_fd < 0 || !WaitReadable(m_fd, nTimeoutMs))
        return std::string();
    char buffer[65536];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string CLoopbackClient::ReadUntil(const std::string& strEnd, int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    std::string strRead;
    while (strRead.size() < strEnd.size() ||
           strRead.compare(strRead.size() - strEnd.size(), strEnd.size(), strEnd) != 0) {
        const int nLeft = RemainingMs(deadline);
        if (nLeft == 0 || !WaitReadable(m_fd, nLeft))
            break;
        char buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        strRead.append(buffer, static_cast<size_t>(n));
    }
    return strRead;
}

std::string CLoopbackClient::ReadExactly(size_t nBytes, int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    std::string strRead;
    while (strRead.size() < nBytes) {
        const int nLeft = RemainingMs(deadline);
        if (nLeft == 0 || !WaitReadable(m_fd, nLeft))
            break;
        std::vector<char> buffer(nBytes - strRead.size());
        const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        strRead.append(buffer.data(), static_cast<size_t>(n));
    }
    return strRead;
}

bool CLoopbackClient::WaitClosed(int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        const int nLeft = RemainingMs(deadline);
        if (nLeft == 0 || !WaitReadable(m_fd, nLeft))
            return false;
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

std::string Hex(const std::string& strHex)
{
    std::string strBytes, strDigits;
    for (const char c : strHex) {
        if (c == ' ')
            continue;
        strDigits += c;
        if (strDigits.size() == 2) {
            strBytes += static_cast<char>(std::stoi(strDigits, nullptr, 16));
            strDigits.clear();
        }
    }
    return strBytes;
}

// Ports are drawn at random below the kernel's ephemeral range (read from
// /proc/sys/net/ipv4/ip_local_port_range), where client connections never take their
// local port: a port the kernel hands out for "any port" can be taken by another test's
// outgoing connection before our server binds it. Parallel tests draw independently, so
// each candidate is checked by binding it.
static int EphemeralLow()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int nLow = 0;
    if (!(in >> nLow) || nLow < 12000)
        return 32768;
    return nLow;
}

static bool CanBind(int nPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // No SO_REUSEADDR: a port that still has connections in TIME_WAIT is refused, since
    // a test may bind it plainly to hold it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    const bool bFree = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bFree;
}

// A port handed to one test process is not handed to another while that process
// lives: it holds an flock on a file named after the port until it exits. A bind check
// alone is not enough, since a daemon under test binds its ports only after its start
// delay and another test could draw the same port meanwhile. The Python drivers take
// the same locks. The lock files stay (at most one per port). Without the directory
// the bind check is all there is.
static bool ReserveForThisProcess(int nPort)
{
    static const char kDirectory[] = "/tmp/kelvra-test-ports";
    static const bool bDirectory = [] {
        if (::mkdir(kDirectory, 0777) == 0)
            ::chmod(kDirectory, 01777);
        struct stat st;
        return ::stat(kDirectory, &st) == 0 && S_ISDIR(st.st_mode);
    }();
    if (!bDirectory)
        return true;
    const std::string strPath = std::string(kDirectory) + "/" + std::to_string(nPort);
    const int fd = ::open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;                    // another test process has it
    }
    return true;                         // fd stays open: held until this process ends
}

int FindFreePort()
{
    static std::mt19937 random(static_cast<unsigned>(std::random_device{}() ^ ::getpid()));
    const int nHigh = EphemeralLow() - 1;
    const int nLow = nHigh - 10000;
    std::uniform_int_distribution<int> pick(nLow, nHigh);
    for (int nTry = 0; nTry < 200; ++nTry) {
        const int nPort = pick(random);
        if (ReserveForThisProcess(nPort) && CanBind(nPort))
            return nPort;
    }
    throw std::runtime_error("no free port found below the ephemeral range");
}

int FindFreePrivilegedPort()
{
    for (int nPort = 600; nPort < 1000; ++nPort)
        if (ReserveForThisProcess(nPort) && CanBind(nPort))
            return nPort;
    return 0;
}
