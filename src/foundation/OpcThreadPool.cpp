#include "foundation/OpcThreadPool.h"

#include "foundation/OpcMessage.h"
#include "foundation/OpcMtaScope.h"
#include "foundation/OpcWorkerRun.h"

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

    bool Queue(COpcMessage* message)
    {
        COpcLock lock(m_lock);
        if (m_stopping) return false;
        m_queue.push_back(message);
        SetEvent(m_wakeUp);
        if (m_idleCount > 0 || m_threadCount >= MAX_THREADS) return true;
        return StartThread();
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
        for (COpcMessage* message : m_queue) delete message;
        if (m_wakeUp != nullptr) CloseHandle(m_wakeUp);
        if (m_threadEnded != nullptr) CloseHandle(m_threadEnded);
    }

    // Called with the lock held. The new thread holds a reference on the run.
    bool StartThread()
    {
        AddRef();
        HANDLE thread = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
        if (thread == nullptr)
        {
            Release();
            return false;
        }
        CloseHandle(thread);
        ++m_threadCount;
        return true;
    }

    static DWORD WINAPI ThreadMain(LPVOID parameter)
    {
        CRun* run = static_cast<CRun*>(parameter);
        {
            COpcMtaScope apartment;
            t_currentRun = run;
            run->Work();
            t_currentRun = nullptr;
        }
        run->Release();
        return 0;
    }

    // Parks on the wake-up event and delivers messages until the run stops or
    // another thread is parked already.
    void Work()
    {
        COpcLock lock(m_lock);
        for (;;)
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

            COpcMessage* message = m_queue.front();
            m_queue.pop_front();
            lock.Unlock();
            OpcRunWorkItem([message] { message->Execute(); });
            delete message;
            lock.Lock();
            if (m_idleCount >= MAX_IDLE) break;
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

COpcThreadPool::COpcThreadPool() : m_run(nullptr)
{
}

COpcThreadPool::~COpcThreadPool()
{
    Stop();
}

bool COpcThreadPool::Start()
{
    Stop();
    CRun* run = new CRun();
    if (!run->Create())
    {
        run->Release();
        return false;
    }
    // A run another thread started meanwhile gives way to this one.
    CRun* replaced;
    CQueue undelivered;
    {
        COpcLock lock(m_lock);
        replaced = m_run;
        m_run = run;
        if (replaced != nullptr) undelivered = replaced->BeginStop();
    }
    StopRun(replaced, undelivered);
    return true;
}

bool COpcThreadPool::Queue(COpcMessage* message)
{
    COpcLock lock(m_lock);
    if (m_run == nullptr || message == nullptr) return false;
    return m_run->Queue(message);
}

void COpcThreadPool::Stop()
{
    CRun* run;
    CQueue undelivered;
    {
        COpcLock lock(m_lock);
        run = m_run;
        m_run = nullptr;
        if (run != nullptr) undelivered = run->BeginStop();
    }
    StopRun(run, undelivered);
}

// Outside the pool's lock: a delivery still running may queue into the pool.
void COpcThreadPool::StopRun(CRun* run, CQueue& undelivered)
{
    for (COpcMessage* message : undelivered) delete message;
    if (run == nullptr) return;
    run->WaitForThreads();
    run->Release();
}

LONG COpcThreadPool::GetThreadCount() const
{
    COpcLock lock(m_lock);
    return (m_run != nullptr) ? m_run->GetThreadCount() : 0;
}

LONG COpcThreadPool::GetIdleCount() const
{
    COpcLock lock(m_lock);
    return (m_run != nullptr) ? m_run->GetIdleCount() : 0;
}
