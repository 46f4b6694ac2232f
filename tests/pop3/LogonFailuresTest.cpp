// tests/pop3/LogonFailuresTest.cpp
//
// CLogonFailures on its own, with the clock given: the delay per failure from one
// address, addresses kept apart, the 15-minute memory, and the bounded table.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "pop3/LogonFailures.h"

namespace {

using CClock = CLogonFailures::CClock;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(LogonFailures, DelayDoublesPerFailureFromOneAddressUpTo15Seconds)
{
    CLogonFailures failures;
    const CClock::time_point t0 = CClock::now();
    const int wanted[] = {1000, 2000, 4000, 8000, 15000, 15000, 15000};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(failures.RecordFailure("10.0.0.1", t0 + seconds(20 * i)), wanted[i]) << "failure " << i + 1;
    EXPECT_EQ(failures.GetCount("10.0.0.1", t0 + seconds(120)), 7);
    EXPECT_EQ(failures.RecordFailure("10.0.0.2", t0 + seconds(121)), 1000);   // another address
    EXPECT_EQ(failures.GetCount("10.0.0.3", t0), 0);
    // No overflow: each further failure, made when the answer before it was due, waits
    // the longest delay and no more.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(failures.RecordFailure("10.0.0.1", t0 + seconds(135 + 15 * i)), 15000) << i;
}

// Failures from one address that come together (parallel connections) are answered one
// after another: each is due its own delay after the answer due before it, so the
// address gets no more answers than one connection would. Another address does not
// wait for them; nothing is due further ahead than 15 minutes.
TEST(LogonFailures, ParallelFailuresFromOneAddressAreAnsweredOneAfterAnother)
{
    CLogonFailures failures;
    const CClock::time_point t0 = CClock::now();
    const int wanted[] = {1000, 3000, 7000, 15000, 30000, 45000};   // due at 1, 3, 7, 15, 30, 45 s
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(failures.RecordFailure("10.0.0.1", t0), wanted[i]) << "failure " << i + 1;
    EXPECT_EQ(failures.RecordFailure("10.0.0.1", t0 + seconds(10)), 50000);   // 45 s + 15 s, from 10 s
    EXPECT_EQ(failures.RecordFailure("10.0.0.2", t0), 1000);
    for (int i = 0; i < 100; ++i)
        failures.RecordFailure("10.0.0.1", t0 + seconds(11));
    EXPECT_EQ(failures.RecordFailure("10.0.0.1", t0 + seconds(11)), 15 * 60 * 1000);
    // Once the queue has been answered, a failure waits its own delay only.
    EXPECT_EQ(failures.RecordFailure("10.0.0.3", t0), 1000);
    EXPECT_EQ(failures.RecordFailure("10.0.0.3", t0 + seconds(5)), 2000);
}

TEST(LogonFailures, AnAddressQuietFor15MinutesStartsAgain)
{
    CLogonFailures failures;
    const CClock::time_point t0 = CClock::now();
    failures.RecordFailure("10.0.0.1", t0);
    EXPECT_EQ(failures.RecordFailure("10.0.0.1", t0 + minutes(14)), 2000);      // 14 min after the last
    EXPECT_EQ(failures.GetCount("10.0.0.1", t0 + minutes(14) + minutes(15) - seconds(1)), 2);
    EXPECT_EQ(failures.GetCount("10.0.0.1", t0 + minutes(29)), 0);
    EXPECT_EQ(failures.RecordFailure("10.0.0.1", t0 + minutes(29)), 1000);
}

// A full table drops expired entries first, then the address that failed longest ago;
// it never holds more than kMaxAddresses.
TEST(LogonFailures, TableIsBounded)
{
    CLogonFailures failures;
    const CClock::time_point t0 = CClock::now();
    failures.RecordFailure("old", t0);
    failures.RecordFailure("old", t0);
    const size_t nMax = CLogonFailures::kMaxAddresses;
    for (size_t i = 1; i < nMax; ++i)
        failures.RecordFailure("a" + std::to_string(i), t0 + minutes(10) + std::chrono::milliseconds(i));
    EXPECT_EQ(failures.GetSize(), nMax);
    failures.RecordFailure("new1", t0 + minutes(16));       // "old" has expired: it goes
    EXPECT_EQ(failures.GetSize(), nMax);
    EXPECT_EQ(failures.GetCount("old", t0 + minutes(16)), 0);
    EXPECT_EQ(failures.GetCount("a1", t0 + minutes(16)), 1);
    failures.RecordFailure("new2", t0 + minutes(17));       // none expired: the oldest goes
    EXPECT_EQ(failures.GetSize(), nMax);
    EXPECT_EQ(failures.GetCount("a1", t0 + minutes(17)), 0);
    EXPECT_EQ(failures.GetCount("a2", t0 + minutes(17)), 1);
    EXPECT_EQ(failures.GetCount("new1", t0 + minutes(17)), 1);
    failures.RecordFailure("new1", t0 + minutes(17));       // a known address takes no room
    EXPECT_EQ(failures.GetSize(), nMax);
    EXPECT_EQ(failures.GetCount("a2", t0 + minutes(17)), 1);
}

}  // namespace
