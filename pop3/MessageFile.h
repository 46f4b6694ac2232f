// pop3/MessageFile.h
//
// CMessageFile: a message file that RETR or TOP opens before its answer starts. It is
// opened on a reading thread (CStoreReads) and handed back to the loop with its
// descriptor, or with the reason it could not be had. The session hands the descriptor
// on (to a body source, or to be closed on a reading thread); one still held is closed
// with the object, wherever that is freed.
#pragma once

#include <cstdint>
#include <string>

class CMessageFile {
public:
    CMessageFile() = default;
    ~CMessageFile();
    CMessageFile(CMessageFile&& other) noexcept;
    CMessageFile& operator=(CMessageFile&& other) noexcept;
    CMessageFile(const CMessageFile&) = delete;
    CMessageFile& operator=(const CMessageFile&) = delete;

    // Any thread. Opens strPath for reading without following a link or waiting on a
    // FIFO; false, with the reason in Why(), when it cannot be opened or is no file.
    bool Open(const std::string& strPath);
    bool IsOpen() const { return m_fd >= 0; }
    bool WasTried() const { return m_bTried; }      // Open was called
    const std::string& Path() const { return m_strPath; }
    const std::string& Why() const { return m_strWhy; }
    int Descriptor() const { return m_fd; }
    // The file's size when it was opened.
    uint64_t Size() const { return m_nSize; }
    // The descriptor, now the caller's to close.
    int Release();

private:
    void Close();
    std::string m_strPath;
    std::string m_strWhy;
    int m_fd = -1;
    uint64_t m_nSize = 0;
    bool m_bTried = false;
};
