// platform/WorkQueue.cpp
//
// CWorkQueue over a mutex, two condition variables and an eventfd (the rules are in the
// header). The eventfd is watched by the reactor as a shell descriptor, so done
// functions run from the outer loop, in the same turn structure as every other handler.
#include "platform/WorkQueue.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/Exception.h"
#include "platform/Reactor.h"

CWorkQueue::CWorkQueue(const std::string& strName, int nThreads)
    : m_strName(strName), m_nThreads(std::max(1, nThreads))
{
    m_fdDone = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fdDone < 0)
        throw CFileException(CFileException::CauseFromErrno(errno), errno, "eventfd");
    CReactor::Get().WatchDescriptor(m_fdDone, [this] { DeliverDone(); });
}

CWorkQueue::~CWorkQueue()
{
    Stop(-1);
    CReactor::Get().UnwatchDescriptor(m_fdDone);
    ::close(m_fdDone);
}

int CWorkQueue::ThreadsForCores(int nMax)
{
    const int nCores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(nCores, 1, std::max(1, nMax));
}

// Each job queued is matched by a thread waiting to take it; one more than there are
// waiting threads starts another. A thread woken but not yet running still counts as
// waiting, with its job still queued, so the two numbers stay matched.
bool CWorkQueue::Submit(std::function<void()> fnWork, std::function<void()> fnDone)
{
    bool bStartOne = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStopping)
            return false;
        m_jobs.push_back(CJob{std::move(fnWork), std::move(fnDone)});
        bStartOne = m_jobs.size() > m_nWaiting && m_threads.size() < static_cast<size_t>(m_nThreads);
    }
    ++m_nPending;
    if (bStartOne) {
        m_threads.emplace_back([this] { ThreadMain(); });
        // At most 15 characters fit a thread's name.
        pthread_setname_np(m_threads.back().native_handle(), m_strName.substr(0, 15).c_str());
    }
    m_workReady.notify_one();
    return true;
}

static thread_local bool t_bQueueThread = false;

bool CWorkQueue::IsQueueThread() { return t_bQueueThread; }

void CWorkQueue::ThreadMain()
{
    t_bQueueThread = true;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_nWaiting;
        m_workReady.wait(lock, [this] { return m_bStopping || !m_jobs.empty(); });
        --m_nWaiting;
        if (m_bStopping)
            return;
        CJob job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        std::string strFailure;
        try {
            job.m_fnWork();
        } catch (const std::exception& e) {
            strFailure = e.what();
        } catch (...) {
            strFailure = "unknown";
        }
        job.m_fnWork = nullptr;          // its captured data is released off the loop
        lock.lock();
        if (!strFailure.empty()) {
            // Reported on the loop thread, where the sink lives; the done function still
            // runs, so its owner gets an answer (its result data says nothing succeeded).
            job.m_fnDone = [strName = m_strName, strFailure, fnDone = std::move(job.m_fnDone)] {
                if (CSocketSink* pSink = CReactor::Get().GetSink())
                    pSink->ReportDispatchFailure("Exception in " + strName + " job: " + strFailure);
                if (fnDone)
                    fnDone();
            };
        }
        m_done.push_back(std::move(job.m_fnDone));
        Announce();
        m_doneReady.notify_all();
    }
}

// Called with m_mutex held.
void CWorkQueue::Announce()
{
    const uint64_t nOne = 1;
    // The counter only has to be non-zero; a full counter is readable already.
    [[maybe_unused]] const ssize_t n = ::write(m_fdDone, &nOne, sizeof nOne);
}

bool CWorkQueue::DeliverDone()
{
    uint64_t nValue = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_fdDone, &nValue, sizeof nValue);
    std::deque<std::function<void()>> done;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        done.swap(m_done);
    }
    bool bRan = false;
    for (std::function<void()>& fn : done) {
        --m_nPending;
        bRan = true;
        if (!fn)
            continue;
        try {
            fn();
        } catch (const std::exception& e) {
            if (CSocketSink* pSink = CReactor::Get().GetSink())
                pSink->ReportDispatchFailure("Exception in " + m_strName + " done: " + e.what());
        }
    }
    return bRan;
}

bool CWorkQueue::Drain(int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        DeliverDone();
        if (m_nPending <= 0)
            return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_done.empty())
            continue;
        if (nTimeoutMs < 0) {
            m_doneReady.wait(lock, [this] { return !m_done.empty(); });
        } else if (!m_doneReady.wait_until(lock, deadline, [this] { return !m_done.empty(); })) {
            return false;
        }
    }
}

void CWorkQueue::Stop(int nTimeoutMs)
{
    if (!m_threads.empty())
        Drain(nTimeoutMs);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
        m_jobs.clear();
    }
    m_workReady.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
    m_threads.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done.clear();
    m_nPending = 0;
}

int CWorkQueue::GetPending() const { return m_nPending; }

void CWorkQueue::Abandon()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
        m_jobs.clear();
    }
    m_workReady.notify_all();
    for (std::thread& thread : m_threads)
        thread.detach();
    m_threads.clear();
}
