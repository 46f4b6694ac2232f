// pop3/AwaySource.h
//
// CAwaySource: a body whose pieces are read on a reading thread (store/StoreReads.h),
// for a message file on a network or FUSE file system, where each read is a round trip
// during which the loop would serve nobody. It wraps the body source that would have run
// on the loop (the plain bytes of RETR, the lines of TOP) and calls that source's Fill on
// a reading thread, one piece at a time, one piece ahead: the first read starts when it
// is made, and each piece handed to the queue starts the next. While no piece is at hand
// the queue waits for it (COutputSource::Waiting) and the session, whose output stays
// busy, reads no more commands; every other session goes on.
//
// The wrapped source is plain data that only one thread touches at a time: a reading
// thread while a read is out, nobody otherwise. It is freed (its descriptor closed) on a
// reading thread too, after its last read has come back, whenever this object goes: the
// answer was sent, the connection failed, closed or timed out.
#pragma once

#include <memory>
#include <string>

#include "net/OutputQueue.h"

class CStoreReads;

class CAwaySource : public COutputSource {
public:
    // Loop thread. strPath names the file pBody reads (for CStoreReads::BeforeRead);
    // reads must outlive every read this object starts.
    CAwaySource(std::unique_ptr<COutputSource> pBody, const std::string& strPath, CStoreReads& reads);
    ~CAwaySource() override;
    CAwaySource(const CAwaySource&) = delete;
    CAwaySource& operator=(const CAwaySource&) = delete;

    bool Waiting() override;
    // The piece at hand, whatever nMax (each piece is one read of kPieceBytes); a read
    // that failed throws CException with what it threw.
    bool Fill(std::string& strOut, size_t nMax) override;

    // Each piece is a hand-over to a reading thread and back (some hundred microseconds
    // of CPU); at 64 KiB those cost one connection a fifth of its rate from a GlusterFS
    // mount, at 256 KiB nothing measurable. A session that stops reading holds two.
    static constexpr size_t kPieceBytes = 256 * 1024;

private:
    struct CState;
    void StartRead();
    static void FreeBody(const std::shared_ptr<CState>& pState);

    std::shared_ptr<CState> m_pState;
};
