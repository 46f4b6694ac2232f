// bench/WorkersClient.cpp
//
// The load client of bench/workers, in C++ so that the clients are not what limits a
// server of several processes: kelvra_workers_client retr|smtp PORT USER SECONDS
//   retr  POP3 sessions (USER, PASS "pw", 100 RETR 1, QUIT) one after another, each on a
//         new connection, for SECONDS; prints the RETRs done
//   smtp  1 KB messages over one connection (RSET, RCPT, DATA, text) for SECONDS;
//         prints the messages answered "250 Mail accepted!"
// Every wait is bounded by the socket's 30 s receive timeout; it ends by itself.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class CLine {
public:
    explicit CLine(int nPort)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{30, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const int nOn = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(nPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bOk = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~CLine() { ::close(m_fd); }
    bool Ok() const { return m_bOk; }

    // The reply up to and including strEnd; empty when the connection ended or timed out.
    std::string Until(const char* pszEnd)
    {
        const size_t nEnd = std::strlen(pszEnd);
        for (;;) {
            const size_t nAt = m_strBuf.find(pszEnd);
            if (nAt != std::string::npos) {
                std::string strOut = m_strBuf.substr(0, nAt + nEnd);
                m_strBuf.erase(0, nAt + nEnd);
                return strOut;
            }
            char buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::string();
            m_strBuf.append(buffer, static_cast<size_t>(n));
        }
    }
    std::string Ask(const std::string& strLine, const char* pszEnd = "\r\n")
    {
        if (::send(m_fd, strLine.data(), strLine.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(strLine.size()))
            return std::string();
        return Until(pszEnd);
    }

private:
    int m_fd = -1;
    bool m_bOk = false;
    std::string m_strBuf;
};

using CClock = std::chrono::steady_clock;

long Retr(int nPort, const std::string& strUser, CClock::time_point end)
{
    long nDone = 0;
    while (CClock::now() < end) {
        CLine line(nPort);
        if (!line.Ok() || line.Until("\r\n").empty())
            return nDone;
        line.Ask("USER " + strUser + "\r\n");
        if (line.Ask("PASS pw\r\n").rfind("+OK", 0) != 0)
            return nDone;
        for (int i = 0; i < 100 && CClock::now() < end; ++i) {
            if (line.Ask("RETR 1\r\n", "\r\n.\r\n").empty())
                return nDone;
            ++nDone;
        }
        line.Ask("QUIT\r\n");
    }
    return nDone;
}

long Smtp(int nPort, const std::string& strUser, CClock::time_point end)
{
    const std::string strText = "Subject: bench\r\n\r\n" + std::string(1024 - 18, 'x') + "\r\n.\r\n";
    CLine line(nPort);
    if (!line.Ok() || line.Until("\r\n").empty())
        return 0;
    long nOk = 0;
    while (CClock::now() < end) {
        line.Ask("RSET\r\n");
        line.Ask("RCPT TO:<" + strUser + ">\r\n");
        line.Ask("DATA\r\n");
        const std::string strReply = line.Ask(strText);
        if (strReply.empty())
            break;
        nOk += strReply == "250 Mail accepted!\r\n";
    }
    return nOk;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: kelvra_workers_client retr|smtp PORT USER SECONDS\n");
        return 2;
    }
    const std::string strMode = argv[1];
    const int nPort = std::atoi(argv[2]);
    const CClock::time_point end = CClock::now() + std::chrono::milliseconds(
                                       static_cast<long>(std::atof(argv[4]) * 1000));
    const long n = strMode == "retr" ? Retr(nPort, argv[3], end) : Smtp(nPort, argv[3], end);
    std::printf("%ld\n", n);
    return 0;
}
