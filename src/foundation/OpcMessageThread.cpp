#include "foundation/OpcMessageThread.h"

#include "foundation/OpcMtaScope.h"
#include "foundation/OpcWorkerRun.h"

// One run of the message thread; its event is set once the thread's queue exists.
class COpcMessageThread::CRun : public COpcWorkerRun
{
public:
    explicit CRun(IOpcThreadMessageTarget& target) : m_target(target) {}

    IOpcThreadMessageTarget& m_target;
    // Set by a stop made on the thread itself: pass nothing more on.
    bool m_abandoned = false;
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
    if (!run->Launch(ThreadMain)) return false;
    m_run = run;

    // The thread signals once its queue exists; until then a post would fail.
    const HANDLE started[] = {run->m_event, run->m_thread};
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
        SetEvent(run->m_event);

        // GetMessageW answers -1 on failure: that ends the loop too.
        while (GetMessageW(&message, nullptr, 0, 0) > 0)
        {
            OpcRunWorkItem([&] { run->m_target.OnThreadMessage(message); });
            if (run->m_abandoned) break;
        }
    }
    run->Release();
    return 0;
}
