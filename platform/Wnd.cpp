// platform/Wnd.cpp
#include "platform/Wnd.h"

// Defined out of line, so the class's vtable is emitted here.
CWnd::~CWnd() = default;
