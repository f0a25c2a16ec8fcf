#pragma once

#include "foundation/OpcContainers.h"
#include "foundation/OpcMessage.h"
#include "foundation/OpcWorkerRun.h"

#include <windows.h>

#include <atomic>
#include <memory>

// COpcThreadPool
//
// The delivery pool: messages queued here are executed and destroyed, first in
// first out, by up to four pool threads. Threads are started on demand and end
// again while another one is already parked, so an idle pool keeps one thread.
//
// The messages of one callback are executed one at a time, in the order they
// were queued: while a thread executes one, the others of its callback wait
// for that thread, so a callback that hangs holds one thread, never more.
// A thread inside one message for longer than the stall threshold no longer
// counts against the four, so the messages of other callbacks still find a
// thread; THREAD_CAP bounds all threads, stalled ones included. A stall is
// seen by the next Queue and by CheckStalls, which the owner calls now and then.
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
    static constexpr LONG THREAD_CAP = 64;
    static constexpr DWORD STALL_MS = 3000;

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

    // Starts threads for queued messages that wait only because the threads
    // that count are stalled; cheap when there are none.
    void CheckStalls();

    void Stop();

    // How long a thread may stay inside one message before it stops counting
    // against the four; STALL_MS unless a test shortens it. Applies to the
    // current run and the later ones.
    void SetStallThreshold(DWORD milliseconds);

    // Observation for diagnostics and tests: threads of the current run.
    LONG GetThreadCount() const;
    LONG GetIdleCount() const;

private:
    class CRun;

    // A list: taking the queue over for a stop allocates nothing, so a stop
    // (also the destructor's) cannot run out of memory.
    using CQueue = COpcList<std::unique_ptr<COpcMessage>>;

    static void StopRun(const COpcRefPtr<CRun>& run);

    std::atomic<DWORD> m_stallMs{STALL_MS};
    COpcWorkerSlot<CRun> m_run;
};
