#pragma once

#include "foundation/OpcBoundaryGuard.h"
#include "foundation/OpcSynchObject.h"
#include "foundation/OpcRefCounted.h"

// Starts a thread on threadMain with a reference of its own on run, which
// threadMain takes over with COpcRefPtr<T>::Adopt. Null when the thread cannot
// be created; the caller closes the handle.
template <class T>
HANDLE OpcStartThreadWith(T* run, LPTHREAD_START_ROUTINE threadMain, DWORD* threadId = nullptr)
{
    COpcRefPtr<T> forThread = COpcRefPtr<T>::Share(run);
    HANDLE thread = CreateThread(nullptr, 0, threadMain, forThread.Get(), 0, threadId);
    if (thread != nullptr) forThread.Detach();
    return thread;
}

// COpcWorkerRun
//
// One run of a single worker thread, shared by the worker object and its
// thread: the thread holds a reference of its own, so it may finish after Stop
// returned (a stop made on the thread itself) without touching the worker
// object. Each run has one manual-reset event whose meaning its worker gives it.
class COpcWorkerRun : public COpcRefCounted
{
public:
    HANDLE m_event = nullptr;
    HANDLE m_thread = nullptr;
    DWORD m_threadId = 0;

    // Creates the event and starts the thread; false when either fails.
    bool Launch(LPTHREAD_START_ROUTINE threadMain)
    {
        m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (m_event == nullptr) return false;
        m_thread = OpcStartThreadWith(this, threadMain, &m_threadId);
        return m_thread != nullptr;
    }

    bool IsCurrentThread() const { return GetCurrentThreadId() == m_threadId; }

protected:
    ~COpcWorkerRun() override
    {
        if (m_event != nullptr) CloseHandle(m_event);
        if (m_thread != nullptr) CloseHandle(m_thread);
    }
};

// COpcWorkerSlot
//
// The lifecycle every worker object shares: Start installs a run, Stop takes
// it out (and the worker ends it outside the lock, where its threads may still
// call back into the worker), and everything in between looks at the run that
// is installed under the slot's lock.
template <class TRun>
class COpcWorkerSlot
{
public:
    // Installs the run begin() makes and launches, unless one is installed
    // already; false then, or when begin() gives none.
    template <class TBegin>
    bool Install(TBegin begin)
    {
        COpcLock lock(m_lock);
        if (m_run) return false;
        m_run = begin();
        return static_cast<bool>(m_run);
    }

    // Puts run in place of the installed one, which it returns (none, to stop).
    COpcRefPtr<TRun> Replace(COpcRefPtr<TRun> run = COpcRefPtr<TRun>())
    {
        COpcLock lock(m_lock);
        std::swap(m_run, run);
        return run;
    }

    // Calls use(run) under the lock; false when no run is installed.
    template <class TUse>
    bool WithRun(TUse use) const
    {
        COpcLock lock(m_lock);
        if (!m_run) return false;
        use(*m_run);
        return true;
    }

private:
    mutable COpcSynchObject m_lock;
    COpcRefPtr<TRun> m_run;
};
