// pop3/MessageFile.cpp
//
// CMessageFile (the rules are in the header).
#include "pop3/MessageFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/File.h"
#include "store/StoreReads.h"

// Holds at most one descriptor, with -1 for none: Open fills it, a move or Release hands it on,
// and Close, which the destructor runs, closes what is still held.
CMessageFile::~CMessageFile()
{
    Close();
}

CMessageFile::CMessageFile(CMessageFile&& other) noexcept
    : m_strPath(std::move(other.m_strPath)), m_strWhy(std::move(other.m_strWhy)), m_fd(other.m_fd),
      m_nSize(other.m_nSize), m_bTried(other.m_bTried)
{
    // Otherwise both destructors would close the same descriptor number.
    other.m_fd = -1;
    other.m_bTried = false;
}

CMessageFile& CMessageFile::operator=(CMessageFile&& other) noexcept
{
    // On a self-move, Close would lose the descriptor being kept.
    if (this != &other) {
        Close();
        m_strPath = std::move(other.m_strPath);
        m_strWhy = std::move(other.m_strWhy);
        m_fd = other.m_fd;
        m_nSize = other.m_nSize;
        m_bTried = other.m_bTried;
        other.m_fd = -1;
        other.m_bTried = false;
    }
    return *this;
}

void CMessageFile::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool CMessageFile::Open(const std::string& strPath)
{
    Close();
    m_bTried = true;
    m_strPath = strPath;
    m_strWhy.clear();
    CStoreReads::BeforeRead(strPath);
    // Through its mailbox's directory as every store file is; a FIFO or link is no message.
    m_fd = CFile::OpenDescriptor(strPath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    struct stat st;
    if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode)) {
        m_nSize = static_cast<uint64_t>(st.st_size);
        return true;
    }
    // errno is still the failed open's, as the short-circuited test above made no further call; a
    // failed fstat also gives "not a file".
    m_strWhy = m_fd < 0 ? std::strerror(errno) : "not a file";
    Close();
    return false;
}

int CMessageFile::Release()
{
    const int fd = m_fd;
    // The destructor now leaves it open; a second call returns -1.
    m_fd = -1;
    return fd;
}
