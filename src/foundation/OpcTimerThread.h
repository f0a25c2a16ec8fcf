#pragma once

#include "foundation/OpcWorkerRun.h"

#include <windows.h>

#include <vector>

class COpcMessage;

// IOpcTickTarget
//
// Called by the tick thread about every 100 ms with the tick number (from 0)
// and its own copy of the subscription ids, in order of addition; the callee
// may take ids off the copy as it works through them.
class IOpcTickTarget
{
public:
    virtual void ProcessSubscriptions(ULONGLONG tick, std::vector<DWORD>& ids) = 0;

protected:
    ~IOpcTickTarget() = default;
};

// COpcTimerThread
//
// The tick thread of the subscriptions. The pause before each tick makes up
// for the work of the previous one: the time since the last mark beyond
// 100 ms is taken off the next pause. Stop returns when the thread has ended
// (at once, without waiting through the pause); called from the tick thread
// itself it returns at once and the thread ends after the current tick.
class COpcTimerThread
{
public:
    static constexpr DWORD TICK_MS = 100;

    explicit COpcTimerThread(IOpcTickTarget& target);
    ~COpcTimerThread();

    COpcTimerThread(const COpcTimerThread&) = delete;
    COpcTimerThread& operator=(const COpcTimerThread&) = delete;

    // False when a thread runs already or cannot be started.
    bool Start();

    // Appends the message's id, or removes the first entry equal to the id;
    // both do nothing while no thread runs.
    void Add(const COpcMessage& message);
    void Remove(DWORD messageId);

    void Stop();

    // 0 when no thread runs.
    DWORD GetThreadId() const;

    // The ids in order of addition (for diagnostics and tests).
    std::vector<DWORD> GetIds() const;

    // The pause before the next tick, given the milliseconds since the last
    // mark (none before the first tick): 100 ms, less what the last pause and
    // the work after it took beyond 100 ms, never below 0.
    static DWORD ComputePause(bool hasMark, double elapsedMs);

private:
    class CRun;

    static DWORD WINAPI ThreadMain(LPVOID parameter);

    IOpcTickTarget& m_target;
    COpcWorkerSlot<CRun> m_run;
};
