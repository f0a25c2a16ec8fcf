#pragma once

#include "processing/OpcHdaValueBuffer.h"

#include <memory>

// COpcHdaGoodIndex
//
// For every stored entry of a value buffer, the nearest good entry at or before it
// and at or after it, in stored order. Built in one O(N) pass, so that a walk to
// the nearest good entry costs O(1) however long the run of entries that are not
// good. It describes the buffer as it was when built; its owner drops it whenever
// the stored entries change.
class COpcHdaGoodIndex
{
public:
    COpcHdaGoodIndex() = default;
    COpcHdaGoodIndex(const COpcHdaGoodIndex&) = delete;
    COpcHdaGoodIndex& operator=(const COpcHdaGoodIndex&) = delete;

    // False, with the index left empty, when memory runs out; the caller walks then.
    // An empty buffer needs no index (IsBuilt stays false).
    bool Build(const COpcHdaValueBuffer& buffer);
    void Reset();

    bool IsBuilt() const { return m_before != nullptr; }
    LONG GetCount() const { return m_count; }

    // The nearest good stored index from i (0 <= i < count) in direction step
    // (-1: at or before, +1: at or after); -1 when there is none.
    LONG Nearest(LONG i, LONG step) const { return (step < 0) ? m_before[i] : m_after[i]; }

private:
    std::unique_ptr<LONG[]> m_before;
    std::unique_ptr<LONG[]> m_after;
    LONG m_count = 0;
};
