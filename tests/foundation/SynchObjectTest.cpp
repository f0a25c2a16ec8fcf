#include <windows.h>
#include <gtest/gtest.h>

#include "foundation/OpcSynchObject.h"

#include <string>
#include <thread>
#include <vector>

namespace
{

// A second thread that takes the lock through a guard, reports when it has
// it, and lets go when the test is finished with it.
class COtherThreadLocker
{
public:
    explicit COtherThreadLocker(const COpcSynchObject& object)
        : m_object(object),
          m_locked(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_thread(CreateThread(nullptr, 0, Run, this, 0, nullptr))
    {
    }

    // The test must no longer hold the lock when the locker goes.
    ~COtherThreadLocker()
    {
        SetEvent(m_done);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        CloseHandle(m_done);
        CloseHandle(m_locked);
    }

    bool HasLockWithin(DWORD waitMs) const { return WaitForSingleObject(m_locked, waitMs) == WAIT_OBJECT_0; }

private:
    static DWORD WINAPI Run(LPVOID parameter)
    {
        COtherThreadLocker& self = *static_cast<COtherThreadLocker*>(parameter);
        COpcLock lock(self.m_object);
        SetEvent(self.m_locked);
        WaitForSingleObject(self.m_done, INFINITE);
        return 0;
    }

    const COpcSynchObject& m_object;
    HANDLE m_locked;
    HANDLE m_done;
    HANDLE m_thread;
};

}  // namespace

TEST(SynchObject, IsRecursiveAndTracksItsOwner)
{
    COpcSynchObject object;
    EXPECT_FALSE(object.IsLockedByCurrentThread());
    object.Lock();
    object.Lock();
    EXPECT_TRUE(object.IsLockedByCurrentThread());
    {
        COtherThreadLocker other(object);
        object.Unlock();
        EXPECT_TRUE(object.IsLockedByCurrentThread());
        EXPECT_FALSE(other.HasLockWithin(100));
        object.Unlock();
        EXPECT_FALSE(object.IsLockedByCurrentThread());
        EXPECT_TRUE(other.HasLockWithin(30000));
        object.Unlock();  // not the owner: ignored, the other thread keeps the lock
        EXPECT_FALSE(object.IsLockedByCurrentThread());
    }
    COtherThreadLocker again(object);
    EXPECT_TRUE(again.HasLockWithin(30000));
}

TEST(SynchObject, GuardReleasesEveryLevelItTook)
{
    COpcSynchObject object;
    {
        COpcLock lock(object);
        lock.Lock();
        COtherThreadLocker other(object);
        EXPECT_FALSE(other.HasLockWithin(100));
        lock.Unlock();
        lock.Unlock();
        lock.Unlock();  // nothing left to release
        EXPECT_FALSE(lock.IsHeld());
        EXPECT_TRUE(other.HasLockWithin(30000));  // stepped out of the lock
    }
    {
        COpcLock lock(object);
        lock.Lock();
        lock.Lock();
        EXPECT_TRUE(object.IsLockedByCurrentThread());
    }
    EXPECT_FALSE(object.IsLockedByCurrentThread());
    COtherThreadLocker other(object);
    EXPECT_TRUE(other.HasLockWithin(30000));
}

namespace
{

// Waits until the given number of threads queue for the lock.
bool WaitForWaiters(const COpcSynchObject& object, size_t count)
{
    for (int i = 0; i < 30000 && object.WaiterCount() < count; ++i) Sleep(1);
    return object.WaiterCount() >= count;
}

}  // namespace

// A thread that takes and releases the lock in a loop, as a long read does
// between host calls, must let the threads that have waited meanwhile in
// first, in the order they came.
TEST(SynchObject, HandsTheLockOverInArrivalOrder)
{
    const int kRounds = 1000;
    COpcSynchObject object;
    std::vector<char> order;  // appended under the lock
    HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE waitersQueued = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    std::thread looper([&] {
        for (int round = 0; round < kRounds; ++round)
        {
            COpcLock lock(object);
            order.push_back('L');
            if (round > 0) continue;
            SetEvent(holding);
            WaitForSingleObject(waitersQueued, INFINITE);
        }
    });
    auto takeOnce = [&](char name) {
        return std::thread([&object, &order, name] {
            COpcLock lock(object);
            order.push_back(name);
        });
    };

    WaitForSingleObject(holding, INFINITE);
    std::thread first = takeOnce('A');
    const bool firstQueued = WaitForWaiters(object, 1);
    std::thread second = takeOnce('B');
    const bool bothQueued = WaitForWaiters(object, 2);
    // Both have waited well past the moment from which the lock is handed over.
    Sleep(20);
    SetEvent(waitersQueued);
    looper.join();
    first.join();
    second.join();
    CloseHandle(waitersQueued);
    CloseHandle(holding);

    ASSERT_TRUE(firstQueued && bothQueued);
    // None of the looper's acquisitions after the first came before the waiters'.
    EXPECT_EQ(std::string("LAB") + std::string(kRounds - 1, 'L'), std::string(order.begin(), order.end()));
    EXPECT_EQ(0u, object.WaiterCount());
}
