// store/TextSpool.cpp
//
// CTextSpool over a CWorkQueue of a few threads shared by every spool (the rules of the
// threads are in platform/WorkQueue.h). The loop queues each piece under the spool's
// mutex; a write job takes pieces until none is left, so a spool has at most one job
// out and its pieces reach the file in order. The first job makes the file. The job's
// done function, on the loop, tells the session that the buffer has drained or that
// the text is written, unless the spool is gone by then.
#include "store/TextSpool.h"

#include <deque>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "platform/File.h"
#include "platform/WorkQueue.h"
#include "store/MailServer.h"
#include "store/SerialNo.h"

static const char kSubjectTag[] = "Subject:";
static const char kSerialHeader[] = "x-serial_no: ";
static constexpr size_t kTailBytes = 12;            // one less than the longer tag
static constexpr size_t kMaxSubjectBytes = 1000;
static constexpr size_t kSerialWindow = 13 + 64;     // the header and room for any number
static constexpr int kSpoolThreads = 4;

// Shared by the spool (loop thread) and its write jobs. The fields under the mutex are
// touched by both; the callbacks and m_bAlive by the loop only.
struct CTextSpool::CState {
    std::mutex m_mutex;
    std::deque<std::string> m_pieces;    // guarded
    size_t m_nBuffered = 0;              // guarded: bytes queued, not yet written
    bool m_bWriting = false;             // guarded: a job is out
    bool m_bFailed = false;              // guarded
    std::string m_strWhat;               // guarded
    // Made by the first job; set and used by the jobs only while m_bWriting, read by
    // the loop once the end is reported.
    std::string m_strDirectory;
    CSpoolFilePtr m_pFile;
    // The serial step, run by the job once End has been called and every piece is
    // written: the header's offset and the bytes after it, and the note it gave.
    bool m_bEndQueued = false;           // guarded
    bool m_bSerial = false;              // guarded
    bool m_bSerialDone = false;          // guarded
    unsigned long long m_ullSerialAt = 0;
    std::string m_strSerialBytes;        // guarded
    std::string m_strSerialNote;         // guarded

    bool m_bAlive = true;
    bool m_bEnded = false;
    bool m_bEndReported = false;
    bool m_bWritten = false;
    CDrained m_fnDrained;
    CEnded m_fnEnded;
};

static CWorkQueue& SpoolQueue()
{
    // Lives as long as the process: a write job may still be out at exit.
    static CWorkQueue* pQueue = new CWorkQueue("kelvra-spool", kSpoolThreads);
    return *pQueue;
}

namespace {

void DropSpoolFile(CSpoolFile* pFile)
{
    pFile->m_file.Close();
    if (!pFile->m_strPath.empty())
        CFile::RemoveQuietly(pFile->m_strPath);   // linked to mailboxes by now, or not wanted
    delete pFile;
}

// The last holder of a spool file: on a queue thread it goes at once; on the loop it is
// handed to a spool thread.
void ReleaseSpoolFile(CSpoolFile* pFile)
{
    if (!CWorkQueue::IsQueueThread() && SpoolQueue().Submit([pFile] { DropSpoolFile(pFile); }, nullptr))
        return;
    DropSpoolFile(pFile);
}

// On a spool thread, at the first write: a name no message, index or temporary file
// of a mailbox takes, made new in the mailbox's directory (reached as every store file
// is, through the directory's descriptor).
void MakeSpoolFile(CTextSpool::CState& state)
{
    CSpoolFilePtr pFile(new CSpoolFile, ReleaseSpoolFile);
    CFileException error(CFileException::none, 0, state.m_strDirectory + "/spool-");
    if (!pFile->m_file.CreateUnique(state.m_strDirectory + "/spool-", &error)) {
        pFile->m_strPath.clear();        // nothing to remove
        throw error;
    }
    pFile->m_strPath = pFile->m_file.GetFilePath();
    state.m_pFile = std::move(pFile);
}

// On a spool thread, once every piece is written: the number drawn under the
// profile's lock (which only this thread waits for) and written over the placeholder.
void ApplySerialStep(CTextSpool::CState& state)
{
    std::string strBytes = state.m_strSerialBytes;
    std::string strNote;
    std::string strWhat;
    try {
        ApplySerialNo(strBytes, strNote);
        if (strBytes != state.m_strSerialBytes && state.m_pFile)
            state.m_pFile->m_file.WriteAt(strBytes.data(), strBytes.size(), state.m_ullSerialAt);
    } catch (const std::exception& e) {
        strWhat = e.what();
    }
    std::lock_guard<std::mutex> lock(state.m_mutex);
    state.m_strSerialNote = strNote;
    if (!strWhat.empty() && !state.m_bFailed) {
        state.m_bFailed = true;
        state.m_strWhat = strWhat;
    }
}

// On a spool thread: every piece queued, in order, until none is left; after the last
// one, the serial step.
void WritePieces(CTextSpool::CState& state)
{
    for (;;) {
        std::string strPiece;
        {
            std::unique_lock<std::mutex> lock(state.m_mutex);
            if (state.m_pieces.empty() && state.m_bEndQueued && state.m_bSerial && !state.m_bSerialDone &&
                !state.m_bFailed) {
                state.m_bSerialDone = true;
                lock.unlock();
                ApplySerialStep(state);
                continue;
            }
            if (state.m_pieces.empty()) {
                state.m_bWriting = false;
                return;
            }
            strPiece = std::move(state.m_pieces.front());
            state.m_pieces.pop_front();
        }
        std::string strWhat;
        try {
            bool bFailed = false;
            {
                std::lock_guard<std::mutex> lock(state.m_mutex);
                bFailed = state.m_bFailed;
            }
            if (!bFailed && !state.m_pFile)
                MakeSpoolFile(state);
            if (!bFailed)
                state.m_pFile->m_file.Write(strPiece.data(), strPiece.size());
        } catch (const std::exception& e) {
            strWhat = e.what();
        }
        std::lock_guard<std::mutex> lock(state.m_mutex);
        state.m_nBuffered -= strPiece.size();
        if (!strWhat.empty() && !state.m_bFailed) {
            state.m_bFailed = true;
            state.m_strWhat = strWhat;
        }
    }
}

// On the loop thread after a job (or for End with nothing out).
void Report(const std::shared_ptr<CTextSpool::CState>& pState)
{
    CTextSpool::CState& state = *pState;
    if (!state.m_bAlive)
        return;
    size_t nBuffered = 0;
    bool bWriting = false, bFailed = false;
    std::string strWhat;
    {
        std::lock_guard<std::mutex> lock(state.m_mutex);
        nBuffered = state.m_nBuffered;
        bWriting = state.m_bWriting;
        bFailed = state.m_bFailed;
        strWhat = state.m_strWhat;
    }
    if (state.m_fnDrained && nBuffered < CTextSpool::kMaxBufferedBytes) {
        CTextSpool::CDrained fn = std::move(state.m_fnDrained);
        state.m_fnDrained = nullptr;
        fn();
        if (!state.m_bAlive)
            return;                      // the session ended the spool in the callback
    }
    if (state.m_bEnded && !bWriting && !state.m_bEndReported) {
        state.m_bEndReported = true;
        state.m_bWritten = !bFailed;
        CTextSpool::CEnded fn = std::move(state.m_fnEnded);
        state.m_fnEnded = nullptr;
        if (fn)
            fn(!bFailed, strWhat);
    }
}

void SubmitWrite(const std::shared_ptr<CTextSpool::CState>& pState)
{
    SpoolQueue().Submit([pState] { WritePieces(*pState); }, [pState] { Report(pState); });
}

}  // namespace

std::string CTextSpool::DirectoryFor(const std::string& strAddress)
{
    CMailServer selector;
    if (!selector.SelectMailbox(strAddress.substr(0, strAddress.find('@')), nullptr))
        return std::string();
    return CFile::DirectoryOf(selector.m_strIndexPath);
}

std::unique_ptr<CTextSpool> CTextSpool::Open(const std::string& strDirectory, std::string& strWhat)
{
    if (strDirectory.empty()) {
        strWhat = "no mailbox directory to spool the text in";
        return nullptr;
    }
    std::unique_ptr<CTextSpool> pSpool(new CTextSpool);
    pSpool->m_pState = std::make_shared<CState>();
    pSpool->m_pState->m_strDirectory = strDirectory;
    return pSpool;
}

// The state may outlive the spool in a job out; the file goes with its last holder.
CTextSpool::~CTextSpool()
{
    if (m_pState)
        m_pState->m_bAlive = false;
}

bool CTextSpool::IsTooBig() const
{
    return m_ullSize > CMailServer::MaxTextBytes();
}

bool CTextSpool::IsWritten() const
{
    return m_pState->m_bWritten && !IsTooBig();
}

CSpoolFilePtr CTextSpool::GetSpoolFile() const
{
    return m_pState->m_bEndReported ? m_pState->m_pFile : nullptr;
}

std::string CTextSpool::GetPath() const
{
    const CSpoolFilePtr pFile = GetSpoolFile();
    return pFile ? pFile->m_strPath : std::string();
}

bool CTextSpool::Append(const char* pBytes, size_t nCount, CDrained fnDrained)
{
    CState& state = *m_pState;
    if (state.m_bEnded || nCount == 0)
        return true;
    Scan(pBytes, nCount);
    m_ullSize += nCount;
    if (IsTooBig())
        return true;                     // refused at the end; nothing more is written
    bool bStart = false;
    size_t nBuffered = 0;
    {
        std::lock_guard<std::mutex> lock(state.m_mutex);
        state.m_pieces.emplace_back(pBytes, nCount);
        state.m_nBuffered += nCount;
        nBuffered = state.m_nBuffered;
        bStart = !state.m_bWriting;
        state.m_bWriting = true;
    }
    if (bStart)
        SubmitWrite(m_pState);
    if (nBuffered < kMaxBufferedBytes)
        return true;
    state.m_fnDrained = std::move(fnDrained);
    return false;
}

// The answer always comes from the loop, never inside End: a job runs the serial step
// if the text asks for one, or does nothing but lead to the report.
void CTextSpool::End(CEnded fnEnded)
{
    CState& state = *m_pState;
    if (state.m_bEnded)
        return;
    state.m_bEnded = true;
    state.m_fnEnded = std::move(fnEnded);
    bool bStart = false;
    {
        std::lock_guard<std::mutex> lock(state.m_mutex);
        state.m_bEndQueued = true;
        state.m_bSerial = m_bSerialFound && !IsTooBig();
        state.m_ullSerialAt = m_ullSerialAt;
        state.m_strSerialBytes = m_strSerialBytes;
        bStart = !state.m_bWriting;
        state.m_bWriting = true;
    }
    if (bStart)
        SubmitWrite(m_pState);
}

// The subject and the serial header, found across pieces: the tail of the text so far
// is searched together with each new piece.
void CTextSpool::Scan(const char* pBytes, size_t nCount)
{
    const std::string strPiece(pBytes, nCount);
    if (m_bSubjectFound && !m_bSubjectDone) {
        const size_t nEnd = strPiece.find_first_of("\r\n");
        m_strSubject += strPiece.substr(0, nEnd);
        m_bSubjectDone = nEnd != std::string::npos || m_strSubject.size() >= kMaxSubjectBytes;
    }
    if (m_bSerialFound && m_strSerialBytes.size() < kSerialWindow)
        m_strSerialBytes += strPiece.substr(0, kSerialWindow - m_strSerialBytes.size());
    if (m_bSubjectFound && m_bSerialFound) {
        m_strTail.clear();
        return;
    }
    const std::string strWindow = m_strTail + strPiece;
    const unsigned long long ullWindowAt = m_ullSize - m_strTail.size();
    if (!m_bSubjectFound) {
        const size_t nAt = strWindow.find(kSubjectTag);
        if (nAt != std::string::npos) {
            m_bSubjectFound = true;
            const size_t nStart = nAt + sizeof kSubjectTag - 1;
            const size_t nEnd = strWindow.find_first_of("\r\n", nStart);
            m_strSubject = strWindow.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
            m_bSubjectDone = nEnd != std::string::npos || m_strSubject.size() >= kMaxSubjectBytes;
        }
    }
    if (m_bSubjectFound && m_strSubject.size() > kMaxSubjectBytes)
        m_strSubject.resize(kMaxSubjectBytes);
    if (!m_bSerialFound) {
        const size_t nAt = strWindow.find(kSerialHeader);
        if (nAt != std::string::npos) {
            m_bSerialFound = true;
            m_ullSerialAt = ullWindowAt + nAt;
            m_strSerialBytes = strWindow.substr(nAt, kSerialWindow);
        }
    }
    m_strTail = strWindow.size() > kTailBytes ? strWindow.substr(strWindow.size() - kTailBytes) : strWindow;
}

// The number was drawn at the text's end; the first recipient's delivery hands it on,
// and later ones find the note set already, as the copies of a text in memory do.
void CTextSpool::ApplySerial(std::string& strNote)
{
    if (!m_bSerialFound || m_bSerialApplied)
        return;
    m_bSerialApplied = true;
    std::lock_guard<std::mutex> lock(m_pState->m_mutex);
    strNote = m_pState->m_strSerialNote;
}
