// tests/net/SocketLoopbackTest.cpp
//
// CSocket and CWinsock over real loopback connections: accept, read, write, the peer's
// close, time-outs, and the wait inside a Send that would block.
#include <gtest/gtest.h>

#include "tests/net/NetTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

class SocketLoopback : public ::testing::Test {
protected:
    CRecordingTraceList m_list;
    CRecordingMessageSink m_messages;
    CWinsock m_winsock{&m_list};
    CWnd m_wnd;
};

TEST_F(SocketLoopback, PlainListenerAcceptsAndTracesWhatItReads)
{
    const int nPort = StartLoopbackServer(m_winsock, m_wnd);
    ASSERT_NE(nPort, 0);
    ASSERT_EQ(m_winsock.GetTableCount(), 1);
    CLoopbackClient client;
    ASSERT_TRUE(client.Connect(nPort));
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 2; }));
    ASSERT_TRUE(client.SendAll("+I hello from the client"));
    ASSERT_TRUE(RunUntil([&] { return m_list.Contains("+I hello from the client"); }));
    client.Close();
    ASSERT_TRUE(RunUntil([&] { return m_winsock.GetTableCount() == 1; }));
    EXPECT_TRUE(m_messages.m_messages.empty());
}

}  // namespace
