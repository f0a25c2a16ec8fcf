/*
 * Tests messages, the thread pool, the message thread and the timer thread with real threads.
 * Recording callbacks and targets note what reaches them, a gate holds deliveries in place while
 * the test looks at the state in between, and counted messages show when a message was destroyed.
 * Expected progress is awaited by polling with a generous limit, while a short Sleep gives
 * something that must not happen the time to show. Counters and recordings are atomic or locked
 * because worker threads write them; the actions are not, so they are set before the work that
 * uses them is handed over. The closing tests run the three kinds of worker through repeated
 * starts and stops and through exceptions.
 */
#include <windows.h>
#include <tlhelp32.h>
#include <gtest/gtest.h>

#include "foundation/OpcMessage.h"
#include "foundation/OpcMessageThread.h"
#include "foundation/OpcThreadPool.h"
#include "foundation/OpcTimerThread.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Generous bound for anything a worker thread should do "soon".
const DWORD SOON_MS = 10000;

// Polls every 2 ms on the calling thread until the condition holds. The condition is tested before
// the deadline, so it runs at least once and something already true returns without sleeping. It
// may also do work of its own, as the thread cap test does by calling CheckStalls in it.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs = SOON_MS)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!condition())
    {
        if (GetTickCount64() > deadline) return false;
        Sleep(2);
    }
    return true;
}

// Counts the threads of this process, or returns -1 if no snapshot could be taken. A thread
// snapshot covers the whole system whatever process id is passed, so the entries are filtered by
// owner.
LONG CountProcessThreads()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    LONG count = 0;
    THREADENTRY32 entry = {};
    // Thread32First fails if dwSize is not set, and the count would then be 0.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// A manual-reset event that releases blocked deliveries.
class CGate
{
public:
    // Manual reset and closed at first: one Open releases every waiter, and later calls of Wait
    // return at once. Tests rely on this when deliveries queued behind the blocked ones reach the
    // gate after it was opened.
    CGate() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~CGate() { CloseHandle(m_event); }
    void Open() { SetEvent(m_event); }
    // The limit keeps a failing test from hanging for good. Wait returns after it too, without
    // saying so.
    void Wait() { WaitForSingleObject(m_event, SOON_MS); }

private:
    HANDLE m_event;
};

// A callback that records every message it is given and may run an action.
// One client's callback among several may also pass each message on to a
// recorder they share, which then sees them all.
class CRecordingCallback : public IOpcMessageCallback
{
public:
    explicit CRecordingCallback(CRecordingCallback* shared = nullptr) : m_shared(shared) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IOpcMessageCallback)
        {
            *object = static_cast<IOpcMessageCallback*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The count is kept for the tests to read and does not control the lifetime: Release does not
    // delete at zero, since the test or the fixture owns the object.
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_references); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_references); }

    // The order matters to the tests. A delivery counts as running first, then the action runs,
    // then the shared recorder, and the id is recorded last. A delivery blocked in its action
    // therefore shows in Running but not in DeliveredCount, and one whose action throws is not
    // recorded.
    STDMETHODIMP OnMessage(COpcMessage& message) override
    {
        const LONG running = ++m_running;
        LONG seen = m_maxRunning.load();
        // Raises the maximum without a lock. A failed exchange loads the current maximum into
        // seen, so the loop ends once this thread has stored its value or another has stored one
        // at least as high.
        while (running > seen && !m_maxRunning.compare_exchange_weak(seen, running)) {}
        if (m_action) m_action(message);
        if (m_shared != nullptr) m_shared->OnMessage(message);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_delivered.push_back(message.GetId());
        }
        --m_running;
        return S_OK;
    }

    LONG References() const { return m_references; }
    LONG Running() const { return m_running; }
    LONG MaxRunning() const { return m_maxRunning; }
    // Returns a copy taken under the lock, so the caller can sort or compare it while deliveries
    // go on.
    std::vector<DWORD> Delivered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_delivered;
    }
    size_t DeliveredCount() { return Delivered().size(); }

    // Read without a lock. Set it while no delivery can be running, and keep whatever it captures
    // by reference alive until the deliveries are over.
    std::function<void(COpcMessage&)> m_action;

private:
    CRecordingCallback* const m_shared;
    // Starts at 1 for the owner, so a value of 1 after a test means that no message holds the
    // callback any more.
    LONG volatile m_references = 1;
    std::atomic<LONG> m_running{0};
    std::atomic<LONG> m_maxRunning{0};
    std::mutex m_mutex;
    std::vector<DWORD> m_delivered;
};

// A message that counts its own destruction.
class CCountedMessage : public COpcMessage
{
public:
    CCountedMessage(IOpcMessageCallback* callback, std::atomic<int>& destroyed)
        : COpcMessage(0x8001, callback), m_destroyed(destroyed)
    {
    }
    // Runs before the base class destructor. Once the count is seen the delivery is over, but the
    // message may not yet have released its callback, so reference counts are checked after the
    // pool was stopped.
    ~CCountedMessage() override { ++m_destroyed; }

private:
    std::atomic<int>& m_destroyed;
};

} // namespace

// ---- COpcMessage ------------------------------------------------------------

TEST(Message, IdsAreConsecutiveAndCopiesKeepTheirs)
{
    // The ids are compared with a difference of exactly 1, which holds because nothing else
    // creates messages meanwhile. The copy takes no id of its own, so the third message directly
    // follows the second.
    COpcMessage first(0x8001, nullptr);
    COpcMessage second(0x8002, nullptr);
    EXPECT_NE(0u, first.GetId());
    EXPECT_EQ(first.GetId() + 1, second.GetId());

    COpcMessage copy(second);
    EXPECT_EQ(second.GetId(), copy.GetId());
    EXPECT_EQ(0x8002u, copy.GetType());

    COpcMessage third(0x8003, nullptr);
    EXPECT_EQ(second.GetId() + 1, third.GetId());
}

// Each message holds one reference to its callback: 1 for the owner, 2 with the message, 3 with
// its copy, and back to 1 at the end. Message and copy share an id, so executing both records it
// twice. Without a callback, Execute has to return quietly.
TEST(Message, HoldsItsCallbackAndExecutesIt)
{
    CRecordingCallback callback;
    {
        COpcMessage message(0x8001, &callback);
        EXPECT_EQ(2, callback.References());
        {
            COpcMessage copy(message);
            EXPECT_EQ(3, callback.References());
            copy.Execute();
        }
        EXPECT_EQ(2, callback.References());
        message.Execute();
        EXPECT_EQ((std::vector<DWORD>{message.GetId(), message.GetId()}), callback.Delivered());
    }
    EXPECT_EQ(1, callback.References());

    COpcMessage withoutCallback(0x8001, nullptr);
    withoutCallback.Execute();
}

TEST(Message, IdsStayUniqueAcrossThreads)
{
    const int threads = 4, perThread = 500;
    std::vector<DWORD> ids(threads * perThread);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back([&ids, t, perThread] {
            // Each thread writes its own slice, thread 1 for example the places 500 to 999, so the
            // vector needs no lock.
            for (int i = 0; i < perThread; ++i) ids[t * perThread + i] = COpcMessage(0x8001, nullptr).GetId();
        });
    }
    for (std::thread& worker : workers) worker.join();
    // Sorting brings equal ids next to each other, which is what adjacent_find looks for. The id 0
    // must not be given out either.
    std::sort(ids.begin(), ids.end());
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
    EXPECT_EQ(0u, std::count(ids.begin(), ids.end(), 0u));
}

// ---- COpcThreadPool -----------------------------------------------------------

class ThreadPoolTest : public ::testing::Test
{
protected:
    // The pool has to be stopped here and not by its destructor: members are destroyed in reverse
    // order, so the callbacks would go before the pool that may still be calling them. After Stop
    // each client must be back at its own single reference.
    void TearDown() override
    {
        m_pool.Stop();
        for (const auto& client : m_clients) EXPECT_EQ(1, client->References());
    }

    // Queue returns null when it has taken the message and hands the message back when it has not,
    // so a non-null result here is a failure.
    void QueueFor(IOpcMessageCallback* callback)
    {
        ASSERT_EQ(nullptr, m_pool.Queue(std::make_unique<CCountedMessage>(callback, m_destroyed)));
    }

    void QueueCounted(int count)
    {
        for (int i = 0; i < count; ++i) QueueFor(&m_callback);
    }

    // Another client's callback, recording into m_callback as well.
    CRecordingCallback& NewClient()
    {
        // Each client is allocated on its own, so references and the pointers held by queued
        // messages stay valid when the vector grows.
        m_clients.push_back(std::make_unique<CRecordingCallback>(&m_callback));
        return *m_clients.back();
    }

    // Queues blocking deliveries one by one for new clients (one thread each:
    // one client's messages never run at once), each running before the next
    // is queued, so that every pool thread is busy when the next one arrives.
    void QueueBusy(int count)
    {
        // Needs an action in m_callback that blocks, usually on a gate. Otherwise a delivery could
        // finish before the poll sees it and the count would not reach before + 1. Clients pass
        // their messages on to m_callback, which is why its Running covers them all.
        for (int i = 0; i < count; ++i)
        {
            const LONG before = m_callback.Running();
            QueueFor(&NewClient());
            ASSERT_TRUE(WaitUntil([&] { return m_callback.Running() == before + 1; }));
        }
    }

    COpcThreadPool m_pool;
    CRecordingCallback m_callback;
    std::vector<std::unique_ptr<CRecordingCallback>> m_clients;
    std::atomic<int> m_destroyed{0};
};

// A pool refuses messages before its first Start and again after Stop. The very same object comes
// back each time, neither delivered nor destroyed.
TEST_F(ThreadPoolTest, QueueIntoAPoolNotRunningLeavesTheMessageToTheCaller)
{
    std::unique_ptr<COpcMessage> message = std::make_unique<CCountedMessage>(&m_callback, m_destroyed);
    COpcMessage* const sent = message.get();
    message = m_pool.Queue(std::move(message));
    EXPECT_EQ(sent, message.get());
    ASSERT_TRUE(m_pool.Start());
    m_pool.Stop();
    message = m_pool.Queue(std::move(message));
    EXPECT_EQ(sent, message.get());
    EXPECT_EQ(0, m_destroyed);
    EXPECT_EQ(0u, m_callback.DeliveredCount());
}

TEST_F(ThreadPoolTest, DeliversEveryMessageOnceAndDestroysIt)
{
    ASSERT_TRUE(m_pool.Start());
    // Start creates no threads yet; they appear when messages arrive.
    EXPECT_EQ(0, m_pool.GetThreadCount());
    QueueCounted(50);
    // Waiting for the destruction, which follows the delivery, means that the ids of all 50
    // messages are recorded by the time they are read.
    ASSERT_TRUE(WaitUntil([&] { return m_destroyed == 50; }));
    std::vector<DWORD> delivered = m_callback.Delivered();
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(50u, delivered.size());
    EXPECT_TRUE(std::adjacent_find(delivered.begin(), delivered.end()) == delivered.end());
    EXPECT_LE(m_callback.MaxRunning(), COpcThreadPool::MAX_THREADS);
}

// Four clients block four threads, and a fifth client's message has to wait although it could run
// at once if a thread were free. After the burst the surplus threads end and one stays idle for
// the next message.
TEST_F(ThreadPoolTest, ABurstUsesAtMostFourThreadsAndLeavesOneParked)
{
    CGate gate;
    m_callback.m_action = [&](COpcMessage&) { gate.Wait(); };
    ASSERT_TRUE(m_pool.Start());
    QueueBusy(4);
    QueueCounted(1);
    // Gives a fifth thread, if one were wrongly started, the time to show.
    Sleep(50);
    EXPECT_EQ(4, m_callback.Running());
    EXPECT_EQ(4, m_pool.GetThreadCount());
    EXPECT_EQ(0u, m_callback.DeliveredCount());

    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return m_destroyed == 5; }));
    EXPECT_EQ(4, m_callback.MaxRunning());
    // Both counts are checked, since a single thread that is still working would also give a
    // thread count of 1.
    ASSERT_TRUE(WaitUntil([&] { return m_pool.GetThreadCount() == 1 && m_pool.GetIdleCount() == 1; }));

    // The parked thread serves the next message.
    QueueCounted(1);
    ASSERT_TRUE(WaitUntil([&] { return m_destroyed == 6; }));
    EXPECT_TRUE(WaitUntil([&] { return m_pool.GetThreadCount() == 1; }));
}

// Stop treats messages by how far they have got: the three still queued are destroyed undelivered,
// the four being delivered are allowed to finish. That makes 4 deliveries and 7 destructions.
TEST_F(ThreadPoolTest, StopDestroysQueuedMessagesWithoutDeliveringThem)
{
    CGate gate;
    m_callback.m_action = [&](COpcMessage&) { gate.Wait(); };
    ASSERT_TRUE(m_pool.Start());
    QueueBusy(4);
    QueueCounted(3);

    std::atomic<bool> stopReturned{false};
    // Stop blocks until the running deliveries end, and those wait for the gate this thread has
    // yet to open, so it needs a thread of its own.
    std::thread stopper([&] {
        m_pool.Stop();
        stopReturned = true;
    });
    // The queue is emptied before Stop waits for the deliveries in progress.
    ASSERT_TRUE(WaitUntil([&] { return m_destroyed == 3; }));
    Sleep(50);
    EXPECT_FALSE(stopReturned);
    gate.Open();
    stopper.join();

    EXPECT_EQ(4u, m_callback.DeliveredCount());
    EXPECT_EQ(7, m_destroyed);
    // Checked after Stop has returned. The three dropped messages belonged to m_callback and must
    // have given their references back.
    EXPECT_EQ(1, m_callback.References());
}

// Stop called from a delivery runs on a pool thread and must not wait for that same thread, or it
// would wait forever. The pool must then refuse messages at once and be able to start again.
TEST_F(ThreadPoolTest, ADeliveryMayStopThePoolAndQueueAgain)
{
    ASSERT_TRUE(m_pool.Start());
    bool queuedAfterStop = true;
    m_callback.m_action = [&](COpcMessage&) {
        m_pool.Stop();
        // The refused message comes back as a temporary and is destroyed at the end of this
        // statement. It is the first of the two destructions awaited below; the delivered message
        // is the second.
        queuedAfterStop = m_pool.Queue(std::make_unique<CCountedMessage>(&m_callback, m_destroyed)) == nullptr;
    };
    QueueCounted(1);
    ASSERT_TRUE(WaitUntil([&] { return m_destroyed == 2; }));
    EXPECT_FALSE(queuedAfterStop);
    EXPECT_EQ(0, m_pool.GetThreadCount());

    m_callback.m_action = nullptr;
    ASSERT_TRUE(m_pool.Start());
    QueueCounted(1);
    EXPECT_TRUE(WaitUntil([&] { return m_destroyed == 3; }));
}

// Ten messages of a blocked client are queued ahead of twenty for two others. The blocked client
// may occupy one thread, and its nine waiting messages must not hold up the rest. Each client
// still gets its own messages one at a time and in the order they were queued.
TEST_F(ThreadPoolTest, OneClientsMessagesRunOneAtATimeInOrderAndHoldOneThread)
{
    CGate gate;
    CRecordingCallback& held = NewClient();
    held.m_action = [&](COpcMessage&) { gate.Wait(); };
    CRecordingCallback* served[] = {&NewClient(), &NewClient()};
    ASSERT_TRUE(m_pool.Start());

    // Queued ids per client, in their order; the held client's come first.
    std::vector<DWORD> heldIds, servedIds[2];
    auto queueFor = [&](CRecordingCallback& client, std::vector<DWORD>& ids) {
        auto message = std::make_unique<CCountedMessage>(&client, m_destroyed);
        // The id is noted before the message is moved into the pool, as the pointer is empty
        // afterwards.
        ids.push_back(message->GetId());
        ASSERT_EQ(nullptr, m_pool.Queue(std::move(message)));
    };
    for (int i = 0; i < 10; ++i) queueFor(held, heldIds);
    for (int i = 0; i < 20; ++i) queueFor(*served[i % 2], servedIds[i % 2]);

    // Every other client is served while the held one keeps a single thread.
    ASSERT_TRUE(WaitUntil([&] { return served[0]->DeliveredCount() + served[1]->DeliveredCount() == 20; }));
    EXPECT_EQ(1, held.Running());
    EXPECT_EQ(0u, held.DeliveredCount());
    EXPECT_LE(m_pool.GetThreadCount(), COpcThreadPool::MAX_THREADS);

    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return m_destroyed == 30; }));
    EXPECT_EQ(heldIds, held.Delivered());
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_EQ(servedIds[c], served[c]->Delivered());
        EXPECT_EQ(1, served[c]->MaxRunning());
    }
    EXPECT_EQ(1, held.MaxRunning());
}

// Messages set aside for a busy client are also dropped by Stop. The count goes from 1 for the
// delivered message of m_callback to 4 with the three waiting ones, and to 5 when the blocked
// delivery ends.
TEST_F(ThreadPoolTest, StopDestroysMessagesWaitingForABusyClient)
{
    CGate gate;
    CRecordingCallback& held = NewClient();
    held.m_action = [&](COpcMessage&) { gate.Wait(); };
    ASSERT_TRUE(m_pool.Start());
    QueueFor(&held);
    ASSERT_TRUE(WaitUntil([&] { return held.Running() == 1; }));
    for (int i = 0; i < 3; ++i) QueueFor(&held);
    // Delivered only once a thread went past the held client's messages.
    QueueCounted(1);
    ASSERT_TRUE(WaitUntil([&] { return m_destroyed == 1; }));

    std::thread stopper([&] { m_pool.Stop(); });
    ASSERT_TRUE(WaitUntil([&] { return m_destroyed == 4; }));
    gate.Open();
    stopper.join();
    EXPECT_EQ(1u, held.DeliveredCount());
    EXPECT_EQ(5, m_destroyed);
}

// A thread whose delivery takes longer than the threshold no longer counts towards MAX_THREADS, so
// others can be started for waiting messages. The blocked deliveries go on undisturbed and end
// normally once the gate opens.
TEST_F(ThreadPoolTest, StalledThreadsStopCountingSoOtherClientsAreServed)
{
    CGate gate;
    m_callback.m_action = [&](COpcMessage& message) {
        // Clients pass their messages on to this same action, so the callback named in the message
        // tells them apart: deliveries for other clients block here, m_callback's own go through.
        if (message.GetCallback() != &m_callback) gate.Wait();
    };
    // Long enough that nothing stalls until the test says so.
    m_pool.SetStallThreshold(600000);
    ASSERT_TRUE(m_pool.Start());
    QueueBusy(COpcThreadPool::MAX_THREADS);
    QueueCounted(3);
    Sleep(50);
    EXPECT_EQ(0u, m_callback.DeliveredCount()) << "four threads that count are busy";
    EXPECT_EQ(COpcThreadPool::MAX_THREADS, m_pool.GetThreadCount());

    // Stalled from now on: the next check starts threads for what waits,
    // without another message being queued.
    m_pool.SetStallThreshold(1);
    Sleep(20);
    // Passing the threshold alone changes nothing; the extra threads come from the CheckStalls
    // call that follows.
    EXPECT_EQ(0u, m_callback.DeliveredCount());
    m_pool.CheckStalls();
    ASSERT_TRUE(WaitUntil([&] { return m_destroyed == 3; }));
    EXPECT_EQ(COpcThreadPool::MAX_THREADS, m_callback.Running());

    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return m_destroyed == 7; }));
    ASSERT_TRUE(WaitUntil([&] { return m_pool.GetThreadCount() == 1 && m_pool.GetIdleCount() == 1; }));
}

// Stalled threads may be replaced up to THREAD_CAP and no further. With a threshold of 0 the busy
// threads stop counting straight away, so each check can add threads, and six clients more than
// the cap are left waiting.
TEST_F(ThreadPoolTest, AFloodOfHungClientsStopsAtTheThreadCap)
{
    CGate gate;
    m_callback.m_action = [&](COpcMessage&) { gate.Wait(); };
    m_pool.SetStallThreshold(0);
    ASSERT_TRUE(m_pool.Start());
    const LONG clients = COpcThreadPool::THREAD_CAP + 6;
    for (LONG i = 0; i < clients; ++i) QueueFor(&NewClient());
    // The check belongs inside the condition: one call may not bring the pool to the cap, so it is
    // repeated with each poll until it does.
    ASSERT_TRUE(WaitUntil([&] {
        m_pool.CheckStalls();
        return m_callback.Running() == COpcThreadPool::THREAD_CAP;
    }));
    // One more check at the cap must not add a thread for the six clients still waiting.
    m_pool.CheckStalls();
    Sleep(50);
    EXPECT_EQ(COpcThreadPool::THREAD_CAP, m_pool.GetThreadCount());
    EXPECT_EQ(COpcThreadPool::THREAD_CAP, m_callback.Running());

    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return m_destroyed == clients; }));
    // The remaining six were served by threads that became free, so the maximum did not rise above
    // the cap even after the gate opened.
    EXPECT_EQ(COpcThreadPool::THREAD_CAP, m_callback.MaxRunning());
    ASSERT_TRUE(WaitUntil([&] { return m_pool.GetThreadCount() == 1; }));
}

// ---- COpcMessageThread ----------------------------------------------------------

namespace {

// Runs the action before recording and outside the lock. The action may therefore block or stop
// the thread while the test reads Messages, and a message whose action throws is not recorded.
class CRecordingTarget : public IOpcThreadMessageTarget
{
public:
    void OnThreadMessage(const MSG& message) override
    {
        if (m_action) m_action(message);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(message);
    }

    std::vector<MSG> Messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

    std::function<void(const MSG&)> m_action;

private:
    std::mutex m_mutex;
    std::vector<MSG> m_messages;
};

} // namespace

// Follows one run from start to stop: Post is refused before Start and after Stop, a second Start
// is refused while the thread runs, and the thread id is 0 once it has stopped.
TEST(MessageThread, PassesPostedMessagesOnInOrderOnItsOwnThread)
{
    CRecordingTarget target;
    COpcMessageThread thread(target);
    EXPECT_FALSE(thread.Post(0x8001, 1));
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.Start());
    const DWORD threadId = thread.GetThreadId();
    EXPECT_NE(0u, threadId);

    // A plain variable is enough: the thread writes it before it records the message under the
    // lock, and the test reads it after seeing that message through the same lock.
    DWORD seenOn = 0;
    target.m_action = [&](const MSG&) { seenOn = GetCurrentThreadId(); };
    for (DWORD id = 1; id <= 3; ++id) ASSERT_TRUE(thread.Post(0x8000 + id, id * 10));
    ASSERT_TRUE(WaitUntil([&] { return target.Messages().size() == 3; }));
    EXPECT_EQ(threadId, seenOn);
    std::vector<MSG> messages = target.Messages();
    for (DWORD i = 0; i < 3; ++i)
    {
        EXPECT_EQ(0x8001 + i, messages[i].message);
        EXPECT_EQ((i + 1) * 10, messages[i].wParam);
        EXPECT_EQ(0, messages[i].lParam);
    }
    thread.Stop();
    EXPECT_EQ(0u, thread.GetThreadId());
    EXPECT_FALSE(thread.Post(0x8001, 1));
}

// Stop from another thread first passes on everything posted before it. The action sleeps so that
// messages are still waiting when Stop is called; without that the queue might already be empty
// and the test would show nothing.
TEST(MessageThread, StopPassesOnWhatWasPostedBeforeIt)
{
    CRecordingTarget target;
    COpcMessageThread thread(target);
    ASSERT_TRUE(thread.Start());
    target.m_action = [](const MSG&) { Sleep(1); };
    for (DWORD id = 1; id <= 100; ++id) ASSERT_TRUE(thread.Post(0x8001, id));
    thread.Stop();

    std::vector<MSG> messages = target.Messages();
    ASSERT_EQ(100u, messages.size());
    for (DWORD i = 0; i < 100; ++i) EXPECT_EQ(i + 1, messages[i].wParam);
}

// Stopping from inside a message works differently from a stop from outside: it returns at once
// instead of waiting for its own thread, and messages still queued are dropped. The message being
// handled is still recorded.
TEST(MessageThread, AStopFromTheThreadItselfReturnsAndDropsTheRest)
{
    CRecordingTarget target;
    COpcMessageThread thread(target);
    ASSERT_TRUE(thread.Start());
    CGate posted;  // the second message is queued before the first one stops the thread
    CGate stopped;
    target.m_action = [&](const MSG& message) {
        if (message.wParam == 1)
        {
            posted.Wait();
            thread.Stop();
            stopped.Open();
        }
    };
    ASSERT_TRUE(thread.Post(0x8001, 1));
    // The result is kept and checked after the gate is opened. Asserting here would leave the test
    // while the first message still waits at the gate.
    const bool secondPosted = thread.Post(0x8001, 2);
    posted.Open();
    ASSERT_TRUE(secondPosted);
    stopped.Wait();
    EXPECT_EQ(0u, thread.GetThreadId());
    Sleep(50);
    EXPECT_EQ(1u, target.Messages().size());

    // A new run starts cleanly afterwards.
    target.m_action = nullptr;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.Post(0x8001, 3));
    thread.Stop();
    // Message 1 from the first run and message 3 from the second. The dropped message 2 must not
    // turn up in the new run.
    EXPECT_EQ(2u, target.Messages().size());
}

// ---- COpcTimerThread ----------------------------------------------------------

TEST(TimerThread, PauseMakesUpForTheWorkOfTheLastTick)
{
    // The table shows the rule: the pause is 200 minus the elapsed whole milliseconds, kept
    // between 0 and 100, and 100 if there is no mark yet. An elapsed 130.6 counts as 130 and gives
    // 70; 99.9 would give 101 and is held at 100. A very long tick gives 0 and must not wrap
    // around to a huge unsigned pause.
    struct Case { bool hasMark; double elapsedMs; DWORD pause; };
    const Case cases[] = {
        {false, 0, 100},   {false, 500, 100}, {true, 0, 100},    {true, 99.9, 100},
        {true, 100, 100},  {true, 100.9, 100}, {true, 130, 70},   {true, 130.6, 70},
        {true, 199.5, 1},  {true, 200, 0},     {true, 250, 0},    {true, 1e9, 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.pause, COpcTimerThread::ComputePause(c.hasMark, c.elapsedMs))
            << "mark " << c.hasMark << ", elapsed " << c.elapsedMs;
    }
}

namespace {

// Records the tick before it runs the action and releases the lock in between. The action can thus
// call Stop while other threads read the recording, and a tick whose action throws is still
// counted, unlike in CRecordingTarget.
class CTickRecorder : public IOpcTickTarget
{
public:
    void ProcessSubscriptions(ULONGLONG tick, std::vector<DWORD>& ids) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ticks.push_back(tick);
            m_lastIds = ids;
            m_threadId = GetCurrentThreadId();
        }
        // The copy is the callee's: consuming it leaves the thread's list alone.
        ids.clear();
        if (m_action) m_action();
    }

    std::vector<ULONGLONG> Ticks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ticks;
    }
    std::vector<DWORD> LastIds()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastIds;
    }
    DWORD ThreadId()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threadId;
    }

    std::function<void()> m_action;

private:
    std::mutex m_mutex;
    std::vector<ULONGLONG> m_ticks;
    std::vector<DWORD> m_lastIds;
    DWORD m_threadId = 0;
};

} // namespace

// The id list may hold duplicates and keeps the order of the calls. It exists while the timer
// runs: Add is ignored before Start and after Stop, and Stop empties it.
TEST(TimerThread, TicksInOrderWithTheSubscriptionIds)
{
    CTickRecorder target;
    COpcTimerThread timer(target);
    COpcMessage a(0x800D, nullptr), b(0x800E, nullptr), c(0x800F, nullptr);

    timer.Add(a);   // not running: ignored
    timer.Remove(a.GetId());
    ASSERT_TRUE(timer.Start());
    EXPECT_FALSE(timer.Start());
    EXPECT_TRUE(timer.GetIds().empty());

    timer.Add(a);
    timer.Add(b);
    timer.Add(c);
    timer.Add(a);
    timer.Remove(a.GetId());   // the first entry only
    // Adding a, b, c, a and removing a once takes out the entry at the front and leaves b, c, a.
    const std::vector<DWORD> expected{b.GetId(), c.GetId(), a.GetId()};
    EXPECT_EQ(expected, timer.GetIds());

    // The first tick may come while the list is still being filled; by the third one the ids
    // recorded last are the complete list.
    ASSERT_TRUE(WaitUntil([&] { return target.Ticks().size() >= 3; }));
    EXPECT_EQ(expected, target.LastIds());
    // The recorder cleared the list it was given, so an unchanged list here shows that each tick
    // works on a copy.
    EXPECT_EQ(expected, timer.GetIds());
    EXPECT_EQ(timer.GetThreadId(), target.ThreadId());
    timer.Stop();

    const std::vector<ULONGLONG> ticks = target.Ticks();
    // Ticks are numbered from 0 without gaps.
    for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(i, ticks[i]);
    EXPECT_EQ(0u, timer.GetThreadId());
    timer.Add(b);
    EXPECT_TRUE(timer.GetIds().empty());
    // Longer than the 100 ms pause, so a thread that was still running would tick again in this
    // time.
    Sleep(150);
    EXPECT_EQ(ticks.size(), target.Ticks().size());
}

// Stop called from a tick must not wait for the thread it runs on. The wait of 250 ms spans more
// than two pauses, so a loop that went on would record a second tick.
TEST(TimerThread, AStopFromTheTickItselfReturns)
{
    CTickRecorder target;
    COpcTimerThread timer(target);
    CGate stopped;
    target.m_action = [&] {
        timer.Stop();
        stopped.Open();
    };
    ASSERT_TRUE(timer.Start());
    stopped.Wait();
    EXPECT_EQ(0u, timer.GetThreadId());
    Sleep(250);
    EXPECT_EQ(1u, target.Ticks().size());
}

// ---- all three together, as the historian runs them ----------------------------

TEST(WorkerThreads, StartAndStopManyTimesLeaveNothingRunning)
{
    // Taken before the workers exist, so that whatever they leave behind shows as a surplus at the
    // end.
    const LONG baseline = CountProcessThreads();
    ASSERT_GT(baseline, 0);

    CRecordingTarget messages;
    CTickRecorder ticks;
    CRecordingCallback callback;
    std::atomic<int> destroyed{0};
    COpcThreadPool pool;
    COpcMessageThread messageThread(messages);
    COpcTimerThread timer(ticks);

    const int cycles = 25;
    for (int i = 0; i < cycles; ++i)
    {
        ASSERT_TRUE(pool.Start());
        ASSERT_TRUE(messageThread.Start());
        ASSERT_TRUE(timer.Start());
        ASSERT_EQ(nullptr, pool.Queue(std::make_unique<CCountedMessage>(&callback, destroyed)));
        ASSERT_EQ(nullptr, pool.Queue(std::make_unique<CCountedMessage>(&callback, destroyed)));
        ASSERT_TRUE(messageThread.Post(0x8001, i));
        // Stopping right after queueing is intended. The two pool messages may be delivered or
        // dropped, but both must be destroyed, while the posted message has to arrive in either
        // case. Over 25 rounds that gives 50 destructions and 25 recorded messages.
        pool.Stop();
        messageThread.Stop();
        timer.Stop();
    }

    EXPECT_EQ(2 * cycles, destroyed);
    EXPECT_EQ(static_cast<size_t>(cycles), messages.Messages().size());
    EXPECT_EQ(1, callback.References());
    // Polled because a thread can still appear in a snapshot for a moment while it ends. Fewer
    // threads than before are accepted, as others in the process may have ended meanwhile.
    EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() <= baseline; }))
        << CountProcessThreads() << " threads, " << baseline << " before";
}

// An exception from a callback or target must stay within the one delivery, message or tick. The
// thread goes on with the next piece of work, and a message whose delivery threw is destroyed like
// the others.
TEST(WorkerThreads, AnExceptionEndsOnlyThePieceOfWorkThatThrewIt)
{
    CRecordingCallback callback;
    std::atomic<int> destroyed{0};
    callback.m_action = [](COpcMessage& message) {
        // The four messages get consecutive ids, so two of them are odd wherever the numbering
        // stands, and two deliveries are left to be recorded.
        if (message.GetId() % 2 == 1) throw std::bad_alloc();
    };
    COpcThreadPool pool;
    ASSERT_TRUE(pool.Start());
    for (int i = 0; i < 4; ++i) ASSERT_EQ(nullptr, pool.Queue(std::make_unique<CCountedMessage>(&callback, destroyed)));
    ASSERT_TRUE(WaitUntil([&] { return destroyed == 4; }));
    EXPECT_EQ(2u, callback.DeliveredCount()) << "the deliveries after a throwing one still happen";
    pool.Stop();

    CRecordingTarget messages;
    messages.m_action = [](const MSG& message) {
        if (message.wParam == 1) throw std::bad_alloc();
    };
    COpcMessageThread messageThread(messages);
    ASSERT_TRUE(messageThread.Start());
    ASSERT_TRUE(messageThread.Post(0x8001, 1));
    ASSERT_TRUE(messageThread.Post(0x8001, 2));
    // Stop passes on what was posted before it, so message 2 has been handled when the recording
    // is read; message 1 threw before it could be recorded.
    messageThread.Stop();
    ASSERT_EQ(1u, messages.Messages().size());
    EXPECT_EQ(2u, messages.Messages()[0].wParam);

    CTickRecorder ticks;
    ticks.m_action = [] { throw std::bad_alloc(); };
    COpcTimerThread timer(ticks);
    ASSERT_TRUE(timer.Start());
    // Each tick throws after it was recorded, so reaching three shows that the timer loop outlives
    // the exceptions.
    EXPECT_TRUE(WaitUntil([&] { return ticks.Ticks().size() >= 3; }));
    timer.Stop();
}
