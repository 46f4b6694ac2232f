// tests/platform/TimeTest.cpp
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/Time.h"

// Formats in local time; pinned to UTC here so the expected text is fixed.
TEST(Time, FormatsLocalTimeAndYear)
{
    const char* pszTz = std::getenv("TZ");
    const std::string strSaved = pszTz ? pszTz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const CTime t(800190309);
    EXPECT_EQ(t.Format("%Y,%m,%d %H:%M:%S"), "1995,05,11 11:05:09");
    EXPECT_EQ(t.Format("%d/%H:%M:%S,"), "11/11:05:09,");
    EXPECT_EQ(t.GetYear(), 1995);
    EXPECT_EQ(CTime(0).GetYear(), 1970);
    EXPECT_EQ(t.Format(""), "");
    if (pszTz) ::setenv("TZ", strSaved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}
