/*
 * Builds both lookup tables in locals and hands them to the members only once complete, so a
 * failed allocation leaves the index empty.
 */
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

    // One pass over the entries: a good entry closes the run before it.
    LONG last = -1;
    for (LONG i = 0; i < count; ++i)
    {
        if (buffer.IsGood(i))
        {
            // Writes each slot once, which keeps the pass linear: with five entries, good at 1 and
            // 3, after becomes 1,1,3,3,-1 and before -1,1,1,3,3.
            for (LONG j = last + 1; j <= i; ++j) after[j] = i;
            last = i;
        }
        before[i] = last;
    }
    // The array starts uninitialized, so the tail needs an explicit -1.
    for (LONG j = last + 1; j < count; ++j) after[j] = -1;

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
