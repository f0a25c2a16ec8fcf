#include "processing/OpcHdaGoodIndex.h"

#include <new>

bool COpcHdaGoodIndex::Build(const COpcHdaValueBuffer& buffer)
{
    Reset();
    const LONG count = static_cast<LONG>(buffer.GetCount());
    if (count == 0) return true;
    std::unique_ptr<LONG[]> before(new (std::nothrow) LONG[count]);
    std::unique_ptr<LONG[]> after(new (std::nothrow) LONG[count]);
    if (before == nullptr || after == nullptr) return false;

    LONG last = -1;
    for (LONG i = 0; i < count; ++i)
    {
        if (buffer.IsGood(i)) last = i;
        before[i] = last;
    }
    LONG next = -1;
    for (LONG i = count - 1; i >= 0; --i)
    {
        if (buffer.IsGood(i)) next = i;
        after[i] = next;
    }

    m_before = std::move(before);
    m_after = std::move(after);
    m_count = count;
    return true;
}

void COpcHdaGoodIndex::Reset()
{
    m_before.reset();
    m_after.reset();
    m_count = 0;
}
