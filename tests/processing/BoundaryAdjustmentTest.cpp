/*
 * Compares the boundary adjustment used for processed reads with a plain reference that really
 * moves entries in the stored array. The first test advances a view over an untouched buffer while
 * the reference rearranges its own copy, and compares the two after each step. The later tests run
 * a whole read through CalculateProcessed and through OracleProcessed, which adjusts the array
 * before each interval and then calls one aggregate. Adjustments add up from step to step, so both
 * sides must start from equal fresh copies and advance equally often. The points come from
 * generators with fixed seeds and own their strings, so each set ends in Release.
 */
#include "processing/OpcHdaItemValues.h"

#include "LiteralBoundaryAdjustment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace
{
    // An entry is good when both bits of 0xC0 are set, so 0xD8 and 0x002000C0 count as good while
    // 0x40, 0x58 and 0x80 do not. Repeating 0xC0 makes it more likely to be drawn. Points draws an
    // index from 0 to 8, which must stay in step with the length of this list.
    const DWORD QUALITIES[] = {0xC0, 0xC0, 0xC0, 0x00, 0x40, 0xD8, 0x58, 0x80, 0x002000C0};

    // The variant may own a string, and copying the struct copies just the pointer. One vector has
    // to remain the owner and be passed to Release.
    struct RawPoint
    {
        LONGLONG time;
        DWORD quality;
        VARIANT value;
    };

    // Sorted random points clustered around [lo, hi]: runs of equal timestamps at
    // lo, lo + 1, hi - 1 and hi, points well outside, odd value types.
    class RandomData
    {
    public:
        explicit RandomData(unsigned seed) : m_random(seed) {}

        // Five of the eight draws land on or next to a bound, and cases 0 and 5 may also step up
        // to 3 ticks outside it, so equal timestamps at the edges are common. The default handles
        // draws 6 and 7 and needs hi - lo to fit in an int.
        LONGLONG Pick(LONGLONG lo, LONGLONG hi)
        {
            switch (Int(0, 7))
            {
            case 0: return lo - Int(0, 3);
            case 1: return lo;
            case 2: return lo + 1;
            case 3: return hi - 1;
            case 4: return hi;
            case 5: return hi + Int(0, 3);
            default: return lo + Int(0, static_cast<int>(hi - lo));
            }
        }

        // Half of the draws, 6 to 11, are ordinary doubles from -25 to 25 in steps of 0.5, which
        // are exact in binary. The rest are values that calculations must refuse or carry along.
        // The id sets the sign of infinity: odd is positive, even negative. The string case
        // allocates, so the caller has to clear the result.
        VARIANT Value(int id)
        {
            VARIANT v;
            VariantInit(&v);
            switch (Int(0, 11))
            {
            case 0: break;  // VT_EMPTY
            case 1: v.vt = VT_BSTR; v.bstrVal = SysAllocString(L"text"); break;
            case 2: v.vt = VT_R8; v.dblVal = std::numeric_limits<double>::quiet_NaN(); break;
            case 3: v.vt = VT_R8; v.dblVal = (id % 2) ? HUGE_VAL : -HUGE_VAL; break;
            case 4: v.vt = VT_I4; v.lVal = id; break;
            case 5: v.vt = VT_BOOL; v.boolVal = VARIANT_TRUE; break;
            default: v.vt = VT_R8; v.dblVal = Int(-50, 50) * 0.5; break;
            }
            return v;
        }

        std::vector<RawPoint> Points(LONGLONG lo, LONGLONG hi, int count)
        {
            std::vector<LONGLONG> times;
            for (int i = 0; i < count; ++i) times.push_back(Pick(lo, hi));
            // Sorting happens before qualities and values are drawn, so the position in the vector
            // is the time order and also the id given to Value.
            std::sort(times.begin(), times.end());
            std::vector<RawPoint> points;
            for (int i = 0; i < count; ++i)
            {
                // Braces evaluate their members from left to right, so the quality is drawn before
                // the value and a seed gives the same data on each run.
                points.push_back(RawPoint{times[i], QUALITIES[Int(0, 8)], Value(i)});
            }
            return points;
        }

        // Long runs of values that are not good: all but a few good entries turn
        // bad, uncertain or 0x80/0x58 (none of which is good).
        void ThinGood(std::vector<RawPoint>& points, int keep)
        {
            const DWORD NOT_GOOD[] = {0x00, 0x40, 0x58, 0x80};
            std::vector<size_t> kept;
            // The same index can be drawn twice, so keep is an upper limit. The test for an empty
            // vector prevents a draw from the invalid range 0 to -1.
            for (int k = 0; k < keep && !points.empty(); ++k) kept.push_back(Int(0, static_cast<int>(points.size()) - 1));
            for (size_t i = 0; i < points.size(); ++i)
            {
                const bool keepGood = std::find(kept.begin(), kept.end(), i) != kept.end();
                // Overwrites each quality, the kept ones included: an entry that was bad becomes
                // good if its index was drawn. With keep at 0 nothing good is left.
                points[i].quality = keepGood ? 0xC0 : NOT_GOOD[Int(0, 3)];
            }
        }

        int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_random); }

    private:
        std::mt19937 m_random;
    };

    void Release(std::vector<RawPoint>& points)
    {
        // VariantClear frees the string, if there is one, and resets the type to empty, so no
        // variant is left pointing at freed memory.
        for (RawPoint& p : points) VariantClear(&p.value);
    }

    // Each call builds a separate object from the same points, which lets one of them be
    // rearranged without disturbing the other.
    std::unique_ptr<COpcHdaItemValues> Load(const std::vector<RawPoint>& points)
    {
        std::unique_ptr<COpcHdaItemValues> values(new COpcHdaItemValues(nullptr, static_cast<DWORD>(points.size())));
        for (const RawPoint& p : points) values->Append(p.value, p.time, p.quality);
        return values;
    }

    // Values carry their original position, so a mismatch in order is visible.
    void LoadTagged(COpcHdaValueBuffer& buffer, const std::vector<RawPoint>& points)
    {
        for (size_t i = 0; i < points.size(); ++i)
        {
            VARIANT tag;
            VariantInit(&tag);
            tag.vt = VT_I4;
            tag.lVal = static_cast<LONG>(i);
            buffer.Append(points[i].time, tag, points[i].quality);
        }
    }

    // The nearest good entry by stepping through the adjusted array (-1 when none).
    LONG BruteNearestGood(const COpcHdaValueBuffer& buffer, LONG i, LONG step)
    {
        const LONG n = static_cast<LONG>(buffer.GetCount());
        while (i >= 0 && i < n && (buffer[i].quality & 0xC0) != 0xC0) i += step;
        // The walk starts at i itself, so a good entry is its own nearest. Running off either end
        // leaves i at -1 or n, and both are reported as -1.
        return (i >= 0 && i < n) ? i : -1;
    }

    // The good positions refer to the adjusted order, and the two times are those of its first and
    // last entries. An empty buffer gives zero times and -1 for both positions.
    COpcHdaBoundaryView::Summary BruteSummary(const COpcHdaValueBuffer& buffer)
    {
        const LONG n = static_cast<LONG>(buffer.GetCount());
        if (n == 0) return COpcHdaBoundaryView::Summary{0, 0, -1, -1};
        COpcHdaBoundaryView::Summary s{buffer.Timestamp(0), buffer.Timestamp(n - 1), -1, -1};
        for (LONG i = 0; i < n; ++i)
        {
            if ((buffer[i].quality & 0xC0) != 0xC0) continue;
            if (s.firstGood < 0) s.firstGood = i;
            s.lastGood = i;
        }
        return s;
    }

    struct Range
    {
        LONGLONG lo;
        LONGLONG hi;
    };

    // Keeps bounds and points well away from 0, which as a bound means "not given".
    const LONGLONG BASE = 1000000;
    // The smallest span is 2, the first with a whole tick strictly between its bounds; spans of 0
    // and 1 are tested separately below. There are five entries to match the round % 5 that picks
    // one.
    const LONGLONG SPANS[] = {2, 3, 4, 7, 40};
}

// The view agrees with the literal remove/insert after every step: order,
// timestamps, qualities, summary, searches and walks to good entries.
TEST(BoundaryAdjustmentTest, ViewMatchesLiteralAdjustmentStepByStep)
{
    RandomData random(12345);
    for (int round = 0; round < 600; ++round)
    {
        const Range range{BASE, BASE + SPANS[round % 5]};
        std::vector<RawPoint> points = random.Points(range.lo, range.hi, random.Int(0, 24));
        if (round % 3 == 0) random.ThinGood(points, random.Int(0, 3));

        COpcHdaValueBuffer literal, stored;
        LoadTagged(literal, points);
        LoadTagged(stored, points);
        COpcHdaBoundaryView view;
        COpcHdaGoodIndex good;
        // The index is built once from the stored order and then serves all 30 steps, because the
        // view records the moves and the entries of this buffer are not rearranged.
        ASSERT_TRUE(good.Build(stored));
        view.Begin(stored, range.lo, range.hi);

        for (int step = 0; step < 30; ++step)
        {
            // Read before the adjustment and used again after it, so the comparison relies on each
            // step keeping the number of entries. It is 0 in rounds without points, where the
            // loops do nothing but the summaries are still compared.
            const LONG n = static_cast<LONG>(literal.GetCount());
            // step 0 checks the walks before any move
            for (LONG i = 0; i < n && good.IsBuilt(); ++i)
            {
                ASSERT_EQ(BruteNearestGood(literal, i, -1), view.NearestGood(i, -1, good)) << round << "/" << step << "/" << i;
                ASSERT_EQ(BruteNearestGood(literal, i, +1), view.NearestGood(i, +1, good)) << round << "/" << step << "/" << i;
            }
            ASSERT_TRUE(LiteralAdjustBoundaries(literal, range.lo, range.hi));
            view.Advance(stored);
            for (LONG i = 0; i < n; ++i)
            {
                // An adjusted position is resolved in two ways: Time gives its timestamp, and
                // Physical gives the index of the stored entry that supplies value and quality.
                // The tag in lVal shows whether the right entry was found even where neighbours
                // share time and quality.
                ASSERT_EQ(literal.Timestamp(i), view.Time(i, stored.GetTimes())) << round << "/" << step << "/" << i;
                const OpcHdaValueEntry& entry = stored[view.Physical(i)];
                ASSERT_EQ(literal[i].value.lVal, entry.value.lVal) << round << "/" << step << "/" << i;
                ASSERT_EQ(literal[i].quality, entry.quality);
            }
            const COpcHdaBoundaryView::Summary expected = BruteSummary(literal);
            const COpcHdaBoundaryView::Summary actual = view.Summarize(stored);
            ASSERT_EQ(expected.firstTime, actual.firstTime) << round << "/" << step;
            ASSERT_EQ(expected.lastTime, actual.lastTime);
            ASSERT_EQ(expected.firstGood, actual.firstGood) << round << "/" << step;
            ASSERT_EQ(expected.lastGood, actual.lastGood) << round << "/" << step;
        }
        Release(points);
    }
}

TEST(BoundaryAdjustmentTest, NarrowRangesAreLeftAlone)
{
    // No whole tick lies strictly between the bounds in either case, so the adjustment must
    // decline and leave the first timestamp where it was.
    for (LONGLONG span : {0LL, 1LL})
    {
        COpcHdaValueBuffer buffer;
        VARIANT v;
        VariantInit(&v);
        buffer.Append(BASE, v, 0xC0);
        buffer.Append(BASE + 1, v, 0xC0);
        EXPECT_FALSE(LiteralAdjustBoundaries(buffer, BASE, BASE + span));
        EXPECT_EQ(BASE, buffer.Timestamp(0));
    }
}

namespace
{
    // One row of a read in comparable form. The value is set to 0.0 when the type is not VT_R8, so
    // for such rows the type and the quality carry the comparison.
    struct Outcome
    {
        LONGLONG time;
        DWORD quality;
        VARTYPE vt;
        double value;
    };

    // Copies the rows out and then frees the three arrays of the item. Its pointers are not reset,
    // so the arrays must not be touched after this call.
    std::vector<Outcome> Collect(OPCHDA_ITEM& item)
    {
        std::vector<Outcome> rows;
        for (DWORD i = 0; i < item.dwCount; ++i)
        {
            const VARIANT& v = item.pvDataValues[i];
            rows.push_back(Outcome{FileTimeToTicks(item.pftTimeStamps[i]), item.pdwQualities[i], v.vt,
                                   v.vt == VT_R8 ? v.dblVal : 0.0});
        }
        CoTaskMemFree(item.pftTimeStamps);
        CoTaskMemFree(item.pdwQualities);
        CoTaskMemFree(item.pvDataValues);
        return rows;
    }

    // The literal driver: its own interval layout, the per-interval adjustment on
    // the stored array, and the dispatch of the aggregate table.
    std::vector<Outcome> OracleProcessed(COpcHdaItemValues& values, LONGLONG start, LONGLONG end, LONGLONG interval,
                                         DWORD aggregate, bool timestampAtEnd)
    {
        std::vector<Outcome> rows;
        const LONGLONG lo = std::min(start, end), hi = std::max(start, end);
        const LONGLONG step = (end >= start) ? interval : -interval;
        LONGLONG count = 1;
        // Rounds up, so a remainder gets an interval of its own: a span of 40 at interval 13 gives
        // 3 + 1 = 4. An interval of 0 means one result for the whole range.
        if (interval != 0) count = (hi - lo) / interval + (((hi - lo) % interval) ? 1 : 0);
        for (LONGLONG k = 0; k < count; ++k)
        {
            const LONGLONG a = start + k * step;
            LONGLONG b = (interval == 0) ? end : start + (k + 1) * step;
            bool incomplete = false;
            // The last interval can reach past the end and is cut there. Going backward from BASE
            // + 40 in steps of 13, the starts are 40, 27, 14 and 1 above BASE; the fourth would
            // end at -12 and is cut to BASE, which marks it incomplete.
            if (interval != 0 && ((step > 0 && b > end) || (step < 0 && b < end)))
            {
                b = end;
                incomplete = true;
            }
            LONGLONG time = timestampAtEnd ? b : a;
            DWORD q = OPCHDA_NODATA;
            // Runs once for each interval, but with the bounds of the whole read, so interval k is
            // calculated on an array adjusted k + 1 times. Counting works on the array as loaded.
            if (aggregate != OPCHDA_COUNT && LiteralAdjustBoundaries(*values.GetBuffer(), lo, hi))
            {
                // The array was changed directly through GetBuffer, so the summary held by the
                // object has to be refreshed before an aggregate relies on it.
                values.UpdateSummary();
            }
            double slope = 0, constant = 0, v = 0;
            // Cases 7 and 9 pass the address of time so the extreme can report its own timestamp,
            // while 8 and 10 keep the interval's. Regression returns the quality and delivers
            // slope and constant through its arguments. Numbers without a case, such as 24 and 25
            // in the tests, give 0.0 marked as calculated.
            switch (aggregate)
            {
            case 1: v = values.Interpolate(a, q); break;
            case 2: v = values.Total(a, b, q); break;
            case 3: v = values.Average(a, b, q); break;
            case 4: v = values.TimeAverage(a, b, q); break;
            case 5: v = values.Count(a, b, q); break;
            case 6: v = values.Deviation(false, a, b, q); break;
            case 7: v = values.Extreme(true, a, b, q, &time); break;
            case 8: v = values.Extreme(true, a, b, q); break;
            case 9: v = values.Extreme(false, a, b, q, &time); break;
            case 10: v = values.Extreme(false, a, b, q); break;
            case 11: v = values.BoundaryValue(true, a, b, q, time); break;
            case 12: v = values.BoundaryValue(false, a, b, q, time); break;
            case 13: v = values.Delta(a, b, q); break;
            case 14: q = values.Regression(a, b, slope, constant); v = slope; break;
            case 15: q = values.Regression(a, b, slope, constant); v = constant; break;
            case 16: v = values.RegressionError(a, b, q); break;
            case 17: v = values.Deviation(true, a, b, q); break;
            case 18: v = values.Range(a, b, q); break;
            case 19: v = values.TimeInState(true, false, a, b, q); break;
            case 20: v = values.TimeInState(false, false, a, b, q); break;
            case 21: v = values.TimeInState(true, true, a, b, q); break;
            case 22: v = values.TimeInState(false, true, a, b, q); break;
            case 23: v = values.WorstQuality(a, b, q); break;
            default: v = 0.0; q = OPCHDA_CALCULATED; break;
            }
            // Has to be read before the next line, which keeps just the lower 16 bits and so drops
            // the no-data flag. An incomplete interval without data therefore has an empty value
            // and a partial quality.
            const bool noData = (q & OPCHDA_NODATA) != 0;
            if (incomplete) q = (q & 0xFFFF) | OPCHDA_PARTIAL;
            rows.push_back(Outcome{time, q, static_cast<VARTYPE>(noData ? VT_EMPTY : VT_R8), noData ? 0.0 : v});
        }
        return rows;
    }

    bool SameDouble(double a, double b)
    {
        // Compares bits, so 0.0 and -0.0 count as different and no rounding is tolerated. Two NaNs
        // match whatever their bits are.
        return memcmp(&a, &b, sizeof(double)) == 0 || (std::isnan(a) && std::isnan(b));
    }
}

namespace
{
    // One processed read through the driver against the literal driver on a fresh
    // copy of the points; returns the number of intervals compared.
    int CompareWithLiteralDriver(const std::vector<RawPoint>& points, LONGLONG start, LONGLONG end,
                                 LONGLONG interval, DWORD aggregate, bool atEnd)
    {
        std::unique_ptr<COpcHdaItemValues> driven = Load(points);
        std::unique_ptr<COpcHdaItemValues> literal = Load(points);
        OPCHDA_ITEM item = {};
        // Uses EXPECT because the ASSERT macros return without a value and can't be used in a
        // function that returns int.
        EXPECT_EQ(S_OK, driven->CalculateProcessed(start, end, interval, aggregate, item, atEnd));
        EXPECT_EQ(aggregate, item.haAggregate);
        std::vector<Outcome> actual = Collect(item);
        std::vector<Outcome> expected = OracleProcessed(*literal, start, end, interval, aggregate, atEnd);
        EXPECT_EQ(expected.size(), actual.size());
        // Without equal sizes the loop below would index past the shorter vector.
        if (expected.size() != actual.size()) return 0;
        for (size_t k = 0; k < expected.size(); ++k)
        {
            SCOPED_TRACE(testing::Message() << "interval " << k << " of " << expected.size());
            EXPECT_EQ(expected[k].time, actual[k].time);
            EXPECT_EQ(expected[k].quality, actual[k].quality);
            EXPECT_EQ(expected[k].vt, actual[k].vt);
            EXPECT_TRUE(SameDouble(expected[k].value, actual[k].value)) << expected[k].value << " vs " << actual[k].value;
        }
        return static_cast<int>(expected.size());
    }
}

// Every aggregate through the driver gives exactly what the literal driver gives.
TEST(BoundaryAdjustmentTest, DriverMatchesLiteralDriverForEveryAggregate)
{
    RandomData random(777);
    // 0 asks for one result and 1 for a result per tick. 100 is longer than the largest span, 40 +
    // 30 = 70, so it gives a single incomplete interval.
    const LONGLONG INTERVALS[] = {0, 1, 2, 3, 5, 8, 13, 100};
    int compared = 0;
    for (int round = 0; round < 250; ++round)
    {
        const LONGLONG span = SPANS[round % 5] + random.Int(0, 30);
        const Range range{BASE, BASE + span};
        std::vector<RawPoint> points = random.Points(range.lo, range.hi, random.Int(0, 40));
        const LONGLONG interval = INTERVALS[random.Int(0, 7)];
        const bool backward = random.Int(0, 1) == 1;
        const LONGLONG start = backward ? range.hi : range.lo;
        const LONGLONG end = backward ? range.lo : range.hi;
        const bool atEnd = random.Int(0, 1) == 1;

        // Goes past the last case of the reference, 23, so that unknown aggregate numbers are
        // compared as well.
        for (DWORD aggregate = 1; aggregate <= 25; ++aggregate)
        {
            SCOPED_TRACE(testing::Message() << "round " << round << " aggregate " << aggregate);
            compared += CompareWithLiteralDriver(points, start, end, interval, aggregate, atEnd);
            // Stops at the first mismatch, since later rounds would mostly repeat it, and releases
            // the points before leaving.
            if (HasFatalFailure() || HasFailure()) { Release(points); return; }
        }
        Release(points);
    }
    // A full run compares at least 250 * 25 = 6250 intervals, so this catches loops that end up
    // comparing next to nothing.
    EXPECT_GT(compared, 1000);
}

// The same over long runs of values that are not good between a few good ones:
// the driver jumps across them through its good-entry index, while the literal
// driver's calculations step through them one by one.
TEST(BoundaryAdjustmentTest, DriverMatchesLiteralDriverAcrossLongBadRuns)
{
    RandomData random(4242);
    const LONGLONG INTERVALS[] = {0, 7, 40, 250};
    int compared = 0;
    for (int round = 0; round < 40; ++round)
    {
        const Range range{BASE, BASE + 1000 + random.Int(0, 30)};
        std::vector<RawPoint> points = random.Points(range.lo, range.hi, random.Int(100, 400));
        // Leaves at most 4 good entries among 100 to 400, or none at all.
        random.ThinGood(points, random.Int(0, 4));
        // Has to follow ThinGood, which would overwrite these two qualities. Odd rounds keep
        // whatever ends the thinning gave them, so runs that reach the first or last entry are
        // covered too.
        if (round % 2 == 0 && points.size() > 1)
        {
            // good at both ends, as a signal that failed for a while and came back
            points.front().quality = 0xC0;
            points.back().quality = 0xC0;
        }
        const LONGLONG interval = INTERVALS[random.Int(0, 3)];
        const bool backward = random.Int(0, 1) == 1;
        const LONGLONG start = backward ? range.hi : range.lo;
        const LONGLONG end = backward ? range.lo : range.hi;
        const bool atEnd = random.Int(0, 1) == 1;

        for (DWORD aggregate = 1; aggregate <= 25; ++aggregate)
        {
            SCOPED_TRACE(testing::Message() << "round " << round << " aggregate " << aggregate);
            compared += CompareWithLiteralDriver(points, start, end, interval, aggregate, atEnd);
            if (HasFatalFailure() || HasFailure()) { Release(points); return; }
        }
        Release(points);
    }
    // With one interval per read the count would be exactly 40 * 25 = 1000, so exceeding it shows
    // that some reads were split into several intervals.
    EXPECT_GT(compared, 1000);
}
