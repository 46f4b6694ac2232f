// net/ConnectionLimit.h
//
// CConnectionLimit: how many sessions of one service each peer address holds, so that
// one address cannot take every connection the server can serve. A listener owns one
// (shared with its sessions, which may outlive it at shutdown). A session holds a
// CConnectionPlace from its acceptance to its closing steps, however it ends (the
// peer's close, its time-out, shutdown, a peer gone inside a send): the place is given
// back when the place object goes or is released.
// A limit made with a service number counts in the process's CSharedLimits, which
// every worker of one kelvrad shares, so that the maximum holds for the whole server;
// one made without counts for itself alone.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

class CConnectionLimit {
public:
    static constexpr int kDefaultMaxPerAddress = 100;

    // 0: no limit (places are still counted).
    explicit CConnectionLimit(int nMaxPerAddress = kDefaultMaxPerAddress)
        : m_nMaxPerAddress(nMaxPerAddress) {}
    // Counted in CSharedLimits::Process() under nSharedService (1 and up); limits made
    // with the same number, in this process or another worker, count together.
    CConnectionLimit(int nMaxPerAddress, int nSharedService)
        : m_nMaxPerAddress(nMaxPerAddress), m_nSharedService(nSharedService) {}

    int GetMaxPerAddress() const { return m_nMaxPerAddress; }
    // One more place for the address; false, and nothing taken, when it holds the
    // maximum already.
    bool Take(const std::string& strAddress);
    void Give(const std::string& strAddress);
    int GetCount(const std::string& strAddress) const;
    // Addresses holding at least one place.
    int GetAddressCount() const;

private:
    int m_nMaxPerAddress;
    int m_nSharedService = 0;            // 0: m_counts
    std::unordered_map<std::string, int> m_counts;
};

// One session's place under its peer address; given back on Release or destruction.
class CConnectionPlace {
public:
    CConnectionPlace() = default;
    CConnectionPlace(std::shared_ptr<CConnectionLimit> pLimit, std::string strAddress)
        : m_pLimit(std::move(pLimit)), m_strAddress(std::move(strAddress)) {}
    ~CConnectionPlace() { Release(); }
    CConnectionPlace(CConnectionPlace&& other) noexcept { *this = std::move(other); }
    CConnectionPlace& operator=(CConnectionPlace&& other) noexcept;
    CConnectionPlace(const CConnectionPlace&) = delete;
    CConnectionPlace& operator=(const CConnectionPlace&) = delete;

    void Release();
    bool IsHeld() const { return m_pLimit != nullptr; }
    const std::string& GetAddress() const { return m_strAddress; }

private:
    std::shared_ptr<CConnectionLimit> m_pLimit;
    std::string m_strAddress;
};

// The peer address of a connected socket as text ("127.0.0.1", "::1"). An IPv4 peer
// of an IPv6 socket (::ffff:a.b.c.d) gives its IPv4 text, so that it counts once
// whichever socket it came in on. Empty when the socket has no peer any more.
std::string PeerAddressOf(int hSocket);
