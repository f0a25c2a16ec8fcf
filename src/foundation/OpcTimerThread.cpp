/*
 * Runs a thread that hands its target a tick number and a snapshot of the registered message ids,
 * roughly once per TICK_MS. Ids, stop flag and event belong to the run, so a new run starts with
 * no ids. Add and Remove edit the list under the run's lock, while Stop takes the run out of its
 * slot before ending it.
 */
#include "foundation/OpcTimerThread.h"

#include "foundation/OpcMessage.h"
#include "foundation/OpcMtaScope.h"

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

COpcTimerThread::COpcTimerThread(IOpcTickTarget& target) : m_target(target)
{
}

COpcTimerThread::~COpcTimerThread()
{
    Stop();
}

// Shortens the pause by what the last pass, pause included, took beyond TICK_MS: a pass of TICK_MS
// + 5 gives TICK_MS - 5, and one of twice TICK_MS or more gives 0.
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
    return m_run.Install([&] {
        COpcRefPtr<CRun> run = OpcMakeRef<CRun>(m_target);
        return run->Launch(ThreadMain) ? run : COpcRefPtr<CRun>();
    });
}

void COpcTimerThread::Add(const COpcMessage& message)
{
    m_run.WithRun([&](CRun& run) {
        COpcLock runLock(run.m_lock);
        run.m_ids.push_back(message.GetId());
    });
}

void COpcTimerThread::Remove(DWORD messageId)
{
    m_run.WithRun([&](CRun& run) {
        COpcLock runLock(run.m_lock);
        auto found = std::find(run.m_ids.begin(), run.m_ids.end(), messageId);
        // Erases one occurrence, so an id added twice needs two removals.
        if (found != run.m_ids.end()) run.m_ids.erase(found);
    });
}

void COpcTimerThread::Stop()
{
    COpcRefPtr<CRun> run = m_run.Replace();
    if (!run) return;
    {
        COpcLock runLock(run->m_lock);
        run->m_ids.clear();
        run->m_stopRequested = true;
    }
    // The flag is set before the event, so the woken thread finds it.
    SetEvent(run->m_event);
    // On the tick thread itself this wait would never end; there the loop breaks at its next check
    // of the flag.
    if (!run->IsCurrentThread()) WaitForSingleObject(run->m_thread, INFINITE);
}

DWORD COpcTimerThread::GetThreadId() const
{
    DWORD id = 0;
    m_run.WithRun([&](const CRun& run) { id = run.m_threadId; });
    return id;
}

std::vector<DWORD> COpcTimerThread::GetIds() const
{
    std::vector<DWORD> ids;
    m_run.WithRun([&](const CRun& run) {
        COpcLock runLock(run.m_lock);
        ids = run.m_ids;
    });
    return ids;
}

DWORD WINAPI COpcTimerThread::ThreadMain(LPVOID parameter)
{
    const COpcRefPtr<CRun> run = COpcRefPtr<CRun>::Adopt(static_cast<CRun*>(parameter));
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
                // Held for the copy only, so Add and Remove need not wait for the target; an id
                // removed after the copy is still passed on this tick.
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
    return 0;
}
