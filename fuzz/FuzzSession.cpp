// fuzz/FuzzSession.cpp
#include "fuzz/FuzzSession.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/Socket.h"
#include "net/SocketUtil.h"
#include "net/Winsock.h"
#include "platform/Reactor.h"
#include "store/SyncCommit.h"

// Plays fuzz inputs as a TCP client against a server that lives in the same process. A mail world
// has to exist first, since it supplies the socket manager and window with which a session object
// starts its listener. Client and reactor take turns on one thread, so a client call that waited
// for a server answer would stop the server too. After each step Settle compares the bytes sent
// with what the kernel reports for the server's socket. The mailbox checks at the end read files,
// so they belong after Run, which waits for the session to go.
static constexpr int kHighestHandle = 4096;
static constexpr long kEventMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;

CFuzzSession::CFuzzSession(CWinsock* pWinsock, CSocket* pListener, CWnd* pWnd)
    : m_pWinsock(pWinsock), m_pListener(pListener), m_bEcho(std::getenv("KELVRA_FUZZ_ECHO") != nullptr)
{
    CSocketUtil util;
    // Port 0 lets the system choose a free port, so getsockname below must come after this call to
    // learn which one it was.
    FuzzCheck(util.CreateServer(pWinsock, SOCK_STREAM, 0, pListener, "127.0.0.1") != nullptr,
              "the listener starts");
    FuzzCheck(pListener->AsyncSelect(pWnd, WM_SOCKET_NOTIFY, kEventMask) != SOCKET_ERROR,
              "the listener is registered");
    sockaddr_in addr{};
    socklen_t nLen = sizeof addr;
    FuzzCheck(getsockname(pListener->m_hSocket, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0,
              "the listener has a port");
    m_nPort = ntohs(addr.sin_port);
}

int CFuzzSession::FindSessionHandle() const
{
    // The first live socket other than the listener is taken as the session, which holds because
    // Run allows one connection at a time and waits for it to go. Handles of 4096 and above are
    // not looked at.
    for (int h = 0; h < kHighestHandle; ++h) {
        CSocket* pSocket = m_pWinsock->Lookup(static_cast<uint16_t>(h));
        // A destroyed socket can still be in the table. Skipping it lets Settle see the session as
        // ended before its entry is removed.
        if (pSocket && pSocket != m_pListener && !pSocket->IsDestroyed())
            return h;
    }
    return -1;
}

bool CFuzzSession::OnlyListenerLeft() const
{
    // The count covers entries that FindSessionHandle skips because they are destroyed, and the
    // handle search makes sure that the one remaining entry is not a live session.
    return m_pWinsock->GetTableCount() == 1 && FindSessionHandle() < 0;
}

static void Drain(int fdClient, std::string& strOut)
{
    char buffer[65536];
    for (;;) {
        // The client socket is in blocking mode while steps run, so without MSG_DONTWAIT an empty
        // queue would stop the thread that also runs the server.
        const ssize_t n = recv(fdClient, buffer, sizeof buffer, MSG_DONTWAIT);
        // Zero is the end of the stream and a negative value is an empty queue or an error. Both
        // just end the drain, and Settle learns from the socket table whether the session is over.
        if (n <= 0)
            return;
        strOut.append(buffer, static_cast<size_t>(n));
        // Acknowledge at once, so that a reply held back by Nagle's delay follows.
        const int nOne = 1;
        // Linux does not keep this option set for good, so it is set again after each read.
        setsockopt(fdClient, IPPROTO_TCP, TCP_QUICKACK, &nOne, sizeof nOne);
    }
}

static int Pending(int fd, unsigned long nRequest)
{
    int nBytes = 0;
    // A failed query counts as an empty queue.
    if (ioctl(fd, nRequest, &nBytes) != 0)
        return 0;
    return nBytes;
}

// Bytes the server's side of the connection has received so far, read or not.
static unsigned long long ReceivedBytes(int fd)
{
    // Zeroed first, because a kernel with a shorter tcp_info fills only part of the structure.
    struct tcp_info info{};
    socklen_t nLen = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &nLen) != 0)
        return 0;
    return info.tcpi_bytes_received;
}

bool CFuzzSession::Settle(int fdClient, int hSession, std::string& strOut)
{
    CReactor& reactor = CReactor::Get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int nQuiet = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // The order matters: replies sent in the turn that ends the session are drained before the
        // table check returns false, and Run reads nothing more after that.
        reactor.RunReady();
        Drain(fdClient, strOut);
        if (FindSessionHandle() != hSession)
            return false;
        // Taken and handled: all that was sent has arrived and none of it is unread,
        // and every reply byte has left the server (the server does not turn off
        // Nagle's delay, so a second small reply segment waits for our ACK). A reply
        // that waits for a round of syncs on the sync thread has not been sent yet.
        if (CSyncCommit::IsIdle() && ReceivedBytes(hSession) == m_ullSent && Pending(hSession, SIOCINQ) == 0 &&
            Pending(hSession, SIOCOUTQNSD) == 0) {
            // Three quiet turns in a row are needed, and a busy one starts the count again. The
            // ACK sent by Drain can release another reply segment after recv has run dry, and the
            // next turn picks it up.
            if (++nQuiet >= 3)
                return true;
        } else {
            nQuiet = 0;
        }
    }
    // FuzzCheck aborts here, so the return below only completes the function.
    FuzzCheck(false, "the server takes each read within 10 seconds");
    return false;
}

std::string CFuzzSession::Run(const std::vector<CFuzzStep>& steps)
{
    std::string strOut;
    const int fdClient = socket(AF_INET, SOCK_STREAM, 0);
    FuzzCheck(fdClient >= 0, "a client socket");
    const int nOne = 1;
    // Sends each step at once instead of holding a small one back until earlier data is
    // acknowledged.
    setsockopt(fdClient, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    // The client closes first, so each input leaves a TIME_WAIT behind for a minute;
    // hundreds of inputs a second would use up the ports of one source address. Take
    // the source address in turn from 127.0.0.2 to 127.0.0.251 (all loopback).
    static unsigned s_nSource = 0;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + (s_nSource++ % 250));
    setsockopt(fdClient, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    // Leaves the choice of the source port to connect, when the destination is known, so bind does
    // not reserve a port for this address alone.
    setsockopt(fdClient, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &nOne, sizeof nOne);
    FuzzCheck(bind(fdClient, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0,
              "the client takes a loopback source address");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connect without blocking: a blocking connect could be cut short by libFuzzer's
    // own timer signal, and the accept below needs the reactor to run anyway.
    const int nFlags = fcntl(fdClient, F_GETFL);
    fcntl(fdClient, F_SETFL, nFlags | O_NONBLOCK);
    if (connect(fdClient, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        std::perror("connect");
        FuzzCheck(false, "the client connects");
    }

    // Must be zero before the first Settle, which compares it with the received count of the new
    // connection.
    m_ullSent = 0;
    // Accept: the session appears in the table and greets.
    CReactor& reactor = CReactor::Get();
    int hSession = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hSession < 0 && std::chrono::steady_clock::now() < deadline) {
        reactor.RunReady();
        hSession = FindSessionHandle();
    }
    FuzzCheck(hSession >= 0, "the connection is accepted");
    // A socket also becomes writable when its connect has failed, so SO_ERROR is read as well to
    // get the real result.
    pollfd pfd{fdClient, POLLOUT, 0};
    int nError = 0;
    socklen_t nErrorLen = sizeof nError;
    FuzzCheck(poll(&pfd, 1, 10000) == 1 &&
                  getsockopt(fdClient, SOL_SOCKET, SO_ERROR, &nError, &nErrorLen) == 0 && nError == 0,
              "the client connects");
    // Back to blocking mode, so that a full send buffer makes send wait rather than fail with
    // EAGAIN.
    fcntl(fdClient, F_SETFL, nFlags);
    // Collects the greeting before the first step. A session that ends here already leaves bAlive
    // false, and no step is sent.
    bool bAlive = Settle(fdClient, hSession, strOut);

    for (const CFuzzStep& step : steps) {
        if (!bAlive)
            break;
        if (step.m_bTick) {
            // A tick sends nothing and leaves m_ullSent as it is, so the Settle below waits only
            // for what the timer call sets off.
            m_pWinsock->OnSocketTimer(static_cast<unsigned>(hSession));
        } else {
            ssize_t n;
            // A signal can interrupt send before any byte is taken, so the same step is simply
            // sent again.
            do
                n = send(fdClient, step.m_strBytes.data(), step.m_strBytes.size(), MSG_NOSIGNAL);
            while (n < 0 && errno == EINTR);
            // A short send would split the step, and the rest would be missing from the stream.
            FuzzCheck(n == static_cast<ssize_t>(step.m_strBytes.size()), "a step is sent whole");
            m_ullSent += step.m_strBytes.size();
        }
        bAlive = Settle(fdClient, hSession, strOut);
        if (m_bEcho)
            std::fprintf(stderr, "step of %zu bytes%s: session %s\n", step.m_strBytes.size(),
                         step.m_bTick ? " (tick)" : "", bAlive ? "goes on" : "ended");
    }

    // The close is what tells a session that is still alive that its client has gone, so it has to
    // come before the loop that waits for the table to empty.
    close(fdClient);
    const auto closeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting for the sync thread as well keeps its work from running on into the caller's mailbox
    // checks or the next Reset.
    while ((!OnlyListenerLeft() || !CSyncCommit::IsIdle()) &&
           std::chrono::steady_clock::now() < closeDeadline)
        reactor.RunReady();
    FuzzCheck(OnlyListenerLeft(), "a closed session leaves the socket table");
    return strOut;
}

// ---- the mail world ----------------------------------------------------------------

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include <sodium.h>

#include "admin/DocumentDirectory.h"
#include "admin/KelvraDoc.h"
#include "platform/Archive.h"
#include "platform/File.h"
#include "platform/Profile.h"
#include "platform/TraceList.h"
#include "platform/Wnd.h"
#include "pop3/LogonFailures.h"
#include "store/MailServer.h"

// Keeps the trace small: the manager empties it past 200 lines anyway.
class CFuzzTraceList : public CTraceList {
public:
    int GetCount() const override { return m_nCount; }
    void ResetContent() override { m_nCount = 0; }
    void AddString(const std::string& strLine) override
    {
        ++m_nCount;
        if (m_bEcho)
            std::fprintf(stderr, "trace: %s\n", strLine.c_str());
    }
    void SetTopIndex(int) override {}

private:
    int m_nCount = 0;
    bool m_bEcho = std::getenv("KELVRA_FUZZ_ECHO") != nullptr;
};

CFuzzMailWorld::CFuzzMailWorld(const char* pszName)
{
    FuzzCheck(sodium_init() >= 0, "the hashing library starts");
    const std::string& strScratch = FuzzScratchDir(pszName);
    // The mail root sits one level down, so a mailbox name such as "../evil" leads to a directory
    // that the target can list and Reset can empty.
    m_strOutside = strScratch + "/inside";
    m_strRoot = m_strOutside + "/root";
    std::filesystem::create_directories(m_strRoot);
    // Kept beside "inside" and not in it, so Reset does not delete the profile.
    const std::string strProfile = strScratch + "/kelvra.ini";
    FuzzWriteFile(strProfile, "[Mail]\nPath=" + m_strRoot + "\n");
    m_pProfile = new CProfile(strProfile);
    SetAppProfile(m_pProfile);
    m_pDoc = new CKelvraDoc;
    SetActiveDocument(m_pDoc);
    // Static because its context is installed by address and must outlive this constructor.
    static CDocumentStoreContext s_storeContext;   // the active document: the fuzzer's
    CStoreContext::Install(&s_storeContext.Get());
    m_pTrace = new CFuzzTraceList;
    m_pWinsock = new CWinsock(m_pTrace);
    SetAppWinsock(m_pWinsock);
    CReactor::Get().SetSink(m_pWinsock);
    m_pWnd = new CWnd;
    // A wrong password's answer waits for a timer; here it comes at the next turn, so
    // that inputs of many guesses stay fast (the delays are tested elsewhere).
    CLogonFailures::Get().SetDelays(0, 0);
}

void CFuzzMailWorld::AddUser(const std::string& strUser, const std::string& strMailbox,
                             const std::string& strPassword, bool bMakeDirectory)
{
    char szHash[crypto_pwhash_STRBYTES];
    // The hash string carries its own salt and cost settings, so checking a password later needs
    // nothing but this string.
    FuzzCheck(crypto_pwhash_str_alg(szHash, strPassword.data(), strPassword.size(),
                                    crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN,
                                    crypto_pwhash_ALG_ARGON2ID13) == 0,
              "a password can be hashed");
    m_pDoc->m_mailboxes.SetAt(strUser, strMailbox);
    m_pDoc->m_passwords.SetAt(strUser, szHash);
    // The directory is only noted here. It appears at the next Reset, so a user added after one
    // has no mailbox directory yet.
    if (bMakeDirectory)
        m_directories.push_back(strMailbox);
}

void CFuzzMailWorld::Reset()
{
    // Clears the parent of the root, so files that an earlier input left beside the root go too.
    // The root goes with them and is made again below.
    FuzzEmptyDirectory(m_strOutside);
    std::filesystem::create_directories(m_strRoot);
    for (const std::string& strBox : m_directories)
        std::filesystem::create_directories(m_strRoot + "/" + strBox);
}

std::set<std::string> FuzzListedFiles(const std::string& strRoot, const std::string& strMailbox)
{
    std::set<std::string> listed;
    const std::string strIndex = strRoot + "/" + strMailbox + "/" + strMailbox + ".mbx";
    std::error_code ec;
    if (!std::filesystem::exists(strIndex, ec))
        return listed;
    CMailServer server;
    // Serialize loads the records into this list, so it is made first.
    server.m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
    try {
        CArchive ar(CFile::ReadWholeFile(strIndex), strIndex);
        server.Serialize(ar);
    } catch (const CException&) {
        FuzzCheck(false, "an index written by the server loads");
    }
    // The set merges records that name the same file; FuzzCheckMailbox is the place where such
    // duplicates are caught.
    for (const auto& pMail : *server.m_pMails)
        listed.insert(pMail->m_strFileName);
    return listed;
}

void FuzzCheckMailbox(const std::string& strRoot, const std::string& strMailbox)
{
    const std::string strDir = strRoot + "/" + strMailbox;
    const std::string strIndex = strDir + "/" + strMailbox + ".mbx";
    std::set<std::string> named;
    std::error_code ec;
    if (std::filesystem::exists(strIndex, ec)) {
        CMailServer server;
        server.m_pMails = std::make_unique<std::vector<std::unique_ptr<CMail>>>();
        try {
            CArchive ar(CFile::ReadWholeFile(strIndex), strIndex);
            server.Serialize(ar);
            FuzzCheck(ar.GetRemaining() == 0, "an index has no bytes after its records");
        } catch (const CException&) {
            FuzzCheck(false, "an index written by the server loads");
        }
        for (const auto& pMail : *server.m_pMails) {
            FuzzCheck(std::filesystem::is_regular_file(pMail->m_strFileName, ec),
                      "every record names an existing message file");
            FuzzCheck(std::filesystem::file_size(pMail->m_strFileName, ec) == pMail->m_dwSize,
                      "every message file has the recorded size");
            // insert reports false for a name already present. The same set then serves the pass
            // over the directory below.
            FuzzCheck(named.insert(pMail->m_strFileName).second,
                      "no two records name the same file");
        }
    }
    const std::string strPrefix = strMailbox + ".";
    // With the error code, a missing directory gives an empty loop instead of an exception, so a
    // mailbox without a directory passes.
    for (const auto& entry : std::filesystem::directory_iterator(strDir, ec)) {
        const std::string strName = entry.path().filename().string();
        if (strName.rfind(strPrefix, 0) != 0 || strName == strMailbox + ".mbx")
            continue;
        const std::string strNumber = strName.substr(strPrefix.size());
        // Only names with a pure number count as messages: for mailbox "ann", "ann.3" is checked,
        // while "ann.mbx", "ann.tmp" and "old.3" are passed over.
        if (strNumber.empty() || strNumber.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Paths are compared as text, so a record has to spell the path just as strRoot, mailbox
        // and file name join here.
        FuzzCheck(named.count(entry.path().string()) == 1,
                  "every message file is named by a record");
    }
}

bool FuzzWholeLines(const std::string& strOut)
{
    // Looks at the last two bytes: "+OK\r\n" passes, while a reply cut off as "+OK" fails.
    return strOut.empty() || (strOut.size() >= 2 && strOut.compare(strOut.size() - 2, 2, "\r\n") == 0);
}
