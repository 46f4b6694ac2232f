// pop3/LogonFailures.cpp
//
// CLogonFailures: the delays and the memory of 15 minutes over a table of CSharedLimits,
// which keeps the count, the last failure and the answer due per address; times go in
// as nanoseconds of the monotonic clock, the same in every process.
#include "pop3/LogonFailures.h"

#include <algorithm>

#include "net/SharedLimits.h"

static int64_t NanosecondsOf(CLogonFailures::CClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

static constexpr int64_t kRememberedNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(CLogonFailures::kRemembered).count();

CLogonFailures::CLogonFailures() : m_pOwnTable(std::make_unique<CSharedLimits>())
{
}

CLogonFailures::CLogonFailures(CProcessTable)
{
}

CLogonFailures::~CLogonFailures() = default;

CLogonFailures& CLogonFailures::Get()
{
    static CLogonFailures failures{CProcessTable{}};
    return failures;
}

// The process's table is asked for at each use: the supervisor of the workers makes the
// shared one before it forks, after which no object may keep the old one.
CSharedLimits& CLogonFailures::Table() const
{
    return m_pOwnTable ? *m_pOwnTable : CSharedLimits::Process();
}

void CLogonFailures::SetDelays(int nFirstMs, int nLongestMs)
{
    m_nFirstMs = std::max(0, nFirstMs);
    m_nLongestMs = std::max(m_nFirstMs, nLongestMs);
}

int CLogonFailures::RecordFailure(const std::string& strAddress, CClock::time_point now)
{
    return Table().RecordFailure(strAddress, NanosecondsOf(now), m_nFirstMs, m_nLongestMs, kRememberedNs,
                                 kMaxAddresses);
}

int CLogonFailures::GetCount(const std::string& strAddress, CClock::time_point now) const
{
    return Table().GetFailureCount(strAddress, NanosecondsOf(now), kRememberedNs);
}

size_t CLogonFailures::GetSize() const
{
    return Table().GetFailureAddressCount();
}

void CLogonFailures::Clear()
{
    Table().ClearFailures();
}
