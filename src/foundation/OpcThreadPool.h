#pragma once

#include "foundation/OpcContainers.h"
#include "foundation/OpcMessage.h"
#include "foundation/OpcWorkerRun.h"

#include <windows.h>

#include <memory>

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

    // Takes the message and wakes or starts a thread for it: null when the
    // pool has it (a thread that cannot be created now leaves it queued for a
    // later one). A pool that does not run, or has no memory to queue it,
    // hands the message back.
    std::unique_ptr<COpcMessage> Queue(std::unique_ptr<COpcMessage> message);

    void Stop();

    // Observation for diagnostics and tests: threads of the current run.
    LONG GetThreadCount() const;
    LONG GetIdleCount() const;

private:
    class CRun;

    // A list: taking the queue over for a stop allocates nothing, so a stop
    // (also the destructor's) cannot run out of memory.
    using CQueue = COpcList<std::unique_ptr<COpcMessage>>;

    static void StopRun(const COpcRefPtr<CRun>& run);

    COpcWorkerSlot<CRun> m_run;
};
