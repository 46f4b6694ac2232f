// store/StoreReads.h
//
// CStoreReads: the threads on which POP3 sessions read their mailboxes: the index and
// its ids at the first command that needs them (repaired there when it cannot be
// decoded), and the message file that RETR or TOP opens and reads piece by piece. On a
// network file system each of these is a round trip or more, and a hung mount never
// answers; here only the session that waits for its read waits, with its input paused,
// and the loop serves everyone else. The rules of the threads are those of platform/WorkQueue.h: a job owns
// its plain data (a session's CMailServer given away for the read, a path, the
// descriptor opened) and its done function finds its session again on the loop thread,
// doing nothing but freeing that data when the session has gone.
//
// A small pool (kThreads), so that one mailbox whose disk is slow holds no other
// mailbox's reads. The threads start with the first job, after any fork of workers.
//
// Where the mailbox lies on a local disk (IsLocalFileSystem), a session opens, reads and
// closes its message files on the loop itself: there an open costs a few microseconds
// (it finds the file's inode cached, just written or listed), while the hand-over to a
// reading thread and back costs a hundred or more, and would halve the RETRs one
// connection gets. On a network or FUSE file system an open costs milliseconds (on
// GlusterFS 4-7 ms), and it and every read of the body go to the reading threads. The index is read there
// wherever it lies: a read of it may repair it, which writes and syncs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CWorkQueue;

class CStoreReads {
public:
    static constexpr int kThreads = 4;

    static CStoreReads& Get();

    // Loop thread. fnWork runs on a reading thread, fnDone on the loop thread after it
    // (also when fnWork threw: the queue reports that, and fnDone's data must say the
    // read did not succeed). Always taken: after Stop a new pool starts.
    void Submit(std::function<void()> fnWork, std::function<void()> fnDone);

    // Loop thread: waits up to nTimeoutMs for the reads out (their done functions run),
    // then joins the threads. A read still out after the bound (a hung mount) is left
    // with its thread and its queue, which the process then exits without.
    void Stop(int nTimeoutMs);

    // Loop thread: closes a descriptor of a mailbox file on a reading thread. On a
    // network file system a close is a round trip too (the client's flush), paid by
    // nobody on the loop.
    void CloseAway(int fd);

    // Jobs whose done function has not run yet.
    int GetPending() const;

    // Called with its path at the start of every read of a mailbox file that the store
    // or a session makes (an index, a message file), on the thread that makes it. A
    // test sets a hook to make the file system slow for some paths; none by default.
    using CReadHook = void (*)(const std::string& strPath);
    static void SetReadHook(CReadHook pfnHook);
    static void BeforeRead(const std::string& strPath);

    // Any thread: true when strPath lies on a file system of a local disk or of memory
    // (ext2 to ext4, XFS, Btrfs, F2FS, ZFS, tmpfs, overlay); false for network and FUSE
    // file systems, any other, and while a read hook is set (it stands for a slow one).
    static bool IsLocalFileSystem(const std::string& strPath);

    CStoreReads(const CStoreReads&) = delete;
    CStoreReads& operator=(const CStoreReads&) = delete;

private:
    CStoreReads();
    ~CStoreReads();
    std::unique_ptr<CWorkQueue> m_pQueue;
    std::vector<std::unique_ptr<CWorkQueue>> m_abandoned;   // their threads stuck in a read
};
