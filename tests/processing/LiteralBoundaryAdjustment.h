#pragma once

#include "processing/OpcHdaValueBuffer.h"

// The boundary adjustment exactly as the processed driver defines it, on the
// stored array (O(N) per call): the oracle for the driver's adjusted view.
// Returns whether it ran (the caller then recomputes the summary).
inline bool LiteralAdjustBoundaries(COpcHdaValueBuffer& buffer, LONGLONG lo, LONGLONG hi)
{
    if (hi - lo < 2) return false;
    auto move = [&buffer](LONG index, LONGLONG time) {
        OpcHdaValueEntry copy;
        OpcHdaValueEntry::Fresh(copy);
        OpcHdaValueEntry::Copy(copy, buffer[index]);
        copy.timestamp = TicksToFileTime(time);
        buffer.Remove(static_cast<DWORD>(index), 1);
        buffer.Insert(time, copy);
        OpcHdaValueEntry::Release(copy);
    };
    if (buffer.GetCount() > 0 && buffer.Timestamp(0) <= lo) move(0, lo + 1);
    const LONG last = static_cast<LONG>(buffer.GetCount()) - 1;
    if (buffer.GetCount() > 1 && buffer.Timestamp(last) >= hi) move(last, hi - 1);
    return true;
}
