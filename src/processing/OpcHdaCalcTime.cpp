// The calculations that follow the signal through time: interpolation, time
// average, total and time in state.

#include "processing/OpcHdaItemValues.h"
#include "processing/OpcHdaCalcSupport.h"

#include <algorithm>

using namespace OpcHdaCalc;

namespace
{
    // The trapezoid between two points dt seconds apart.
    double Trapezoid(double fromValue, double toValue, double dt)
    {
        return fromValue * dt + 0.5 * (toValue - fromValue) * dt;
    }

    // Accumulates the ticks of a time-in-state walk by quality class.
    class CStateTime
    {
    public:
        void Add(DWORD qualityClass, LONGLONG from, LONGLONG to)
        {
            if (to <= from) return;
            ULONGLONG span = static_cast<ULONGLONG>(to) - static_cast<ULONGLONG>(from);
            if (qualityClass == OPC_QUALITY_GOOD) m_good += span;
            else if (qualityClass == OPC_QUALITY_BAD) m_bad += span;
        }

        ULONGLONG Good() const { return m_good; }
        ULONGLONG Bad() const { return m_bad; }

    private:
        ULONGLONG m_good = 0;
        ULONGLONG m_bad = 0;
    };
}

double COpcHdaItemValues::ValueAsDouble(const VARIANT& value)
{
    switch (value.vt)
    {
    case VT_I2: return value.iVal;
    case VT_BOOL: return static_cast<SHORT>(value.boolVal);
    case VT_I4: return value.lVal;
    case VT_R4: return value.fltVal;
    case VT_R8: return value.dblVal;
    case VT_DATE: return value.date;
    case VT_UI1: return value.bVal;
    case VT_UI2: return value.uiVal;
    default: return -1.0;
    }
}

double COpcHdaItemValues::Interpolate(LONGLONG time, DWORD& quality) const
{
    LONG before = -1;
    LONG after = -1;
    bool exact = Find(time, before, after);
    if (exact && IsGoodAt(before))
    {
        quality = QualityAt(before);
        return DoubleAt(before);
    }

    // With entries at the time itself, before/after are the first and last of that run.
    LONG left = PreviousGoodIndex(before);
    if (left < 0)
    {
        quality = OPCHDA_NODATA;
        return 0.0;
    }

    LONG right = NextGoodIndex(after);
    if (right < 0)
    {
        quality = INTERPOLATED_SUBNORMAL;  // the last good value held
        return DoubleAt(left);
    }
    const bool passedNotGood = (left != before || right != after);

    // left lies strictly before the time and right at or after it: the span is positive.
    double leftValue = DoubleAt(left);
    double rightValue = DoubleAt(right);
    LONGLONG leftTime = TimeAt(left);
    quality = passedNotGood ? INTERPOLATED_SUBNORMAL : INTERPOLATED_GOOD;
    return leftValue + TickSpan(leftTime, time) * (rightValue - leftValue) / TickSpan(leftTime, TimeAt(right));
}

double COpcHdaItemValues::TimeAverage(LONGLONG a, LONGLONG b, DWORD& quality) const
{
    LONGLONG start = std::min(a, b);
    LONGLONG end = std::max(a, b);
    double window = SecondsBetween(start, end);

    DWORD startQuality = 0;
    double startValue = Interpolate(start, startQuality);
    bool startMissing = HasNoData(startQuality);
    quality = startMissing ? PARTIAL_SUBNORMAL : WithFlags(startQuality, OPCHDA_CALCULATED);

    LONG count = GetCount();
    if (count == 0 || TimeAt(count - 1) < start)
    {
        if (startMissing)
        {
            quality = OPCHDA_NODATA;
            return 0.0;
        }
        quality = CALCULATED_SUBNORMAL;
        return startValue;
    }

    LONGLONG previousTime = start;
    double previousValue = startValue;
    double area = 0.0;
    bool seenGood = false;
    // Entries that are not good are bridged by the trapezoid around them.
    for (LONG i = NextGoodIndex(FindAtOrAfter(start)); i >= 0 && TimeAt(i) < end; i = NextGoodIndex(i + 1))
    {
        LONGLONG time = TimeAt(i);
        double value = DoubleAt(i);
        if (!seenGood && startMissing)
        {
            window = SecondsBetween(time, end);  // the average starts at the first good value
        }
        else
        {
            double dt = SecondsBetween(previousTime, time);
            if (dt > 0) area += Trapezoid(previousValue, value, dt);
        }
        seenGood = true;
        previousTime = time;
        previousValue = value;
    }

    if (!seenGood && startMissing)
    {
        quality = OPCHDA_NODATA;
        return 0.0;
    }

    if (FindAtOrAfter(end) < 0)
    {
        area += previousValue * SecondsBetween(previousTime, end);  // the last value held flat
        quality = CALCULATED_SUBNORMAL;
    }
    else
    {
        DWORD endQuality = 0;
        double endValue = Interpolate(end, endQuality);
        if (!IsGoodClass(quality) || !IsGoodClass(endQuality)) quality = CALCULATED_SUBNORMAL;
        double dt = SecondsBetween(previousTime, end);
        if (dt > 0) area += Trapezoid(previousValue, endValue, dt);
    }

    // A zero-length interval has no area to divide: its average is the value at that instant.
    double average = (window > 0) ? area / window : previousValue;
    if (startMissing && (quality & OPCHDA_CALCULATED) != 0) quality = WithFlags(quality, OPCHDA_PARTIAL);
    return average;
}

double COpcHdaItemValues::Total(LONGLONG a, LONGLONG b, DWORD& quality) const
{
    double average = TimeAverage(a, b, quality);

    LONGLONG start = std::min(a, b);
    LONGLONG end = std::max(a, b);
    double duration = SecondsBetween(start, end);
    if ((quality & OPCHDA_PARTIAL) != 0)
    {
        // A late start: the total covers the time from the first good value on.
        LONG firstGood = NextGoodIndex(FindAtOrAfter(start));
        if (firstGood >= 0 && TimeAt(firstGood) < end) duration = SecondsBetween(TimeAt(firstGood), end);
    }
    return average * duration;
}

double COpcHdaItemValues::TimeInState(bool wantGood, bool asFraction, LONGLONG a, LONGLONG b, DWORD& quality) const
{
    quality = CALCULATED_GOOD;

    // A zero bound stands for a time not given; lo/hi are always the earlier and
    // later bound so that no span can turn negative.
    bool forward = (a != 0 && a <= b) || b == 0;
    LONGLONG lo = std::min(a, b);
    LONGLONG hi = std::max(a, b);

    LONG first = FindAtOrAfter(lo);
    LONG last = FindAtOrBefore(hi);
    auto classAt = [this](LONG i) { return QualityAt(i) & QUALITY_CLASS; };

    CStateTime state;
    if (first < 0 || last < 0)
    {
        // No entry inside: the one entry on the governing side covers everything.
        LONG cover = forward ? last : first;
        if (cover < 0)
        {
            quality = OPCHDA_NODATA;
            return 0.0;
        }
        state.Add(classAt(cover), lo, hi);
    }
    else if (forward)
    {
        // Each entry governs the time from its timestamp to the next one's.
        DWORD current = (first > 0) ? classAt(first - 1) : OPC_QUALITY_BAD;
        LONGLONG cursor = lo;
        for (LONG j = first; j <= last; ++j)
        {
            state.Add(current, cursor, TimeAt(j));
            cursor = TimeAt(j);
            current = classAt(j);
        }
        state.Add(current, cursor, hi);
    }
    else
    {
        // Backward, each entry governs the time from the previous timestamp to its own.
        DWORD current = (last < GetCount() - 1) ? classAt(last + 1) : OPC_QUALITY_BAD;
        LONGLONG cursor = hi;
        for (LONG j = last; j >= first; --j)
        {
            state.Add(current, TimeAt(j), cursor);
            cursor = TimeAt(j);
            current = classAt(j);
        }
        state.Add(current, lo, cursor);
    }

    double divisor = asFraction ? TickSpan(lo, hi) : TICKS_PER_SECOND;
    if (divisor <= 0) return 0.0;  // a zero-length interval spends no time in any state
    return static_cast<double>(wantGood ? state.Good() : state.Bad()) / divisor;
}
