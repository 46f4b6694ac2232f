// bench/StoreBench.cpp
//
// The store's costs on the disk it runs on. Deliveries go through the full SMTP
// sequence (NewMail, OpenMailbox, SaveMessage, LoadIndex, SaveIndex); next to them the
// same disk work done with bare system calls (message: create, write, fsync; index:
// temporary file, write, fsync, rename, directory fsync), which is the most any store
// that keeps its promise can do one delivery at a time. Their ratio is the store's
// overhead. The disk's own write+fsync+rename+directory fsync cycle of one file is
// measured as well: it is what the end-to-end load compares against.
// Also: deliveries sharing one round of syncs, loading an index of 999 messages, and
// one password check. BM_DeliveryBesideDiskCycle takes turns between one delivery of
// 1 KB or 100 KB through the store and the disk's bare cycle of one file of that size,
// and reports both rates and their ratio from the same run.
//
// The mailbox lives under $KELVRA_BENCH_DIR, else $TMPDIR, else /tmp: point it at the
// disk the mail root will live on (a tmpfs makes fsync free and the ratio meaningless).
// Both disk-bound benchmarks count in wall time: the wait for the disk is the cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "admin/DocumentDirectory.h"
#include "admin/KelvraDoc.h"
#include "admin/Password.h"
#include "platform/Profile.h"
#include "store/DeliveryBatch.h"
#include "store/MailServer.h"

static constexpr int kMessagesPerMailbox = 200;   // then the mailbox starts again empty

static std::string MakeBenchDir()
{
    const char* pszBase = std::getenv("KELVRA_BENCH_DIR");
    if (!pszBase || !*pszBase)
        pszBase = std::getenv("TMPDIR");
    std::string strTemplate = std::string(pszBase && *pszBase ? pszBase : "/tmp") + "/kelvra-bench-XXXXXX";
    std::vector<char> name(strTemplate.begin(), strTemplate.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw std::runtime_error("mkdtemp failed");
    return name.data();
}

// A mail root with mailbox ann, a profile naming it, and a directory holding ann.
class CBenchStore {
public:
    CBenchStore() : m_strDir(MakeBenchDir()), m_profile(m_strDir + "/kelvra.ini")
    {
        m_profile.WriteString("Mail", "Path", m_strDir + "/root");
        SetAppProfile(&m_profile);
        m_doc.m_mailboxes.SetAt("ann", "ann");
        m_doc.m_passwords.SetAt("ann", HashPassword("benchmark password"));
        SetActiveDocument(&m_doc);
        CStoreContext::Install(&m_storeContext.Get());
        ::mkdir((m_strDir + "/root").c_str(), 0755);
        ResetMailbox();
    }
    ~CBenchStore()
    {
        CStoreContext::Install(nullptr);
        SetActiveDocument(nullptr);
        SetAppProfile(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(m_strDir, ec);
    }
    void ResetMailbox()
    {
        std::error_code ec;
        std::filesystem::remove_all(Mailbox(), ec);
        ::mkdir(Mailbox().c_str(), 0755);
    }
    std::string Mailbox() const { return m_strDir + "/root/ann"; }

    std::string m_strDir;
    CProfile m_profile;
    CKelvraDoc m_doc;
    CDocumentStoreContext m_storeContext{&m_doc};
};

static const std::string& MessageText()
{
    static const std::string strText = [] {
        std::string str = "Subject: benchmark\r\nFrom: bench@pc7\r\n\r\n";
        while (str.size() < 2000)
            str += "A line of an ordinary message body, about sixty bytes long.\r\n";
        return str;
    }();
    return strText;
}

static bool DeliverOnce()
{
    CMailServer server;
    std::string strText = MessageText(), strNote;
    if (!server.NewMail() || server.OpenMailbox("ann@pc7") != 0 || !server.SaveMessage(strText, strNote))
        return false;
    const int nLast = server.m_nLastNumber;
    if (!server.LoadIndex(false))
        return false;
    server.m_nLastNumber = nLast;
    return server.SaveIndex();
}

// Deliveries that end together and share one round of syncs (CDeliveryBatch), by the
// batch size: the cost per delivery falls as the syncs are shared.
static void BM_DeliverSharingSyncs(benchmark::State& state)
{
    CBenchStore store;
    const int nBatch = static_cast<int>(state.range(0));
    int nInBox = 0;
    for (auto _ : state) {
        if (nInBox + nBatch > kMessagesPerMailbox) {
            state.PauseTiming();
            store.ResetMailbox();
            nInBox = 0;
            state.ResumeTiming();
        }
        CDeliveryBatch batch;
        for (int i = 0; i < nBatch; ++i) {
            std::string strText = MessageText(), strNote;
            if (batch.Add("ann@pc7", strText) < 0) {
                state.SkipWithError("delivery failed");
                return;
            }
        }
        for (const CDeliveryBatch::COutcome& outcome : batch.Commit())
            if (outcome.m_nResult != CDeliveryBatch::stored) {
                state.SkipWithError("commit failed");
                return;
            }
        nInBox += nBatch;
    }
    state.SetItemsProcessed(state.iterations() * nBatch);
}
BENCHMARK(BM_DeliverSharingSyncs)->Arg(1)->Arg(10)->Arg(20)->Arg(50)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

static void BM_DeliverThroughStore(benchmark::State& state)
{
    CBenchStore store;
    int nInBox = 0;
    for (auto _ : state) {
        if (nInBox == kMessagesPerMailbox) {
            state.PauseTiming();
            store.ResetMailbox();
            nInBox = 0;
            state.ResumeTiming();
        }
        if (!DeliverOnce()) {
            state.SkipWithError("delivery failed");
            break;
        }
        ++nInBox;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverThroughStore)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

static void WriteAndSync(int fd, const std::string& strBytes)
{
    if (::write(fd, strBytes.data(), strBytes.size()) != static_cast<ssize_t>(strBytes.size()) ||
        ::fsync(fd) != 0)
        throw std::runtime_error("write or fsync failed");
    ::close(fd);
}

static void SyncDirectory(const std::string& strDir)
{
    const int fd = ::open(strDir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(fd);
    ::close(fd);
}

// The same files with the same sizes, written by bare system calls: message file with
// its fsync, then an index of the size the store's would have, replaced by rename.
static void BM_DiskWriteFsyncRenameCycle(benchmark::State& state)
{
    CBenchStore store;
    const std::string strDir = store.Mailbox();
    int nInBox = 0;
    for (auto _ : state) {
        if (nInBox == kMessagesPerMailbox) {
            state.PauseTiming();
            store.ResetMailbox();
            nInBox = 0;
            state.ResumeTiming();
        }
        ++nInBox;
        const std::string strMessage = strDir + "/ann." + std::to_string(nInBox);
        WriteAndSync(::open(strMessage.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), MessageText());
        // An index record is about 100 bytes here.
        const std::string strIndex(4 + 100 * static_cast<size_t>(nInBox), 'i');
        const std::string strTemp = strDir + "/ann.mbx.tmp";
        WriteAndSync(::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), strIndex);
        ::rename(strTemp.c_str(), (strDir + "/ann.mbx").c_str());
        SyncDirectory(strDir);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiskWriteFsyncRenameCycle)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// One file of the message's size: temporary file, write, fsync, rename, directory
// fsync. Two syncs: no delivery that writes its message and an index can beat it.
static void BM_DiskOneFileCycle(benchmark::State& state)
{
    CBenchStore store;
    const std::string strDir = store.Mailbox();
    int nInBox = 0;
    for (auto _ : state) {
        if (nInBox == kMessagesPerMailbox) {
            state.PauseTiming();
            store.ResetMailbox();
            nInBox = 0;
            state.ResumeTiming();
        }
        ++nInBox;
        const std::string strTemp = strDir + "/probe.tmp";
        WriteAndSync(::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), MessageText());
        ::rename(strTemp.c_str(), (strDir + "/probe." + std::to_string(nInBox)).c_str());
        SyncDirectory(strDir);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiskOneFileCycle)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// A message of about nBytes, in lines as a sender would write them.
static std::string SizedText(size_t nBytes)
{
    std::string str = "Subject: benchmark\r\nFrom: bench@pc7\r\n\r\n";
    while (str.size() + 62 <= nBytes)
        str += "A line of an ordinary message body, about sixty bytes long.\r\n";
    str.append(nBytes > str.size() ? nBytes - str.size() : 0, 'x');
    return str;
}

// One delivery through the store (a round of one), then one bare cycle of a file of
// the same size: temporary file, write, fsync, rename, directory fsync. Taking turns
// lets a shared disk's drift touch both alike; "ratio" is deliveries/s over cycles/s.
static void BM_DeliveryBesideDiskCycle(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    CBenchStore store;
    const std::string strText = SizedText(static_cast<size_t>(state.range(0)));
    const std::string strProbe = store.m_strDir + "/probe";
    ::mkdir(strProbe.c_str(), 0755);
    Clock::duration delivering{}, cycling{};
    int nInBox = 0;
    for (auto _ : state) {
        if (nInBox == kMessagesPerMailbox) {
            state.PauseTiming();
            store.ResetMailbox();
            std::filesystem::remove_all(strProbe);
            ::mkdir(strProbe.c_str(), 0755);
            nInBox = 0;
            state.ResumeTiming();
        }
        ++nInBox;
        const Clock::time_point t0 = Clock::now();
        CDeliveryBatch batch;
        std::string strCopy = strText, strNote;
        if (batch.Add("ann@pc7", strCopy) < 0 || batch.Commit().at(0).m_nResult != CDeliveryBatch::stored) {
            state.SkipWithError("delivery failed");
            return;
        }
        const Clock::time_point t1 = Clock::now();
        const std::string strTemp = strProbe + "/probe.tmp";
        WriteAndSync(::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), strText);
        ::rename(strTemp.c_str(), (strProbe + "/probe." + std::to_string(nInBox)).c_str());
        SyncDirectory(strProbe);
        cycling += Clock::now() - t1;
        delivering += t1 - t0;
    }
    const double n = static_cast<double>(state.iterations());
    const double dDeliver = std::chrono::duration<double>(delivering).count();
    const double dCycle = std::chrono::duration<double>(cycling).count();
    if (dDeliver > 0 && dCycle > 0) {
        state.counters["deliveries/s"] = n / dDeliver;
        state.counters["cycles/s"] = n / dCycle;
        state.counters["ratio"] = dCycle / dDeliver;
    }
}
BENCHMARK(BM_DeliveryBesideDiskCycle)->Arg(1024)->Arg(102400)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

static void BM_LoadIndexOf999(benchmark::State& state)
{
    CBenchStore store;
    for (int i = 0; i < 999; ++i)
        if (!DeliverOnce()) {
            state.SkipWithError("setup delivery failed");
            return;
        }
    for (auto _ : state) {
        CMailServer server;
        server.SelectMailbox("ann", nullptr);
        if (!server.LoadIndex(false) || server.m_pMails->size() != 999) {
            state.SkipWithError("index load failed");
            break;
        }
        benchmark::DoNotOptimize(server.m_pMails);
    }
}
BENCHMARK(BM_LoadIndexOf999)->Unit(benchmark::kMicrosecond);

// A full argon2id pass: every first log-on and every wrong password costs this.
static void BM_CheckPassword(benchmark::State& state)
{
    CKelvraDoc doc;
    doc.m_passwords.SetAt("ann", HashPassword("benchmark password"));
    for (auto _ : state)
        benchmark::DoNotOptimize(doc.CheckPassword("ann", "wrong password"));
}
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMillisecond);

// A log-on repeated with the right password, confirmed from memory.
static void BM_CheckPasswordAgain(benchmark::State& state)
{
    CKelvraDoc doc;
    doc.m_passwords.SetAt("ann", HashPassword("benchmark password"));
    doc.CheckPassword("ann", "benchmark password");
    for (auto _ : state)
        benchmark::DoNotOptimize(doc.CheckPassword("ann", "benchmark password"));
}
BENCHMARK(BM_CheckPasswordAgain)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
