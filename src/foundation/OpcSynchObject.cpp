#include "foundation/OpcSynchObject.h"

COpcSynchObject::COpcSynchObject()
{
    InitializeCriticalSection(&m_section);
}

COpcSynchObject::~COpcSynchObject()
{
    DeleteCriticalSection(&m_section);
}

void COpcSynchObject::Lock() const
{
    EnterCriticalSection(&m_section);
    if (m_owner == kNoOwner) m_owner = GetCurrentThreadId();
    ++m_recursion;
}

void COpcSynchObject::Unlock() const
{
    // Only the owner may leave; a stray unlock from another thread would
    // corrupt the critical section.
    if (!IsLockedByCurrentThread()) return;
    if (--m_recursion == 0) m_owner = kNoOwner;
    LeaveCriticalSection(&m_section);
}

bool COpcSynchObject::IsLockedByCurrentThread() const
{
    return m_owner == GetCurrentThreadId() && m_recursion > 0;
}
