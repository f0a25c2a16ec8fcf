#include "foundation/OpcMessageThread.h"

#include "foundation/OpcMtaScope.h"

// One run of the message thread; its event is set once the thread's queue exists.
class COpcMessageThread::CRun : public COpcWorkerRun
{
public:
    explicit CRun(IOpcThreadMessageTarget& target) : m_target(target) {}

    IOpcThreadMessageTarget& m_target;
    // Set by a stop made on the thread itself: pass nothing more on.
    bool m_abandoned = false;
};

COpcMessageThread::COpcMessageThread(IOpcThreadMessageTarget& target) : m_target(target)
{
}

COpcMessageThread::~COpcMessageThread()
{
    Stop();
}

bool COpcMessageThread::Start()
{
    return m_run.Install([&] {
        COpcRefPtr<CRun> run = OpcMakeRef<CRun>(m_target);
        if (!run->Launch(ThreadMain)) return COpcRefPtr<CRun>();
        // The thread signals once its queue exists; until then a post would fail.
        const HANDLE started[] = {run->m_event, run->m_thread};
        WaitForMultipleObjects(2, started, FALSE, INFINITE);
        return run;
    });
}

bool COpcMessageThread::Post(UINT typeCode, DWORD messageId)
{
    bool posted = false;
    m_run.WithRun([&](const CRun& run) {
        posted = PostThreadMessageW(run.m_threadId, typeCode, messageId, 0) != FALSE;
    });
    return posted;
}

void COpcMessageThread::Stop()
{
    COpcRefPtr<CRun> run = m_run.Replace();
    if (!run) return;

    if (run->IsCurrentThread())
    {
        run->m_abandoned = true;
        return;
    }
    // WM_QUIT queues behind the messages already posted, which are still
    // passed on. A full queue refuses it for a while: retry as it drains.
    while (!PostThreadMessageW(run->m_threadId, WM_QUIT, 0, 0))
    {
        if (WaitForSingleObject(run->m_thread, 10) == WAIT_OBJECT_0) break;
    }
    WaitForSingleObject(run->m_thread, INFINITE);
}

DWORD COpcMessageThread::GetThreadId() const
{
    DWORD id = 0;
    m_run.WithRun([&](const CRun& run) { id = run.m_threadId; });
    return id;
}

DWORD WINAPI COpcMessageThread::ThreadMain(LPVOID parameter)
{
    const COpcRefPtr<CRun> run = COpcRefPtr<CRun>::Adopt(static_cast<CRun*>(parameter));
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
    return 0;
}
