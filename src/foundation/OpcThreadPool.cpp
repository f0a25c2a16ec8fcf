#include "foundation/OpcThreadPool.h"

#include "foundation/OpcMtaScope.h"

// One run of the pool, from Start to Stop: what the run's threads share. Each
// thread holds a reference, so a thread still finishing after Stop (or after
// the pool is gone) only ever touches its own run.
class COpcThreadPool::CRun : public COpcRefCounted
{
public:
    // False when the run's events cannot be created.
    bool Create()
    {
        m_wakeUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_threadEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return m_wakeUp != nullptr && m_threadEnded != nullptr;
    }

    std::unique_ptr<COpcMessage> Queue(std::unique_ptr<COpcMessage> message)
    {
        COpcLock lock(m_lock);
        if (m_stopping) return message;
        const bool wasEmpty = m_queue.empty();
        try
        {
            // A node that cannot be allocated leaves the message untouched.
            m_queue.emplace_back(std::move(message));
        }
        catch (const std::bad_alloc&)
        {
            return message;
        }
        // The event is reset only under this lock once the queue is empty, so
        // a queue that held messages has it set already (a system call saved
        // per message of a burst).
        if (wasEmpty) SetEvent(m_wakeUp);
        if (m_idleCount == 0 && m_threadCount < MAX_THREADS) StartThread();
        return nullptr;
    }

    // Ends the run: no more queueing, parked threads wake and end. Returns
    // the messages still queued, for the caller to destroy outside every lock
    // (releasing a callback may reach the server object).
    CQueue BeginStop()
    {
        COpcLock lock(m_lock);
        CQueue undelivered;
        if (m_stopping) return undelivered;
        m_stopping = true;
        undelivered.swap(m_queue);
        SetEvent(m_wakeUp);
        return undelivered;
    }

    // Waits until every thread of the run has ended, but the caller's own
    // when the caller is one of them.
    void WaitForThreads()
    {
        COpcLock lock(m_lock);
        const LONG self = (t_currentRun == this) ? 1 : 0;
        while (m_threadCount > self)
        {
            ResetEvent(m_threadEnded);
            lock.Unlock();
            WaitForSingleObject(m_threadEnded, INFINITE);
            lock.Lock();
        }
    }

    LONG GetThreadCount() const
    {
        COpcLock lock(m_lock);
        return m_threadCount;
    }

    LONG GetIdleCount() const
    {
        COpcLock lock(m_lock);
        return m_idleCount;
    }

private:
    ~CRun() override
    {
        if (m_wakeUp != nullptr) CloseHandle(m_wakeUp);
        if (m_threadEnded != nullptr) CloseHandle(m_threadEnded);
    }

    // Called with the lock held. The new thread holds a reference on the run.
    void StartThread()
    {
        HANDLE thread = OpcStartThreadWith(this, ThreadMain);
        if (thread == nullptr) return;
        CloseHandle(thread);
        ++m_threadCount;
    }

    static DWORD WINAPI ThreadMain(LPVOID parameter)
    {
        const COpcRefPtr<CRun> run = COpcRefPtr<CRun>::Adopt(static_cast<CRun*>(parameter));
        COpcMtaScope apartment;
        t_currentRun = run.Get();
        run->Work();
        t_currentRun = nullptr;
        return 0;
    }

    // Parks on the wake-up event and delivers messages until the run stops or
    // another thread is parked already.
    void Work()
    {
        COpcLock lock(m_lock);
        for (;;)
        {
            // A thread that finds more queued after a delivery goes on
            // without parking first.
            if (m_queue.empty())
            {
                ++m_idleCount;
                lock.Unlock();
                const DWORD waited = WaitForSingleObject(m_wakeUp, INFINITE);
                lock.Lock();
                --m_idleCount;
                if (m_stopping || waited != WAIT_OBJECT_0) break;

                if (m_queue.empty())
                {
                    ResetEvent(m_wakeUp);
                    if (m_idleCount >= MAX_IDLE) break;
                    continue;
                }
            }
            if (m_stopping) break;

            std::unique_ptr<COpcMessage> message = std::move(m_queue.front());
            m_queue.pop_front();
            lock.Unlock();
            OpcRunWorkItem([&message] { message->Execute(); });
            message.reset();
            lock.Lock();
            if (m_queue.empty() && m_idleCount >= MAX_IDLE) break;
        }
        --m_threadCount;
        SetEvent(m_threadEnded);
    }

    static thread_local CRun* t_currentRun;

    COpcSynchObject m_lock;
    HANDLE m_wakeUp = nullptr;
    HANDLE m_threadEnded = nullptr;
    CQueue m_queue;
    LONG m_threadCount = 0;
    LONG m_idleCount = 0;
    bool m_stopping = false;
};

thread_local COpcThreadPool::CRun* COpcThreadPool::CRun::t_currentRun = nullptr;

COpcThreadPool::COpcThreadPool() = default;

COpcThreadPool::~COpcThreadPool()
{
    Stop();
}

bool COpcThreadPool::Start()
{
    Stop();
    COpcRefPtr<CRun> run = OpcMakeRef<CRun>();
    if (!run->Create()) return false;
    // A run another thread started meanwhile gives way to this one.
    StopRun(m_run.Replace(run));
    return true;
}

std::unique_ptr<COpcMessage> COpcThreadPool::Queue(std::unique_ptr<COpcMessage> message)
{
    if (!message) return message;
    m_run.WithRun([&](CRun& run) { message = run.Queue(std::move(message)); });
    return message;
}

void COpcThreadPool::Stop()
{
    StopRun(m_run.Replace());
}

// Outside the pool's lock: a delivery still running may queue into the pool,
// and destroying a message releases its callback, which may reach the server
// object.
void COpcThreadPool::StopRun(const COpcRefPtr<CRun>& run)
{
    if (!run) return;
    // The messages still queued go undelivered, before the wait for the
    // deliveries in progress.
    CQueue undelivered = run->BeginStop();
    undelivered.clear();
    run->WaitForThreads();
}

LONG COpcThreadPool::GetThreadCount() const
{
    LONG count = 0;
    m_run.WithRun([&](const CRun& run) { count = run.GetThreadCount(); });
    return count;
}

LONG COpcThreadPool::GetIdleCount() const
{
    LONG count = 0;
    m_run.WithRun([&](const CRun& run) { count = run.GetIdleCount(); });
    return count;
}
