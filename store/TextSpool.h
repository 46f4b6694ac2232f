// store/TextSpool.h
//
// CTextSpool: one mail text streamed into a file as it arrives, so that a session holds
// at most a bounded buffer whatever the text's size, and the loop never writes a text
// itself. The SMTP session makes one at DATA, appends each piece of text as it is read,
// and ends it at the text's end; the file then becomes each recipient's message file in
// the round (CDeliveryBatch links it under the mailbox's next number, so every
// recipient shares its data and its one fsync). A spool never ended, or refused, is
// simply destroyed: its file goes with it (the names linked to mailboxes stay).
//
// Threads: Open, Append, End and the destructor are called on the loop thread and touch
// no file. The spool's file is made by its first write job, and every write runs on the
// spool threads (a CWorkQueue of a few threads, platform/WorkQueue.h): each spool has at
// most one write job out, which writes its pieces in order; different spools write side
// by side. The callbacks (drained, ended) run on the loop thread and are not called once
// the spool is destroyed. The file itself (CSpoolFile) is closed and its name removed by
// its last holder, on a spool or sync thread.
//
// While it streams, the spool notes what the store needs of the text without reading
// the file back: its size (64-bit; past CMailServer::MaxTextBytes it is too big for the
// index and the rest is not written), the rest of the first "Subject:" line, and where
// the first serial header stands with the bytes after it. The serial step runs on the
// spool thread once the last piece is written, before End answers: the number is drawn
// under the profile's lock there (no loop waits for it) and written over the
// placeholder in place, once for every recipient. So a text spends its number at its
// end, even if no recipient's delivery then succeeds.
//
// Errors: a spool file that cannot be made, or a write that fails, is kept and reported
// by End's callback (false and the failure's text); nothing more is written then.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/File.h"

// A spool's file once made: its name and the descriptor that wrote the text (the rounds
// fsync it there). Held by its spool and by every round that links it into a mailbox.
// The last holder closes the descriptor and removes the spool's own name (the links
// stay); a holder let go on the loop thread hands that to a spool thread, so the loop
// never closes or removes a file itself.
struct CSpoolFile {
    std::string m_strPath;
    CFile m_file;
};
using CSpoolFilePtr = std::shared_ptr<CSpoolFile>;

class CTextSpool {
public:
    // Pieces queued for writing past this make Append answer false: the session should
    // hold its reads until the drained callback runs.
    static constexpr size_t kMaxBufferedBytes = 1u << 20;

    using CDrained = std::function<void()>;
    using CEnded = std::function<void(bool bWritten, const std::string& strWhat)>;

    // A spool whose file is to be made in strDirectory (a recipient's mailbox directory,
    // so that the links are on the same file system) by its first write. Touches no
    // file: a file that cannot be made is reported by End. Null, with the cause in
    // strWhat, only for an empty directory name.
    static std::unique_ptr<CTextSpool> Open(const std::string& strDirectory, std::string& strWhat);
    // The directory of the mailbox an address delivers to; empty when none.
    static std::string DirectoryFor(const std::string& strAddress);

    ~CTextSpool();                       // the file goes once no round holds it
    CTextSpool(const CTextSpool&) = delete;
    CTextSpool& operator=(const CTextSpool&) = delete;

    // The next piece of text. False when the buffer is past kMaxBufferedBytes (the
    // piece is taken all the same); fnDrained then runs once the writes have caught up.
    bool Append(const char* pBytes, size_t nCount, CDrained fnDrained = CDrained());
    // No more text: fnEnded runs once every piece is written (or a write failed).
    void End(CEnded fnEnded);

    unsigned long long GetSize() const { return m_ullSize; }
    bool IsTooBig() const;               // longer than the index can size
    bool IsWritten() const;              // ended, every piece written, no failure
    const std::string& GetSubject() const { return m_strSubject; }
    // Once End has answered: the spool's file (null if none could be made) and its path.
    CSpoolFilePtr GetSpoolFile() const;
    std::string GetPath() const;

    // For CDeliveryText::Spooled, on the loop thread once written: the serial step's
    // note, set into strNote as ApplySerialNo sets it (only at the first call).
    void ApplySerial(std::string& strNote);

    struct CState;

private:
    CTextSpool() = default;
    void Scan(const char* pBytes, size_t nCount);

    std::shared_ptr<CState> m_pState;    // shared with the write jobs
    unsigned long long m_ullSize = 0;
    // What the scan keeps: the last bytes of the text for matches across pieces, the
    // subject once found, and the serial header's offset and the bytes after it.
    std::string m_strTail;
    bool m_bSubjectFound = false;
    bool m_bSubjectDone = false;
    std::string m_strSubject;
    bool m_bSerialFound = false;
    unsigned long long m_ullSerialAt = 0;
    std::string m_strSerialBytes;        // from the header on, up to kSerialWindow
    bool m_bSerialApplied = false;
};
