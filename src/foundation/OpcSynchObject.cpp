#include "foundation/OpcSynchObject.h"

// A thread waiting for the lock: it lives on the waiter's stack and is linked
// into the queue until an Unlock hands the lock to it.
struct COpcSynchObject::SWaiter
{
    DWORD thread;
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
        // A free lock has nobody queued: HandOver gives it to the first waiter directly.
        m_owner = thread;
        return;
    }
    SWaiter waiter{thread};
    if (m_lastWaiter != nullptr)
        m_lastWaiter->next = &waiter;
    else
        m_firstWaiter = &waiter;
    m_lastWaiter = &waiter;
    while (!waiter.granted) SleepConditionVariableCS(&waiter.turn, &m_state, INFINITE);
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
    m_firstWaiter = next->next;
    if (m_firstWaiter == nullptr) m_lastWaiter = nullptr;
    // The waiter owns the lock from here, so no thread arriving meanwhile can
    // overtake it. It is woken under the state lock: it cannot return and
    // take its record off the stack before the wake is done.
    m_owner = next->thread;
    next->granted = true;
    WakeConditionVariable(&next->turn);
}
