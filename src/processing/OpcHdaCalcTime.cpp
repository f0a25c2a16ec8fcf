// The calculations that follow the signal through time: interpolation, time
// average, total and time in state.

#include "processing/OpcHdaItemValues.h"
#include "processing/OpcHdaCalcSupport.h"

#include <algorithm>

using namespace OpcHdaCalc;

namespace
{
    // to - from (from <= to) in ticks, exact over the whole signed range.
    ULONGLONG Ticks(LONGLONG from, LONGLONG to)
    {
        return static_cast<ULONGLONG>(to) - static_cast<ULONGLONG>(from);
    }

    // The signal from one good entry to the next good one: the entries between
    // them are not good, so the piece bridges them. A piece without a good entry
    // after it runs to the last entry seen (after that there is no data).
    struct CPiece
    {
        LONG left = -1;       // the good entry the piece starts at
        LONG right = -1;      // the next good entry, -1 when none
        LONGLONG from = 0;    // left's time
        LONGLONG to = 0;      // right's time, else the last entry's time
        double leftValue = 0.0;
        double rightValue = 0.0;
        bool valued = false;  // left has a numeric reading
        bool rightNumeric = false;
        bool linear = false;  // joined by a line to right's value
        bool held = false;    // a line was wanted but right has no numeric value: left's is held

        // The signal's value at t (from <= t <= to) on a valued piece; a line's
        // ends are its values themselves.
        double ValueAt(LONGLONG t) const
        {
            if (!linear || t == from) return leftValue;
            if (t == to) return rightValue;
            return leftValue + TickSpan(from, t) * (rightValue - leftValue) / TickSpan(from, to);
        }

        // The area under the valued piece between t0 and t1 (from <= t0 <= t1 <= to),
        // in value x seconds (a product, not a quotient: this runs once per value).
        double Area(LONGLONG t0, LONGLONG t1) const
        {
            const double dt = TickSpan(t0, t1) * SECONDS_PER_TICK;
            if (!linear) return leftValue * dt;
            const double v0 = ValueAt(t0);
            return v0 * dt + 0.5 * (ValueAt(t1) - v0) * dt;
        }
    };

    // Accumulates the ticks of a time-in-state walk by quality class.
    class CStateTime
    {
    public:
        void Add(DWORD qualityClass, LONGLONG from, LONGLONG to)
        {
            if (to <= from) return;
            const ULONGLONG span = Ticks(from, to);
            m_covered += span;
            if (qualityClass == OPC_QUALITY_GOOD) m_good += span;
            else if (qualityClass == OPC_QUALITY_BAD) m_bad += span;
        }

        ULONGLONG Good() const { return m_good; }
        ULONGLONG Bad() const { return m_bad; }
        ULONGLONG Covered() const { return m_covered; }

    private:
        ULONGLONG m_good = 0;
        ULONGLONG m_bad = 0;
        ULONGLONG m_covered = 0;
    };

    // The entries a walk through the signal reads, as plain arrays: a walk over
    // every entry of a long read checks its indices once, not at every access.
    class CSignalView
    {
    public:
        explicit CSignalView(const COpcHdaItemValues& values)
            : m_values(values), m_view(values.GetEntryView()), m_stepped(values.IsStepped())
        {
        }

        LONG Count() const { return m_view.count; }
        bool IsStepped() const { return m_stepped; }
        // 0 <= i < Count().
        LONGLONG TimeAt(LONG i) const { return m_view.times[i]; }
        bool NumberAt(LONG i, double& number) const
        {
            const VARIANT& value = m_view.entries[i].value;
            if (value.vt == VT_R8)
            {
                number = value.dblVal;
                return true;
            }
            return COpcHdaItemValues::NumericValue(value, number);
        }

        // The nearest good entry at or after i (i >= 0), -1 when none: a few
        // steps here, a longer run through the values' own index.
        LONG NextGoodIndex(LONG i) const
        {
            const LONG SHORT_WALK = 4;
            for (LONG end = std::min(i + SHORT_WALK, m_view.count); i < end; ++i)
            {
                if (COpcHdaValueBuffer::IsGoodQuality(m_view.entries[i].quality)) return i;
            }
            return i < m_view.count ? m_values.NextGoodIndex(i) : -1;
        }

    private:
        const COpcHdaItemValues& m_values;
        const COpcHdaItemValues::EntryView m_view;
        const bool m_stepped;
    };

    // Makes piece the piece of the signal that starts at the good entry left,
    // whose numeric reading (valued false: none) the caller already knows.
    void StartPiece(const CSignalView& view, LONG left, bool valued, double leftValue, CPiece& piece)
    {
        piece.left = left;
        piece.right = view.NextGoodIndex(left + 1);
        piece.from = view.TimeAt(left);
        piece.to = view.TimeAt(piece.right >= 0 ? piece.right : view.Count() - 1);
        piece.valued = valued;
        piece.leftValue = leftValue;
        piece.rightValue = 0.0;
        piece.rightNumeric = piece.right >= 0 && view.NumberAt(piece.right, piece.rightValue);
        // Two good values at one time make no line; the later one holds from there.
        const bool wantsLine = piece.valued && !view.IsStepped() && piece.to > piece.from;
        piece.linear = wantsLine && piece.rightNumeric;
        piece.held = wantsLine && !piece.rightNumeric;
    }

    // The piece that starts at the good entry left (0 <= left < count).
    CPiece PieceFrom(const CSignalView& view, LONG left)
    {
        CPiece piece;
        double leftValue = 0.0;
        const bool valued = view.NumberAt(left, leftValue);
        StartPiece(view, left, valued, leftValue, piece);
        return piece;
    }

    // Moves piece on to the next one, which starts at its right end.
    void NextPiece(const CSignalView& view, CPiece& piece)
    {
        StartPiece(view, piece.right, piece.rightNumeric, piece.rightValue, piece);
    }

    // True when an entry that is not usable describes part of [lo, hi): the
    // entry in force at lo, or any entry inside.
    bool AnyUnusableIn(const COpcHdaItemValues& values, LONGLONG lo, LONGLONG hi)
    {
        LONG i = values.FindAtOrBefore(lo);
        // The last entry describes no time after itself.
        if (i >= 0 && i == values.GetCount() - 1) return false;
        if (i < 0) i = values.FindAtOrAfter(lo);
        for (; i >= 0 && i < values.GetCount() && values.TimeAt(i) < hi; ++i)
        {
            if (!values.IsUsableAt(i)) return true;
        }
        return false;
    }

    // The signal integrated over [lo, hi) (lo < hi), piece by piece in time order,
    // so the result depends only on the entries in and next to the interval.
    struct CIntegral
    {
        double area = 0.0;      // value x seconds
        ULONGLONG valued = 0;   // ticks for which the signal has a value
        bool flawed = false;    // held, or a good value without a number broke it
    };

    CIntegral Integrate(const COpcHdaItemValues& values, LONGLONG lo, LONGLONG hi)
    {
        CIntegral integral;
        LONG left = values.PreviousGoodIndex(values.FindAtOrBefore(lo));
        if (left < 0) left = values.NextGoodIndex(values.FindAtOrAfter(lo));
        if (left < 0) return integral;
        const CSignalView view(values);
        for (CPiece piece = PieceFrom(view, left); piece.from < hi; NextPiece(view, piece))
        {
            const LONGLONG from = std::max(piece.from, lo);
            const LONGLONG to = std::min(piece.to, hi);
            if (to > from)
            {
                if (piece.valued)
                {
                    integral.area += piece.Area(from, to);
                    integral.valued += Ticks(from, to);
                }
                // A line across entries that are not good bridges them.
                const bool bridged = piece.linear && piece.right - piece.left > 1;
                integral.flawed = integral.flawed || piece.held || !piece.valued || bridged;
            }
            if (piece.right < 0) break;
        }
        return integral;
    }

    // No value at all: no data; a value for part of the interval: partial;
    // otherwise good unless a value was bridged, held or broken off. A step is
    // bridged exactly where an entry that is not usable governs the interval.
    DWORD IntegralQuality(const COpcHdaItemValues& values, const CIntegral& integral, LONGLONG lo, LONGLONG hi)
    {
        if (integral.valued == 0) return OPCHDA_NODATA;
        if (integral.valued < Ticks(lo, hi)) return PARTIAL_SUBNORMAL;
        const bool flawed = integral.flawed || (values.IsStepped() && AnyUnusableIn(values, lo, hi));
        return flawed ? CALCULATED_SUBNORMAL : CALCULATED_GOOD;
    }
}

bool COpcHdaItemValues::NumericValue(const VARIANT& value, double& number)
{
    number = 0.0;
    switch (value.vt)
    {
    case VT_I1: number = value.cVal; return true;
    case VT_UI1: number = value.bVal; return true;
    case VT_I2: number = value.iVal; return true;
    case VT_UI2: number = value.uiVal; return true;
    case VT_I4: number = value.lVal; return true;
    case VT_UI4: number = value.ulVal; return true;
    case VT_INT: number = value.intVal; return true;
    case VT_UINT: number = value.uintVal; return true;
    case VT_I8: number = static_cast<double>(value.llVal); return true;
    case VT_UI8: number = static_cast<double>(value.ullVal); return true;
    case VT_R4: number = value.fltVal; return true;
    case VT_R8: number = value.dblVal; return true;
    case VT_DATE: number = value.date; return true;
    case VT_BOOL: number = static_cast<SHORT>(value.boolVal); return true;
    case VT_CY: number = static_cast<double>(value.cyVal.int64) / 10000.0; return true;
    case VT_DECIMAL: return SUCCEEDED(::VarR8FromDec(const_cast<DECIMAL*>(&value.decVal), &number));
    default: return false;
    }
}

double COpcHdaItemValues::Interpolate(LONGLONG time, DWORD& quality) const
{
    quality = OPCHDA_NODATA;
    const LONG exact = FindExact(time);
    if (exact >= 0 && IsGoodAt(exact))
    {
        // A good value recorded at the time itself answers, if it is a number.
        double number = 0.0;
        if (!NumberAt(exact, number)) return 0.0;
        quality = QualityAt(exact);
        return number;
    }

    const LONG governing = FindAtOrBefore(time);
    const LONG left = PreviousGoodIndex(governing);
    if (left < 0) return 0.0;
    const CPiece piece = PieceFrom(CSignalView(*this), left);
    if (!piece.valued || time > piece.to) return 0.0;

    // A line bridges what lies between its ends; a step is exact while its own value governs.
    const bool bridged = piece.linear ? piece.right - left > 1 : governing != left;
    quality = (piece.held || bridged) ? INTERPOLATED_SUBNORMAL : INTERPOLATED_GOOD;
    return piece.ValueAt(time);
}

double COpcHdaItemValues::TimeAverage(LONGLONG a, LONGLONG b, DWORD& quality) const
{
    const LONGLONG lo = std::min(a, b);
    const LONGLONG hi = std::max(a, b);
    if (lo == hi)
    {
        // No time to weigh by: the average is the value at that instant.
        DWORD pointQuality = OPCHDA_NODATA;
        const double value = Interpolate(lo, pointQuality);
        if (HasNoData(pointQuality))
        {
            quality = OPCHDA_NODATA;
            return 0.0;
        }
        quality = IsGoodClass(pointQuality) ? CALCULATED_GOOD : CALCULATED_SUBNORMAL;
        return value;
    }

    const CIntegral integral = Integrate(*this, lo, hi);
    quality = IntegralQuality(*this, integral, lo, hi);
    if (HasNoData(quality)) return 0.0;
    return integral.area / (static_cast<double>(integral.valued) * SECONDS_PER_TICK);
}

double COpcHdaItemValues::Total(LONGLONG a, LONGLONG b, DWORD& quality) const
{
    const LONGLONG lo = std::min(a, b);
    const LONGLONG hi = std::max(a, b);
    if (lo == hi)
    {
        TimeAverage(a, b, quality);
        return 0.0;
    }
    // The integral over the time the signal has a value.
    const CIntegral integral = Integrate(*this, lo, hi);
    quality = IntegralQuality(*this, integral, lo, hi);
    return HasNoData(quality) ? 0.0 : integral.area;
}

double COpcHdaItemValues::TimeInState(bool wantGood, bool asFraction, LONGLONG a, LONGLONG b, DWORD& quality) const
{
    quality = OPCHDA_NODATA;
    const LONGLONG lo = std::min(a, b);
    const LONGLONG hi = std::max(a, b);

    // Each entry's quality governs the time from its timestamp to the next entry's;
    // the last entry governs none, and time no entry governs is not counted at all.
    CStateTime state;
    LONG i = FindAtOrBefore(lo);
    if (i < 0) i = FindAtOrAfter(lo);
    const LONG count = GetCount();
    for (; i >= 0 && i + 1 < count && TimeAt(i) < hi; ++i)
    {
        state.Add(QualityAt(i) & QUALITY_CLASS, std::max(TimeAt(i), lo), std::min(TimeAt(i + 1), hi));
    }
    if (state.Covered() == 0) return 0.0;

    quality = (state.Covered() < Ticks(lo, hi)) ? PARTIAL_SUBNORMAL : CALCULATED_GOOD;
    const double divisor = asFraction ? TickSpan(lo, hi) : TICKS_PER_SECOND;
    return static_cast<double>(wantGood ? state.Good() : state.Bad()) / divisor;
}
