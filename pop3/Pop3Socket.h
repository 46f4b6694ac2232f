// pop3/Pop3Socket.h
//
// CPop3Socket: the POP3 listener and, one object per accepted connection, the session.
// A session owns one CMailServer from its first log-on; USER and PASS select the mailbox in it,
// the transaction commands read the index once (on a reading thread, Pop3Reads.cpp)
// and mark deletions in that copy, and QUIT commits them. In the strict mode each read is one command; the standard mode
// (m_mode) assembles lines over reads and answers pipelined commands in order. Both
// modes look their commands up in one table (kPop3Commands in Pop3Socket.cpp): a row
// says in which states a command may run and what it answers in the others, and names
// its handler, one per command.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/LineSession.h"
#include "pop3/MessageFile.h"

class CMailServer;
class CStoreReads;
class CWinsock;
struct CPop3Command;

// The leading decimal number of a command argument: leading blanks skipped, an
// optional sign, the digits after it; no digits give 0. Saturates at the int range.
int ReadNumber(const std::string& strArg);

struct sockaddr;
// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8: the peers RequireTls exempts.
bool IsLoopbackAddress(const sockaddr* pAddress);

class CPop3Socket : public CLineSession {
public:
    // The session's states; m_nState holds one, changed only by SetState.
    enum EState { kAuthorization = 1, kTransaction = 2 };

    explicit CPop3Socket(CWinsock* pWinsock);
    ~CPop3Socket() override;

    CSocket* OnAccept(SOCKET hNewSocket) override;
    void OnOutputFailure(const std::string& strWhat) override;

    // A command code of the strict mode: 0..8 by the word's place in m_strCommands, 9
    // UIDL (kept out of the list, whose text the help reply shows), 99 unknown, -1 a
    // read over 80 bytes.
    int ParseCommand(const char* pBytes, int nCount);

    // The handlers, one per command (the table's rows name them).
    int OnUser(const std::string& strLine);
    int OnPassLine(const std::string& strLine);
    int OnUserPass(const std::string& strLine, int nCode);
    int OnQuit(const std::string& strLine);
    int OnStat(const std::string& strLine);
    int OnList(const std::string& strLine);
    int OnRetr(const std::string& strLine);
    int OnDele(const std::string& strLine);
    int OnTop(const std::string& strLine);
    int OnRset(const std::string& strLine);
    int OnUidl(const std::string& strLine);
    // The standard mode's own.
    int OnStandardRset(const std::string& strLine);
    int OnStandardQuit(const std::string& strLine);
    int OnNoop(const std::string& strLine);
    int OnCapa(const std::string& strLine);
    int OnStls(const std::string& strLine);
    int OnHelp();

    // The QUIT commit has been made durable (or failed): the reply, from the loop.
    int FinishQuit(bool bSaved, const std::string& strWhat);
    std::string_view m_strCommands;      // the list the help reply shows (not copied per session)
    int m_nState = kAuthorization;
    std::unique_ptr<CMailServer> m_pMailServer;
    std::string m_strUser;

    // True from a PASS whose password is being checked (on a hashing thread, or
    // waiting out the delay of a wrong one) until its reply has gone out. Meanwhile
    // the session reads nothing more: its input is paused.
    bool IsLogonPending() const { return m_bLogonPending; }
    // The end of the delay before a wrong password's answer (a one-shot timer of the
    // reactor calls it; so may a test): sends "-ERR logon error,try again!", and
    // closes the connection after the fifth failure on it.
    void OnLogonDelay();
    bool IsLogonDelayed() const { return m_nDelayTimer != 0; }
    // True while a read of the mailbox (its index, a message file) is away on a reading
    // thread: the session reads nothing more meanwhile.
    bool IsReadOut() const { return m_bReadOut; }

    // How many failed log-ons one connection may make; the last is answered, then the
    // connection is closed.
    static constexpr int kMaxLogonFailures = 5;

protected:
    void SendGreeting() override;
    const char* TimeOutTrace() const override;
    void OnStrictRead() override;
    ETaken TakeStandardInput() override;
    void ForgetBeforeTls() override;

private:
    void SetState(EState eState) { m_nState = eState; }
    bool IsLoopbackPeer() const;
    void Run(const CPop3Command& command, const std::string& strLine);
    void DispatchStrict(int nCode, const std::string& strLine);
    void DispatchStandard(const std::string& strLine);
    void OnStoreFailure(const std::string& strWhat);
    // Marks the answer as begun, then replies (CLineSession::Reply).
    int Answer(const std::string& strText, bool bTrace = true);
    // The "+OK count bytes" line of STAT, which LIST also begins with; the number of
    // records in the index.
    int StatLine();
    // The mailbox's files are read on a reading thread (Pop3Reads.cpp): a command that
    // needs what is not at hand sends the read away with its input paused, and runs
    // again from its start once the read is back, finding it at hand then.
    using CHandler = int (CPop3Socket::*)(const std::string& strLine);
    // The first command that needs the index: true when it has gone to be read (the
    // session's CMailServer with it), and the command is to return at once.
    bool AwaitIndex(CHandler pfnHandler, const std::string& strLine);
    // RETR and TOP: kAway when the file has gone to be opened (return at once), kOpen
    // with it in file, kFailed after the "-E" trace of why it cannot be read.
    enum EMessageFile { kAway, kOpen, kFailed };
    EMessageFile OpenMessage(CHandler pfnHandler, const std::string& strLine, const std::string& strPath,
                             CMessageFile& file);
    void SendAway(std::function<void()> fnWork, std::function<void(CPop3Socket&)> fnBack);
    void RunAgain(CHandler pfnHandler, const std::string& strLine);
    void FailAgain(const std::string& strWhat);
    CStoreReads& Reads() const;
    bool m_bReadOut = false;             // a read of this session's is away, its input paused
    bool m_bIndexJustRead = false;       // the command runs again after its index read
    bool m_bLocalFiles = false;          // the mailbox is on a local disk (StoreReads.h)
    CMessageFile m_opened;               // the file a RETR or TOP that runs again asked for
    // PASS: answered at once from memory or for a stored value that cannot be
    // computed; otherwise the pass goes to a hashing thread and OnPasswordChecked
    // answers on the loop thread.
    int OnPass(const std::string& strPassword);
    void OnPasswordChecked(bool bMatch, const std::string& strUser, const std::string& strStored,
                           const std::string& strPassword);
    int AcceptLogon(const std::string& strUser);
    // A failed log-on: traced, counted for the address and the connection, answered
    // after the address's delay (bAtOnce: without one).
    void RefuseLogon(const std::string& strUser, const char* pszWhy, bool bAtOnce);
    void BeginLogonPending();
    void EndLogonPending();
    bool m_bLogonPending = false;
    // Set when this session goes, so that a pass of its own not yet started is skipped.
    std::shared_ptr<std::atomic<bool>> m_pPassAbandoned;
    unsigned m_nDelayTimer = 0;          // the reactor's one-shot id, 0 when none
    int m_nLogonFailures = 0;            // on this connection
    // Set once any byte of the current command's answer has been handed to Send.
    bool m_bAnswerStarted = false;
    bool m_bWaitingCommit = false;       // QUIT's commit in a round, its input paused
};
