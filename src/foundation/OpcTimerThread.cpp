#include "foundation/OpcTimerThread.h"

#include "foundation/OpcMessage.h"
#include "foundation/OpcMtaScope.h"
#include "foundation/OpcWorkerRun.h"

#include <algorithm>

// One run of the tick thread; its event is set by Stop, so that the thread
// leaves its pause at once.
class COpcTimerThread::CRun : public COpcWorkerRun
{
public:
    explicit CRun(IOpcTickTarget& target) : m_target(target) {}

    IOpcTickTarget& m_target;
    COpcSynchObject m_lock;
    std::vector<DWORD> m_ids;
    bool m_stopRequested = false;
};

COpcTimerThread::COpcTimerThread(IOpcTickTarget& target) : m_target(target), m_run(nullptr)
{
}

COpcTimerThread::~COpcTimerThread()
{
    Stop();
}

DWORD COpcTimerThread::ComputePause(bool hasMark, double elapsedMs)
{
    if (!hasMark) return TICK_MS;
    const double over = elapsedMs - TICK_MS;
    if (over <= 0) return TICK_MS;
    if (over >= TICK_MS) return 0;
    return TICK_MS - static_cast<DWORD>(over);
}

bool COpcTimerThread::Start()
{
    COpcLock lock(m_lock);
    if (m_run != nullptr) return false;

    CRun* run = new CRun(m_target);
    if (!run->Launch(ThreadMain)) return false;
    m_run = run;
    return true;
}

void COpcTimerThread::Add(const COpcMessage& message)
{
    COpcLock lock(m_lock);
    if (m_run == nullptr) return;
    COpcLock runLock(m_run->m_lock);
    m_run->m_ids.push_back(message.GetId());
}

void COpcTimerThread::Remove(DWORD messageId)
{
    COpcLock lock(m_lock);
    if (m_run == nullptr) return;
    COpcLock runLock(m_run->m_lock);
    std::vector<DWORD>& ids = m_run->m_ids;
    auto found = std::find(ids.begin(), ids.end(), messageId);
    if (found != ids.end()) ids.erase(found);
}

void COpcTimerThread::Stop()
{
    CRun* run;
    {
        COpcLock lock(m_lock);
        run = m_run;
        m_run = nullptr;
    }
    if (run == nullptr) return;
    {
        COpcLock runLock(run->m_lock);
        run->m_ids.clear();
        run->m_stopRequested = true;
    }
    SetEvent(run->m_event);
    if (GetCurrentThreadId() != run->m_threadId) WaitForSingleObject(run->m_thread, INFINITE);
    run->Release();
}

DWORD COpcTimerThread::GetThreadId() const
{
    COpcLock lock(m_lock);
    return (m_run != nullptr) ? m_run->m_threadId : 0;
}

std::vector<DWORD> COpcTimerThread::GetIds() const
{
    COpcLock lock(m_lock);
    if (m_run == nullptr) return {};
    COpcLock runLock(m_run->m_lock);
    return m_run->m_ids;
}

DWORD WINAPI COpcTimerThread::ThreadMain(LPVOID parameter)
{
    CRun* run = static_cast<CRun*>(parameter);
    {
        COpcMtaScope apartment;
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        LARGE_INTEGER mark = {};
        bool hasMark = false;
        ULONGLONG tick = 0;

        for (;;)
        {
            double elapsedMs = 0;
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            if (hasMark) elapsedMs = static_cast<double>(now.QuadPart - mark.QuadPart) * 1000.0 / frequency.QuadPart;
            const DWORD pause = ComputePause(hasMark, elapsedMs);
            mark = now;
            hasMark = true;
            WaitForSingleObject(run->m_event, pause);

            std::vector<DWORD> ids;
            bool copied = false;
            {
                COpcLock lock(run->m_lock);
                if (run->m_stopRequested) break;
                copied = OpcRunWorkItem([&] { ids = run->m_ids; });
            }
            // Without memory for the copy this tick is skipped; the next one
            // serves every subscription again.
            if (copied) OpcRunWorkItem([&] { run->m_target.ProcessSubscriptions(tick, ids); });
            ++tick;
        }
    }
    run->Release();
    return 0;
}
