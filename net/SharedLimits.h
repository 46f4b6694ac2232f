// net/SharedLimits.h
//
// CSharedLimits: what limits one peer address, kept where every worker process of one
// kelvrad sees it: the sessions each address holds on each service (CConnectionLimit)
// and the failed POP3 log-ons of each address with the time the next answer to it is
// due (CLogonFailures). Without it each worker would count alone, and N workers would
// let one address hold N times the limit and guess N times as fast.
//
// The supervisor maps one anonymous shared region before it forks (MakeShared), so
// every worker, the ones started again included, inherits the same pages; a process
// that is nobody's worker (the desktop application, kelvrad without --workers, the
// tests) gets a region of its own at first use. Shared memory rather than a service in
// the supervisor: both questions are asked on a worker's loop thread in the middle of
// an accept or of a log-on answer and need their answer at once; here that is a lock
// and a table probe, well under a microsecond, where a service would put a round trip
// to another process into every accept and make the supervisor, which serves nothing
// now, a point every connection passes through.
//
// One process-shared, robust mutex guards the region. A worker killed while it holds
// the lock leaves the tables to the next taker, which rebuilds them from their slots.
// Every place counts under the worker that took it (SetWorker), so that the supervisor
// can give back all places of a worker that died (ForgetWorker): its connections died
// with it and will never give theirs back. Both tables are fixed in size: past
// kMostPlaceAddresses addresses a new address is let in uncounted; the failure table
// keeps at most nMaxAddresses entries, dropping expired ones first, then the address
// that failed longest ago.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CSharedLimits {
public:
    static constexpr int kMaxWorkers = 64;
    static constexpr size_t kPlaceSlots = 32768;
    static constexpr size_t kMostPlaceAddresses = kPlaceSlots * 3 / 4;
    static constexpr size_t kFailureSlots = 16384;

    // A private region (the tests' own tables).
    CSharedLimits();
    ~CSharedLimits();
    CSharedLimits(const CSharedLimits&) = delete;
    CSharedLimits& operator=(const CSharedLimits&) = delete;

    // The process's region: the shared one once MakeShared has run, else one of its own
    // made at first use.
    static CSharedLimits& Process();
    // Called by the supervisor before its first fork; false (and nothing shared: each
    // worker will count alone) when the region cannot be mapped.
    static bool MakeShared();
    // In a worker right after its fork: the slot its places count under (0 to
    // kMaxWorkers - 1; 0 in a process that is nobody's worker).
    static void SetWorker(int nWorker);

    // Connection places of one service (1 and up) per address. TakePlace: false, and
    // nothing taken, when the address holds nMax already (0: no limit).
    bool TakePlace(int nService, const std::string& strAddress, int nMax);
    void GivePlace(int nService, const std::string& strAddress);
    int GetPlaceCount(int nService, const std::string& strAddress);
    int GetPlaceAddressCount(int nService);
    // The supervisor, once a worker has ended: every place it held goes.
    void ForgetWorker(int nWorker);

    // Log-on failures, times in nanoseconds of the monotonic clock (the same in every
    // process). RecordFailure counts one failure from strAddress at llNowNs and gives the
    // milliseconds until its answer is due: the delay for this failure (nFirstMs,
    // doubled for each further failure within llRememberedNs, at most nLongestMs) after
    // the later of now and the answer due to this address before; never more than
    // llRememberedNs ahead.
    int RecordFailure(const std::string& strAddress, int64_t llNowNs, int nFirstMs, int nLongestMs,
                      int64_t llRememberedNs, size_t nMaxAddresses);
    int GetFailureCount(const std::string& strAddress, int64_t llNowNs, int64_t llRememberedNs);
    size_t GetFailureAddressCount();
    void ClearFailures();

private:
    struct CRegion;
    class CLock;
    explicit CSharedLimits(CRegion* pRegion) : m_pRegion(pRegion) {}
    static CRegion* MapRegion(bool bShared);

    CRegion* m_pRegion;
};
