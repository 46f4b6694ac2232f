// platform/File.h
//
// CFile: one open file with the framework's open and share modes. Share modes are
// advisory flock locks taken without waiting: "deny write" takes a shared lock when
// reading and an exclusive one when writing, "exclusive" always an exclusive one, so
// an open that meets a conflicting lock fails with sharingViolation. A file opened
// with modeCreate is truncated only after its lock is held.
//
// Errors: Open reports failure by its result and fills the CFileException it is given
// with the cause; Read, Write, Flush and the static helpers throw CFileException.
// Open, ReadWholeFile and SyncFile take regular files only: a FIFO, a device or a
// directory in a file's place fails at once (EINVAL, EISDIR) instead of waiting, in
// the open or in a read, for something to open the other end.
//
// Below a confined root (ConfineBelow: the mail root), every file is reached relative to
// a descriptor of its directory, and that directory from the root without following a
// link or leaving the root (platform/PathAt.h); the file itself is never a link that is
// followed (O_NOFOLLOW whatever the mode says), renamed through or linked through. A way
// that meets a link or ".." fails with ELOOP or EXDEV (cause badPath where thrown).
//
// The durable helpers are what every store and directory write goes through:
// ReplaceDurably (temporary file in the same directory, write, fsync, rename over the
// old file, fsync the directory) leaves either the old or the new file after a crash;
// CreateDurably writes a new file and fsyncs it and its directory.
//
// Deliveries that share their syncs use the pieces on their own: WriteTemporary (the
// temporary file written, not synced), SyncFile, RenameOver and SyncDirectoryOf, in
// that order, give the same guarantee as ReplaceDurably for every file of the batch.
//
// CFileFaults lets a test make the Nth fault-eligible step fail (an open for writing,
// a write, an fsync of a file or directory, a checked close, a rename, a link or a
// removal), and watch every such step in order, whichever thread makes it (the count
// is shared under a mutex; the observer is called on the thread of the step).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Exception.h"
#include "platform/Time.h"

// What a change check needs to know about a file: a whole-second time as the index
// keeps it, plus the details that tell apart two versions written in the same second.
struct CFileStatus {
    CTime m_mtime;
    long long m_llMtimeNs = 0;     // nanoseconds since the epoch
    unsigned long long m_ullSize = 0;
    unsigned long long m_ullInode = 0;

    bool SameVersion(const CFileStatus& other) const
    {
        return m_llMtimeNs == other.m_llMtimeNs && m_ullSize == other.m_ullSize &&
               m_ullInode == other.m_ullInode;
    }
};

class CFile {
public:
    enum : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareCompat = 0x0000,
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030,
        shareDenyNone = 0x0040,
        modeCreate = 0x1000,
        modeNoTruncate = 0x2000,
        // With modeCreate: the file must not exist yet (O_EXCL). A name that is taken,
        // by another process too, fails with m_lOsError EEXIST.
        modeCreateNew = 0x4000,
        // The last part of the path must not be a symbolic link (ELOOP): for files that
        // are only ever this system's own (a mailbox's), where a link is someone's trap.
        modeNoFollow = 0x8000,
    };

    CFile() = default;
    ~CFile();                   // closes the file, ignoring errors
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // False with the cause in *pError (when given) if the file cannot be opened or its
    // lock cannot be had.
    bool Open(const std::string& strPath, unsigned nOpenFlags, CFileException* pError = nullptr);
    // A new file named strPrefix and six random characters (as mkstemp names them, mode
    // 0600), open for writing, relative to its directory as Open reaches it; its name is
    // GetFilePath(). False with the cause in *pError (when given).
    bool CreateUnique(const std::string& strPrefix, CFileException* pError = nullptr);
    void Close();
    // Close with its result: a network or FUSE file system may report a failed write
    // only here, so anything that must be stored closes this way; it throws then.
    void CloseChecked();
    bool IsOpen() const { return m_fd >= 0; }

    // Reads up to nCount bytes; fewer only at the end of the file.
    size_t Read(void* pBuffer, size_t nCount);
    std::string ReadAll();
    void Write(const void* pBuffer, size_t nCount);
    // Writes at an offset without moving the file position (pwrite).
    void WriteAt(const void* pBuffer, size_t nCount, unsigned long long ullOffset);
    // fsync: the data written so far is on stable storage when this returns.
    void Flush();
    // fdatasync: the same for the data and what reading it back needs (the size, the
    // blocks), without the times. For a file whose name the caller makes durable
    // itself by a directory sync, and whose times no one needs after a crash.
    void FlushData();
    // Asks the kernel to start writing the data out now, without waiting. A hint only:
    // it promises nothing, but a later fsync then finds the data under way, and the
    // syncs of several files written together can share one journal commit.
    void StartWriteback();

    unsigned long long GetLength() const;
    CTime GetModificationTime() const;
    CFileStatus GetStatus() const;
    const std::string& GetFilePath() const { return m_strPath; }

    // The status of a named file; false when it cannot be had (errno tells why). A
    // confined file that is a link gives the link's own status.
    static bool GetStatus(const std::string& strPath, CFileStatus& status);

    // Paths with a directory and a file below strRoot are confined from now on (for the
    // whole process; a root is never taken back).
    static void ConfineBelow(const std::string& strRoot);
    // open(2) of a path as CFile resolves it (O_CLOEXEC added, and O_NOFOLLOW when
    // confined), for callers that keep a bare descriptor: -1 with errno.
    static int OpenDescriptor(const std::string& strPath, int nFlags, unsigned nMode = 0666);
    // A descriptor (O_RDONLY, O_DIRECTORY) of the directory that holds strPath, reached
    // as CFile reaches it; the caller closes it. -1 with errno.
    static int OpenDirectoryOf(const std::string& strPath);

    // Renames without ever replacing: fails (EEXIST) when strNew exists.
    static void Rename(const std::string& strOld, const std::string& strNew);
    // A second name for the file; fails (EEXIST) when strNew exists.
    static void Link(const std::string& strOld, const std::string& strNew);
    static void Remove(const std::string& strPath);
    // The same for cleaning up after a failure: no fault step, no throw; false with errno.
    static bool RemoveQuietly(const std::string& strPath);
    // fsync of the directory that holds strPath, so that a rename, link or creation
    // there is durable.
    static void SyncDirectoryOf(const std::string& strPath);

    // Throws on failure; with bFollowLink false a symbolic link fails too (ELOOP).
    static std::string ReadWholeFile(const std::string& strPath, bool bFollowLink = true);
    // Temporary file, write, fsync, rename over strPath, fsync of the directory. On
    // failure the temporary file is removed and the old file is untouched. A symbolic
    // link is followed (the file it names is replaced), or with bFollowLink false
    // refused (ELOOP) and left as it is.
    static void ReplaceDurably(const std::string& strPath, const std::string& strBytes, bool bFollowLink = true);
    // Create-or-truncate strPath, write, fsync, fsync of the directory.
    static void CreateDurably(const std::string& strPath, const std::string& strBytes);

    // A new temporary file next to strPath holding strBytes, with the permissions of
    // the file it will replace; written and closed, not synced (nor its writeback
    // started: a caller that syncs it soon leaves that to its fsync). Its name is
    // returned.
    // On failure nothing is left behind.
    static std::string WriteTemporary(const std::string& strPath, const std::string& strBytes);
    // The same, left open in file (which must not be open), so that the fsync that makes
    // it durable is made on the descriptor that wrote it (Flush or FlushData, then
    // CloseChecked).
    static std::string WriteTemporary(const std::string& strPath, const std::string& strBytes, CFile& file);
    // fsync of a closed file by its name: its data is on stable storage afterwards, as
    // far as a new descriptor can tell (a network file system may have lost an error
    // of the descriptor that wrote it; keep that one open where it matters).
    static void SyncFile(const std::string& strPath);
    // rename(2): strNew is replaced in one step. Durable once its directory is synced.
    static void RenameOver(const std::string& strOld, const std::string& strNew);
    // The file a path names, through a symbolic link (whose target a replace changes);
    // a confined path is its own file.
    static std::string ResolveLink(const std::string& strPath);
    // The path itself when it names no symbolic link (or nothing yet); throws
    // CFileException (badPath, ELOOP) when it does: where this system's own files are
    // replaced, a link is refused rather than followed or renamed over.
    static std::string RefuseLink(const std::string& strPath);
    // As RefuseLink, and a FIFO, device or directory in the file's place is refused
    // too (EINVAL): a file about to be replaced must be a regular file or not be there.
    static std::string RefuseAllButFile(const std::string& strPath);

    // The directory part of a path ("." when it has none).
    static std::string DirectoryOf(const std::string& strPath);

private:
    int m_fd = -1;
    std::string m_strPath;
};

// Fault injection for tests: a process-wide count of fault-eligible steps.
class CFileFaults {
public:
    // Make step nStep (1 = the next one) fail with nErrno; 0 disarms.
    static void FailAt(int nStep, int nErrno = 5 /* EIO */);
    static void Reset();
    // Steps counted since the last Reset / FailAt, and whether the armed one fired.
    static int Steps();
    static bool Fired();

    // Sees every eligible step before it runs (whether or not it is made to fail):
    // its kind, one of "create", "write", "fsync", "dirsync", "close", "rename",
    // "link", "remove", and the file or directory it works on. An empty function stops it.
    using CObserver = std::function<void(const std::string& strStep, const std::string& strPath)>;
    static void SetObserver(CObserver fnObserver);

    // Called by CFile before each eligible step: true (errno set) when it must fail.
    static bool Hit();
    static bool Hit(const char* pszStep, const std::string& strPath);
};
