// app/MapWatcher.cpp
//
// CMapWatcher over inotify and the reactor's one-shot timer, re-armed after each check.
#include "app/MapWatcher.h"

#include <climits>

#include <sys/inotify.h>
#include <unistd.h>

#include "platform/Reactor.h"

// Every way a writer can leave a new file under the name, and its removal.
constexpr uint32_t kNotifyMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB;

CMapWatcher::~CMapWatcher()
{
    Stop();
}

void CMapWatcher::Start(const std::string& strPath, std::function<void()> fnChanged, unsigned nCheckMs,
                        bool bInotify)
{
    Stop();
    m_strPath = strPath;
    const size_t nSlash = strPath.find_last_of('/');
    m_strName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
    m_fnChanged = std::move(fnChanged);
    m_nCheckMs = nCheckMs;
    m_bExists = CFile::GetStatus(m_strPath, m_seen);
    if (bInotify) {
        m_fdNotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fdNotify >= 0 && ::inotify_add_watch(m_fdNotify, CFile::DirectoryOf(strPath).c_str(), kNotifyMask) < 0) {
            ::close(m_fdNotify);
            m_fdNotify = -1;
        }
        if (m_fdNotify >= 0)
            CReactor::Get().WatchDescriptor(m_fdNotify, [this]() { OnNotify(); });
    }
    ArmCheck();
}

void CMapWatcher::Stop()
{
    if (m_nTimer != 0) {
        CReactor::Get().CancelOneShot(m_nTimer);
        m_nTimer = 0;
    }
    if (m_fdNotify >= 0) {
        CReactor::Get().UnwatchDescriptor(m_fdNotify);
        ::close(m_fdNotify);
        m_fdNotify = -1;
    }
    m_fnChanged = nullptr;
}

void CMapWatcher::ArmCheck()
{
    m_nTimer = CReactor::Get().SetOneShot(m_nCheckMs, [this]() {
        m_nTimer = 0;
        ArmCheck();                    // first: the handler may stop the watcher
        Check();
    });
}

// Events for other names in the directory (the writers' temporary files) only wake
// the check, which finds the file unchanged.
void CMapWatcher::OnNotify()
{
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool bOurs = false;
    for (;;) {
        const ssize_t n = ::read(m_fdNotify, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t nAt = 0; nAt < n;) {
            const inotify_event* pEvent = reinterpret_cast<const inotify_event*>(buffer + nAt);
            if (pEvent->len > 0 && m_strName == pEvent->name)
                bOurs = true;
            if (pEvent->mask & IN_Q_OVERFLOW)
                bOurs = true;
            nAt += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
        }
    }
    if (bOurs)
        Check();
}

void CMapWatcher::Check()
{
    CFileStatus now;
    const bool bExists = CFile::GetStatus(m_strPath, now);
    if (bExists == m_bExists && (!bExists || now.SameVersion(m_seen)))
        return;
    m_bExists = bExists;
    m_seen = now;
    if (bExists && m_fnChanged)
        m_fnChanged();
}
