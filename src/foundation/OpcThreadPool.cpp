#include "foundation/OpcThreadPool.h"

#include "foundation/OpcMtaScope.h"

// One run of the pool, from Start to Stop: what the run's threads share. Each
// thread holds a reference, so a thread still finishing after Stop (or after
// the pool is gone) only ever touches its own run.
class COpcThreadPool::CRun : public COpcRefCounted
{
public:
    explicit CRun(DWORD stallMs) : m_stallMs(stallMs) {}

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
        StartThreads(1);
        return nullptr;
    }

    void CheckStalls()
    {
        COpcLock lock(m_lock);
        if (m_stopping || m_queue.empty()) return;
        StartThreads(m_queue.size());
    }

    void SetStallThreshold(DWORD milliseconds)
    {
        COpcLock lock(m_lock);
        m_stallMs = milliseconds;
    }

    // Ends the run: no more queueing, parked threads wake and end. Returns
    // the messages still queued, also those waiting for a busy callback, for
    // the caller to destroy outside every lock (releasing a callback may
    // reach the server object).
    CQueue BeginStop()
    {
        COpcLock lock(m_lock);
        CQueue undelivered;
        if (m_stopping) return undelivered;
        m_stopping = true;
        undelivered.swap(m_queue);
        for (CWorker* worker = m_workers; worker != nullptr; worker = worker->next)
        {
            undelivered.splice(undelivered.end(), worker->following);
        }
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
    // A pool thread as the run sees it, kept on the thread's own stack and
    // linked into the run while the thread lives, so that it costs no
    // allocation. A thread owns the callback of the message it executes until
    // it has also executed the ones that arrived for that callback meanwhile.
    struct CWorker
    {
        CWorker* next = nullptr;
        IOpcMessageCallback* callback = nullptr;
        bool owning = false;
        bool executing = false;
        ULONGLONG enteredAt = 0;  // when its current message began
        CQueue following;         // the callback's next messages, in their order
    };

    ~CRun() override
    {
        if (m_wakeUp != nullptr) CloseHandle(m_wakeUp);
        if (m_threadEnded != nullptr) CloseHandle(m_threadEnded);
    }

    // ---- under the lock ------------------------------------------------------------

    CWorker* FindOwner(IOpcMessageCallback* callback) const
    {
        for (CWorker* worker = m_workers; worker != nullptr; worker = worker->next)
        {
            if (worker->owning && worker->callback == callback) return worker;
        }
        return nullptr;
    }

    LONG CountStalled(ULONGLONG now) const
    {
        LONG stalled = 0;
        for (const CWorker* worker = m_workers; worker != nullptr; worker = worker->next)
        {
            if (worker->executing && now - worker->enteredAt >= m_stallMs) ++stalled;
        }
        return stalled;
    }

    // The threads that count against MAX_THREADS: parked, starting or inside
    // a message for less than the stall threshold.
    LONG CountedThreads(ULONGLONG now) const { return m_threadCount - CountStalled(now); }

    // Starts up to wanted threads, as long as none is parked (it would take
    // the message itself) and the limits allow.
    void StartThreads(size_t wanted)
    {
        const ULONGLONG now = GetTickCount64();
        for (size_t started = 0; started < wanted; ++started)
        {
            if (m_idleCount != 0 || m_threadCount >= THREAD_CAP || CountedThreads(now) >= MAX_THREADS) return;
            if (!StartThread()) return;
        }
    }

    // The new thread holds a reference on the run.
    bool StartThread()
    {
        HANDLE thread = OpcStartThreadWith(this, ThreadMain);
        if (thread == nullptr) return false;
        CloseHandle(thread);
        ++m_threadCount;
        return true;
    }

    // The next message the worker may execute: the next one of its own
    // callback, or else the first queued one whose callback no thread owns.
    // Those passed over join their owner's messages; none moves ahead of
    // another of its callback, since the owner's were all queued earlier.
    std::unique_ptr<COpcMessage> TakeNext(CWorker& self)
    {
        if (!self.following.empty()) return TakeFront(self.following);
        while (!m_queue.empty())
        {
            IOpcMessageCallback* callback = m_queue.front()->GetCallback();
            CWorker* owner = FindOwner(callback);
            if (owner == nullptr)
            {
                self.callback = callback;
                self.owning = true;
                return TakeFront(m_queue);
            }
            owner->following.splice(owner->following.end(), m_queue, m_queue.begin());
        }
        return nullptr;
    }

    static std::unique_ptr<COpcMessage> TakeFront(CQueue& queue)
    {
        std::unique_ptr<COpcMessage> message = std::move(queue.front());
        queue.pop_front();
        return message;
    }

    void Enlist(CWorker& worker)
    {
        worker.next = m_workers;
        m_workers = &worker;
    }

    void Delist(CWorker& worker)
    {
        for (CWorker** link = &m_workers; *link != nullptr; link = &(*link)->next)
        {
            if (*link != &worker) continue;
            *link = worker.next;
            return;
        }
    }

    // ---- the pool thread -----------------------------------------------------------

    static DWORD WINAPI ThreadMain(LPVOID parameter)
    {
        const COpcRefPtr<CRun> run = COpcRefPtr<CRun>::Adopt(static_cast<CRun*>(parameter));
        COpcMtaScope apartment;
        t_currentRun = run.Get();
        run->Work();
        t_currentRun = nullptr;
        return 0;
    }

    // Delivers messages and parks on the wake-up event in between, until the
    // run stops, another thread is parked already, or enough threads that
    // count are there without it.
    void Work()
    {
        CWorker self;
        COpcLock lock(m_lock);
        Enlist(self);
        while (!m_stopping)
        {
            std::unique_ptr<COpcMessage> message = TakeNext(self);
            if (message)
            {
                Execute(self, std::move(message), lock);
                if (self.following.empty() && CountedThreads(GetTickCount64()) > MAX_THREADS) break;
                continue;
            }
            // Nothing this thread may execute: the queue is empty now.
            if (m_idleCount >= MAX_IDLE) break;
            ++m_idleCount;
            lock.Unlock();
            const DWORD waited = WaitForSingleObject(m_wakeUp, INFINITE);
            lock.Lock();
            --m_idleCount;
            if (waited != WAIT_OBJECT_0) break;
            if (m_queue.empty()) ResetEvent(m_wakeUp);
        }
        Delist(self);
        --m_threadCount;
        SetEvent(m_threadEnded);
    }

    // Executes and destroys the message outside the lock. The worker owns its
    // callback until this returns, so its next messages wait for it.
    void Execute(CWorker& self, std::unique_ptr<COpcMessage> message, COpcLock& lock)
    {
        self.executing = true;
        self.enteredAt = GetTickCount64();
        lock.Unlock();
        OpcRunWorkItem([&message] { message->Execute(); });
        message.reset();
        lock.Lock();
        self.executing = false;
        if (self.following.empty()) self.owning = false;
    }

    static thread_local CRun* t_currentRun;

    COpcSynchObject m_lock;
    HANDLE m_wakeUp = nullptr;
    HANDLE m_threadEnded = nullptr;
    CQueue m_queue;
    CWorker* m_workers = nullptr;
    DWORD m_stallMs;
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
    COpcRefPtr<CRun> run = OpcMakeRef<CRun>(m_stallMs.load());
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

void COpcThreadPool::CheckStalls()
{
    m_run.WithRun([](CRun& run) { run.CheckStalls(); });
}

void COpcThreadPool::Stop()
{
    StopRun(m_run.Replace());
}

void COpcThreadPool::SetStallThreshold(DWORD milliseconds)
{
    m_stallMs = milliseconds;
    m_run.WithRun([milliseconds](CRun& run) { run.SetStallThreshold(milliseconds); });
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
