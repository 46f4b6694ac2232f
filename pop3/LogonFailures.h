// pop3/LogonFailures.h
//
// CLogonFailures: failed POP3 log-ons by source address, so that a wrong password
// costs the one who guesses and nobody else. The answer to a failure is delayed by
// 1 s for the first from an address within 15 minutes, twice as long for each further
// one, at most 15 s; an address with no failure for 15 minutes starts again. The table
// holds at most kMaxAddresses entries: when it is full the expired ones go, and then
// the address that failed longest ago. Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

class CLogonFailures {
public:
    using CClock = std::chrono::steady_clock;

    static constexpr int kFirstDelayMs = 1000;
    static constexpr int kLongestDelayMs = 15000;
    static constexpr std::chrono::minutes kRemembered{15};
    static constexpr size_t kMaxAddresses = 10000;

    static CLogonFailures& Get();

    // Counts one failure from strAddress at now; gives the delay for its answer.
    int RecordFailure(const std::string& strAddress, CClock::time_point now);
    // Failures from strAddress that still count at now.
    int GetCount(const std::string& strAddress, CClock::time_point now) const;
    size_t GetSize() const { return m_entries.size(); }
    void Clear() { m_entries.clear(); }

    // The first and the longest delay (tests shorten them; the server never does).
    void SetDelays(int nFirstMs, int nLongestMs);

private:
    struct CEntry {
        int m_nCount = 0;
        CClock::time_point m_last;
    };
    void MakeRoom(CClock::time_point now);

    std::map<std::string, CEntry> m_entries;
    int m_nFirstMs = kFirstDelayMs;
    int m_nLongestMs = kLongestDelayMs;
};
