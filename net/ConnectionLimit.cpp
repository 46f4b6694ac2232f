// net/ConnectionLimit.cpp
//
// CConnectionLimit and CConnectionPlace: the count of sessions per peer address of one
// service; an address's entry goes when its last place is given back, so the table
// holds only addresses that have sessions now. A shared limit asks CSharedLimits instead.

#include "net/ConnectionLimit.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/SharedLimits.h"

// Counts one more session for the address, or refuses and changes nothing. With a maximum of 2,
// the third Take finds nCount at 2 and returns false. A service number above 0 sends the call to
// the process-wide table, and m_counts stays unused.
bool CConnectionLimit::Take(const std::string& strAddress)
{
    if (m_nSharedService > 0)
        return CSharedLimits::Process().TakePlace(m_nSharedService, strAddress, m_nMaxPerAddress);
    int& nCount = m_counts[strAddress];
    if (m_nMaxPerAddress > 0 && nCount >= m_nMaxPerAddress)
        return false;                    // nCount is above 0 here: the entry stays
    ++nCount;
    return true;
}

void CConnectionLimit::Give(const std::string& strAddress)
{
    if (m_nSharedService > 0) {
        CSharedLimits::Process().GivePlace(m_nSharedService, strAddress);
        return;
    }
    // Looked up with find, since operator[] would add an entry for an address that holds no place.
    const auto it = m_counts.find(strAddress);
    if (it == m_counts.end())
        return;
    // Erasing at zero keeps the map's size equal to the number of addresses holding places, which
    // GetAddressCount relies on.
    if (--it->second <= 0)
        m_counts.erase(it);
}

int CConnectionLimit::GetCount(const std::string& strAddress) const
{
    if (m_nSharedService > 0)
        return CSharedLimits::Process().GetPlaceCount(m_nSharedService, strAddress);
    const auto it = m_counts.find(strAddress);
    return it == m_counts.end() ? 0 : it->second;
}

int CConnectionLimit::GetAddressCount() const
{
    if (m_nSharedService > 0)
        return CSharedLimits::Process().GetPlaceAddressCount(m_nSharedService);
    return static_cast<int>(m_counts.size());
}

CConnectionPlace& CConnectionPlace::operator=(CConnectionPlace&& other) noexcept
{
    if (this != &other) {
        // The place held until now goes back to its own limit before the members are overwritten.
        Release();
        m_pLimit = std::move(other.m_pLimit);
        m_strAddress = std::move(other.m_strAddress);
        // The source must end up without a limit, or its destructor would give the same place back
        // again.
        other.m_pLimit.reset();
    }
    return *this;
}

void CConnectionPlace::Release()
{
    if (m_pLimit)
        m_pLimit->Give(m_strAddress);
    // With the pointer gone, a second Release or the destructor after it gives nothing back; the
    // address stays readable.
    m_pLimit.reset();
}

std::string PeerAddressOf(int hSocket)
{
    sockaddr_storage peer{};
    socklen_t nLen = sizeof peer;
    if (getpeername(hSocket, reinterpret_cast<sockaddr*>(&peer), &nLen) != 0)
        return std::string();
    char szText[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        const auto* pAddr = reinterpret_cast<const sockaddr_in*>(&peer);
        inet_ntop(AF_INET, &pAddr->sin_addr, szText, sizeof szText);
    } else if (peer.ss_family == AF_INET6) {
        const auto* pAddr = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (IN6_IS_ADDR_V4MAPPED(&pAddr->sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, pAddr->sin6_addr.s6_addr + 12, sizeof v4);
            inet_ntop(AF_INET, &v4, szText, sizeof szText);
        } else {
            inet_ntop(AF_INET6, &pAddr->sin6_addr, szText, sizeof szText);
        }
    }
    return szText;
}
