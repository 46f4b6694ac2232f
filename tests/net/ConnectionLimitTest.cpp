// tests/net/ConnectionLimitTest.cpp
//
// CConnectionLimit and CConnectionPlace as tables of takes and gives, and the peer
// address text of real loopback connections over IPv4, IPv6, and IPv4 on an IPv6
// socket (which must count as the same address as plain IPv4).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/ConnectionLimit.h"

namespace {

// One step: '+' takes a place for the address, '-' gives one back; bResult is what
// Take answers (Give answers nothing), nCount the address's count afterwards.
struct CStep { char cOp; const char* pszAddress; bool bResult; int nCount; };
struct CLimitCase { const char* pszName; int nMax; std::vector<CStep> steps; int nAddressesAfter; };

class ConnectionLimitTable : public ::testing::TestWithParam<CLimitCase> {};

TEST_P(ConnectionLimitTable, CountsEachAddressOnItsOwn)
{
    CConnectionLimit limit(GetParam().nMax);
    int nStep = 0;
    for (const CStep& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(nStep++));
        if (step.cOp == '+')
            EXPECT_EQ(limit.Take(step.pszAddress), step.bResult);
        else
            limit.Give(step.pszAddress);
        EXPECT_EQ(limit.GetCount(step.pszAddress), step.nCount);
    }
    EXPECT_EQ(limit.GetAddressCount(), GetParam().nAddressesAfter);
}

// The same steps counted in the process's shared table (as the servers count), each
// case under a service number of its own; what a case leaves is given back after it.
TEST_P(ConnectionLimitTable, CountsEachAddressOnItsOwnInTheSharedTable)
{
    static int nLastService = 40;
    CConnectionLimit limit(GetParam().nMax, ++nLastService);
    CConnectionLimit other(GetParam().nMax, nLastService + 100);   // another service
    ASSERT_TRUE(other.Take("127.0.0.1"));
    int nStep = 0;
    for (const CStep& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(nStep++));
        if (step.cOp == '+')
            EXPECT_EQ(limit.Take(step.pszAddress), step.bResult);
        else
            limit.Give(step.pszAddress);
        EXPECT_EQ(limit.GetCount(step.pszAddress), step.nCount);
    }
    EXPECT_EQ(limit.GetAddressCount(), GetParam().nAddressesAfter);
    EXPECT_EQ(other.GetCount("127.0.0.1"), 1);
    other.Give("127.0.0.1");
    for (const char* pszAddress : {"127.0.0.1", "::1", "10.0.0.1"})
        while (limit.GetCount(pszAddress) > 0)
            limit.Give(pszAddress);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionLimitTable, ::testing::Values(
    CLimitCase{"TwoPerAddress", 2, {
        {'+', "127.0.0.1", true, 1}, {'+', "127.0.0.1", true, 2},
        {'+', "127.0.0.1", false, 2},                       // the third is refused
        {'+', "::1", true, 1},                              // another address has its own
        {'-', "127.0.0.1", true, 1}, {'+', "127.0.0.1", true, 2},
        {'-', "127.0.0.1", true, 1}, {'-', "127.0.0.1", true, 0}}, 1},
    CLimitCase{"OneAndGoneEntries", 1, {
        {'+', "10.0.0.1", true, 1}, {'+', "10.0.0.1", false, 1},
        {'-', "10.0.0.1", true, 0}, {'-', "10.0.0.1", true, 0},   // one give too many: no harm
        {'+', "10.0.0.1", true, 1}, {'-', "10.0.0.1", true, 0}}, 0},
    CLimitCase{"ZeroIsNoLimit", 0, {
        {'+', "127.0.0.1", true, 1}, {'+', "127.0.0.1", true, 2}, {'+', "127.0.0.1", true, 3},
        {'-', "127.0.0.1", true, 2}}, 1}),
    [](const ::testing::TestParamInfo<CLimitCase>& info) { return std::string(info.param.pszName); });

TEST(ConnectionPlace, GivesItsPlaceBackOnceHoweverItEnds)
{
    auto pLimit = std::make_shared<CConnectionLimit>(3);
    ASSERT_TRUE(pLimit->Take("a"));
    ASSERT_TRUE(pLimit->Take("a"));
    {
        CConnectionPlace first(pLimit, "a");
        CConnectionPlace moved(std::move(first));
        EXPECT_FALSE(first.IsHeld());               // NOLINT: moved-from is empty by contract
        EXPECT_TRUE(moved.IsHeld());
        CConnectionPlace second(pLimit, "a");
        second.Release();
        second.Release();                           // released twice, given back once
        EXPECT_EQ(pLimit->GetCount("a"), 1);
        CConnectionPlace assigned;
        assigned = std::move(moved);
        EXPECT_EQ(pLimit->GetCount("a"), 1);
    }                                               // destroyed: given back
    EXPECT_EQ(pLimit->GetCount("a"), 0);
}

// A listener of the family on the loopback address, a client connected to it, and the
// accepted socket: PeerAddressOf(accepted) is the client's address.
class CLoopbackPair {
public:
    CLoopbackPair(int nListenFamily, int nClientFamily, bool bDualStack = false)
    {
        m_fdListen = socket(nListenFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fdListen < 0)
            return;
        sockaddr_storage addr{};
        socklen_t nLen = 0;
        if (nListenFamily == AF_INET) {
            auto* p4 = reinterpret_cast<sockaddr_in*>(&addr);
            p4->sin_family = AF_INET;
            p4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            nLen = sizeof *p4;
        } else {
            const int nOff = bDualStack ? 0 : 1;
            setsockopt(m_fdListen, IPPROTO_IPV6, IPV6_V6ONLY, &nOff, sizeof nOff);
            auto* p6 = reinterpret_cast<sockaddr_in6*>(&addr);
            p6->sin6_family = AF_INET6;
            p6->sin6_addr = bDualStack ? in6addr_any : in6addr_loopback;
            nLen = sizeof *p6;
        }
        if (bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), nLen) != 0 || listen(m_fdListen, 4) != 0)
            return;
        getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
        const uint16_t wPort = nListenFamily == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                                        : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port;
        m_fdClient = socket(nClientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage to{};
        if (nClientFamily == AF_INET) {
            auto* p4 = reinterpret_cast<sockaddr_in*>(&to);
            p4->sin_family = AF_INET;
            p4->sin_port = wPort;
            p4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            nLen = sizeof *p4;
        } else {
            auto* p6 = reinterpret_cast<sockaddr_in6*>(&to);
            p6->sin6_family = AF_INET6;
            p6->sin6_port = wPort;
            p6->sin6_addr = in6addr_loopback;
            nLen = sizeof *p6;
        }
        if (connect(m_fdClient, reinterpret_cast<sockaddr*>(&to), nLen) != 0)
            return;
        m_fdAccepted = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~CLoopbackPair()
    {
        for (int fd : {m_fdAccepted, m_fdClient, m_fdListen})
            if (fd >= 0)
                close(fd);
    }
    CLoopbackPair(const CLoopbackPair&) = delete;
    CLoopbackPair& operator=(const CLoopbackPair&) = delete;

    int Accepted() const { return m_fdAccepted; }

private:
    int m_fdListen = -1;
    int m_fdClient = -1;
    int m_fdAccepted = -1;
};

struct CPeerCase { const char* pszName; int nListenFamily; int nClientFamily; bool bDualStack; const char* pszWanted; };
class PeerAddress : public ::testing::TestWithParam<CPeerCase> {};

TEST_P(PeerAddress, IsTheClientsAddressAsText)
{
    CLoopbackPair pair(GetParam().nListenFamily, GetParam().nClientFamily, GetParam().bDualStack);
    if (pair.Accepted() < 0 && GetParam().nListenFamily == AF_INET6)
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_GE(pair.Accepted(), 0);
    EXPECT_EQ(PeerAddressOf(pair.Accepted()), GetParam().pszWanted);
}

INSTANTIATE_TEST_SUITE_P(Families, PeerAddress, ::testing::Values(
    CPeerCase{"Ipv4", AF_INET, AF_INET, false, "127.0.0.1"},
    CPeerCase{"Ipv6", AF_INET6, AF_INET6, false, "::1"},
    CPeerCase{"Ipv4OnAnIpv6Socket", AF_INET6, AF_INET, true, "127.0.0.1"}),
    [](const ::testing::TestParamInfo<CPeerCase>& info) { return std::string(info.param.pszName); });

TEST(PeerAddress, IsEmptyWithoutAPeer)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(PeerAddressOf(fd), "");
    close(fd);
    EXPECT_EQ(PeerAddressOf(fd), "");
}

}  // namespace
