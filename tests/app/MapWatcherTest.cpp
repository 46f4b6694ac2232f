// tests/app/MapWatcherTest.cpp
//
// CMapWatcher on the real reactor and a real directory: a file replaced by rename is
// seen through inotify long before the check would run, and through the check alone
// when inotify is off (a change made through another machine's mount); an unchanged
// file, or another file in the directory, is never reported.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "app/MapWatcher.h"
#include "platform/File.h"
#include "platform/Reactor.h"
#include "tests/support/TestSupport.h"

namespace {

// Runs the reactor for up to nMs, or until fnDone says so.
void Pump(int nMs, const std::function<bool()>& fnDone = [] { return false; })
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (!fnDone() && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{CReactor::Get().GetPollDescriptor(), POLLIN, 0};
        const int nWait = CReactor::Get().GetNextTimeoutMs();
        ::poll(&pfd, 1, nWait < 0 || nWait > 20 ? 20 : nWait);
        CReactor::Get().RunReady();
    }
}

struct CWatchCase {
    const char* pszName;
    bool bInotify;
    unsigned nCheckMs;
};

class MapWatcher : public ::testing::TestWithParam<CWatchCase> {};

TEST_P(MapWatcher, ReportsEachReplacementOnce)
{
    CTempDir dir;
    const std::string strPath = dir.File("users.map");
    CTempDir::WriteFile(strPath, "first");
    int nChanges = 0;
    CMapWatcher watcher;
    watcher.Start(strPath, [&] { ++nChanges; }, GetParam().nCheckMs, GetParam().bInotify);
    EXPECT_EQ(watcher.IsInotifyActive(), GetParam().bInotify);

    Pump(300);
    EXPECT_EQ(nChanges, 0);                              // the state at Start counts as seen
    CTempDir::WriteFile(dir.File("other.map"), "not ours");
    CFile::ReplaceDurably(strPath + ".bak", "not ours either");
    Pump(300);
    EXPECT_EQ(nChanges, 0);

    CFile::ReplaceDurably(strPath, "first");              // same bytes, a new file
    Pump(5000, [&] { return nChanges > 0; });
    EXPECT_EQ(nChanges, 1);
    Pump(300);
    EXPECT_EQ(nChanges, 1);                              // once only

    ASSERT_EQ(::unlink(strPath.c_str()), 0);
    Pump(300);
    EXPECT_EQ(nChanges, 1);                              // a missing file is nothing to read
    CFile::ReplaceDurably(strPath, "back");
    Pump(5000, [&] { return nChanges > 1; });
    EXPECT_EQ(nChanges, 2);

    watcher.Stop();
    CFile::ReplaceDurably(strPath, "after the stop");
    Pump(300);
    EXPECT_EQ(nChanges, 2);
    EXPECT_EQ(CReactor::Get().GetNextTimeoutMs(), -1);   // no one-shot left behind
}

// inotify with a check far off: only the notification can be what reports in time.
// The check alone, at 100 ms: what another machine's change looks like here.
INSTANTIATE_TEST_SUITE_P(Ways, MapWatcher, ::testing::Values(
    CWatchCase{"Inotify", true, 600000},
    CWatchCase{"CheckOnly", false, 100}),
    [](const ::testing::TestParamInfo<CWatchCase>& info) { return std::string(info.param.pszName); });

}  // namespace
