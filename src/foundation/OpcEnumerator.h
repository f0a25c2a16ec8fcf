#pragma once

#include "foundation/OpcComObject.h"
#include "foundation/OpcSynchObject.h"

// Base of the IEnum* objects over a fixed number of entries: the cursor, the
// lock that guards it (a client may share one enumerator between threads),
// and Skip and Reset, which every enumerator answers alike.
template <class TInterface>
class COpcEnumerator : public COpcComClass<TInterface>
{
public:
    STDMETHODIMP Skip(ULONG count) override
    {
        COpcLock lock(m_lock);
        if (count > m_count - m_cursor) {
            m_cursor = m_count;
            return S_FALSE;
        }
        m_cursor += count;
        return S_OK;
    }

    STDMETHODIMP Reset() override
    {
        COpcLock lock(m_lock);
        m_cursor = 0;
        return S_OK;
    }

protected:
    COpcEnumerator(ULONG count, ULONG cursor) : m_count(count), m_cursor(cursor < count ? cursor : count) {}

    // How many of the requested entries are left after the cursor (m_lock held).
    ULONG Available(ULONG requested) const
    {
        ULONG left = m_count - m_cursor;
        return requested < left ? requested : left;
    }

    COpcSynchObject m_lock;
    const ULONG m_count;
    ULONG m_cursor;
};
