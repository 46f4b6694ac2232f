// net/LineSession.cpp
//
// CLineSession: input, turns, pauses, time-out and the TLS hand-over of both kinds of
// session (the rules are in the header). Exceptions from a protocol's handlers pass
// through, after the output batch they ran in has been ended, to the dispatch that
// called in (each protocol catches its store failures itself).
#include "net/LineSession.h"

#include <cerrno>

#include "net/Winsock.h"
#include "platform/PosixSocket.h"
#include "platform/Reactor.h"

constexpr size_t kCompactBytes = 4096;

std::string UpperWord(const std::string& strLine)
{
    std::string strWord = strLine.substr(0, strLine.find(' '));
    for (char& c : strWord)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return strWord;
}

std::string CommandLine(const char* pBytes, int nCount)
{
    const std::string strText(pBytes, static_cast<size_t>(nCount));
    const size_t nEnd = strText.find("\r\n");
    return nEnd == std::string::npos ? strText : strText.substr(0, nEnd);
}

CLineSession::CLineSession(CWinsock* pWinsock) : CSocket(pWinsock) {}

CLineSession::~CLineSession() = default;

CLineSession* CLineSession::FindLive(SOCKET hSocket, uint64_t ullSerial)
{
    CWinsock* pWinsock = GetAppWinsock();
    return dynamic_cast<CLineSession*>(pWinsock ? pWinsock->LookupLive(hSocket, ullSerial) : nullptr);
}

CSocket* CLineSession::StartSession(CLineSession* pSession, SOCKET hNewSocket, CConnectionPlace place)
{
    PosixSetNoDelay(hNewSocket);
    pSession->m_hSocket = hNewSocket;
    pSession->m_hDataSocket = hNewSocket;
    pSession->m_nType = m_nType;
    pSession->m_strPeerAddress = place.GetAddress();   // the text the place counts under
    pSession->m_connectionPlace = std::move(place);     // given back however the session ends
    m_pWinsock->SetAt(static_cast<uint16_t>(hNewSocket), pSession);
    pSession->m_pWnd = m_pWnd;
    pSession->m_mode = m_mode;
    if (m_mode.m_bImplicitTls && m_mode.m_pTls) {
        pSession->StartTimer(kSessionTimerMs);
        pSession->StartTls(*m_mode.m_pTls);      // the greeting follows the handshake
        return pSession;
    }
    pSession->SendGreeting();
    pSession->StartTimer(kSessionTimerMs);
    return pSession;
}

void CLineSession::OnEvent(SOCKET hSocket, uint32_t dwEventWord)
{
    if (HandleTlsEvent(dwEventWord))
        return;                          // the handshake took it
    if ((dwEventWord & 0xFFFF) == FD_CLOSE && OutlivePeerClose())
        return;
    if ((dwEventWord & 0xFFFF) != FD_READ) {
        CSocket::OnEvent(hSocket, dwEventWord);
        return;
    }
    OnRead();
}

void CLineSession::OnRead()
{
    if (m_mode.m_bStandard) {
        ReadStandard();
        return;
    }
    BeginOutputBatch();
    try {
        OnStrictRead();
    } catch (...) {
        EndOutputBatch();
        throw;
    }
    EndOutputBatch();
    AfterInput();
}

// A read of the connection, unless a full read's worth of input waits untaken already:
// then this turn only takes from it.
void CLineSession::ReadStandard()
{
    // A turn the session asked for itself (its budget was spent) takes what it holds:
    // the socket had nothing more to say then, and a read would only find it empty.
    const bool bOwnTurn = m_bOwnTurn;
    m_bOwnTurn = false;
    bool bRead = false;
    if (!bOwnTurn && !m_bPeerClosed && m_input.m_strBytes.size() - m_input.m_nPos < kReadBytes) {
        static char s_buffer[kReadBytes];    // the loop thread's alone
        const int nCount = Recv(s_buffer, static_cast<int>(kReadBytes), 0);
        if (nCount == SOCKET_ERROR) {
            if (GetLastSocketError() != EWOULDBLOCK)    // EWOULDBLOCK: no whole TLS record yet
                m_pWinsock->Trace("-E recv error!");
        } else {
            m_input.Append(s_buffer, static_cast<size_t>(nCount));
        }
        bRead = true;
    }
    const bool bPosted = ProcessInputReposts();
    if (!bRead && !bPosted && !m_bPeerClosed && !IsDestroyed())
        CReactor::Get().EnableRead(m_hDataSocket);   // what recv would have re-armed
}

void CLineSession::ProcessInput()
{
    ProcessInputReposts();
}

// True when the turn ended with input left to take, and the session's next turn has
// been asked for.
bool CLineSession::ProcessInputReposts()
{
    if (m_bProcessing)
        return false;                    // the loop below goes on by itself
    m_bProcessing = true;
    bool bReposted = false;
    BeginOutputBatch();
    try {
        int nCommands = 0;
        while (CanTakeInput()) {
            if (IsOutputBusy()) {
                // A body queued by the last command (RETR's message, say) goes out now,
                // so that the next command may follow once it has.
                EndOutputBatch();
                BeginOutputBatch();
                if (!CanTakeInput() || IsOutputBusy())
                    break;
            }
            if (nCommands == kCommandsPerTurn) {
                AskNextTurn();
                bReposted = true;
                break;
            }
            const ETaken taken = TakeStandardInput();
            if (taken == kNeedMore)
                break;
            if (taken == kTookCommand)
                ++nCommands;
        }
    } catch (...) {
        m_bProcessing = false;
        EndOutputBatch();
        throw;
    }
    m_bProcessing = false;
    if (m_input.m_nPos == m_input.m_strBytes.size() ||
        (m_input.m_nPos >= kCompactBytes && 2 * m_input.m_nPos >= m_input.m_strBytes.size()))
        m_input.Compact();
    EndOutputBatch();
    AfterInput();
    return bReposted;
}

bool CLineSession::CanTakeInput() const
{
    return !IsDestroyed() && !m_bClosing && !IsClosingWhenSent() && !IsTlsHandshaking() && m_nPauses == 0;
}

// After input was taken: busy output pauses the input; a session told to end after its
// reply ends once nothing of its own is out and its output has gone.
void CLineSession::AfterInput()
{
    if (IsDestroyed())
        return;
    if (IsOutputBusy() && !m_bOutputPaused) {
        m_bOutputPaused = true;
        PauseInput();
    }
    const bool bWorkOut = m_nPauses > (m_bOutputPaused ? 1 : 0);
    if (m_bClosing && !bWorkOut) {
        CloseWhenSent();                 // the last statement
        return;
    }
    // A peer that has closed its side: once its input is taken and answered, and no
    // work of it is out, the session ends when its answers have gone.
    if (m_bPeerClosed && !bWorkOut && !m_bOutputPaused && !m_bOwnTurn && m_nTurnOneShot == 0)
        CloseWhenSent();                 // the last statement
}

// The next turn of a session whose budget is spent: its own FD_READ behind everyone
// else's events, or, once the peer has closed (no FD_READ comes any more), a one-shot.
void CLineSession::AskNextTurn()
{
    m_bOwnTurn = true;
    if (!m_bPeerClosed) {
        CReactor::Get().EnableReadWithDataQueued(m_hDataSocket);
        return;
    }
    const SOCKET hSocket = m_hSocket;
    const uint64_t ullSerial = GetSerial();
    m_nTurnOneShot = CReactor::Get().SetOneShot(0, [hSocket, ullSerial] {
        if (CLineSession* pSession = FindLive(hSocket, ullSerial)) {
            pSession->m_nTurnOneShot = 0;
            pSession->m_bOwnTurn = false;
            pSession->ProcessInput();
        }
    });
}

// The standard mode answers what a client sent before it closed its side (a client
// that sends its commands and then shuts its writing down still reads the answers),
// and a text ended or a QUIT given before the close still gets its reply once its work
// is done. True when the session goes on; it ends through AfterInput.
bool CLineSession::OutlivePeerClose()
{
    if (!m_mode.m_bStandard || IsDestroyed() || m_bPeerClosed)
        return false;
    const bool bUntaken = m_input.m_nPos < m_input.m_strBytes.size();
    if (!bUntaken && m_nPauses == 0 && !HasQueuedOutput())
        return false;                    // nothing left to answer: it ends now
    m_bPeerClosed = true;
    m_pWinsock->Trace("Event FD_CLOSE");
    if (m_nPauses == 0)
        ProcessInput();                  // the last statement
    return true;
}

void CLineSession::PauseInput()
{
    if (m_nPauses++ == 0)
        CReactor::Get().HoldRead(m_hDataSocket);
}

void CLineSession::ResumeInput()
{
    if (m_nPauses == 0 || IsDestroyed())
        return;
    if (--m_nPauses == 0)
        CReactor::Get().ReleaseRead(m_hDataSocket);
    if (m_mode.m_bStandard)
        ProcessInput();                  // the last statement
    else
        AfterInput();
}

void CLineSession::OnOutputDrained()
{
    if (!m_bOutputPaused)
        return;
    m_bOutputPaused = false;
    ResumeInput();
}

void CLineSession::OnTimeOut()
{
    if (++m_nTimeOutTicks < kTimeOutTicks)
        return;
    m_pWinsock->Trace(TimeOutTrace());
    Destroy();
}

// TLS is on: an implicit-TLS session is greeted now; after STARTTLS or STLS the client
// speaks first, and what it sent with its last handshake bytes may already wait.
void CLineSession::OnTlsReady()
{
    if (m_mode.m_bImplicitTls) {
        SendGreeting();
        return;
    }
    ForgetBeforeTls();
    ReadStandard();
}

void CLineSession::BeginTls()
{
    m_input.Clear();                     // nothing sent before the handshake counts after it
    StartTls(*m_mode.m_pTls);
}

int CLineSession::Reply(const std::string& strText, bool bTrace)
{
    if (bTrace)
        m_pWinsock->Trace(strText);
    const std::string strLine = strText + "\r\n";
    return Send(strLine.data(), static_cast<int>(strLine.size()), 0);
}

bool CLineSession::TakeCommandLine(size_t nMaxLine, const char* pszTooLong, std::string& strLine)
{
    for (;;) {
        switch (m_input.TakeLine(nMaxLine, strLine)) {
        case CLineInput::kLine:
            return true;
        case CLineInput::kNeedMore:
            return false;
        case CLineInput::kTooLong:
            Reply(pszTooLong);
            if (IsDestroyed())
                return false;
            break;
        }
    }
}
