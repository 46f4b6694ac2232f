// pop3/LogonFailures.cpp
//
// CLogonFailures: a map from address text to a count and the time of the last failure.
// A delay doubles per failure up to the longest; the count itself stops growing once
// the delay is at its longest, so a patient guesser cannot overflow it.
#include "pop3/LogonFailures.h"

#include <algorithm>

static constexpr int kMostCounted = 64;

CLogonFailures& CLogonFailures::Get()
{
    static CLogonFailures failures;
    return failures;
}

void CLogonFailures::SetDelays(int nFirstMs, int nLongestMs)
{
    m_nFirstMs = std::max(0, nFirstMs);
    m_nLongestMs = std::max(m_nFirstMs, nLongestMs);
}

int CLogonFailures::GetCount(const std::string& strAddress, CClock::time_point now) const
{
    const auto it = m_entries.find(strAddress);
    if (it == m_entries.end() || now - it->second.m_last >= kRemembered)
        return 0;
    return it->second.m_nCount;
}

void CLogonFailures::MakeRoom(CClock::time_point now)
{
    std::erase_if(m_entries, [now](const auto& entry) { return now - entry.second.m_last >= kRemembered; });
    if (m_entries.size() < kMaxAddresses)
        return;
    const auto oldest = std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
        return a.second.m_last < b.second.m_last;
    });
    m_entries.erase(oldest);
}

int CLogonFailures::RecordFailure(const std::string& strAddress, CClock::time_point now)
{
    auto it = m_entries.find(strAddress);
    if (it == m_entries.end()) {
        if (m_entries.size() >= kMaxAddresses)
            MakeRoom(now);
        it = m_entries.emplace(strAddress, CEntry{}).first;
    } else if (now - it->second.m_last >= kRemembered) {
        it->second.m_nCount = 0;
    }
    CEntry& entry = it->second;
    entry.m_nCount = std::min(entry.m_nCount + 1, kMostCounted);
    entry.m_last = now;
    long long llDelay = m_nFirstMs;
    for (int i = 1; i < entry.m_nCount && llDelay < m_nLongestMs; ++i)
        llDelay *= 2;
    return static_cast<int>(std::min<long long>(llDelay, m_nLongestMs));
}
