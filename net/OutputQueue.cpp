// net/OutputQueue.cpp
//
// COutputQueue: segments in order, each either bytes or a source with its current
// piece. Bytes appended after bytes join the last segment, so replies given one after
// another leave in one write. A write takes at most kMaxWriteBytes, so that one
// session's long queue is one bounded system call per turn of the loop.
#include "net/OutputQueue.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include "platform/Exception.h"

constexpr size_t kMaxWriteBytes = 256 * 1024;
constexpr size_t kMaxFileWriteBytes = 1024 * 1024;

void COutputQueue::Append(const char* pData, size_t nLength)
{
    if (nLength == 0)
        return;
    if (m_segments.empty() || m_segments.back().m_pSource)
        m_segments.emplace_back();
    CSegment& segment = m_segments.back();
    if (segment.m_nPos > 0 && segment.m_nPos == segment.m_strBytes.size()) {
        segment.m_strBytes.clear();
        segment.m_nPos = 0;
    }
    segment.m_strBytes.append(pData, nLength);
    m_nQueuedBytes += nLength;
}

void COutputQueue::AppendSource(std::unique_ptr<COutputSource> pSource)
{
    CSegment segment;
    segment.m_pSource = std::move(pSource);
    m_segments.push_back(std::move(segment));
    ++m_nSources;
}

void COutputQueue::Clear()
{
    m_segments.clear();
    m_nQueuedBytes = 0;
    m_nSources = 0;
}

COutputQueue::EResult COutputQueue::Flush(COutputWriter& writer, int& nError)
{
    EResult result = kDrained;
    while (!m_segments.empty()) {
        CSegment& segment = m_segments.front();
        if (segment.m_nPos < segment.m_strBytes.size()) {
            if (!WriteSegmentBytes(segment, writer, result, nError))
                return result;
            continue;
        }
        if (!segment.m_pSource) {
            m_segments.pop_front();
            continue;
        }
        if (!NextPiece(segment, writer, result, nError))
            return result;
    }
    return kDrained;
}

// False when the writer took less than all (blocked) or failed.
bool COutputQueue::WriteSegmentBytes(CSegment& segment, COutputWriter& writer, EResult& result, int& nError)
{
    const size_t nWant = std::min(segment.m_strBytes.size() - segment.m_nPos, kMaxWriteBytes);
    const ssize_t nWritten = writer.Write(segment.m_strBytes.data() + segment.m_nPos, nWant);
    if (nWritten < 0) {
        nError = errno;
        result = (nError == EAGAIN || nError == EWOULDBLOCK) ? kBlocked : kFailed;
        return false;
    }
    segment.m_nPos += static_cast<size_t>(nWritten);
    if (!segment.m_pSource)
        m_nQueuedBytes -= static_cast<size_t>(nWritten);
    if (segment.m_nPos == segment.m_strBytes.size() && segment.m_pSource) {
        segment.m_strBytes.clear();      // the piece's memory goes with it
        segment.m_strBytes.shrink_to_fit();
        segment.m_nPos = 0;
    }
    if (static_cast<size_t>(nWritten) < nWant) {
        result = kBlocked;
        return false;
    }
    return true;
}

// The source's next piece: straight from its file where the writer can, else read
// into the segment. False when blocked, failed or waiting for the source; a finished
// source leaves the queue.
bool COutputQueue::NextPiece(CSegment& segment, COutputWriter& writer, EResult& result, int& nError)
{
    if (segment.m_pSource->Waiting()) {
        result = kWaiting;
        return false;
    }
    int fd = -1;
    off_t* pOffset = nullptr;
    uint64_t* pRemaining = nullptr;
    if (segment.m_pSource->FileRange(fd, pOffset, pRemaining)) {
        if (*pRemaining == 0) {
            m_segments.pop_front();
            --m_nSources;
            return true;
        }
        const size_t nWant = static_cast<size_t>(std::min<uint64_t>(*pRemaining, kMaxFileWriteBytes));
        const ssize_t nSent = writer.WriteFile(fd, pOffset, nWant);
        if (nSent > 0) {
            *pRemaining -= static_cast<uint64_t>(nSent);
            if (static_cast<size_t>(nSent) < nWant) {
                result = kBlocked;
                return false;
            }
            return true;
        }
        // 0: the file ended early; Fill below reads it again and reports it by name.
        if (nSent < 0 && errno != ENOSYS && errno != EINVAL) {
            nError = errno;
            result = (nError == EAGAIN || nError == EWOULDBLOCK) ? kBlocked : kFailed;
            return false;
        }
        // Not a file this writer can send directly: its pieces are read below.
    }
    if (!segment.m_pSource->Fill(segment.m_strBytes, writer.PieceBytes())) {
        m_segments.pop_front();
        --m_nSources;
    }
    return true;
}

CFileSource::CFileSource(int fd, uint64_t nLength, const std::string& strPath)
    : m_fd(fd), m_nRemaining(nLength), m_strPath(strPath)
{
}

CFileSource::~CFileSource()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void AppendFileBytes(int fd, off_t nOffset, size_t nCount, const std::string& strPath, std::string& strOut)
{
    const size_t nBefore = strOut.size();
    strOut.resize(nBefore + nCount);
    size_t nDone = 0;
    while (nDone < nCount) {
        const ssize_t nRead = ::pread(fd, strOut.data() + nBefore + nDone, nCount - nDone,
                                      nOffset + static_cast<off_t>(nDone));
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead <= 0) {
            strOut.resize(nBefore);
            // A file that shrank must not turn into a silently short message.
            throw CFileException(nRead < 0 ? CFileException::CauseFromErrno(errno) : CFileException::endOfFile,
                                 nRead < 0 ? errno : -1, strPath);
        }
        nDone += static_cast<size_t>(nRead);
    }
}

bool CFileSource::Fill(std::string& strOut, size_t nMax)
{
    if (m_nRemaining == 0)
        return false;
    const size_t nWant = static_cast<size_t>(std::min<uint64_t>(m_nRemaining, nMax));
    AppendFileBytes(m_fd, m_nOffset, nWant, m_strPath, strOut);
    m_nOffset += static_cast<off_t>(nWant);
    m_nRemaining -= nWant;
    return true;
}

bool CFileSource::FileRange(int& fd, off_t*& pOffset, uint64_t*& pRemaining)
{
    fd = m_fd;
    pOffset = &m_nOffset;
    pRemaining = &m_nRemaining;
    return true;
}
