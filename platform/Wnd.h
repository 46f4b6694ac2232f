// platform/Wnd.h
//
// CWnd: the window that receives socket notifications and owns the socket timers.
// There are no window messages here; the object is the identity the reactor keys
// timers by, and what a socket object records as m_pWnd. The daemon and the desktop
// view each own one for the life of the network core.
#pragma once

class CWnd {
public:
    CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;
    virtual ~CWnd();
};
