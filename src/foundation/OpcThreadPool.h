#pragma once

#include "foundation/OpcContainers.h"
#include "foundation/OpcSynchObject.h"

#include <windows.h>

class COpcMessage;

// COpcThreadPool
//
// The delivery pool: messages queued here are executed and destroyed, first in
// first out, by up to four pool threads. Threads are started on demand and end
// again while another one is already parked, so an idle pool keeps one thread.
//
// Each Start begins a new run whose state the run's threads share; Stop ends
// the run, destroys the messages still queued without executing them, and
// returns once the run's threads have ended. A Stop made by a pool thread
// itself (a delivery that shuts the server down) waits for the others only;
// the calling thread ends as soon as its delivery returns.
class COpcThreadPool
{
public:
    static constexpr LONG MAX_THREADS = 4;
    static constexpr LONG MAX_IDLE = 1;

    COpcThreadPool();
    ~COpcThreadPool();

    COpcThreadPool(const COpcThreadPool&) = delete;
    COpcThreadPool& operator=(const COpcThreadPool&) = delete;

    // Begins a new run (ending a running one first); starts no thread yet.
    bool Start();

    // Takes ownership of the message and wakes or starts a thread for it.
    // False when the pool does not run (the caller keeps the message), or when
    // a needed thread cannot be created (the message stays queued and a later
    // thread delivers it).
    bool Queue(COpcMessage* message);

    void Stop();

    // Observation for diagnostics and tests: threads of the current run.
    LONG GetThreadCount() const;
    LONG GetIdleCount() const;

private:
    class CRun;

    // A list: taking the queue over for a stop allocates nothing, so a stop
    // (also the destructor's) cannot run out of memory.
    using CQueue = COpcList<COpcMessage*>;

    static void StopRun(CRun* run, CQueue& undelivered);

    COpcSynchObject m_lock;
    CRun* m_run;
};
