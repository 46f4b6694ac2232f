// net/DialogHost.cpp
#include "net/DialogHost.h"

// Null until a host is set; nothing here deletes it.
static CDialogHost* g_pDialogHost = nullptr;

void SetDialogHost(CDialogHost* pHost)
{
    g_pDialogHost = pHost;
}

CDialogHost* GetDialogHost()
{
    return g_pDialogHost;
}
