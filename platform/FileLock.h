// platform/FileLock.h
//
// CFileLock: an exclusive lock over the whole of a lock file, shared by every process
// that works on the same files, on this machine or, through a network or distributed
// file system, on another. It is a POSIX record lock (fcntl) taken on an open file
// description of its own (F_OFD_SETLK): two CFileLock objects exclude each other even
// within one process, the lock belongs to the descriptor and goes with it, and a
// holder that dies loses it. These are the locks NFSv4 and GlusterFS carry between
// machines, unlike flock on some of them. Where the kernel knows no open file
// description locks (EINVAL), the classic process-owned fcntl lock stands in.
//
// The lock file is never renamed or replaced, so a lock on it stays meaningful while
// the file it guards (a ".map", an index, the profile) is replaced by rename. Its
// content is nothing; it is made when missing and left in place. A lock file that is
// a symbolic link (ELOOP) or not a regular file (EINVAL) is refused, never followed or
// waited on.
//
// Waiting never blocks in the kernel: Lock tries, then tries again after a short sleep
// that grows to kMaxPauseMs, until its bound has passed. So a thread that waits (the
// sync thread, a command line tool) always comes back within its bound.
#pragma once

#include <string>

class CFileLock {
public:
    static constexpr int kMaxPauseMs = 20;

    CFileLock() = default;
    ~CFileLock();                          // releases the lock
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    // Opens strPath (created when missing) and takes the lock, trying until nTimeoutMs
    // have passed (0: one try; -1: no bound). False with errno set: EWOULDBLOCK when
    // another holder kept it for the whole time, or the error of the open or the lock.
    bool Lock(const std::string& strPath, int nTimeoutMs);
    void Unlock();
    bool IsLocked() const { return m_fd >= 0; }

    // A count kept in the lock file by its holders (0 in a new or empty file), for
    // telling that the guarded file was written under the lock since one last looked.
    // Read or written only while the lock is held; a failing read gives false.
    bool ReadCount(unsigned long long& ullCount) const;
    void WriteCount(unsigned long long ullCount);

    // The lock file that guards strFile: the same name with ".lock" added.
    static std::string LockPathFor(const std::string& strFile);

private:
    int m_fd = -1;
};
