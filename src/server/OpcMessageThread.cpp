#include "server/OpcMessageThread.h"

#include "foundation/OpcMtaScope.h"
#include "server/OpcRefCounted.h"

// One run of the message thread: the thread holds a reference, so it may
// finish after Stop returned (a stop from the thread itself) without touching
// the worker object.
class COpcMessageThread::CRun : public COpcRefCounted
{
public:
    explicit CRun(IOpcThreadMessageTarget& target) : m_target(target) {}

    IOpcThreadMessageTarget& m_target;
    HANDLE m_ready = nullptr;
    HANDLE m_thread = nullptr;
    DWORD m_threadId = 0;
    // Set by a stop made on the thread itself: pass nothing more on.
    bool m_abandoned = false;

private:
    ~CRun() override
    {
        if (m_ready != nullptr) CloseHandle(m_ready);
        if (m_thread != nullptr) CloseHandle(m_thread);
    }
};

COpcMessageThread::COpcMessageThread(IOpcThreadMessageTarget& target) : m_target(target), m_run(nullptr)
{
}

COpcMessageThread::~COpcMessageThread()
{
    Stop();
}

bool COpcMessageThread::Start()
{
    COpcLock lock(m_lock);
    if (m_run != nullptr) return false;

    CRun* run = new CRun(m_target);
    run->m_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (run->m_ready == nullptr)
    {
        run->Release();
        return false;
    }
    run->AddRef();
    run->m_thread = CreateThread(nullptr, 0, ThreadMain, run, 0, &run->m_threadId);
    if (run->m_thread == nullptr)
    {
        run->Release();
        run->Release();
        return false;
    }
    m_run = run;

    // The thread signals once its queue exists; until then a post would fail.
    const HANDLE started[] = {run->m_ready, run->m_thread};
    WaitForMultipleObjects(2, started, FALSE, INFINITE);
    return true;
}

bool COpcMessageThread::Post(UINT typeCode, DWORD messageId)
{
    COpcLock lock(m_lock);
    if (m_run == nullptr) return false;
    return PostThreadMessageW(m_run->m_threadId, typeCode, messageId, 0) != FALSE;
}

void COpcMessageThread::Stop()
{
    CRun* run;
    {
        COpcLock lock(m_lock);
        run = m_run;
        m_run = nullptr;
    }
    if (run == nullptr) return;

    if (GetCurrentThreadId() == run->m_threadId)
    {
        run->m_abandoned = true;
    }
    else
    {
        // WM_QUIT queues behind the messages already posted, which are still
        // passed on. A full queue refuses it for a while: retry as it drains.
        while (!PostThreadMessageW(run->m_threadId, WM_QUIT, 0, 0))
        {
            if (WaitForSingleObject(run->m_thread, 10) == WAIT_OBJECT_0) break;
        }
        WaitForSingleObject(run->m_thread, INFINITE);
    }
    run->Release();
}

DWORD COpcMessageThread::GetThreadId() const
{
    COpcLock lock(m_lock);
    return (m_run != nullptr) ? m_run->m_threadId : 0;
}

DWORD WINAPI COpcMessageThread::ThreadMain(LPVOID parameter)
{
    CRun* run = static_cast<CRun*>(parameter);
    {
        COpcMtaScope apartment;
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        SetEvent(run->m_ready);

        // GetMessageW answers -1 on failure: that ends the loop too.
        while (GetMessageW(&message, nullptr, 0, 0) > 0)
        {
            run->m_target.OnThreadMessage(message);
            if (run->m_abandoned) break;
        }
    }
    run->Release();
    return 0;
}
