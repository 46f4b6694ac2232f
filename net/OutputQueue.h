// net/OutputQueue.h
//
// COutputQueue: the bytes a socket object has been given to send and the socket has
// not taken yet, in order. A Send appends its bytes; a body that is produced as the
// socket drains (a message file for RETR, the lines of TOP) is appended as a source,
// and whatever is appended after it leaves after its last byte. Flush writes as much
// as the writer takes now and says whether it is all gone, blocked (the rest waits for
// the socket to become writable) or failed. Bytes given one after another leave in as
// few writes as the socket takes: a stream shows no piece boundaries.
// A source holds one buffer of at most the writer's piece size at a time, or none when
// the writer can send its file directly (sendfile on a plain socket), so a queued
// message costs one buffer, not its size. A source whose pieces are read on another
// thread may have none at hand: the queue then waits for it (kWaiting) without waiting
// for the socket, and goes on when the source says its piece has come. Only the loop
// thread touches a queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <sys/types.h>

// A body produced as the socket drains.
class COutputSource {
public:
    virtual ~COutputSource() = default;
    // Appends the next piece, at most nMax bytes, to strOut; false when the body has
    // ended (nothing appended). A read failure throws CFileException.
    virtual bool Fill(std::string& strOut, size_t nMax) = 0;
    // A body that is a plain range of an open file: its descriptor and the offset and
    // count still to go, which a writer that sends files directly updates as it sends.
    virtual bool FileRange(int& fd, off_t*& pOffset, uint64_t*& pRemaining)
    {
        (void)fd;
        (void)pOffset;
        (void)pRemaining;
        return false;
    }
    // True while the next piece (or the news that the body has ended) is not at hand:
    // it is being read on another thread. The queue stops at this source until the
    // source calls its ready function, on the loop thread, once it is.
    virtual bool Waiting() { return false; }
    // Set by the owner of the queue when the source is queued.
    void SetReady(std::function<void()> fnReady) { m_fnReady = std::move(fnReady); }

protected:
    // Loop thread: a piece this source was waiting for has come. The queue may free the
    // source while it goes on, so a copy of the function runs.
    void TellReady()
    {
        if (const std::function<void()> fnReady = m_fnReady)
            fnReady();
    }

private:
    std::function<void()> m_fnReady;
};

// What a queue writes to: the socket, plain or through TLS.
class COutputWriter {
public:
    virtual ~COutputWriter() = default;
    // Bytes written (above 0), or -1 with errno set (EAGAIN / EWOULDBLOCK: blocked).
    virtual ssize_t Write(const char* pData, size_t nLength) = 0;
    // As Write, straight from a file (sendfile); -1 with errno ENOSYS when this writer
    // cannot, and the source's pieces are written instead.
    virtual ssize_t WriteFile(int fd, off_t* pOffset, size_t nCount) = 0;
    // The size of one piece of a source's body: what one write should carry.
    virtual size_t PieceBytes() const = 0;
};

class COutputQueue {
public:
    // kWaiting: everything before a source has been written and the source waits for
    // its next piece (COutputSource::Waiting); the socket need not be watched for it.
    enum EResult { kDrained, kBlocked, kFailed, kWaiting };

    void Append(const char* pData, size_t nLength);
    void AppendSource(std::unique_ptr<COutputSource> pSource);
    // Writes what the writer takes now. kFailed leaves the write's errno in nError; a
    // source's read failure is thrown (CFileException), the queue as it was before it.
    EResult Flush(COutputWriter& writer, int& nError);
    void Clear();

    bool Empty() const { return m_segments.empty(); }
    // Bytes waiting outside any source's body: what a bound on replies counts.
    size_t QueuedBytes() const { return m_nQueuedBytes; }
    bool HasSource() const { return m_nSources > 0; }

private:
    struct CSegment {
        std::string m_strBytes;          // bytes, or a source's current piece
        size_t m_nPos = 0;               // the first byte not yet written
        std::unique_ptr<COutputSource> m_pSource;
    };
    bool WriteSegmentBytes(CSegment& segment, COutputWriter& writer, EResult& result, int& nError);
    bool NextPiece(CSegment& segment, COutputWriter& writer, EResult& result, int& nError);

    std::list<CSegment> m_segments;     // a list: an idle session pays nothing for it
    size_t m_nQueuedBytes = 0;
    int m_nSources = 0;
};

// Appends nCount bytes of an open file from nOffset to strOut; a file that ends before
// them (it shrank) or fails to read throws CFileException naming strPath, strOut as it was.
void AppendFileBytes(int fd, off_t nOffset, size_t nCount, const std::string& strPath, std::string& strOut);

// The body of RETR: nLength bytes of an open file from its start, sent directly where
// the writer can. Owns the descriptor. A file that ends before nLength bytes (it shrank
// meanwhile) or fails to read throws CFileException naming strPath.
class CFileSource : public COutputSource {
public:
    CFileSource(int fd, uint64_t nLength, const std::string& strPath);
    ~CFileSource() override;
    CFileSource(const CFileSource&) = delete;
    CFileSource& operator=(const CFileSource&) = delete;

    bool Fill(std::string& strOut, size_t nMax) override;
    bool FileRange(int& fd, off_t*& pOffset, uint64_t*& pRemaining) override;

private:
    int m_fd;
    off_t m_nOffset = 0;
    uint64_t m_nRemaining;
    std::string m_strPath;
};
