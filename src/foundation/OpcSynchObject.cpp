#include "foundation/OpcSynchObject.h"

// A thread waiting for the lock: it lives on the waiter's stack and is linked
// into the queue until an Unlock hands the lock to it.
struct COpcSynchObject::SWaiter
{
    DWORD thread;
    LONGLONG since;
    bool granted = false;
    SWaiter* next = nullptr;
    CONDITION_VARIABLE turn = CONDITION_VARIABLE_INIT;
};

class COpcSynchObject::CStateGuard
{
public:
    explicit CStateGuard(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
    ~CStateGuard() { LeaveCriticalSection(&m_section); }

    CStateGuard(const CStateGuard&) = delete;
    CStateGuard& operator=(const CStateGuard&) = delete;

private:
    CRITICAL_SECTION& m_section;
};

namespace
{

// Microseconds on the high-resolution counter.
LONGLONG NowMicroseconds()
{
    static const LONGLONG frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return value.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart / frequency * 1000000 + now.QuadPart % frequency * 1000000 / frequency;
}

}  // namespace

COpcSynchObject::COpcSynchObject()
{
    InitializeCriticalSection(&m_state);
}

COpcSynchObject::~COpcSynchObject()
{
    DeleteCriticalSection(&m_state);
}

void COpcSynchObject::Lock() const
{
    const DWORD thread = GetCurrentThreadId();
    // Only this thread can make itself the owner, so the check needs no state lock.
    if (m_owner == thread)
    {
        ++m_recursion;
        return;
    }
    WaitForTurn(thread);
    m_recursion = 1;
}

void COpcSynchObject::Unlock() const
{
    // Only the owner may leave; a stray unlock from another thread is ignored.
    if (!IsLockedByCurrentThread()) return;
    if (--m_recursion == 0) HandOver();
}

bool COpcSynchObject::IsLockedByCurrentThread() const
{
    return m_owner == GetCurrentThreadId() && m_recursion > 0;
}

size_t COpcSynchObject::WaiterCount() const
{
    CStateGuard guard(m_state);
    size_t count = 0;
    for (const SWaiter* waiter = m_firstWaiter; waiter != nullptr; waiter = waiter->next) ++count;
    return count;
}

void COpcSynchObject::WaitForTurn(DWORD thread) const
{
    CStateGuard guard(m_state);
    if (m_owner == kNoOwner)
    {
        m_owner = thread;
        return;
    }
    SWaiter waiter{thread, NowMicroseconds()};
    if (m_lastWaiter != nullptr)
        m_lastWaiter->next = &waiter;
    else
        m_firstWaiter = &waiter;
    m_lastWaiter = &waiter;
    for (;;)
    {
        SleepConditionVariableCS(&waiter.turn, &m_state, INFINITE);
        // Handed over: HandOver took the record out of the queue already.
        if (waiter.granted) return;
        // Woken to compete for a free lock (or woken spuriously).
        if (m_owner == kNoOwner)
        {
            Unlink(waiter);
            m_owner = thread;
            return;
        }
    }
}

void COpcSynchObject::HandOver() const
{
    CStateGuard guard(m_state);
    SWaiter* const next = m_firstWaiter;
    if (next == nullptr)
    {
        m_owner = kNoOwner;
        return;
    }
    if (NowMicroseconds() - next->since < kHandOverAfterMicroseconds)
    {
        // A short wait: the lock is left free for whoever comes first, the
        // waiter among them, so a busy lock does not pay a thread switch for
        // every release.
        m_owner = kNoOwner;
        WakeConditionVariable(&next->turn);
        return;
    }
    Unlink(*next);
    // The waiter owns the lock from here, so no thread arriving meanwhile can
    // overtake it. It is woken under the state lock: it cannot return and
    // take its record off the stack before the wake is done.
    m_owner = next->thread;
    next->granted = true;
    WakeConditionVariable(&next->turn);
}

void COpcSynchObject::Unlink(SWaiter& waiter) const
{
    SWaiter* previous = nullptr;
    for (SWaiter* at = m_firstWaiter; at != &waiter; at = at->next) previous = at;
    (previous != nullptr ? previous->next : m_firstWaiter) = waiter.next;
    if (m_lastWaiter == &waiter) m_lastWaiter = previous;
    waiter.next = nullptr;
}
