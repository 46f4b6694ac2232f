// app/MapWatcher.h
//
// CMapWatcher: tells the daemon that its ".map" file has been changed by another
// program (kelvra-users, the window, a copy from elsewhere), so that it reads it again
// as SIGHUP does, without being told. Two ways, both on the reactor's loop thread:
//   - inotify on the directory that holds the file, for the changes made on this
//     machine: a rename over the file (how every writer of this system replaces it),
//     a write that closes it, its creation or removal;
//   - a check every few seconds of the file's inode, size and nanosecond mtime, for
//     the changes inotify never sees: those made through another machine's mount of a
//     network or distributed file system.
// A change is reported once, when the file as it is now differs from the one last
// seen; the state at Start counts as seen. A missing file is a state too: its return
// is a change.
#pragma once

#include <functional>
#include <string>

#include "platform/File.h"

class CMapWatcher {
public:
    static constexpr unsigned kCheckMs = 3000;

    CMapWatcher() = default;
    ~CMapWatcher();                    // Stop
    CMapWatcher(const CMapWatcher&) = delete;
    CMapWatcher& operator=(const CMapWatcher&) = delete;

    // Watches strPath; fnChanged runs on the loop thread after each change. The check
    // runs every nCheckMs; bInotify false leaves the check alone (as on a file system
    // where inotify sees nothing). A failing inotify is no error: the check remains.
    void Start(const std::string& strPath, std::function<void()> fnChanged, unsigned nCheckMs = kCheckMs,
               bool bInotify = true);
    void Stop();
    bool IsInotifyActive() const { return m_fdNotify >= 0; }

private:
    void Check();
    void OnNotify();
    void ArmCheck();

    std::string m_strPath;
    std::string m_strName;             // the file's name within its directory
    std::function<void()> m_fnChanged;
    unsigned m_nCheckMs = kCheckMs;
    unsigned m_nTimer = 0;
    int m_fdNotify = -1;
    bool m_bExists = false;
    CFileStatus m_seen;
};
