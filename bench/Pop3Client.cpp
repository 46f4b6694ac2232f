// bench/Pop3Client.cpp
//
// The POP3 load client of bench/peers, in C++ so that the client is not what limits the
// server it measures (kelvrad or Dovecot, the same client for both):
//
//   kelvra_pop3_client retr PORT USER PASS COUNT START STOP
//       logs on, waits until START (seconds since the epoch), then RETRs messages 1 to
//       COUNT in turn until STOP; prints "RETRS BYTES": the RETRs completed and the
//       bytes received between START and STOP (a RETR cut at STOP counts its bytes)
//   kelvra_pop3_client list PORT USER PASS COUNT
//       logs on, then COUNT LISTs one after another; prints each LIST's time in us
//   kelvra_pop3_client sessions PORT USER PASS COUNT MESSAGE
//       COUNT sessions one after another (connect, greeting, USER, PASS, STAT, RETR
//       MESSAGE, QUIT); prints each session's time in us, or "fail" for one that did
//       not end with every byte
//   kelvra_pop3_client pipeline PORT SECONDS
//       sends NOOPs as fast as the socket takes them for SECONDS, reading (and
//       discarding) the replies as they come; prints the bytes sent and received
//
// Commands go out one per segment (TCP_NODELAY) and, except in pipeline, each waits for
// its reply, so that the strict mode's one-read-one-command rule holds. Every wait is
// bounded by the socket's 30 s receive timeout; every mode ends by itself.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int kWaitSeconds = 30;
constexpr size_t kReadBytes = 1 << 20;

using CClock = std::chrono::steady_clock;

double WallNow()
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

class CPop3Line {
public:
    explicit CPop3Line(int nPort)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{kWaitSeconds, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const int nOn = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(nPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bOk = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        m_buffer.resize(kReadBytes);
    }
    ~CPop3Line() { ::close(m_fd); }
    CPop3Line(const CPop3Line&) = delete;
    CPop3Line& operator=(const CPop3Line&) = delete;

    bool Ok() const { return m_bOk; }
    int Fd() const { return m_fd; }

    // One line up to its CR LF; empty when the connection ended or timed out.
    std::string Line()
    {
        for (;;) {
            const size_t nAt = m_strBuf.find("\r\n");
            if (nAt != std::string::npos) {
                std::string strOut = m_strBuf.substr(0, nAt + 2);
                m_strBuf.erase(0, nAt + 2);
                return strOut;
            }
            if (!Fill())
                return std::string();
        }
    }

    // Reads a multi-line reply whose first line is already taken, up to CR LF . CR LF;
    // the bytes received are added to *pBytes as they come. False when it ended first
    // or when dStop (seconds since the epoch, 0: none) passed.
    bool Body(long long* pBytes, double dStop = 0)
    {
        *pBytes += static_cast<long long>(m_strBuf.size());     // read along with the first line
        if (m_strBuf.size() >= 3 && m_strBuf.compare(0, 3, ".\r\n") == 0) {
            m_strBuf.erase(0, 3);
            return true;
        }
        for (;;) {
            const size_t nAt = m_strBuf.find("\r\n.\r\n");
            if (nAt != std::string::npos) {
                m_strBuf.erase(0, nAt + 5);
                return true;
            }
            // Keep only the tail that can hold the start of the end mark.
            if (m_strBuf.size() > 4)
                m_strBuf.erase(0, m_strBuf.size() - 4);
            if (dStop > 0 && WallNow() >= dStop)
                return false;
            const size_t nBefore = m_strBuf.size();
            if (!Fill())
                return false;
            *pBytes += static_cast<long long>(m_strBuf.size() - nBefore);
        }
    }

    bool Send(const std::string& strData)
    {
        return ::send(m_fd, strData.data(), strData.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(strData.size());
    }

    std::string Ask(const std::string& strLine)
    {
        return Send(strLine) ? Line() : std::string();
    }

    bool Logon(const std::string& strUser, const std::string& strPass)
    {
        if (!m_bOk || Line().rfind("+OK", 0) != 0)
            return false;
        if (Ask("USER " + strUser + "\r\n").rfind("+OK", 0) != 0)
            return false;
        return Ask("PASS " + strPass + "\r\n").rfind("+OK", 0) == 0;
    }

private:
    bool Fill()
    {
        const ssize_t n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
        if (n <= 0)
            return false;
        m_strBuf.append(m_buffer.data(), static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_bOk = false;
    std::string m_strBuf;
    std::vector<char> m_buffer;
};

void SleepUntil(double dWhen)
{
    const double dLeft = dWhen - WallNow();
    if (dLeft > 0)
        ::usleep(static_cast<useconds_t>(dLeft * 1e6));
}

int Retr(int nPort, const std::string& strUser, const std::string& strPass, int nCount, double dStart,
         double dStop)
{
    CPop3Line line(nPort);
    if (!line.Logon(strUser, strPass)) {
        std::fprintf(stderr, "kelvra_pop3_client: log-on of %s failed\n", strUser.c_str());
        return 1;
    }
    SleepUntil(dStart);
    long nDone = 0;
    long long llBytes = 0;
    for (int n = 1; WallNow() < dStop; n = n % nCount + 1) {
        const std::string strHead = line.Ask("RETR " + std::to_string(n) + "\r\n");
        if (strHead.rfind("+OK", 0) != 0) {
            std::fprintf(stderr, "kelvra_pop3_client: RETR %d: %s\n", n, strHead.c_str());
            break;
        }
        llBytes += static_cast<long long>(strHead.size());
        if (!line.Body(&llBytes, dStop))
            break;
        if (WallNow() <= dStop)
            ++nDone;
    }
    std::printf("%ld %lld\n", nDone, llBytes);
    return 0;
}

int List(int nPort, const std::string& strUser, const std::string& strPass, int nCount)
{
    CPop3Line line(nPort);
    if (!line.Logon(strUser, strPass))
        return 1;
    for (int i = 0; i < nCount; ++i) {
        const CClock::time_point t0 = CClock::now();
        long long llBytes = 0;
        if (line.Ask("LIST\r\n").rfind("+OK", 0) != 0 || !line.Body(&llBytes))
            return 1;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(CClock::now() - t0).count();
        std::printf("%lld %lld\n", static_cast<long long>(us), llBytes);
    }
    return 0;
}

// One good client's session; true when every step answered and RETR ended whole.
bool OneSession(int nPort, const std::string& strUser, const std::string& strPass, int nMessage)
{
    CPop3Line line(nPort);
    if (!line.Logon(strUser, strPass))
        return false;
    if (line.Ask("STAT\r\n").rfind("+OK", 0) != 0)
        return false;
    const std::string strHead = line.Ask("RETR " + std::to_string(nMessage) + "\r\n");
    if (strHead.rfind("+OK", 0) != 0)
        return false;
    long long llBytes = 0;
    if (!line.Body(&llBytes))
        return false;
    const long long llOctets = std::atoll(strHead.c_str() + 4);
    // The body counted here starts after the status line and includes the end mark.
    if (llOctets > 0 && llBytes < llOctets)
        return false;
    return line.Ask("QUIT\r\n").rfind("+OK", 0) == 0;
}

int Sessions(int nPort, const std::string& strUser, const std::string& strPass, int nCount, int nMessage)
{
    for (int i = 0; i < nCount; ++i) {
        const CClock::time_point t0 = CClock::now();
        const bool bOk = OneSession(nPort, strUser, strPass, nMessage);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(CClock::now() - t0).count();
        if (bOk)
            std::printf("%lld\n", static_cast<long long>(us));
        else
            std::printf("fail\n");
        std::fflush(stdout);
    }
    return 0;
}

int Pipeline(int nPort, double dSeconds)
{
    CPop3Line line(nPort);
    if (!line.Ok() || line.Line().empty())
        return 1;
    std::string strBurst;
    for (int i = 0; i < 1024; ++i)
        strBurst += "NOOP\r\n";
    std::vector<char> sink(kReadBytes);
    long long llSent = 0;
    long long llReceived = 0;
    size_t nAt = 0;
    const double dStop = WallNow() + dSeconds;
    while (WallNow() < dStop) {
        pollfd pfd{line.Fd(), POLLIN | POLLOUT, 0};
        if (::poll(&pfd, 1, 100) < 0)
            break;
        if (pfd.revents & (POLLERR | POLLHUP))
            break;
        if (pfd.revents & POLLIN) {
            const ssize_t n = ::recv(line.Fd(), sink.data(), sink.size(), MSG_DONTWAIT);
            if (n == 0)
                break;
            if (n > 0)
                llReceived += n;
        }
        if (pfd.revents & POLLOUT) {
            const ssize_t n = ::send(line.Fd(), strBurst.data() + nAt, strBurst.size() - nAt,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                break;
            if (n > 0) {
                llSent += n;
                nAt = (nAt + static_cast<size_t>(n)) % strBurst.size();
            }
        }
    }
    std::printf("%lld %lld\n", llSent, llReceived);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string strMode = argc > 1 ? argv[1] : "";
    if (strMode == "retr" && argc == 8)
        return Retr(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]), std::atof(argv[6]),
                    std::atof(argv[7]));
    if (strMode == "list" && argc == 6)
        return List(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]));
    if (strMode == "sessions" && argc == 7)
        return Sessions(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    if (strMode == "pipeline" && argc == 4)
        return Pipeline(std::atoi(argv[2]), std::atof(argv[3]));
    std::fprintf(stderr,
                 "usage: kelvra_pop3_client retr PORT USER PASS COUNT START STOP\n"
                 "       kelvra_pop3_client list PORT USER PASS COUNT\n"
                 "       kelvra_pop3_client sessions PORT USER PASS COUNT MESSAGE\n"
                 "       kelvra_pop3_client pipeline PORT SECONDS\n");
    return 2;
}
