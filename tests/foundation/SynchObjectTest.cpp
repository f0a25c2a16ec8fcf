#include <windows.h>
#include <gtest/gtest.h>

#include "foundation/OpcSynchObject.h"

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
