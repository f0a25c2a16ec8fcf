#pragma once

#include <windows.h>

#include "opchda.h"

// Absolute times are unsigned 64-bit counts of 100-ns ticks since 1601-01-01 UTC,
// the value of a FILETIME read as one number.
constexpr ULONGLONG OPCHDA_TIME_INVALID = 0;                      // not given or not valid
constexpr ULONGLONG OPCHDA_TIME_OPEN_END = 0x7FFFFFFFFFFFFFFFull; // an end that is left open

inline ULONGLONG FileTimeToUInt64(const FILETIME& time)
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

inline FILETIME UInt64ToFileTime(ULONGLONG time)
{
    FILETIME result;
    result.dwLowDateTime = static_cast<DWORD>(time & 0xFFFFFFFFu);
    result.dwHighDateTime = static_cast<DWORD>(time >> 32);
    return result;
}

// The same number as a signed tick count, the form in which the value buffers
// order and compare their timestamps.
inline LONGLONG FileTimeToTicks(const FILETIME& time)
{
    return static_cast<LONGLONG>(FileTimeToUInt64(time));
}

inline FILETIME TicksToFileTime(LONGLONG ticks)
{
    return UInt64ToFileTime(static_cast<ULONGLONG>(ticks));
}

// Turns a request's time into an absolute time, or OPCHDA_TIME_INVALID. A relative
// time string ("NOW", "DAY-1D", ...) is evaluated against the current UTC time, and
// on success the caller's structure is rewritten in place (string freed with
// CoTaskMemFree, bString false, ftTime the result) so that the request reports the
// time it used and a second resolution gives the same value. A failure leaves the
// structure as it was.
ULONGLONG ResolveHdaTime(OPCHDA_TIME* time);

// The same against a given "now", so that the two ends of one request read one
// instant: resolved one after the other, "NOW-1D" and "NOW" could lie a
// millisecond more than a day apart.
ULONGLONG ResolveHdaTime(OPCHDA_TIME* time, const SYSTEMTIME& now);

// The installed clock's current UTC time (see SetHdaTimeClock below).
SYSTEMTIME CurrentHdaSystemTime();

// Evaluates a relative time string against the given UTC time; false when the text
// is not a valid expression or the result is not representable.
bool EvaluateHdaTimeString(const WCHAR* text, const SYSTEMTIME& now, ULONGLONG& result);

// The clock that "now" is read from. The default is GetSystemTime; tests install
// their own to pin the current time. Passing null restores the default. Returns
// the clock that was installed before.
typedef void (WINAPI* OpcHdaClock)(LPSYSTEMTIME now);
OpcHdaClock SetHdaTimeClock(OpcHdaClock clock);

// The installed clock's current UTC time as an absolute tick count, so every
// reader of "now" (relative times, status, current attribute values) agrees.
ULONGLONG CurrentHdaTime();
