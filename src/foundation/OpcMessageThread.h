#pragma once

#include "foundation/OpcWorkerRun.h"

#include <windows.h>

// IOpcThreadMessageTarget
//
// Receives, on the message thread and in posting order, every thread message
// posted to it (the historian's dispatch of queued requests).
class IOpcThreadMessageTarget
{
public:
    virtual void OnThreadMessage(const MSG& message) = 0;

protected:
    ~IOpcThreadMessageTarget() = default;
};

// COpcMessageThread
//
// One thread with a Windows thread message queue. Post puts a (type code,
// message id) pair on the queue; the thread passes each message to the target,
// strictly one at a time. Stop lets the messages already posted through first
// and returns when the thread has ended; called from the message thread
// itself, it returns at once and the thread ends after the current message,
// without passing on the rest.
class COpcMessageThread
{
public:
    explicit COpcMessageThread(IOpcThreadMessageTarget& target);
    ~COpcMessageThread();

    COpcMessageThread(const COpcMessageThread&) = delete;
    COpcMessageThread& operator=(const COpcMessageThread&) = delete;

    // False when a thread runs already or cannot be started. Returns once the
    // thread's queue exists, so a Post right after succeeds.
    bool Start();

    // The type code becomes the message code, the id its first parameter.
    // False when no thread runs or the post fails.
    bool Post(UINT typeCode, DWORD messageId);

    void Stop();

    // 0 when no thread runs.
    DWORD GetThreadId() const;

private:
    class CRun;

    static DWORD WINAPI ThreadMain(LPVOID parameter);

    IOpcThreadMessageTarget& m_target;
    COpcWorkerSlot<CRun> m_run;
};
