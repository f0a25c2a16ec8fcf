// The calculations over the raw entries of one interval taken as a set: average,
// count, deviation, extremes, boundary values, delta, range, regression and worst
// quality. The entries of an interval are one contiguous index range, so they are
// walked in place; only the regression error and the deviation keep what they
// read (the points fitted, the numbers summed) for their second pass.

#include "processing/OpcHdaItemValues.h"
#include "processing/OpcHdaCalcSupport.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

using namespace OpcHdaCalc;

namespace
{
    // The constant reported for a regression whose good entries all share one
    // timestamp (no line can be fitted): the double with bits 0x43EFFF0000000000.
    const double DEGENERATE_CONSTANT = 18444492273895866368.0;

    // A value calculation over an interval that data covers only in part, or
    // that begins before the item's first good value, says so.
    DWORD ApplyPartial(const COpcHdaItemValues& values, LONGLONG a, LONGLONG b, DWORD quality)
    {
        const LONGLONG lo = std::min(a, b);
        const LONGLONG hi = std::max(a, b);
        if (values.PreviousGoodIndex(values.FindAtOrBefore(lo)) < 0 || IsPartlyCovered(values, lo, hi))
            return PARTIAL_SUBNORMAL;
        return quality;
    }

    // Calls visit(index, number) for every usable entry of [first, last] (the
    // interval's entries, first < 0 for none) in time order and returns the
    // quality rule the value calculations share: OPCHDA_NODATA without usable
    // entries, sub-normal when any entry is not usable, partial when data covers
    // the interval only in part.
    template <class TVisit>
    DWORD VisitGoodIn(const COpcHdaItemValues& values, LONGLONG a, LONGLONG b, LONG first, LONG last, TVisit&& visit)
    {
        if (first < 0) return OPCHDA_NODATA;

        DWORD quality = CALCULATED_GOOD;
        bool anyUsable = false;
        for (LONG i = first; i <= last; ++i)
        {
            double number = 0.0;
            if (values.IsGoodAt(i) && values.NumberAt(i, number))
            {
                visit(i, number);
                anyUsable = true;
            }
            else
            {
                quality = CALCULATED_SUBNORMAL;
            }
        }
        if (!anyUsable) return OPCHDA_NODATA;
        return ApplyPartial(values, a, b, quality);
    }

    // The entries of the interval from a to b, first..last; false, the quality
    // set to no data, when it has none.
    bool CollectEntriesOrNoData(const COpcHdaItemValues& values, LONGLONG a, LONGLONG b, LONG& first, LONG& last,
                                DWORD& quality)
    {
        if (values.CollectInterval(a, b, first, last)) return true;
        quality = OPCHDA_NODATA;
        return false;
    }

    // VisitGoodIn over the entries of the interval from a to b.
    template <class TVisit>
    DWORD VisitGood(const COpcHdaItemValues& values, LONGLONG a, LONGLONG b, TVisit&& visit)
    {
        LONG first = -1;
        LONG last = -1;
        values.CollectInterval(a, b, first, last);
        return VisitGoodIn(values, a, b, first, last, visit);
    }

    // The regression's time origin: the earlier bound (a zero bound means not given).
    LONGLONG RegressionBase(LONGLONG a, LONGLONG b)
    {
        return ((a != 0 && a <= b) || b == 0) ? a : b;
    }

    // "More extreme" in the direction asked for; strict, so the earliest of equal
    // extremes stays chosen.
    bool IsMoreExtreme(bool minimum, double candidate, double best)
    {
        return minimum ? candidate < best : candidate > best;
    }

    struct CRegressionSums
    {
        double n = 0.0;
        double x = 0.0;
        double xx = 0.0;
        double y = 0.0;
        double xy = 0.0;
        LONGLONG firstTime = 0;
        bool distinctTimes = false;
    };

    // One good entry as the regression sees it: seconds from the base, value.
    struct CRegressionPoint
    {
        double x;
        double y;
    };

    // The least-squares line through the good entries of [first, last], x in
    // seconds from base; record(x, y) sees every point in the order summed.
    // Returns the shared quality rule's word.
    template <class TRecord>
    DWORD FitLine(const COpcHdaItemValues& values, LONGLONG a, LONGLONG b, LONGLONG base, LONG first, LONG last,
                  TRecord&& record, double& slope, double& constant)
    {
        slope = 0.0;
        constant = 0.0;

        CRegressionSums sums;
        DWORD quality = VisitGoodIn(values, a, b, first, last, [&](LONG i, double y) {
            LONGLONG time = values.TimeAt(i);
            if (sums.n == 0.0) sums.firstTime = time;
            else if (time != sums.firstTime) sums.distinctTimes = true;
            double x = SecondsBetween(base, time);
            record(x, y);
            sums.n += 1.0;
            sums.x += x;
            sums.xx += x * x;
            sums.y += y;
            sums.xy += x * y;
        });
        if (HasNoData(quality)) return quality;
        if (sums.n == 1.0) return CALCULATED_GOOD;

        // Equal timestamps make the determinant zero in exact arithmetic; rounding can
        // leave a tiny residue that would yield a meaningless line, so they count as zero.
        double det = sums.n * sums.xx - sums.x * sums.x;
        if (det == 0.0 || !sums.distinctTimes)
        {
            constant = DEGENERATE_CONSTANT;
            return quality;
        }
        slope = (sums.n * sums.xy - sums.y * sums.x) / det;
        constant = (sums.xx * sums.y - sums.xy * sums.x) / det;
        return quality;
    }

    // The one residual formula both residual passes use, so they agree bit for bit.
    inline double SquaredResidual(double x, double y, double slope, double constant)
    {
        double residual = y - (x * slope + constant);
        return residual * residual;
    }

    // Room for what one interval's entries give (points, numbers): on the stack
    // for ordinary intervals, on the heap for long ones; unavailable when the
    // heap has no room (the caller then reads the entries a second time instead).
    template <class T>
    class CIntervalScratch
    {
    public:
        explicit CIntervalScratch(LONG capacity)
        {
            if (capacity <= LOCAL_CAPACITY) m_items = m_local;
            else
            {
                m_heap.reset(new (std::nothrow) T[static_cast<size_t>(capacity)]);
                m_items = m_heap.get();
            }
        }

        bool IsAvailable() const { return m_items != nullptr; }
        void Add(const T& item) { m_items[m_count++] = item; }
        LONG GetCount() const { return m_count; }
        const T& operator[](LONG k) const { return m_items[k]; }

    private:
        static const LONG LOCAL_CAPACITY = 4096 / sizeof(T) > 0 ? 4096 / sizeof(T) : 1;  // 4 KB of stack

        T m_local[LOCAL_CAPACITY];
        std::unique_ptr<T[]> m_heap;
        T* m_items = nullptr;
        LONG m_count = 0;
    };
}

bool COpcHdaItemValues::CollectInterval(LONGLONG a, LONGLONG b, LONG& first, LONG& last) const
{
    first = last = -1;
    bool forward = a < b;
    LONGLONG lo = forward ? a : b;
    LONGLONG hi = forward ? b : a;

    // Forward the far bound hi is excluded, backward the far bound lo; ticks are
    // integral, so excluding a bound is searching one tick inside it.
    LONG from;
    LONG to;
    if (forward)
    {
        from = FindAtOrAfter(lo);
        to = FindAtOrBefore(hi - 1);
    }
    else
    {
        if (lo == std::numeric_limits<LONGLONG>::max()) return false;
        from = FindAtOrAfter(lo + 1);
        to = FindAtOrBefore(hi);
    }
    if (from < 0 || to < 0 || to < from) return false;

    first = from;
    last = to;
    return true;
}

DWORD COpcHdaItemValues::CollectGood(LONGLONG a, LONGLONG b, std::vector<LONG>& good) const
{
    good.clear();
    return VisitGood(*this, a, b, [&](LONG i, double) { good.push_back(i); });
}

double COpcHdaItemValues::Average(LONGLONG a, LONGLONG b, DWORD& quality) const
{
    double sum = 0.0;
    LONG n = 0;
    quality = VisitGood(*this, a, b, [&](LONG, double value) { sum += value; ++n; });
    if (HasNoData(quality)) return 0.0;
    return sum / n;
}

// Counts the good entries, whatever their values; an interval that no data
// covers at all has no count.
double COpcHdaItemValues::Count(LONGLONG a, LONGLONG b, DWORD& quality) const
{
    const LONGLONG lo = std::min(a, b);
    const LONGLONG hi = std::max(a, b);
    quality = CALCULATED_GOOD;
    LONG first = -1;
    LONG last = -1;
    if (!CollectInterval(a, b, first, last) && !IsCoveredAtAll(*this, lo, hi))
    {
        quality = OPCHDA_NODATA;
        return 0.0;
    }

    LONG good = 0;
    for (LONG i = first; i >= 0 && i <= last; ++i)
    {
        if (IsGoodAt(i)) ++good;
        else quality = CALCULATED_SUBNORMAL;
    }
    if (IsPartlyCovered(*this, lo, hi)) quality = PARTIAL_SUBNORMAL;
    return good;
}

// The squares pass runs over the numbers the sum kept, so the entries are read
// once; without room for them it reads the entries again, to the same doubles.
double COpcHdaItemValues::Deviation(bool variance, LONGLONG a, LONGLONG b, DWORD& quality) const
{
    LONG first = -1;
    LONG last = -1;
    CollectInterval(a, b, first, last);
    CIntervalScratch<double> numbers(first < 0 ? 0 : last - first + 1);

    double sum = 0.0;
    LONG n = 0;
    quality = VisitGoodIn(*this, a, b, first, last, [&](LONG, double value) {
        sum += value;
        ++n;
        if (numbers.IsAvailable()) numbers.Add(value);
    });
    if (HasNoData(quality)) return 0.0;
    if (n == 1)
    {
        quality = CALCULATED_GOOD;
        return 0.0;
    }

    const double mean = sum / n;
    double squares = 0.0;
    auto addSquare = [&](double value) {
        double d = value - mean;
        squares += d * d;
    };
    if (numbers.IsAvailable())
    {
        for (LONG k = 0; k < numbers.GetCount(); ++k) addSquare(numbers[k]);
    }
    else
    {
        VisitGoodIn(*this, a, b, first, last, [&](LONG, double value) { addSquare(value); });
    }
    double sampleVariance = squares / (n - 1);
    return variance ? sampleVariance : std::sqrt(sampleVariance);
}

double COpcHdaItemValues::Extreme(bool minimum, LONGLONG a, LONGLONG b, DWORD& quality, LONGLONG* timestamp) const
{
    LONG first = -1;
    LONG last = -1;
    if (!CollectEntriesOrNoData(*this, a, b, first, last, quality)) return 0.0;

    LONG bestGood = -1;
    double bestGoodValue = 0.0;
    bool tie = false;
    LONG bestOther = -1;
    double bestOtherValue = 0.0;
    bool skippedValue = false;
    for (LONG i = first; i <= last; ++i)
    {
        DWORD entryQuality = QualityAt(i);
        // An entry flagged without data has no value to offer, whatever its
        // quality byte; chosen, it would blank the whole interval.
        if (HasNoData(entryQuality)) continue;
        double value = 0.0;
        if (!NumberAt(i, value))
        {
            skippedValue = true;
            continue;
        }
        if (IsGood(entryQuality))
        {
            if (bestGood < 0 || IsMoreExtreme(minimum, value, bestGoodValue))
            {
                bestGood = i;
                bestGoodValue = value;
                tie = false;
            }
            else if (value == bestGoodValue)
            {
                tie = true;
            }
        }
        else
        {
            if (bestOther < 0 || IsMoreExtreme(minimum, value, bestOtherValue))
            {
                bestOther = i;
                bestOtherValue = value;
            }
        }
    }

    LONG chosen = (bestGood >= 0) ? bestGood : bestOther;
    if (chosen < 0)
    {
        quality = OPCHDA_NODATA;
        return 0.0;
    }
    double chosenValue = (bestGood >= 0) ? bestGoodValue : bestOtherValue;

    quality = QualityAt(chosen);
    if (bestOther >= 0 && IsMoreExtreme(minimum, bestOtherValue, chosenValue)) quality = RAW_SUBNORMAL;
    if (skippedValue) quality = LowerToSubNormal(quality);

    LONGLONG chosenTime = TimeAt(chosen);
    if (timestamp != nullptr)
    {
        if (tie) quality = WithFlags(quality, OPCHDA_EXTRADATA);
        *timestamp = chosenTime;
    }
    else
    {
        quality = WithFlags(quality, (chosenTime == a) ? OPCHDA_RAW : OPCHDA_CALCULATED);
    }
    return chosenValue;
}

double COpcHdaItemValues::BoundaryValue(bool first, LONGLONG a, LONGLONG b, DWORD& quality, LONGLONG& timestamp) const
{
    LONG from = -1;
    LONG to = -1;
    if (CollectInterval(a, b, from, to))
    {
        LONG step = first ? 1 : -1;
        bool skippedValue = false;
        for (LONG i = first ? from : to; i >= from && i <= to; i += step)
        {
            double value = 0.0;
            if (HasNoData(QualityAt(i))) continue;
            if (!NumberAt(i, value))
            {
                skippedValue = true;
                continue;
            }
            quality = skippedValue ? LowerToSubNormal(QualityAt(i)) : QualityAt(i);
            timestamp = TimeAt(i);
            return value;
        }
    }
    quality = OPCHDA_NODATA;
    return 0.0;
}

double COpcHdaItemValues::Delta(LONGLONG a, LONGLONG b, DWORD& quality) const
{
    LONG first = -1;
    LONG last = -1;
    if (!CollectEntriesOrNoData(*this, a, b, first, last, quality)) return 0.0;

    // The earliest and the latest usable entries; passing anything else lowers the quality.
    double earliestValue = 0.0;
    double latestValue = 0.0;
    LONG earliest = NextGoodIndex(first);
    while (earliest >= 0 && earliest <= last && !NumberAt(earliest, earliestValue)) earliest = NextGoodIndex(earliest + 1);
    if (earliest < 0 || earliest > last)
    {
        quality = OPCHDA_NODATA;
        return 0.0;
    }

    // The earliest usable entry itself when no later one is usable.
    LONG latest = PreviousGoodIndex(last);
    while (latest > earliest && !NumberAt(latest, latestValue)) latest = PreviousGoodIndex(latest - 1);
    if (latest <= earliest)
    {
        latest = earliest;
        latestValue = earliestValue;
    }
    const bool passedNotUsable = (earliest != first || latest != last);

    quality = ApplyPartial(*this, a, b, passedNotUsable ? CALCULATED_SUBNORMAL : CALCULATED_GOOD);
    return latestValue - earliestValue;
}

double COpcHdaItemValues::Range(LONGLONG a, LONGLONG b, DWORD& quality) const
{
    bool any = false;
    double smallest = 0.0;
    double largest = 0.0;
    quality = VisitGood(*this, a, b, [&](LONG, double value) {
        if (!any || value < smallest) smallest = value;
        if (!any || value > largest) largest = value;
        any = true;
    });
    if (HasNoData(quality)) return 0.0;
    return largest - smallest;
}

DWORD COpcHdaItemValues::Regression(LONGLONG a, LONGLONG b, double& slope, double& constant) const
{
    LONG first = -1;
    LONG last = -1;
    CollectInterval(a, b, first, last);
    return FitLine(*this, a, b, RegressionBase(a, b), first, last, [](double, double) {}, slope, constant);
}

// The residual pass runs over the points the fit kept, so nothing is read twice;
// without room for them it reads the entries again, to the same doubles.
double COpcHdaItemValues::RegressionError(LONGLONG a, LONGLONG b, DWORD& quality) const
{
    LONG first = -1;
    LONG last = -1;
    CollectInterval(a, b, first, last);
    const LONGLONG base = RegressionBase(a, b);

    CIntervalScratch<CRegressionPoint> points(first < 0 ? 0 : last - first + 1);
    double slope = 0.0;
    double constant = 0.0;
    if (points.IsAvailable())
    {
        quality = FitLine(*this, a, b, base, first, last, [&](double x, double y) { points.Add(CRegressionPoint{x, y}); },
                          slope, constant);
    }
    else
    {
        quality = FitLine(*this, a, b, base, first, last, [](double, double) {}, slope, constant);
    }
    if (slope == 0.0) return 0.0;

    double squares = 0.0;
    LONG n = 0;
    if (points.IsAvailable())
    {
        n = points.GetCount();
        for (LONG k = 0; k < n; ++k) squares += SquaredResidual(points[k].x, points[k].y, slope, constant);
    }
    else
    {
        VisitGoodIn(*this, a, b, first, last, [&](LONG i, double y) {
            squares += SquaredResidual(SecondsBetween(base, TimeAt(i)), y, slope, constant);
            ++n;
        });
    }
    if (n < 3) return 0.0;
    return std::sqrt(squares / (n - 2));
}

double COpcHdaItemValues::WorstQuality(LONGLONG a, LONGLONG b, DWORD& quality) const
{
    LONG first = -1;
    LONG last = -1;
    if (!CollectEntriesOrNoData(*this, a, b, first, last, quality)) return 0.0;

    quality = IsPartlyCovered(*this, std::min(a, b), std::max(a, b)) ? PARTIAL_SUBNORMAL : CALCULATED_GOOD;
    double worst = 192.0;
    for (LONG i = first; i <= last; ++i)
    {
        DWORD entryQuality = QualityAt(i);
        if (IsBadClass(entryQuality)) return 0.0;
        if (!IsGoodClass(entryQuality)) worst = 64.0;
    }
    return worst;
}

double COpcHdaItemValues::Annotations(LONGLONG a, LONGLONG b, DWORD& quality) const
{
    // Forward [a, b), backward (b, a]: the same rule as the entries of an interval.
    quality = CALCULATED_GOOD;
    const bool forward = a < b;
    const auto begin = m_annotationTimes.begin(), end = m_annotationTimes.end();
    const auto from = forward ? std::lower_bound(begin, end, a) : std::upper_bound(begin, end, b);
    const auto to = forward ? std::lower_bound(begin, end, b) : std::upper_bound(begin, end, a);
    return static_cast<double>(to - from);
}
