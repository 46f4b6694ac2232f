// pop3/LogonFailures.h
//
// CLogonFailures: failed POP3 log-ons by source address, so that a wrong password
// costs the one who guesses and nobody else. The answer to a failure is delayed by
// 1 s for the first from an address within 15 minutes, twice as long for each further
// one, at most 15 s; an address with no failure for 15 minutes starts again. Failures
// from one address are answered one after another: each answer is due its delay after
// the answer due before it, so that parallel connections do not multiply the guessing
// rate (a right password is never delayed). The table holds at most kMaxAddresses
// entries: when it is full the expired ones go, and then the address that failed
// longest ago.
// Get() counts in the process's CSharedLimits, which the workers of one kelvrad share;
// an object made on its own keeps a table of its own (the tests'). Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

class CSharedLimits;

class CLogonFailures {
public:
    using CClock = std::chrono::steady_clock;

    static constexpr int kFirstDelayMs = 1000;
    static constexpr int kLongestDelayMs = 15000;
    static constexpr std::chrono::minutes kRemembered{15};
    static constexpr size_t kMaxAddresses = 10000;

    CLogonFailures();
    ~CLogonFailures();
    CLogonFailures(const CLogonFailures&) = delete;
    CLogonFailures& operator=(const CLogonFailures&) = delete;

    static CLogonFailures& Get();

    // Counts one failure from strAddress at now; gives the time until its answer is due.
    int RecordFailure(const std::string& strAddress, CClock::time_point now);
    // Failures from strAddress that still count at now.
    int GetCount(const std::string& strAddress, CClock::time_point now) const;
    size_t GetSize() const;
    void Clear();

    // The first and the longest delay (tests shorten them; the server never does).
    void SetDelays(int nFirstMs, int nLongestMs);

private:
    struct CProcessTable {};
    explicit CLogonFailures(CProcessTable);
    CSharedLimits& Table() const;

    std::unique_ptr<CSharedLimits> m_pOwnTable;    // null: the process's shared one
    int m_nFirstMs = kFirstDelayMs;
    int m_nLongestMs = kLongestDelayMs;
};
