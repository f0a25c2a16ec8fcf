#pragma once

#include <windows.h>

#include "opchda.h"

// Argument and time checks of the read and update requests, shared by the
// synchronous and the asynchronous interfaces. Times are absolute tick counts,
// 0 for a time that was not given or did not resolve.

// Most values one item may return in a raw or modified read, and most resample
// intervals of one processed read.
constexpr DWORD OPCHDA_MAX_VALUES_PER_ITEM = 10000;
constexpr ULONGLONG OPCHDA_MAX_INTERVALS = 10000;

// True when every pointer is given: the required arguments of a request.
template <class... TPointees>
bool AllGiven(const TPointees*... pointers)
{
    return ((pointers != nullptr) && ...);
}

// The absolute times of a request's range.
struct OpcHdaRequestRange
{
    ULONGLONG start;
    ULONGLONG end;
};

// Resolves a request's start and then its end, and holds them to the method's
// rule(start, end), whose code is returned. A string time is rewritten in the
// caller's structure even when the rule rejects the request.
void ResolveRequestTimes(OPCHDA_TIME* start, OPCHDA_TIME* end, OpcHdaRequestRange& range);

template <class TRule>
HRESULT ResolveRequestRange(OPCHDA_TIME* start, OPCHDA_TIME* end, TRule rule, OpcHdaRequestRange& range)
{
    ResolveRequestTimes(start, end, range);
    return rule(range.start, range.end);
}

// Raw and modified reads: at least one time; without a value limit both times;
// a limit of at most OPCHDA_MAX_VALUES_PER_ITEM.
HRESULT CheckRawRange(ULONGLONG start, ULONGLONG end, DWORD numValues);

// CheckRawRange as the rule of one request, a function of (start, end).
inline auto RawRangeRule(DWORD numValues)
{
    return [numValues](ULONGLONG start, ULONGLONG end) { return CheckRawRange(start, end, numValues); };
}

// Processed reads: two different times, a non-negative interval and no more
// than OPCHDA_MAX_INTERVALS intervals between them (interval 0: one interval).
// Times past the latest representable one count as that one.
HRESULT CheckProcessedRange(ULONGLONG start, ULONGLONG end, LONGLONG resampleInterval);

// The intervals of a processed read that CheckProcessedRange accepted: a
// partial last interval counts as one, interval 0 is one interval.
ULONGLONG ProcessedIntervalCount(ULONGLONG start, ULONGLONG end, LONGLONG resampleInterval);

inline auto ProcessedRangeRule(LONGLONG resampleInterval)
{
    return [resampleInterval](ULONGLONG start, ULONGLONG end) {
        return CheckProcessedRange(start, end, resampleInterval);
    };
}

// Processed fixed mode: both times aligned down to whole multiples of the
// interval (nothing for an interval of 0, or a time not given), keeping at
// least one interval between them, so that a range the unaligned read takes
// stays a range. E_INVALIDARG when that interval would pass the latest
// representable time.
HRESULT AlignProcessedRange(ULONGLONG& start, ULONGLONG& end, LONGLONG resampleInterval);

// Attribute reads: at least one time.
HRESULT CheckAnyTime(ULONGLONG start, ULONGLONG end);

// Raw deletions and annotation reads: both times.
HRESULT CheckBothTimes(ULONGLONG start, ULONGLONG end);

// A FILETIME duration read as one signed tick count.
LONGLONG DurationTicks(const FILETIME& duration);

// Subscriptions deliver in whole seconds: an update interval that is not
// one is raised to the next whole second, and rounded tells the request to
// answer OPC_S_UNSUPPORTEDRATE. E_INVALIDARG for a negative interval or one
// that cannot be raised.
HRESULT RoundUpdateInterval(LONGLONG interval, ULONGLONG& result, bool& rounded);

// start + span, when it stays a representable time; E_INVALIDARG otherwise.
HRESULT CheckedTimeAfter(ULONGLONG start, ULONGLONG span, ULONGLONG& result);

// count x interval as a span of time; E_INVALIDARG when it cannot be one.
HRESULT CheckedSpan(ULONGLONG count, ULONGLONG interval, ULONGLONG& result);
