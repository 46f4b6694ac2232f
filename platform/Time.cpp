// platform/Time.cpp
#include "platform/Time.h"

#include <ctime>

std::string CTime::Format(const char* pszFormat) const
{
    std::tm tm {};
    if (!localtime_r(&m_time, &tm))
        return std::string();
    char buffer[128];
    // strftime returns 0 when text plus terminator exceed 128 bytes, which gives an empty string.
    const size_t n = std::strftime(buffer, sizeof buffer, pszFormat, &tm);
    return std::string(buffer, n);
}

int CTime::GetYear() const
{
    std::tm tm {};
    if (!localtime_r(&m_time, &tm))
        return 1970;
    // tm_year counts from 1900, so 124 gives 2024.
    return tm.tm_year + 1900;
}
