// platform/Time.h
//
// CTime: a point in time as whole seconds since 1970-01-01 00:00:00 UTC. Archives
// store it as 4 bytes (unsigned 32-bit, little-endian).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class CTime {
public:
    CTime() = default;
    explicit CTime(std::time_t t) : m_time(t) {}

    static CTime GetCurrentTime() { return CTime(std::time(nullptr)); }

    std::time_t GetTime() const { return m_time; }
    // Local time through strftime; empty when it cannot be formatted.
    std::string Format(const char* pszFormat) const;
    int GetYear() const;     // local calendar year

    bool operator==(const CTime& other) const { return m_time == other.m_time; }
    bool operator!=(const CTime& other) const { return m_time != other.m_time; }

private:
    std::time_t m_time = 0;
};
