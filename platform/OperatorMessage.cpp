// platform/OperatorMessage.cpp
#include "platform/OperatorMessage.h"

#include <cstdio>

// Routes operator messages through one borrowed sink pointer; the sink is not deleted here and
// must live until replaced or reset.
static COperatorMessage* g_pMessageSink = nullptr;

void SetOperatorMessageSink(COperatorMessage* pSink)
{
    g_pMessageSink = pSink;
}

void AfxMessageBox(const std::string& strText)
{
    if (g_pMessageSink) {
        g_pMessageSink->Show(strText);
        return;
    }
    std::fprintf(stderr, "%s\n", strText.c_str());
    std::fflush(stderr);
}
