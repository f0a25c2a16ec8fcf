#include "processing/OpcHdaAggregates.h"
#include "processing/OpcHdaItemValues.h"
#include "support/TaskMemoryCheck.h"
#include "ThrowingAllocation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <memory>
#include <new>
#include <vector>

namespace
{
    const LONGLONG SECOND = 10000000LL;
    const LONGLONG MINUTE = 60 * SECOND;
    const LONGLONG T0 = 133000000000000000LL;

    struct Point
    {
        LONGLONG time;
        double value;
        DWORD quality;
    };

    struct Row
    {
        LONGLONG time;
        DWORD quality;
        VARTYPE vt;
        double value;
    };

    std::unique_ptr<COpcHdaItemValues> Values(const std::vector<Point>& points)
    {
        std::unique_ptr<COpcHdaItemValues> values(new COpcHdaItemValues(nullptr, static_cast<DWORD>(points.size())));
        for (const Point& p : points)
        {
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_R8;
            v.dblVal = p.value;
            values->Append(v, p.time, p.quality);
        }
        return values;
    }

    std::vector<Row> Processed(COpcHdaItemValues& values, LONGLONG start, LONGLONG end, LONGLONG interval,
                               DWORD aggregate, bool atEnd = false)
    {
        OPCHDA_ITEM item;
        memset(&item, 0xCD, sizeof(item));
        EXPECT_EQ(S_OK, values.CalculateProcessed(start, end, interval, aggregate, item, atEnd));
        EXPECT_EQ(0u, item.hClient);
        EXPECT_EQ(aggregate, item.haAggregate);
        std::vector<Row> rows;
        for (DWORD i = 0; i < item.dwCount; ++i)
        {
            const VARIANT& v = item.pvDataValues[i];
            rows.push_back(Row{FileTimeToTicks(item.pftTimeStamps[i]), item.pdwQualities[i], v.vt,
                               v.vt == VT_R8 ? v.dblVal : 0.0});
        }
        CoTaskMemFree(item.pftTimeStamps);
        CoTaskMemFree(item.pdwQualities);
        CoTaskMemFree(item.pvDataValues);
        return rows;
    }
}

struct LayoutCase
{
    const char* name;
    LONGLONG start;
    LONGLONG end;
    LONGLONG interval;
    bool atEnd;
    std::vector<LONGLONG> times;     // expected timestamps
    std::vector<bool> partial;       // expected partial marks
};

class IntervalLayoutTest : public ::testing::TestWithParam<LayoutCase>
{
};

// Annotations (24) over no annotations yield a calculated good zero everywhere,
// so only the layout shows.
TEST_P(IntervalLayoutTest, LaysOutIntervals)
{
    const LayoutCase& c = GetParam();
    std::unique_ptr<COpcHdaItemValues> values = Values({});
    std::vector<Row> rows = Processed(*values, c.start, c.end, c.interval, OPCHDA_ANNOTATIONS, c.atEnd);
    ASSERT_EQ(c.times.size(), rows.size());
    for (size_t k = 0; k < rows.size(); ++k)
    {
        EXPECT_EQ(c.times[k], rows[k].time) << k;
        EXPECT_EQ(c.partial[k] ? 0x010000C0u : 0x000800C0u, rows[k].quality) << k;
        EXPECT_EQ(VT_R8, rows[k].vt);
        EXPECT_EQ(0.0, rows[k].value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Driver, IntervalLayoutTest,
    ::testing::Values(
        LayoutCase{"IntervalZero", T0, T0 + 10 * SECOND, 0, false, {T0}, {false}},
        LayoutCase{"IntervalZeroAtEnd", T0, T0 + 10 * SECOND, 0, true, {T0 + 10 * SECOND}, {false}},
        LayoutCase{"PartialLast", T0, T0 + 10 * SECOND, 3 * SECOND, false,
                   {T0, T0 + 3 * SECOND, T0 + 6 * SECOND, T0 + 9 * SECOND}, {false, false, false, true}},
        LayoutCase{"PartialLastAtEnd", T0, T0 + 10 * SECOND, 3 * SECOND, true,
                   {T0 + 3 * SECOND, T0 + 6 * SECOND, T0 + 9 * SECOND, T0 + 10 * SECOND},
                   {false, false, false, true}},
        LayoutCase{"WholeNumber", T0, T0 + 9 * SECOND, 3 * SECOND, false,
                   {T0, T0 + 3 * SECOND, T0 + 6 * SECOND}, {false, false, false}},
        LayoutCase{"IntervalLargerThanRange", T0, T0 + 10 * MINUTE, 60 * MINUTE, false, {T0}, {true}},
        LayoutCase{"Backward", T0 + 10 * SECOND, T0, 3 * SECOND, false,
                   {T0 + 10 * SECOND, T0 + 7 * SECOND, T0 + 4 * SECOND, T0 + 1 * SECOND},
                   {false, false, false, true}},
        LayoutCase{"BackwardAtEnd", T0 + 10 * SECOND, T0, 3 * SECOND, true,
                   {T0 + 7 * SECOND, T0 + 4 * SECOND, T0 + 1 * SECOND, T0}, {false, false, false, true}},
        LayoutCase{"OpenEnd", T0, 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL, false, {T0}, {true}},
        // Intervals near 2^63 ticks: every bound is start + k x interval, never wrapped.
        LayoutCase{"HugeIntervals", 1, 0x7FFFFFFFFFFFFFFFLL, 0x4000000000000000LL, true,
                   {0x4000000000000001LL, 0x7FFFFFFFFFFFFFFFLL}, {false, true}},
        LayoutCase{"HugeIntervalsBackward", 0x7FFFFFFFFFFFFFF0LL, 5, 0x4000000000000000LL, false,
                   {0x7FFFFFFFFFFFFFF0LL, 0x3FFFFFFFFFFFFFF0LL}, {false, true}},
        LayoutCase{"LargestInterval", 0x7FFFFFFFFFFFFFFELL, 1, 0x7FFFFFFFFFFFFFFFLL, true, {1}, {true}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(ProcessedDriverTest, IntervalsWithoutDataHaveNoData)
{
    std::unique_ptr<COpcHdaItemValues> values = Values({});
    for (DWORD aggregate : {OPCHDA_AVERAGE, OPCHDA_INTERPOLATIVE, OPCHDA_MAXIMUM, OPCHDA_TIMEAVERAGE, OPCHDA_COUNT,
                            OPCHDA_DURATIONGOOD, OPCHDA_PERCENTGOOD, OPCHDA_WORSTQUALITY})
    {
        std::vector<Row> rows = Processed(*values, T0, T0 + 10 * SECOND, 3 * SECOND, aggregate);
        ASSERT_EQ(4u, rows.size());
        for (size_t k = 0; k < 3; ++k)
        {
            EXPECT_EQ(VT_EMPTY, rows[k].vt) << aggregate;
            EXPECT_EQ(static_cast<DWORD>(OPCHDA_NODATA), rows[k].quality) << aggregate;
        }
        // The incomplete last interval keeps its empty value; only PARTIAL is left.
        EXPECT_EQ(VT_EMPTY, rows[3].vt);
        EXPECT_EQ(0x01000000u, rows[3].quality);
    }
}

// Every aggregate through the dispatch over one interval [T0, T0 + 10 s], worked by
// hand. Good 1.0, 9.0, 7.0 at 2, 4 and 8 s, annotations at 1, 5 and 10 s. Data
// covers 2 s to 8 s only (nothing before the first value, nothing after the last),
// so every calculated result is partial (0x01000058); raw picks keep their own quality.
//   signal: 1 -> 9 over 2 s (area 10), 9 -> 7 over 4 s (32): total 42 over 6 s
//   regression (x from T0): sums n 3, x 14, xx 84, y 17, xy 94
TEST(ProcessedDriverTest, EveryAggregateOverOneHandComputedInterval)
{
    struct Case { DWORD aggregate; VARTYPE vt; double value; DWORD quality; LONGLONG time; };
    const LONGLONG S = SECOND;
    const DWORD PARTIAL = 0x01000058;
    const Case cases[] = {
        {OPCHDA_INTERPOLATIVE, VT_EMPTY, 0.0, 0x00200000, T0},          // nothing at or before T0
        {OPCHDA_TOTAL, VT_R8, 42.0, PARTIAL, T0},
        {OPCHDA_AVERAGE, VT_R8, 17.0 / 3.0, PARTIAL, T0},
        {OPCHDA_TIMEAVERAGE, VT_R8, 7.0, PARTIAL, T0},
        {OPCHDA_COUNT, VT_R8, 3.0, PARTIAL, T0},
        {OPCHDA_STDEV, VT_R8, std::sqrt(52.0 / 3.0), PARTIAL, T0},
        {OPCHDA_MINIMUMACTUALTIME, VT_R8, 1.0, 0x000000C0, T0 + 2 * S},
        {OPCHDA_MINIMUM, VT_R8, 1.0, 0x000800C0, T0},
        {OPCHDA_MAXIMUMACTUALTIME, VT_R8, 9.0, 0x000000C0, T0 + 4 * S},
        {OPCHDA_MAXIMUM, VT_R8, 9.0, 0x000800C0, T0},
        {OPCHDA_START, VT_R8, 1.0, 0x000000C0, T0 + 2 * S},
        {OPCHDA_END, VT_R8, 7.0, 0x000000C0, T0 + 8 * S},
        {OPCHDA_DELTA, VT_R8, 6.0, PARTIAL, T0},
        {OPCHDA_REGSLOPE, VT_R8, 11.0 / 14.0, PARTIAL, T0},
        {OPCHDA_REGCONST, VT_R8, 2.0, PARTIAL, T0},
        {OPCHDA_REGDEV, VT_R8, std::sqrt(4536.0 / 196.0), PARTIAL, T0},  // residuals -36, 54, -18 (/14)
        {OPCHDA_VARIANCE, VT_R8, 52.0 / 3.0, PARTIAL, T0},
        {OPCHDA_RANGE, VT_R8, 8.0, PARTIAL, T0},
        {OPCHDA_DURATIONGOOD, VT_R8, 6.0, PARTIAL, T0},                 // uncovered time is neither
        {OPCHDA_DURATIONBAD, VT_R8, 0.0, PARTIAL, T0},
        {OPCHDA_PERCENTGOOD, VT_R8, 0.6, PARTIAL, T0},                  // of the interval's length
        {OPCHDA_PERCENTBAD, VT_R8, 0.0, PARTIAL, T0},
        {OPCHDA_WORSTQUALITY, VT_R8, 192.0, PARTIAL, T0},
        {OPCHDA_ANNOTATIONS, VT_R8, 2.0, 0x000800C0, T0},               // 10 s is the far bound: out
    };
    for (const Case& c : cases)
    {
        std::unique_ptr<COpcHdaItemValues> values =
            Values({{T0 + 2 * S, 1.0, 0xC0}, {T0 + 4 * S, 9.0, 0xC0}, {T0 + 8 * S, 7.0, 0xC0}});
        values->SetAnnotationTimes({T0 + S, T0 + 5 * S, T0 + 10 * S});
        std::vector<Row> rows = Processed(*values, T0, T0 + 10 * S, 0, c.aggregate);
        ASSERT_EQ(1u, rows.size()) << c.aggregate;
        EXPECT_EQ(c.vt, rows[0].vt) << c.aggregate;
        EXPECT_DOUBLE_EQ(c.value, rows[0].value) << c.aggregate;
        EXPECT_EQ(c.quality, rows[0].quality) << c.aggregate;
        EXPECT_EQ(c.time, rows[0].time) << c.aggregate;
    }
}

// Three tanks read from 10:00 to 14:00 in hours: a first, a middle and a last
// interval with data, and one after the item's last value. Worked by hand:
//  A (filling, all good, every 30 min 09:30..12:30: 1, 2, ..., 7)
//    10-11: values 2, 3; the line 2 -> 4 averages 3.   11-12: 4, 5; line 4 -> 6.
//    12-13: 6, 7, then no data after 12:30: half the hour covered, partial.
//  B (good 10 at 09:45, bad 0 at 10:30, good 16 at 11:15, uncertain 17 at 11:45,
//     good 20 at 12:15, good 22 at 13:00 last)
//    10-11: no good value inside; the line 10 -> 16 (09:45..11:15) runs 11 -> 15
//           across the bad value: 13, sub-normal; good 30 min (from 09:45), bad 30.
//    11-12: 15 -> 16 over 15 min, then 16 -> 19 over 45 (line to 20 at 12:15,
//           across the uncertain value): (232.5 + 787.5) / 60 = 17; bad 15 min
//           (10:30's value), good 30, uncertain 15.
//    12-13: 19 -> 20 over 15 min, 20 -> 22 over 45: (292.5 + 945) / 60 = 20.625,
//           sub-normal (its first line crosses 11:45); good 45 min, uncertain 15.
//    13-14: only the last value, at 13:00: no time after it has data.
//  C (stepped: 0 at 09:00, 1 at 10:40, 0 at 11:20, 1 at 11:50, 0 at 12:10 last)
//    10-11: 0 for 40 min, 1 for 20: 1/3.   11-12: 1, 0, 1 for 20, 30, 10 min: 0.5.
//    12-13: 1 for the 10 min up to 12:10, nothing after: partial.
TEST(ProcessedDriverTest, ThreeTanksWorkedByHand)
{
    const LONGLONG H = 60 * MINUTE;
    auto at = [](double minutes) { return T0 + static_cast<LONGLONG>(minutes * MINUTE); };
    const DWORD GOOD = 0x000800C0, SUB = 0x00080058, PART = 0x01000058, NONE = 0x00200000;
    struct Cell { double value; DWORD quality; double endMinute; };
    struct Tank
    {
        const char* name;
        std::vector<Point> points;
        bool stepped;
        // Per aggregate, the four hours.
        Cell average[4], timeAverage[4], percentGood[4], durationBad[4], end[4], count[4];
    };
    const Tank tanks[] = {
        {"A",
         {{at(-30), 1.0, 0xC0}, {at(0), 2.0, 0xC0}, {at(30), 3.0, 0xC0}, {at(60), 4.0, 0xC0},
          {at(90), 5.0, 0xC0}, {at(120), 6.0, 0xC0}, {at(150), 7.0, 0xC0}},
         false,
         {{2.5, GOOD}, {4.5, GOOD}, {6.5, PART}, {0, NONE}},
         {{3.0, GOOD}, {5.0, GOOD}, {6.5, PART}, {0, NONE}},
         {{1.0, GOOD}, {1.0, GOOD}, {0.5, PART}, {0, NONE}},
         {{0.0, GOOD}, {0.0, GOOD}, {0.0, PART}, {0, NONE}},
         {{3.0, 0xC0, 30}, {5.0, 0xC0, 90}, {7.0, 0xC0, 150}, {0, NONE}},
         {{2.0, GOOD}, {2.0, GOOD}, {2.0, PART}, {0, NONE}}},
        {"B",
         {{at(-15), 10.0, 0xC0}, {at(30), 0.0, 0x00}, {at(75), 16.0, 0xC0}, {at(105), 17.0, 0x40},
          {at(135), 20.0, 0xC0}, {at(180), 22.0, 0xC0}},
         false,
         {{0, NONE}, {16.0, SUB}, {20.0, GOOD}, {22.0, PART}},
         {{13.0, SUB}, {17.0, SUB}, {20.625, SUB}, {0, NONE}},
         {{0.5, GOOD}, {0.5, GOOD}, {0.75, GOOD}, {0, NONE}},
         {{1800.0, GOOD}, {900.0, GOOD}, {0.0, GOOD}, {0, NONE}},
         {{0.0, 0x00, 30}, {17.0, 0x40, 105}, {20.0, 0xC0, 135}, {22.0, 0xC0, 180}},
         {{0.0, SUB}, {1.0, SUB}, {1.0, GOOD}, {1.0, PART}}},
        {"C",
         {{at(-60), 0.0, 0xC0}, {at(40), 1.0, 0xC0}, {at(80), 0.0, 0xC0}, {at(110), 1.0, 0xC0},
          {at(130), 0.0, 0xC0}},
         true,
         {{1.0, GOOD}, {0.5, GOOD}, {0.0, PART}, {0, NONE}},
         {{1.0 / 3.0, GOOD}, {0.5, GOOD}, {1.0, PART}, {0, NONE}},
         {{1.0, GOOD}, {1.0, GOOD}, {1.0 / 6.0, PART}, {0, NONE}},
         {{0.0, GOOD}, {0.0, GOOD}, {0.0, PART}, {0, NONE}},
         {{1.0, 0xC0, 40}, {1.0, 0xC0, 110}, {0.0, 0xC0, 130}, {0, NONE}},
         {{1.0, GOOD}, {2.0, GOOD}, {1.0, PART}, {0, NONE}}},
    };
    for (const Tank& tank : tanks)
    {
        const std::pair<DWORD, const Cell*> columns[] = {
            {OPCHDA_AVERAGE, tank.average}, {OPCHDA_TIMEAVERAGE, tank.timeAverage},
            {OPCHDA_PERCENTGOOD, tank.percentGood}, {OPCHDA_DURATIONBAD, tank.durationBad},
            {OPCHDA_END, tank.end}, {OPCHDA_COUNT, tank.count}};
        for (const auto& column : columns)
        {
            std::unique_ptr<COpcHdaItemValues> values = Values(tank.points);
            values->SetStepped(tank.stepped);
            const std::vector<Row> rows = Processed(*values, T0, T0 + 4 * H, H, column.first);
            ASSERT_EQ(4u, rows.size());
            for (size_t k = 0; k < 4; ++k)
            {
                const Cell& cell = column.second[k];
                const std::string label = std::string(tank.name) + " aggregate " + std::to_string(column.first) +
                                          " hour " + std::to_string(10 + k);
                EXPECT_EQ(cell.quality, rows[k].quality) << label;
                EXPECT_EQ(cell.quality == NONE ? VT_EMPTY : VT_R8, rows[k].vt) << label;
                EXPECT_DOUBLE_EQ(cell.value, rows[k].value) << label;
                const LONGLONG stamp = column.first == OPCHDA_END && cell.quality != NONE
                                           ? at(cell.endMinute) : T0 + static_cast<LONGLONG>(k) * H;
                EXPECT_EQ(stamp, rows[k].time) << label;
            }
        }
    }
}

// Annotations count with the interval rule of the other aggregates: near bound
// in, far bound out, in either direction.
TEST(ProcessedDriverTest, AnnotationsCountInTheirInterval)
{
    std::unique_ptr<COpcHdaItemValues> values = Values({});
    values->SetAnnotationTimes({T0, T0 + 5 * SECOND, T0 + 5 * SECOND, T0 + 9 * SECOND, T0 + 10 * SECOND});
    struct Case { LONGLONG start; LONGLONG end; std::vector<double> counts; };
    const Case cases[] = {
        {T0, T0 + 10 * SECOND, {1.0, 3.0}},            // [0, 5) and [5, 10)
        {T0 + 10 * SECOND, T0, {2.0, 2.0}},            // (5, 10] and (0, 5]
        {T0 + 5 * SECOND, T0 + 15 * SECOND, {3.0, 1.0}},
    };
    for (const Case& c : cases)
    {
        const std::vector<Row> rows = Processed(*values, c.start, c.end, 5 * SECOND, OPCHDA_ANNOTATIONS);
        ASSERT_EQ(c.counts.size(), rows.size());
        for (size_t k = 0; k < rows.size(); ++k)
        {
            EXPECT_EQ(c.counts[k], rows[k].value) << k;
            EXPECT_EQ(0x000800C0u, rows[k].quality) << k;
        }
    }
}

// Nothing after the present is measured, and values stamped later are not seen:
// the hour that holds the present is partial, the hours after it have no data.
TEST(ProcessedDriverTest, NothingAfterThePresentIsMeasured)
{
    const LONGLONG H = 60 * MINUTE;
    std::unique_ptr<COpcHdaItemValues> values =
        Values({{T0, 1.0, 0xC0}, {T0 + H, 1.0, 0xC0}, {T0 + 90 * MINUTE, 1.0, 0xC0}, {T0 + 150 * MINUTE, 5.0, 0xC0}});
    values->SetPresent(T0 + 100 * MINUTE);
    struct Case { DWORD aggregate; std::vector<DWORD> qualities; std::vector<double> values; };
    const Case cases[] = {
        {OPCHDA_PERCENTGOOD, {0x000800C0, 0x01000058, 0x00200000}, {1.0, 0.5, 0.0}},
        {OPCHDA_TIMEAVERAGE, {0x000800C0, 0x01000058, 0x00200000}, {1.0, 1.0, 0.0}},
        {OPCHDA_COUNT, {0x000800C0, 0x01000058, 0x00200000}, {1.0, 2.0, 0.0}},
        {OPCHDA_MAXIMUM, {0x000400C0, 0x000400C0, 0x00200000}, {1.0, 1.0, 0.0}},
    };
    for (const Case& c : cases)
    {
        const std::vector<Row> rows = Processed(*values, T0, T0 + 3 * H, H, c.aggregate);
        ASSERT_EQ(3u, rows.size());
        for (size_t k = 0; k < 3; ++k)
        {
            EXPECT_EQ(c.qualities[k], rows[k].quality) << c.aggregate << " hour " << k;
            EXPECT_EQ(c.values[k], rows[k].value) << c.aggregate << " hour " << k;
        }
    }
}

// Values at and before the request's start stay where they are: each interval
// sees them at their own time, as a middle interval would.
TEST(ProcessedDriverTest, ValuesAtTheStartKeepTheirTime)
{
    std::unique_ptr<COpcHdaItemValues> values = Values(
        {{T0 - 2 * SECOND, 1.0, 0xC0}, {T0 - SECOND, 3.0, 0xC0}, {T0, 2.0, 0xC0}, {T0 + 3 * SECOND, 5.0, 0xC0}});
    std::vector<Row> rows = Processed(*values, T0, T0 + 3 * SECOND, SECOND, OPCHDA_INTERPOLATIVE);
    ASSERT_EQ(3u, rows.size());
    const double expected[] = {2.0, 3.0, 4.0};
    const DWORD qualities[] = {0x000000C0, 0x000200C0, 0x000200C0};
    for (size_t k = 0; k < 3; ++k)
    {
        EXPECT_EQ(T0 + static_cast<LONGLONG>(k) * SECOND, rows[k].time) << k;
        EXPECT_EQ(expected[k], rows[k].value) << k;
        EXPECT_EQ(qualities[k], rows[k].quality) << k;
    }
    std::vector<Row> ends = Processed(*values, T0 - 2 * SECOND, T0 + 3 * SECOND, 5 * SECOND, OPCHDA_END);
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ(2.0, ends[0].value);  // the value at the end time is the next interval's
    EXPECT_EQ(T0, ends[0].time);
}

TEST(ProcessedDriverTest, UnknownAggregateIsCalculatedZero)
{
    std::unique_ptr<COpcHdaItemValues> values = Values({{T0, 5.0, 0xC0}, {T0 + SECOND, 6.0, 0xC0}});
    for (DWORD aggregate : {0u, 25u, 99u, 0xFFFFFFFFu})
    {
        std::vector<Row> rows = Processed(*values, T0, T0 + 2 * SECOND, SECOND, aggregate);
        ASSERT_EQ(2u, rows.size());
        for (const Row& row : rows)
        {
            EXPECT_EQ(0x00080000u, row.quality) << aggregate;
            EXPECT_EQ(VT_R8, row.vt);
            EXPECT_EQ(0.0, row.value);
        }
    }
}

// Count takes the value at the start in the first interval, at its own time; the
// second interval runs past the last value, so it is partial.
TEST(ProcessedDriverTest, CountTakesTheStartValueInTheFirstInterval)
{
    std::unique_ptr<COpcHdaItemValues> values =
        Values({{T0, 1.0, 0xC0}, {T0 + SECOND, 2.0, 0xC0}, {T0 + 6 * SECOND, 3.0, 0x00}});
    std::vector<Row> rows = Processed(*values, T0, T0 + 10 * SECOND, 5 * SECOND, OPCHDA_COUNT);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(2.0, rows[0].value);
    EXPECT_EQ(0x000800C0u, rows[0].quality);
    EXPECT_EQ(0.0, rows[1].value);
    EXPECT_EQ(0x01000058u, rows[1].quality);
}

TEST(ProcessedDriverTest, ActualTimeAggregatesStampTheChosenValue)
{
    std::unique_ptr<COpcHdaItemValues> values =
        Values({{T0 + 2 * SECOND, 7.0, 0xC0}, {T0 + 3 * SECOND, 4.0, 0xC0}, {T0 + 4 * SECOND, 9.0, 0xC0}});
    struct Case { DWORD aggregate; LONGLONG time; double value; };
    const Case cases[] = {
        {OPCHDA_MINIMUMACTUALTIME, T0 + 3 * SECOND, 4.0},
        {OPCHDA_MAXIMUMACTUALTIME, T0 + 4 * SECOND, 9.0},
        {OPCHDA_START, T0 + 2 * SECOND, 7.0},
        {OPCHDA_END, T0 + 4 * SECOND, 9.0},
        {OPCHDA_MINIMUM, T0, 4.0},
    };
    for (const Case& c : cases)
    {
        std::unique_ptr<COpcHdaItemValues> fresh =
            Values({{T0 + 2 * SECOND, 7.0, 0xC0}, {T0 + 3 * SECOND, 4.0, 0xC0}, {T0 + 4 * SECOND, 9.0, 0xC0}});
        std::vector<Row> rows = Processed(*fresh, T0, T0 + 10 * SECOND, 0, c.aggregate);
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ(c.time, rows[0].time) << c.aggregate;
        EXPECT_EQ(c.value, rows[0].value) << c.aggregate;
    }
}

TEST(ProcessedDriverTest, RequestsThatCannotBeAnsweredFailTheItem)
{
    std::unique_ptr<COpcHdaItemValues> values = Values({{T0, 1.0, 0xC0}});
    struct Case { ULONGLONG start; ULONGLONG end; LONGLONG interval; HRESULT hr; };
    const Case cases[] = {
        {1, 1000000000000ull, 1, OPC_E_MAXEXCEEDED},        // 10^12 intervals
        {T0, T0 + 10001, 1, OPC_E_MAXEXCEEDED},
        {T0, T0 + SECOND, -1, E_INVALIDARG},
        {T0, T0, 0, E_INVALIDARG},
        // Both past the latest representable time: they read as the same time.
        {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0, E_INVALIDARG},
    };
    for (const Case& c : cases)
    {
        OPCHDA_ITEM item;
        memset(&item, 0xCD, sizeof(item));
        EXPECT_EQ(c.hr, values->CalculateProcessed(c.start, c.end, c.interval, OPCHDA_AVERAGE, item, false));
        EXPECT_EQ(0u, item.dwCount);
        EXPECT_EQ(nullptr, item.pftTimeStamps);
        EXPECT_EQ(nullptr, item.pdwQualities);
        EXPECT_EQ(nullptr, item.pvDataValues);
    }
}

// A read changes nothing: the values answer the next read as they did the first,
// and result arrays that cannot be allocated fail the item with nothing left over.
TEST(ProcessedDriverTest, ReadsLeaveTheValuesAsDelivered)
{
    CTaskMemoryCheck memory;
    ASSERT_TRUE(memory.IsRegistered());
    std::unique_ptr<COpcHdaItemValues> values =
        Values({{T0 - SECOND, 1.0, 0xC0}, {T0, 2.0, 0xC0}, {T0 + 5 * SECOND, 3.0, 0xC0}});
    const std::vector<Row> first = Processed(*values, T0, T0 + 10 * SECOND, 5 * SECOND, OPCHDA_AVERAGE);
    ASSERT_EQ(3, values->GetCount());
    EXPECT_EQ(T0 - SECOND, values->TimeAt(0));
    EXPECT_EQ(T0, values->TimeAt(1));

    memory.RefuseAllocation(0);
    OPCHDA_ITEM item;
    memset(&item, 0xCD, sizeof(item));
    EXPECT_THROW(values->CalculateProcessed(T0, T0 + 10 * SECOND, 0, OPCHDA_AVERAGE, item, false), std::bad_alloc);
    EXPECT_TRUE(memory.StopRefusing());
    EXPECT_EQ(0u, item.dwCount);
    EXPECT_EQ(nullptr, item.pvDataValues);

    const std::vector<Row> again = Processed(*values, T0, T0 + 10 * SECOND, 5 * SECOND, OPCHDA_AVERAGE);
    ASSERT_EQ(first.size(), again.size());
    for (size_t k = 0; k < first.size(); ++k)
    {
        EXPECT_EQ(first[k].quality, again[k].quality);
        EXPECT_EQ(first[k].value, again[k].value);
    }
    values.reset();
    EXPECT_EQ(0u, memory.Outstanding()) << memory.Describe();
}

namespace
{
    bool SameRows(const std::vector<Row>& a, const std::vector<Row>& b)
    {
        if (a.size() != b.size()) return false;
        for (size_t k = 0; k < a.size(); ++k)
        {
            if (a[k].time != b[k].time || a[k].quality != b[k].quality || a[k].vt != b[k].vt) return false;
            if (a[k].value != b[k].value) return false;
        }
        return true;
    }

    // Every operator new of a processed and a raw read refused in turn: each run
    // fails the item cleanly, and the values then answer as if nothing happened.
    // (A processed read of a short buffer may allocate nothing at all.)
    bool ReadsSurviveEveryContainerFailure()
    {
        const std::vector<Point> points = {{T0 - SECOND, 1.0, 0xC0}, {T0, 2.0, 0x00}, {T0 + 4 * SECOND, 3.0, 0xC0},
                                           {T0 + 9 * SECOND, 5.0, 0xC0}, {T0 + 10 * SECOND, 8.0, 0xC0}};
        std::unique_ptr<COpcHdaItemValues> fresh = Values(points);
        const std::vector<Row> expected = Processed(*fresh, T0, T0 + 10 * SECOND, 2 * SECOND, OPCHDA_TIMEAVERAGE);
        bool sound = true;
        for (size_t n = 0;; ++n)
        {
            std::unique_ptr<COpcHdaItemValues> values = Values(points);
            OPCHDA_ITEM item;
            memset(&item, 0xCD, sizeof(item));
            ThrowingAllocation::Arm(n);
            HRESULT hr = values->CalculateProcessed(T0, T0 + 10 * SECOND, 2 * SECOND, OPCHDA_TIMEAVERAGE, item, false);
            if (!ThrowingAllocation::Disarm())
            {
                sound = sound && hr == S_OK;
                CoTaskMemFree(item.pftTimeStamps);
                CoTaskMemFree(item.pdwQualities);
                CoTaskMemFree(item.pvDataValues);
                break;
            }
            sound = sound && hr == E_OUTOFMEMORY && item.dwCount == 0 && item.pvDataValues == nullptr;
            sound = sound && SameRows(expected, Processed(*values, T0, T0 + 10 * SECOND, 2 * SECOND, OPCHDA_TIMEAVERAGE));
        }

        std::unique_ptr<COpcHdaItemValues> raw = Values(points);
        OPCHDA_ITEM item;
        memset(&item, 0xCD, sizeof(item));
        ThrowingAllocation::Arm(0);
        HRESULT hr = raw->ReadRaw(T0, T0 + 10 * SECOND, 0, true, 0, item);
        sound = sound && ThrowingAllocation::Disarm() && hr == E_OUTOFMEMORY && item.dwCount == 0;
        return sound;
    }
}

// The standard containers behind the reads may run out of memory: the item then
// fails with E_OUTOFMEMORY, never with an exception into the caller. In a process
// of its own, since the task-allocator checks of other tests keep their books with
// containers inside CoTaskMemAlloc, where nothing may throw.
TEST(ProcessedDriverTest, ContainersOutOfMemoryFailTheItem)
{
    EXPECT_EXIT(exit(ReadsSurviveEveryContainerFailure() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessedFixedModeTest, AlignsDownToWholeIntervals)
{
    const LONGLONG ten = 36000 * SECOND;  // some 10:00:00 on a whole minute
    struct Case { ULONGLONG time; LONGLONG interval; ULONGLONG aligned; };
    const Case cases[] = {
        {ten + 25 * SECOND, MINUTE, ten},
        {ten + 5 * MINUTE + 40 * SECOND, MINUTE, ten + 5 * MINUTE},
        {ten, MINUTE, ten},
        {ten + 7, 0, ten + 7},
        {ten + 7, -MINUTE, ten + 7},
        {0xFFFFFFFFFFFFFFFFull, 10, 0xFFFFFFFFFFFFFFFAull},
    };
    for (const Case& c : cases) EXPECT_EQ(c.aligned, COpcHdaItemValues::AlignToInterval(c.time, c.interval));

    std::unique_ptr<COpcHdaItemValues> values = Values({});
    std::vector<Row> rows = Processed(*values, COpcHdaItemValues::AlignToInterval(ten + 25 * SECOND, MINUTE),
                                      COpcHdaItemValues::AlignToInterval(ten + 5 * MINUTE + 40 * SECOND, MINUTE),
                                      MINUTE, OPCHDA_ANNOTATIONS);
    ASSERT_EQ(5u, rows.size());
    for (const Row& row : rows) EXPECT_EQ(0x000800C0u, row.quality);
}

TEST(ProcessedFixedModeTest, FlagIsOffUntilSet)
{
    EXPECT_FALSE(COpcHdaItemValues::IsProcessedFixedMode());
    COpcHdaItemValues::SetProcessedFixedMode(true);
    EXPECT_TRUE(COpcHdaItemValues::IsProcessedFixedMode());
    COpcHdaItemValues::SetProcessedFixedMode(false);
    EXPECT_FALSE(COpcHdaItemValues::IsProcessedFixedMode());
}

TEST(AggregateCatalogueTest, HoldsTwentyFourRowsInIdOrder)
{
    const OpcHdaAggregateInfo* rows = COpcHdaAggregates::GetCatalogue();
    ASSERT_EQ(24u, COpcHdaAggregates::GetCount());
    for (DWORD i = 0; i < 24; ++i) EXPECT_EQ(i + 1, rows[i].id);
    EXPECT_EQ(0u, rows[24].id);
    EXPECT_STREQ(L"Time Average", COpcHdaAggregates::Find(OPCHDA_TIMEAVERAGE)->name);
    EXPECT_STREQ(L"Retrieve the variance over the sample interval .", COpcHdaAggregates::Find(17)->description);
    EXPECT_STREQ(L"Regression Line Constant", COpcHdaAggregates::Find(15)->name);
    EXPECT_EQ(nullptr, COpcHdaAggregates::Find(25));
    EXPECT_EQ(nullptr, COpcHdaAggregates::Find(0));
}

TEST(AggregateCatalogueTest, CopyGivesTaskAllocatorArrays)
{
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* names = nullptr;
    LPWSTR* descriptions = nullptr;
    ASSERT_EQ(S_OK, COpcHdaAggregates::Copy(&count, &ids, &names, &descriptions));
    ASSERT_EQ(24u, count);
    const OpcHdaAggregateInfo* rows = COpcHdaAggregates::GetCatalogue();
    for (DWORD i = 0; i < count; ++i)
    {
        EXPECT_EQ(rows[i].id, ids[i]);
        EXPECT_STREQ(rows[i].name, names[i]);
        EXPECT_NE(rows[i].name, names[i]);
        EXPECT_STREQ(rows[i].description, descriptions[i]);
        CoTaskMemFree(names[i]);
        CoTaskMemFree(descriptions[i]);
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(names);
    CoTaskMemFree(descriptions);
    EXPECT_EQ(E_POINTER, COpcHdaAggregates::Copy(nullptr, &ids, &names, &descriptions));
}
