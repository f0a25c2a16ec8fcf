/*
 * Turns a request's two times into absolute ticks and holds ranges, value limits and intervals to
 * what the server accepts. The Check functions take already resolved times, so ResolveRequestTimes
 * must run first. The processed-read functions share one clamp to the latest time, which keeps
 * checking, counting and aligning consistent with each other.
 */
#include "server/OpcHdaRequestChecks.h"

#include "processing/OpcHdaTime.h"

#include "OpcHdaDefs.h"

void ResolveRequestTimes(OPCHDA_TIME* start, OPCHDA_TIME* end, OpcHdaRequestRange& range)
{
    // Both ends against one reading of the clock.
    const SYSTEMTIME now = CurrentHdaSystemTime();
    // With a second clock reading, two ends given relative to now would drift apart by the time
    // between the readings.
    range.start = ResolveHdaTime(start, now);
    range.end = ResolveHdaTime(end, now);
}

HRESULT CheckRawRange(ULONGLONG start, ULONGLONG end, DWORD numValues)
{
    if (start == OPCHDA_TIME_INVALID && end == OPCHDA_TIME_INVALID) return E_INVALIDARG;
    // A value limit bounds the read by itself, so one missing time is accepted here. 10000 values
    // pass, 10001 do not.
    if (numValues != 0) return numValues > OPCHDA_MAX_VALUES_PER_ITEM ? OPC_E_MAXEXCEEDED : S_OK;
    return CheckBothTimes(start, end);
}

namespace
{

// A time past the latest representable one reads as that one, as the processed
// computation takes it: the range checked is then the range computed.
ULONGLONG AtMostLatest(ULONGLONG time)
{
    return time > OPCHDA_TIME_OPEN_END ? OPCHDA_TIME_OPEN_END : time;
}

} // namespace

HRESULT CheckProcessedRange(ULONGLONG start, ULONGLONG end, LONGLONG resampleInterval)
{
    if (start == OPCHDA_TIME_INVALID || end == OPCHDA_TIME_INVALID || resampleInterval < 0) return E_INVALIDARG;
    start = AtMostLatest(start);
    end = AtMostLatest(end);
    // Compared after clamping: two different times past the latest one become equal and leave no
    // range.
    if (start == end) return E_INVALIDARG;
    return ProcessedIntervalCount(start, end, resampleInterval) > OPCHDA_MAX_INTERVALS ? OPC_E_MAXEXCEEDED : S_OK;
}

ULONGLONG ProcessedIntervalCount(ULONGLONG start, ULONGLONG end, LONGLONG resampleInterval)
{
    if (resampleInterval <= 0) return 1;
    start = AtMostLatest(start);
    end = AtMostLatest(end);

    // Exact on unsigned values: a partial last interval counts as one.
    const ULONGLONG span = start < end ? end - start : start - end;
    const ULONGLONG interval = static_cast<ULONGLONG>(resampleInterval);
    // Adding the remainder separately avoids the overflow that rounding up the span first could
    // cause. A span of 25 with interval 10 gives 2 + 1 = 3, in either direction.
    return span / interval + (span % interval != 0 ? 1 : 0);
}

HRESULT AlignProcessedRange(ULONGLONG& start, ULONGLONG& end, LONGLONG resampleInterval)
{
    if (resampleInterval <= 0 || start == OPCHDA_TIME_INVALID || end == OPCHDA_TIME_INVALID) return S_OK;
    const ULONGLONG interval = static_cast<ULONGLONG>(resampleInterval);
    const ULONGLONG from = AtMostLatest(start);
    const ULONGLONG to = AtMostLatest(end);
    ULONGLONG alignedFrom = from - from % interval;
    ULONGLONG alignedTo = to - to % interval;
    // With interval 10, 23 to 27 would collapse to 20 and 20, so it becomes 20 to 30; the reversed
    // 27 to 23 becomes 30 to 20. Equal times stay equal.
    if (from != to && alignedFrom == alignedTo)
    {
        // Both within one interval: the later end moves to that interval's end.
        ULONGLONG& later = from < to ? alignedTo : alignedFrom;
        if (later > OPCHDA_TIME_OPEN_END - interval) return E_INVALIDARG;
        later += interval;
    }
    // Written only here, so a rejected range leaves the caller's times unchanged.
    start = alignedFrom;
    end = alignedTo;
    return S_OK;
}

HRESULT CheckAnyTime(ULONGLONG start, ULONGLONG end)
{
    return start == OPCHDA_TIME_INVALID && end == OPCHDA_TIME_INVALID ? E_INVALIDARG : S_OK;
}

HRESULT CheckBothTimes(ULONGLONG start, ULONGLONG end)
{
    return start == OPCHDA_TIME_INVALID || end == OPCHDA_TIME_INVALID ? E_INVALIDARG : S_OK;
}

LONGLONG DurationTicks(const FILETIME& duration)
{
    // A duration with its top bit set turns negative, which CheckProcessedRange and
    // RoundUpdateInterval reject.
    return static_cast<LONGLONG>(FileTimeToUInt64(duration));
}

HRESULT RoundUpdateInterval(LONGLONG interval, ULONGLONG& result, bool& rounded)
{
    // FILETIME ticks are 100 ns, so 15000000 (1.5 s) has a part of 5000000 and is raised to
    // 20000000. An interval of 0 stays 0.
    const ULONGLONG SECOND = 10000000;
    rounded = false;
    if (interval < 0) return E_INVALIDARG;
    result = static_cast<ULONGLONG>(interval);
    const ULONGLONG part = result % SECOND;
    if (part == 0) return S_OK;
    if (result > OPCHDA_TIME_OPEN_END - (SECOND - part)) return E_INVALIDARG;
    result += SECOND - part;
    rounded = true;
    return S_OK;
}

HRESULT CheckedTimeAfter(ULONGLONG start, ULONGLONG span, ULONGLONG& result)
{
    // The first test keeps the subtraction in the second from wrapping.
    if (start > OPCHDA_TIME_OPEN_END || span > OPCHDA_TIME_OPEN_END - start) return E_INVALIDARG;
    result = start + span;
    return S_OK;
}

HRESULT CheckedSpan(ULONGLONG count, ULONGLONG interval, ULONGLONG& result)
{
    // Dividing the limit avoids computing a product that could overflow; an interval of 0 skips
    // the division and gives a span of 0.
    if (interval != 0 && count > OPCHDA_TIME_OPEN_END / interval) return E_INVALIDARG;
    result = count * interval;
    return S_OK;
}
