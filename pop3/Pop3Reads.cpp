// pop3/Pop3Reads.cpp
//
// CPop3Socket's reads of its mailbox, made on a reading thread (store/StoreReads.h) so
// that the loop never waits on the file system: the index and its ids at the first
// command after log-on that needs them (with the repair of an index that cannot be
// decoded), and, where the mailbox is not on a local disk, the message file that RETR
// or TOP opens, its reads as the body streams and its close (CAwaySource; on a local
// disk they are the loop's: StoreReads.h).
//
// A command that needs what is not at hand gives it away: the session's CMailServer
// (plain data the session owns; nothing else touches it while it is away) or the path
// to open, together with its input paused, as during a password check. The work runs
// on the reading thread; back on the loop the session is looked up by handle and
// serial (it may have been closed, timed out or shut down meanwhile, and then the
// result is freed and nothing else happens), takes back what it gave, tells what the
// read repaired (its trace line and the operator's message, here on the loop) and runs
// the command again from its start: it finds the index or the open file at hand this
// time and answers exactly as if it had read them itself. A read that failed is
// answered as a failure inside the command would be (OnStoreFailure).
#include "pop3/Pop3Socket.h"

#include <exception>

#include "net/Winsock.h"
#include "platform/File.h"
#include "pop3/Pop3Texts.h"
#include "store/MailServer.h"
#include "store/StoreReads.h"

using namespace pop3;

namespace {

// What an index read takes away and brings back.
struct CIndexRead {
    std::unique_ptr<CMailServer> m_pServer;
    bool m_bFailed = true;               // until the read has run through
    std::string m_strFailure;            // what the read threw
    bool m_bLocal = false;               // the mailbox is on a local disk
};

}  // namespace

CStoreReads& CPop3Socket::Reads() const
{
    return m_mode.m_pReads ? *m_mode.m_pReads : CStoreReads::Get();
}

void CPop3Socket::SendAway(std::function<void()> fnWork, std::function<void(CPop3Socket&)> fnBack)
{
    const SOCKET hSocket = m_hSocket;
    const uint64_t ullSerial = GetSerial();
    m_bReadOut = true;
    PauseInput();
    Reads().Submit(std::move(fnWork), [hSocket, ullSerial, fnBack = std::move(fnBack)] {
        CPop3Socket* pSession = dynamic_cast<CPop3Socket*>(CLineSession::FindLive(hSocket, ullSerial));
        if (!pSession)
            return;                      // gone meanwhile: what the read brought is freed
        pSession->m_bReadOut = false;
        fnBack(*pSession);
    });
}

bool CPop3Socket::AwaitIndex(CHandler pfnHandler, const std::string& strLine)
{
    if (m_bIndexJustRead || m_pMailServer->HasIndex())
        return false;
    auto pRead = std::make_shared<CIndexRead>();
    pRead->m_pServer = std::move(m_pMailServer);
    SendAway([pRead] {
        try {
            pRead->m_bLocal = CStoreReads::IsLocalFileSystem(CFile::DirectoryOf(pRead->m_pServer->m_strIndexPath));
            pRead->m_pServer->ReadIndexAway();
            pRead->m_bFailed = false;
        } catch (const std::exception& e) {
            pRead->m_strFailure = e.what();
        }
    }, [pRead, pfnHandler, strLine](CPop3Socket& session) {
        session.m_pMailServer = std::move(pRead->m_pServer);
        session.m_bLocalFiles = pRead->m_bLocal;
        session.m_pMailServer->TellRepairs();   // before the command's own answer, as ever
        if (pRead->m_bFailed) {
            session.FailAgain(pRead->m_strFailure);
            return;
        }
        session.m_bIndexJustRead = true;
        session.RunAgain(pfnHandler, strLine);
    });
    return true;
}

// On a local disk the file is opened here (store/StoreReads.h says why), elsewhere on a
// reading thread.
CPop3Socket::EMessageFile CPop3Socket::OpenMessage(CHandler pfnHandler, const std::string& strLine,
                                                   const std::string& strPath, CMessageFile& file)
{
    if (m_bLocalFiles)
        m_opened.Open(strPath);
    if (!m_opened.WasTried() || m_opened.Path() != strPath) {
        auto pFile = std::make_shared<CMessageFile>();
        SendAway([pFile, strPath] { pFile->Open(strPath); },
                 [pFile, pfnHandler, strLine](CPop3Socket& session) {
                     session.m_opened = std::move(*pFile);
                     session.RunAgain(pfnHandler, strLine);
                 });
        return kAway;
    }
    file = std::move(m_opened);
    m_opened = CMessageFile();
    if (file.IsOpen())
        return kOpen;
    m_pWinsock->Trace(kMessageFileError + strPath + " (" + file.Why() + ")");
    return kFailed;
}

// The command again, in one output batch as when it was taken from the input; then the
// input goes on (the commands pipelined behind it, in the standard mode).
void CPop3Socket::RunAgain(CHandler pfnHandler, const std::string& strLine)
{
    BeginOutputBatch();
    try {
        (this->*pfnHandler)(strLine);
    } catch (const std::exception& e) {
        // A file or archive failure, or any other: the connection ends, and nothing
        // escapes into the queue's delivery with this session's input left paused.
        OnStoreFailure(e.what());
    }
    m_bIndexJustRead = false;
    m_opened = CMessageFile();
    EndOutputBatch();
    ResumeInput();                       // the last statement
}

// A read that threw: answered as a failure inside the command would have been.
void CPop3Socket::FailAgain(const std::string& strWhat)
{
    BeginOutputBatch();
    OnStoreFailure(strWhat);
    EndOutputBatch();
    ResumeInput();                       // the last statement
}
