#pragma once

#include <windows.h>

// A recursive lock: a critical section with its owning thread and recursion
// count, so a thread can ask whether it holds the lock. Shared objects derive
// from it (or hold one) and take it through COpcLock.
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

private:
    static const DWORD kNoOwner = static_cast<DWORD>(-1);

    mutable CRITICAL_SECTION m_section;
    mutable volatile DWORD m_owner = kNoOwner;
    mutable LONG m_recursion = 0;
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
