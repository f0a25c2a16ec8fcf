#pragma once

#include "processing/OpcHdaItemValues.h"

#include "OpcHdaDefs.h"

#include <windows.h>

// Quality words and tick arithmetic shared by the aggregate calculations
// (OpcHdaCalcTime.cpp, OpcHdaCalcStats.cpp). Internal to the processing library.
namespace OpcHdaCalc
{
    const DWORD QUALITY_BYTE = 0x0000FFFF;
    const DWORD QUALITY_CLASS = OPC_QUALITY_MASK;

    const DWORD INTERPOLATED_GOOD = OPCHDA_INTERPOLATED | OPC_QUALITY_GOOD;          // 0x000200C0
    const DWORD INTERPOLATED_SUBNORMAL = OPCHDA_INTERPOLATED | OPC_QUALITY_SUB_NORMAL; // 0x00020058
    const DWORD CALCULATED_GOOD = OPCHDA_CALCULATED | OPC_QUALITY_GOOD;              // 0x000800C0
    const DWORD CALCULATED_SUBNORMAL = OPCHDA_CALCULATED | OPC_QUALITY_SUB_NORMAL;   // 0x00080058
    const DWORD RAW_SUBNORMAL = OPCHDA_RAW | OPC_QUALITY_SUB_NORMAL;                 // 0x00040058
    const DWORD PARTIAL_SUBNORMAL = OPCHDA_PARTIAL | OPC_QUALITY_SUB_NORMAL;         // 0x01000058

    const double TICKS_PER_SECOND = 10000000.0;
    const double SECONDS_PER_TICK = 1.0 / TICKS_PER_SECOND;

    inline bool IsGoodClass(DWORD quality) { return (quality & QUALITY_CLASS) == OPC_QUALITY_GOOD; }
    inline bool IsBadClass(DWORD quality) { return (quality & QUALITY_CLASS) == OPC_QUALITY_BAD; }
    inline bool HasNoData(DWORD quality) { return (quality & OPCHDA_NODATA) != 0; }

    // A good quality byte lowered to sub-normal, the HDA flags kept; others unchanged.
    inline DWORD LowerToSubNormal(DWORD quality)
    {
        return IsGoodClass(quality) ? (quality & ~QUALITY_BYTE) | OPC_QUALITY_SUB_NORMAL : quality;
    }

    // The OPC quality byte kept, the HDA flags replaced.
    inline DWORD WithFlags(DWORD quality, DWORD flags) { return (quality & QUALITY_BYTE) | flags; }

    // to - from in ticks as a double. Host timestamps may use the whole signed
    // range, so the difference is formed unsigned: no overflow, exact sign.
    inline double TickSpan(LONGLONG from, LONGLONG to)
    {
        if (to >= from) return static_cast<double>(static_cast<ULONGLONG>(to) - static_cast<ULONGLONG>(from));
        return -static_cast<double>(static_cast<ULONGLONG>(from) - static_cast<ULONGLONG>(to));
    }

    inline double SecondsBetween(LONGLONG from, LONGLONG to) { return TickSpan(from, to) / TICKS_PER_SECOND; }

    // Whether data covers any of the span [lo, hi): a value describes the time
    // from its own timestamp to the next value's.
    inline bool IsCoveredAtAll(const COpcHdaItemValues& values, LONGLONG lo, LONGLONG hi)
    {
        const LONG count = values.GetCount();
        return count > 0 && values.TimeAt(0) < hi && values.TimeAt(count - 1) > lo;
    }

    // Whether data covers the span [lo, hi] only in part: nothing at or before lo,
    // or nothing at or after hi (after the last value there is no data).
    inline bool IsPartlyCovered(const COpcHdaItemValues& values, LONGLONG lo, LONGLONG hi)
    {
        return values.FindAtOrBefore(lo) < 0 || values.FindAtOrAfter(hi) < 0;
    }
}
