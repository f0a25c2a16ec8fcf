#pragma once

#include <windows.h>

// A recursive lock that no thread can be shut out of: once a thread has
// waited longer than 5 ms, the owner's last Unlock hands the lock to
// the longest waiting one, so a thread that takes and releases it in a loop (a
// long read between host calls) lets the others in, in arrival order. A plain
// critical section is not fair: its releasing thread mostly wins it straight
// back. Shorter waits compete for the free lock, so a busy lock does not pay a
// thread switch for every release. It knows its owning thread
// and recursion count, so a thread can ask whether it holds the lock. Shared
// objects derive from it (or hold one) and take it through COpcLock.
class COpcSynchObject
{
public:
    COpcSynchObject();
    ~COpcSynchObject();

    COpcSynchObject(const COpcSynchObject&) = delete;
    COpcSynchObject& operator=(const COpcSynchObject&) = delete;

    // Const so that const members of a derived object can lock it too.
    void Lock() const;
    void Unlock() const;

    // True when the calling thread holds the lock.
    bool IsLockedByCurrentThread() const;

    // How many threads wait for the lock now.
    size_t WaiterCount() const;

private:
    struct SWaiter;
    class CStateGuard;

    static const DWORD kNoOwner = static_cast<DWORD>(-1);
    static const LONGLONG kHandOverAfterMicroseconds = 5000;

    void WaitForTurn(DWORD thread) const;
    void HandOver() const;
    void Unlink(SWaiter& waiter) const;

    // Guards the owner and the queue; held for a few instructions only.
    mutable CRITICAL_SECTION m_state;
    mutable volatile DWORD m_owner = kNoOwner;
    mutable LONG m_recursion = 0;
    mutable SWaiter* m_firstWaiter = nullptr;
    mutable SWaiter* m_lastWaiter = nullptr;
};

// Holds a COpcSynchObject for a scope. Unlock() / Lock() let a caller step out
// of the lock for a while (to call a client, say); the destructor releases
// every level this guard still holds.
class COpcLock
{
public:
    explicit COpcLock(const COpcSynchObject& object) : m_object(object) { Lock(); }
    ~COpcLock()
    {
        while (m_levels > 0) Unlock();
    }

    COpcLock(const COpcLock&) = delete;
    COpcLock& operator=(const COpcLock&) = delete;

    void Lock()
    {
        m_object.Lock();
        ++m_levels;
    }

    void Unlock()
    {
        if (m_levels == 0) return;
        --m_levels;
        m_object.Unlock();
    }

    bool IsHeld() const { return m_levels > 0; }

private:
    const COpcSynchObject& m_object;
    int m_levels = 0;
};
