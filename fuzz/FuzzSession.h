// fuzz/FuzzSession.h
//
// Drives one protocol session through the real code: a real listener (CSocketUtil::
// CreateServer on 127.0.0.1, port chosen by the system) registered with a CWinsock on
// the one reactor, and a loopback TCP client. Each step of the input is sent as one
// write and the reactor is run until the server has taken all of it, so every step is
// exactly one read of the session; a timer step calls the manager's timer entry for
// the session as its 60-second timer would. At the end the client closes and the
// reactor runs until the session is gone.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"

class CSocket;
class CWinsock;
class CWnd;
class CFuzzTraceList;

class CFuzzSession {
public:
    // pListener: a new listener object (CSmtpSocket or CPop3Socket) for pWinsock.
    CFuzzSession(CWinsock* pWinsock, CSocket* pListener, CWnd* pWnd);

    // Runs one input. Returns everything the server sent back.
    std::string Run(const std::vector<CFuzzStep>& steps);

    // True when only the listener is left in the socket table.
    bool OnlyListenerLeft() const;

private:
    int FindSessionHandle() const;
    // Runs the reactor until the server has read what was sent and the replies are
    // drained into strOut; false when the session ended meanwhile.
    bool Settle(int fdClient, int hSession, std::string& strOut);

    CWinsock* m_pWinsock;
    CSocket* m_pListener;
    int m_nPort = 0;
    unsigned long long m_ullSent = 0;    // client bytes sent in this input
    bool m_bEcho;                        // KELVRA_FUZZ_ECHO: tell each step
};

class CKelvraDoc;
class CProfile;

// The world a session needs: a profile whose "Mail"/"Path" is a scratch mail root, a
// user directory installed as the active document, and a manager with a trace list.
// Users get password hashes of the lowest cost the hashing library accepts, so a
// log-on is cheap; the real CheckPassword still verifies them.
class CFuzzMailWorld {
public:
    explicit CFuzzMailWorld(const char* pszName);

    // Adds a user; bMakeDirectory makes the mailbox directory at each Reset.
    void AddUser(const std::string& strUser, const std::string& strMailbox,
                 const std::string& strPassword, bool bMakeDirectory);
    // Empties the mail root and makes the mailbox directories again.
    void Reset();

    const std::string& Root() const { return m_strRoot; }
    const std::string& Outside() const { return m_strOutside; }
    CWinsock* Winsock() const { return m_pWinsock; }
    CWnd* Wnd() const { return m_pWnd; }

private:
    std::string m_strRoot;       // <scratch>/inside/root
    std::string m_strOutside;    // <scratch>/inside: nothing may appear here but root
    std::vector<std::string> m_directories;
    CKelvraDoc* m_pDoc;
    CProfile* m_pProfile;
    CFuzzTraceList* m_pTrace;
    CWinsock* m_pWinsock;
    CWnd* m_pWnd;
};

// Checks a mailbox directory after a session: its index (if any) loads, every record
// names an existing file of the recorded size, and every message file of the mailbox
// is named by a record (no message stored without its record).
void FuzzCheckMailbox(const std::string& strRoot, const std::string& strMailbox);

// The message files that the mailbox index names (empty without an index).
std::set<std::string> FuzzListedFiles(const std::string& strRoot, const std::string& strMailbox);

// Checks that a reply stream consists of whole CR LF lines (an empty stream is fine).
bool FuzzWholeLines(const std::string& strOut);
