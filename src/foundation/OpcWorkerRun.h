#pragma once

#include "foundation/OpcBoundaryGuard.h"
#include "foundation/OpcRefCounted.h"

// COpcWorkerRun
//
// One run of a worker thread, shared by the worker object and its thread: the
// thread holds a reference of its own, so it may finish after Stop returned (a
// stop made on the thread itself) without touching the worker object. Each run
// has one manual-reset event whose meaning its worker gives it.
class COpcWorkerRun : public COpcRefCounted
{
public:
    HANDLE m_event = nullptr;
    HANDLE m_thread = nullptr;
    DWORD m_threadId = 0;

    // Creates the event and the thread; on failure the caller's reference is
    // released too, so the caller just drops the pointer.
    bool Launch(LPTHREAD_START_ROUTINE threadMain)
    {
        m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (m_event == nullptr)
        {
            Release();
            return false;
        }
        AddRef();
        m_thread = CreateThread(nullptr, 0, threadMain, this, 0, &m_threadId);
        if (m_thread == nullptr)
        {
            Release();
            Release();
            return false;
        }
        return true;
    }

protected:
    ~COpcWorkerRun() override
    {
        if (m_event != nullptr) CloseHandle(m_event);
        if (m_thread != nullptr) CloseHandle(m_thread);
    }
};
