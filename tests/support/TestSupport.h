// tests/support/TestSupport.h
//
// Small fixtures shared by the test executables: a trace list that records lines, a
// temporary directory removed at the end, a profile file inside it, a message sink
// that records operator messages, and a blocking loopback client with time limits.
#pragma once

#include <string>
#include <vector>

#include "platform/OperatorMessage.h"
#include "platform/TraceList.h"

class CRecordingTraceList : public CTraceList {
public:
    int GetCount() const override { return static_cast<int>(m_lines.size()); }
    void ResetContent() override { m_lines.clear(); ++m_nResets; }
    void AddString(const std::string& strLine) override { m_lines.push_back(strLine); }
    void SetTopIndex(int nIndex) override { m_nTopIndex = nIndex; }

    // The lines with their "%d/%H:%M:%S," time prefix cut off.
    std::vector<std::string> Texts() const;
    bool Contains(const std::string& strText) const;

    std::vector<std::string> m_lines;
    int m_nResets = 0;
    int m_nTopIndex = -1;
};

class CRecordingMessageSink : public COperatorMessage {
public:
    CRecordingMessageSink() { SetOperatorMessageSink(this); }
    ~CRecordingMessageSink() override { SetOperatorMessageSink(nullptr); }
    void Show(const std::string& strText) override { m_messages.push_back(strText); }
    std::vector<std::string> m_messages;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& strName) const { return m_strPath + "/" + strName; }

    static std::string ReadFile(const std::string& strPath);
    static void WriteFile(const std::string& strPath, const std::string& strBytes);
    static bool Exists(const std::string& strPath);

private:
    std::string m_strPath;
};

// A blocking TCP client on 127.0.0.1. Every wait is bounded by nTimeoutMs.
class CLoopbackClient {
public:
    CLoopbackClient() = default;
    ~CLoopbackClient();
    CLoopbackClient(const CLoopbackClient&) = delete;
    CLoopbackClient& operator=(const CLoopbackClient&) = delete;

    bool Connect(int nPort, int nTimeoutMs = 5000);
    bool SendAll(const std::string& strBytes);
    // Reads whatever arrives within the time limit, at least one byte unless it ran out.
    std::string ReadSome(int nTimeoutMs = 5000);
    // Reads until strEnd has been seen at the end of what was read, or the time ran out.
    std::string ReadUntil(const std::string& strEnd, int nTimeoutMs = 5000);
    // Reads exactly nBytes (fewer if the time ran out or the peer closed).
    std::string ReadExactly(size_t nBytes, int nTimeoutMs = 5000);
    // True when the peer has closed the connection within the time limit.
    bool WaitClosed(int nTimeoutMs = 5000);
    void SetReceiveBuffer(int nBytes);
    void Close();
    int Descriptor() const { return m_fd; }

private:
    int m_fd = -1;
};

// Bytes from a hex text such as "FF FE 00"; blanks are ignored.
std::string Hex(const std::string& strHex);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FindFreePort();
// The same below 1024, where only root (or CAP_NET_BIND_SERVICE) may bind; 0 if none.
int FindFreePrivilegedPort();
