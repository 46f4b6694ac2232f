// tests/smtp/ServiceHarness.h
//
// A running core for the service tests, all on the test's own thread: a temporary
// mail root and profile (free loopback ports), a user directory installed as the
// active document, and the servers started with StartServers. Clients are
// non-blocking loopback sockets; every wait pumps the reactor (RunReady) until what
// the test waits for has arrived or the time limit has passed, so client and server
// take turns without a second thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "admin/DocumentDirectory.h"
#include "admin/ProfileSerials.h"
#include "admin/KelvraDoc.h"
#include "net/Socket.h"
#include "platform/Profile.h"
#include "platform/Wnd.h"
#include "tests/support/TestSupport.h"

constexpr int kWaitMs = 5000;

class CServiceHarness;

// One client connection driven by the harness's pump.
class CPumpedClient {
public:
    explicit CPumpedClient(CServiceHarness& harness) : m_harness(harness) {}
    ~CPumpedClient();
    CPumpedClient(const CPumpedClient&) = delete;
    CPumpedClient& operator=(const CPumpedClient&) = delete;

    // Connects without blocking; true once the connection is up. A receive buffer
    // size other than 0 is set before the connection is made (a window shrunk later
    // stalls the sender).
    bool Connect(int nPort, int nReceiveBuffer = 0);
    // Sends the bytes, then pumps until the server has read everything that is ready,
    // so that the next Send arrives as a read of its own.
    bool Send(const std::string& strBytes);
    // Pumps until the bytes received since the last Take end with strEnd (or the time
    // is up), then hands them over.
    std::string ReadUntil(const std::string& strEnd, int nTimeoutMs = kWaitMs);
    // Pumps until at least nBytes have arrived (or the time is up); hands them over.
    std::string ReadBytes(size_t nBytes, int nTimeoutMs = kWaitMs);
    // Pumps until the server has closed the connection; true if it did in time.
    bool WaitClosed(int nTimeoutMs = kWaitMs);
    // What has arrived so far and not been taken.
    const std::string& Pending() const { return m_strReceived; }
    std::string Take();
    void Close();
    bool IsClosedByPeer() const { return m_bPeerClosed; }
    int Descriptor() const { return m_fd; }
    // Receives what the kernel holds now, without waiting.
    void Drain();

private:
    CServiceHarness& m_harness;
    int m_fd = -1;
    bool m_bPeerClosed = false;
    std::string m_strReceived;
};

struct CDialogueStep {
    const char* pszSend;       // one read's worth of bytes
    const char* pszExpect;     // the full reply; "" for none; a text without a final
                               // CR LF is a prefix of the one-line reply
};

class CServiceHarness {
public:
    CServiceHarness();
    ~CServiceHarness();
    CServiceHarness(const CServiceHarness&) = delete;
    CServiceHarness& operator=(const CServiceHarness&) = delete;

    // Enters a user and makes the mailbox directory under the mail root.
    void AddUser(const std::string& strUser, const std::string& strMailbox,
                 const std::string& strPassword);
    std::string MailboxDir(const std::string& strMailbox) const;
    // The path of message file n of a mailbox.
    std::string MessageFile(const std::string& strMailbox, int n) const;
    // Stores a message with the store's own delivery steps (test set-up, not tested).
    void StoreMessage(const std::string& strUser, const std::string& strText);

    bool Start();
    void Stop();

    // Pumps the reactor until fnDone gives true or the time is up; fnDone's result.
    bool PumpUntil(const std::function<bool()>& fnDone, int nTimeoutMs = kWaitMs,
                   const std::vector<int>& extraFds = {});
    // Runs the reactor until it has nothing ready.
    void PumpIdle();

    // Sends every step and checks its reply; failures are reported by gtest with the
    // step index.
    void RunDialogue(CPumpedClient& client, const std::vector<CDialogueStep>& steps);

    // The server-side socket handle of a connected client (its session's table key).
    SOCKET SessionSocket(const CPumpedClient& client) const;
    // The registered listener bound to nPort (the SMTP or POP3 server), or null.
    static CSocket* Listener(int nPort);

    // The local host name as the SMTP replies carry it (queried here, cut to 29).
    static std::string HostName();

    CTempDir m_dir;
    std::string m_strMailRoot;
    std::string m_strProfilePath;
    int m_nSmtpPort = 0;
    int m_nPop3Port = 0;
    CProfile m_profile;
    CKelvraDoc m_doc;
    CDocumentStoreContext m_storeContext{&m_doc};
    CProfileSerialSeries m_serialSeries;
    CRecordingTraceList m_trace;
    CRecordingMessageSink m_messages;
    CWnd m_wnd;
};
