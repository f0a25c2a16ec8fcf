#include "processing/OpcHdaItemValues.h"

#include <atomic>
#include <climits>

namespace
{
    // Set by the host at any time; every use reads the current value.
    std::atomic<unsigned char> g_processedFixedMode{0};

    LONGLONG ToTicks(ULONGLONG time)
    {
        // Different inputs beyond LLONG_MAX all become LLONG_MAX, so two such times compare equal
        // afterwards and CalculateProcessed rejects them as an empty range.
        return (time > static_cast<ULONGLONG>(LLONG_MAX)) ? LLONG_MAX : static_cast<LONGLONG>(time);
    }

    // Subtracts in unsigned arithmetic, so even the distance from LLONG_MIN to LLONG_MAX comes out
    // right where a signed subtraction would overflow.
    ULONGLONG Distance(LONGLONG a, LONGLONG b)
    {
        return (a <= b) ? static_cast<ULONGLONG>(b) - static_cast<ULONGLONG>(a)
                        : static_cast<ULONGLONG>(a) - static_cast<ULONGLONG>(b);
    }

    // The intervals of [start, end] (backward when end < start); interval 0 is the
    // whole range as one interval.
    class IntervalLayout
    {
    public:
        // The interval must not be negative: the cast would turn it into a huge step.
        // CalculateProcessed checks this before it builds a layout.
        IntervalLayout(LONGLONG start, LONGLONG end, LONGLONG interval)
            : m_start(start), m_end(end), m_interval(static_cast<ULONGLONG>(interval)),
              m_forward(end >= start)
        {
            const ULONGLONG span = Distance(start, end);
            // Zero is tested first because it would otherwise be a divisor. The division rounds up
            // so that a remainder gets an interval of its own: a span of 25 with interval 10 gives
            // 2 + 1 = 3.
            m_count = (interval == 0) ? 1 : span / m_interval + ((span % m_interval) != 0 ? 1 : 0);
        }

        ULONGLONG GetCount() const { return m_count; }

        // Needs k below GetCount(); the offset is then less than the span and cannot wrap. With
        // start 100, end 125 and interval 10, k = 0 gives 100 to 110 and k = 2 gives 120 to 125,
        // marked incomplete. Backward from 125 to 100, k = 2 gives 105 to 100.
        OpcHdaInterval At(ULONGLONG k) const
        {
            if (m_interval == 0) return OpcHdaInterval{m_start, m_end, false};
            const ULONGLONG offset = k * m_interval;
            const LONGLONG nearBound = Offset(offset);
            // The far bound is cut back to end when a whole step would pass it.
            const ULONGLONG remaining = Distance(nearBound, m_end);
            // On equality the step ends exactly at the request's end, so the interval is whole and
            // not marked incomplete. Returning here also keeps the line below from stepping past
            // the end.
            if (m_interval >= remaining) return OpcHdaInterval{nearBound, m_end, m_interval > remaining};
            return OpcHdaInterval{nearBound, Offset(offset + m_interval), false};
        }

    private:
        // Distances are unsigned, so the direction of the read is applied only here, by adding to
        // or subtracting from the start.
        LONGLONG Offset(ULONGLONG distance) const
        {
            return m_forward ? static_cast<LONGLONG>(static_cast<ULONGLONG>(m_start) + distance)
                             : static_cast<LONGLONG>(static_cast<ULONGLONG>(m_start) - distance);
        }

        LONGLONG m_start;
        LONGLONG m_end;
        ULONGLONG m_interval;
        bool m_forward;
        ULONGLONG m_count;
    };

    // ---- dispatch table ---------------------------------------------------------------

    using Calculation = double (*)(const COpcHdaItemValues& values, LONGLONG a, LONGLONG b, DWORD& quality,
                                   LONGLONG& timestamp);

    // Uses the near bound alone: the result is the signal at the point where the interval begins
    // in reading direction, whatever its length.
    double CalcInterpolative(const COpcHdaItemValues& v, LONGLONG a, LONGLONG, DWORD& q, LONGLONG&)
    {
        return v.Interpolate(a, q);
    }
    double CalcTotal(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.Total(a, b, q);
    }
    double CalcAverage(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.Average(a, b, q);
    }
    double CalcTimeAverage(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.TimeAverage(a, b, q);
    }
    double CalcCount(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.Count(a, b, q);
    }
    double CalcStdev(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.Deviation(false, a, b, q);
    }
    // Handing on t lets the chosen entry's own time replace the interval bound that
    // CalculateResult put there; when no entry is chosen, the bound stays.
    double CalcMinimumActualTime(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG& t)
    {
        return v.Extreme(true, a, b, q, &t);
    }
    // Same search as the actual-time variant, but without t, so the result keeps the interval
    // bound as its timestamp.
    double CalcMinimum(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.Extreme(true, a, b, q);
    }
    double CalcMaximumActualTime(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG& t)
    {
        return v.Extreme(false, a, b, q, &t);
    }
    double CalcMaximum(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.Extreme(false, a, b, q);
    }
    double CalcStart(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG& t)
    {
        return v.BoundaryValue(true, a, b, q, t);
    }
    double CalcEnd(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG& t)
    {
        return v.BoundaryValue(false, a, b, q, t);
    }
    double CalcDelta(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.Delta(a, b, q);
    }
    // One regression yields both slope and constant; this adapter and the next each run it and
    // return their half. The quality is the function's return value here, not an output argument.
    double CalcRegSlope(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        double slope = 0.0, constant = 0.0;
        q = v.Regression(a, b, slope, constant);
        return slope;
    }
    double CalcRegConst(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        double slope = 0.0, constant = 0.0;
        q = v.Regression(a, b, slope, constant);
        return constant;
    }
    double CalcRegDev(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.RegressionError(a, b, q);
    }
    double CalcVariance(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.Deviation(true, a, b, q);
    }
    double CalcRange(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.Range(a, b, q);
    }
    // In this and the next three adapters the first flag selects good or bad time and the second a
    // fraction instead of a duration.
    double CalcDurationGood(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.TimeInState(true, false, a, b, q);
    }
    double CalcDurationBad(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.TimeInState(false, false, a, b, q);
    }
    double CalcPercentGood(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.TimeInState(true, true, a, b, q);
    }
    double CalcPercentBad(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.TimeInState(false, true, a, b, q);
    }
    double CalcWorstQuality(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.WorstQuality(a, b, q);
    }
    double CalcAnnotations(const COpcHdaItemValues& v, LONGLONG a, LONGLONG b, DWORD& q, LONGLONG&)
    {
        return v.Annotations(a, b, q);
    }

    // Indexed by aggregate id; 0 and ids past the end have no calculation.
    const Calculation CALCULATIONS[] = {
        nullptr,
        CalcInterpolative,      // 1  OPCHDA_INTERPOLATIVE
        CalcTotal,              // 2  OPCHDA_TOTAL
        CalcAverage,            // 3  OPCHDA_AVERAGE
        CalcTimeAverage,        // 4  OPCHDA_TIMEAVERAGE
        CalcCount,              // 5  OPCHDA_COUNT
        CalcStdev,              // 6  OPCHDA_STDEV
        CalcMinimumActualTime,  // 7  OPCHDA_MINIMUMACTUALTIME
        CalcMinimum,            // 8  OPCHDA_MINIMUM
        CalcMaximumActualTime,  // 9  OPCHDA_MAXIMUMACTUALTIME
        CalcMaximum,            // 10 OPCHDA_MAXIMUM
        CalcStart,              // 11 OPCHDA_START
        CalcEnd,                // 12 OPCHDA_END
        CalcDelta,              // 13 OPCHDA_DELTA
        CalcRegSlope,           // 14 OPCHDA_REGSLOPE
        CalcRegConst,           // 15 OPCHDA_REGCONST
        CalcRegDev,             // 16 OPCHDA_REGDEV
        CalcVariance,           // 17 OPCHDA_VARIANCE
        CalcRange,              // 18 OPCHDA_RANGE
        CalcDurationGood,       // 19 OPCHDA_DURATIONGOOD
        CalcDurationBad,        // 20 OPCHDA_DURATIONBAD
        CalcPercentGood,        // 21 OPCHDA_PERCENTGOOD
        CalcPercentBad,         // 22 OPCHDA_PERCENTBAD
        CalcWorstQuality,       // 23 OPCHDA_WORSTQUALITY
        CalcAnnotations,        // 24 OPCHDA_ANNOTATIONS
    };

    // Limits the size of the result arrays and also keeps the count well within the DWORD index of
    // the fill loop.
    const ULONGLONG MAX_INTERVALS = 10000;

}

void COpcHdaItemValues::SetProcessedFixedMode(bool on)
{
    // Relaxed order is enough because the flag stands alone: no other data is published through
    // it.
    g_processedFixedMode.store(on ? 1 : 0, std::memory_order_relaxed);
}

bool COpcHdaItemValues::IsProcessedFixedMode()
{
    return g_processedFixedMode.load(std::memory_order_relaxed) != 0;
}

ULONGLONG COpcHdaItemValues::AlignToInterval(ULONGLONG time, LONGLONG interval)
{
    // Besides avoiding division by zero, this keeps a negative interval from being cast to a huge
    // step, which would round ordinary times to 0.
    if (interval <= 0) return time;
    const ULONGLONG step = static_cast<ULONGLONG>(interval);
    // Integer division drops the remainder: time 1234 with step 100 gives 12 x 100 = 1200.
    return (time / step) * step;
}

double COpcHdaItemValues::CalculateInterval(DWORD aggregate, LONGLONG nearBound, LONGLONG farBound, DWORD& quality,
                                            LONGLONG& timestamp) const
{
    // The range test must come first, since it guards the table access in the second test.
    if (aggregate >= sizeof(CALCULATIONS) / sizeof(CALCULATIONS[0]) || CALCULATIONS[aggregate] == nullptr)
    {
        // Unknown ids (the server refuses them): a calculated zero with no OPC quality.
        quality = OPCHDA_CALCULATED;
        return 0.0;
    }
    return CALCULATIONS[aggregate](*this, nearBound, farBound, quality, timestamp);
}

HRESULT COpcHdaItemValues::CalculateProcessed(ULONGLONG start, ULONGLONG end, LONGLONG interval, DWORD aggregate,
                                              OPCHDA_ITEM& result, bool timestampAtEnd)
{
    result.hClient = 0;
    result.haAggregate = aggregate;
    AllocateResult(result, 0);

    const LONGLONG from = ToTicks(start), to = ToTicks(end);
    if (interval < 0 || from == to) return E_INVALIDARG;
    const IntervalLayout layout(from, to, interval);
    // Every interval bound is then start + k x interval within [start, end]: nothing wraps.
    if (layout.GetCount() > MAX_INTERVALS) return OPC_E_MAXEXCEEDED;
    AllocateResult(result, static_cast<DWORD>(layout.GetCount()));

    for (DWORD k = 0; k < result.dwCount; ++k)
    {
        CalculateResult(layout.At(k), aggregate, timestampAtEnd, result, k);
    }
    return S_OK;
}

void COpcHdaItemValues::CalculateResult(const OpcHdaInterval& current, DWORD aggregate, bool timestampAtEnd,
                                        OPCHDA_ITEM& result, DWORD k) const
{
    // Both are defaults that a calculation may overwrite: the timestamp stays at the chosen bound
    // unless an entry's actual time replaces it.
    LONGLONG timestamp = timestampAtEnd ? current.farBound : current.nearBound;
    DWORD quality = OPCHDA_NODATA;
    const double value = CalculateInterval(aggregate, current.nearBound, current.farBound, quality, timestamp);
    // Without data the VARIANT is left as allocated, zero-filled and therefore VT_EMPTY, so a
    // client does not mistake the returned number for a reading.
    if ((quality & OPCHDA_NODATA) == 0)
    {
        result.pvDataValues[k].vt = VT_R8;
        result.pvDataValues[k].dblVal = value;
    }
    // Keeps the low 16 bits, the OPC quality, and replaces the HDA flags above them with
    // OPCHDA_PARTIAL. It has to follow the test above, because the mask also removes the flag
    // tested there.
    if (current.incomplete) quality = (quality & 0xFFFF) | OPCHDA_PARTIAL;
    result.pftTimeStamps[k] = TicksToFileTime(timestamp);
    result.pdwQualities[k] = quality;
}
