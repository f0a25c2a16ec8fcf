// The interval statistics (average, count, deviation, extremes, boundary values,
// delta, range, regression, worst quality), applied directly to small buffers.

#include "AggregateBuffers.h"
#include "ThrowingAllocation.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

using namespace AggregateBuffers;

namespace
{
    // The expected words join an OPC HDA flag with a quality byte: 0x00080000 marks a calculated
    // value and 0x00040000 a raw one, with 0xC0 for good and 0x58 for sub-normal. The tests
    // compare the whole word, so a wrong flag fails just like a wrong quality.
    const DWORD CALCULATED_GOOD = 0x000800C0;
    const DWORD CALCULATED_SUBNORMAL = 0x00080058;
    const DWORD RAW_SUBNORMAL = 0x00040058;
    const DWORD NODATA = 0x00200000;
    // Read as a double this is (2 - 2^-12) * 2^63 = 2^64 - 2^51 = 18444492273895866368. The
    // regression tests check both the bit pattern and the decimal value.
    const ULONGLONG DEGENERATE_CONSTANT_BITS = 0x43EFFF0000000000ULL;

    // The enumerators index CALC_NAMES, so both lists must keep the same order. CALC_COUNT has to
    // stay last because it sizes that array and ends the loops over the calculations. A new
    // calculation needs a name, since a missing one would be a null pointer, and a branch in
    // Calculate.
    enum Calc
    {
        AVERAGE, COUNT, STDEV, VARIANCE, MINIMUM, MAXIMUM, MINIMUM_AT, MAXIMUM_AT,
        START, END, DELTA, RANGE, SLOPE, CONSTANT, REGDEV, WORST, CALC_COUNT
    };

    const char* const CALC_NAMES[CALC_COUNT] = {
        "average", "count", "stdev", "variance", "minimum", "maximum", "minimum-at", "maximum-at",
        "start", "end", "delta", "range", "slope", "constant", "regdev", "worst"};

    // No buffer in these tests holds an entry at this time, so a timestamp that still equals it
    // was not written by the calculation.
    const LONGLONG NOT_SET = -12345;

    struct Result
    {
        double value;
        DWORD quality;
        LONGLONG timestamp;  // NOT_SET unless the calculation picked an entry's time
    };

    // Gives every calculation the same shape, so that tables and loops can drive them. Those
    // without a time leave the timestamp at NOT_SET, and Check verifies that too.
    Result Calculate(const COpcHdaItemValues& values, Calc calc, LONGLONG a, LONGLONG b)
    {
        // The quality starts as a word that no test expects. A calculation that returns without
        // writing its quality is therefore noticed instead of passing with a plausible zero.
        Result r{0.0, 0xDEADBEEF, NOT_SET};
        double slope = 0.0;
        double constant = 0.0;
        switch (calc)
        {
        case AVERAGE: r.value = values.Average(a, b, r.quality); break;
        case COUNT: r.value = values.Count(a, b, r.quality); break;
        case STDEV: r.value = values.Deviation(false, a, b, r.quality); break;
        case VARIANCE: r.value = values.Deviation(true, a, b, r.quality); break;
        case MINIMUM: r.value = values.Extreme(true, a, b, r.quality); break;
        case MAXIMUM: r.value = values.Extreme(false, a, b, r.quality); break;
        // The same Extreme call as for MINIMUM, but asking for the time also changes the quality
        // expected back: the picked entry's own word instead of a calculated or raw flag. For a
        // good 3.0 inside the interval that is 0xC0 rather than 0x000800C0.
        case MINIMUM_AT: r.value = values.Extreme(true, a, b, r.quality, &r.timestamp); break;
        case MAXIMUM_AT: r.value = values.Extreme(false, a, b, r.quality, &r.timestamp); break;
        case START: r.value = values.BoundaryValue(true, a, b, r.quality, r.timestamp); break;
        case END: r.value = values.BoundaryValue(false, a, b, r.quality, r.timestamp); break;
        case DELTA: r.value = values.Delta(a, b, r.quality); break;
        case RANGE: r.value = values.Range(a, b, r.quality); break;
        // One Regression call yields both line parameters and returns the quality directly. SLOPE
        // and CONSTANT each run it and keep one of the two.
        case SLOPE: r.quality = values.Regression(a, b, slope, constant); r.value = slope; break;
        case CONSTANT: r.quality = values.Regression(a, b, slope, constant); r.value = constant; break;
        case REGDEV: r.value = values.RegressionError(a, b, r.quality); break;
        // The value is itself a quality, given as a number: 192 for good, 64 for uncertain, 0 for
        // bad. r.quality describes the answer and can be good while the value reports bad entries.
        case WORST: r.value = values.WorstQuality(a, b, r.quality); break;
        default: break;
        }
        return r;
    }

    // Whatever the input, "no data" comes with the value 0.
    void ExpectZeroWithoutData(double value, DWORD quality, const std::string& label)
    {
        // Compares the whole word, so a result that carries the no-data flag together with other
        // bits is not held to this rule.
        if (quality == NODATA)
        {
            EXPECT_EQ(0.0, value) << label;
        }
    }

    // One expected answer. Leaving out the timestamp is a check in itself: the calculation must
    // then not have written one.
    struct Expect
    {
        Calc calc;
        double value;
        DWORD quality;
        LONGLONG timestamp = NOT_SET;
    };

    struct Case
    {
        const char* name;
        std::vector<Raw> raws;
        double from;  // minutes from T0: the near bound a
        double to;    // the far bound b
        std::vector<Expect> expects;
        bool dataEndsHere = false;  // else the item's data goes on after the raws
    };

    // Builds each case's buffer once and runs all its expectations on it. Values may differ by the
    // few units in the last place that EXPECT_DOUBLE_EQ allows, while qualities and timestamps
    // must match exactly.
    void Check(const std::vector<Case>& cases)
    {
        for (const Case& c : cases)
        {
            // Minute 1000 lies beyond the far bound of every case, the latest being minute 10. The
            // added value therefore never enters a result and only keeps the data from ending
            // inside the interval.
            auto values = Make(c.dataEndsHere ? c.raws : GoingOn(c.raws, At(1000)));
            for (const Expect& e : c.expects)
            {
                std::string label = std::string(c.name) + ": " + CALC_NAMES[e.calc];
                Result r = Calculate(*values, e.calc, At(c.from), At(c.to));
                EXPECT_DOUBLE_EQ(e.value, r.value) << label;
                EXPECT_EQ(e.quality, r.quality) << label;
                EXPECT_EQ(e.timestamp, r.timestamp) << label;
            }
        }
    }
}

// ---- CollectInterval and CollectGood --------------------------------------------------

TEST(CollectIntervalTest, TakesTheNearBoundAndLeavesTheFarBoundInEitherDirection)
{
    // Two entries share minute 1, so a bound that falls there must take or leave both. Forward
    // from 0 to 2 means [0, 2) and gives indexes 0 to 2; backward from 2 to 0 means (0, 2] and
    // gives 1 to 3.
    auto values = Make({{At(0), 1.0, GOOD}, {At(1), 2.0, BAD}, {At(1), 3.0, GOOD}, {At(2), 4.0, GOOD}});
    // first and last are inclusive buffer indexes in ascending order, whichever way the interval
    // runs. The pair -1, -1 stands for an interval without entries, for which CollectInterval must
    // return false.
    struct Range { const char* name; double from; double to; LONG first; LONG last; };
    const Range ranges[] = {
        {"forward over all but the far bound", 0, 2, 0, 2},
        {"backward over all but the far bound", 2, 0, 1, 3},
        {"forward, run at the far bound excluded", 0, 1, 0, 0},
        {"backward, run at the near bound included", 1, 0, 1, 2},
        {"forward from the run", 1, 2, 1, 2},
        {"wider than the buffer", -1, 5, 0, 3},
        {"wider than the buffer, backward", 5, -1, 0, 3},
        {"between entries", 0.25, 0.75, -1, -1},
        {"zero length at an entry", 1, 1, -1, -1},
        {"after every entry", 3, 4, -1, -1},
        {"before every entry", -2, -1, -1, -1},
        {"before every entry, backward", -1, -2, -1, -1},
    };
    for (const Range& r : ranges)
    {
        // Starting from 99 proves that both indexes are written even when nothing is found, since
        // the expected -1 cannot be left over from before.
        LONG first = 99;
        LONG last = 99;
        bool any = values->CollectInterval(At(r.from), At(r.to), first, last);
        EXPECT_EQ(r.first >= 0, any) << r.name;
        EXPECT_EQ(r.first, first) << r.name;
        EXPECT_EQ(r.last, last) << r.name;
    }

    auto empty = Make({});
    LONG first = 99;
    LONG last = 99;
    EXPECT_FALSE(empty->CollectInterval(At(0), At(1), first, last));
    EXPECT_EQ(-1, first);
    EXPECT_EQ(-1, last);
}

TEST(CollectIntervalTest, ExtremeBoundsStayInsideTheBuffer)
{
    const LONGLONG lowest = std::numeric_limits<LONGLONG>::min();
    const LONGLONG highest = std::numeric_limits<LONGLONG>::max();
    // Entries sit on both ends of the LONGLONG range, where moving a bound by a single tick could
    // overflow. Forward takes [lowest, highest), indexes 0 and 1; backward takes (lowest,
    // highest], indexes 1 and 2. An interval of zero length stays empty although an entry lies
    // exactly on it.
    auto values = Make({{lowest, 1.0, GOOD}, {0, 2.0, GOOD}, {highest, 3.0, GOOD}});
    LONG first = 99;
    LONG last = 99;
    ASSERT_TRUE(values->CollectInterval(lowest, highest, first, last));
    EXPECT_EQ(0, first);
    EXPECT_EQ(1, last);
    ASSERT_TRUE(values->CollectInterval(highest, lowest, first, last));
    EXPECT_EQ(1, first);
    EXPECT_EQ(2, last);
    EXPECT_FALSE(values->CollectInterval(highest, highest, first, last));
    EXPECT_FALSE(values->CollectInterval(lowest, lowest, first, last));
}

TEST(CollectGoodTest, ListsTheGoodEntriesWithTheSharedQualityRule)
{
    // good lists buffer indexes, not values. In the last rule the string at minute 0 is not listed
    // and lowers the quality, yet the result is not partial: its good quality still marks the
    // start of the item's data.
    struct Rule { const char* name; std::vector<Raw> raws; std::vector<LONG> good; DWORD quality; };
    const std::vector<Rule> rules = {
        {"all good", {{At(0), 1.0, GOOD}, {At(1), 2.0, GOOD}}, {0, 1}, CALCULATED_GOOD},
        {"one not good", {{At(0), 1.0, GOOD}, {At(1), 2.0, UNCERTAIN}, {At(2), 3.0, GOOD}}, {0, 2}, CALCULATED_SUBNORMAL},
        {"none good", {{At(0), 1.0, BAD}, {At(1), 2.0, CLASS80}}, {}, NODATA},
        {"empty interval", {{At(5), 1.0, GOOD}}, {}, NODATA},
        // The item's first good value lies inside the interval: partial.
        {"late start", {{At(1), 1.0, GOOD}, {At(2), 2.0, GOOD}}, {0, 1}, 0x01000058},
        {"late start behind a bad entry", {{At(0), 1.0, BAD}, {At(1), 2.0, GOOD}}, {1}, 0x01000058},
        {"a string takes no part", {{At(0), Value::Text(L"on"), GOOD}, {At(1), 2.0, GOOD}}, {1}, CALCULATED_SUBNORMAL},
    };
    for (const Rule& rule : rules)
    {
        // The added value sits on the far bound, minute 3, so the forward interval leaves it out
        // while it still shows that the data reaches that bound.
        auto values = Make(GoingOn(rule.raws, At(3)));
        // The list starts with a stray element to prove that CollectGood replaces the contents
        // instead of appending, also when no entry is good.
        std::vector<LONG> good = {42};
        EXPECT_EQ(rule.quality, values->CollectGood(At(0), At(3), good)) << rule.name;
        EXPECT_EQ(rule.good, good) << rule.name;
    }
}

// ---- the calculations ---------------------------------------------------------------

TEST(IntervalStatisticsTest, TwoGoodEntries)
{
    // In the first case the mean of 1 and 3 is 2 and the variance divides by n - 1: (1 + 1) / 1 =
    // 2. The slope is per second, 2 / 60. In the backward case start, end and delta still follow
    // time, so start is 3 and delta 5 - 3 = 2. The constant is the line's value at the earlier
    // bound: 3 at 60 s less 60 * 2/60 gives 1.
    Check({
        {"1.0 and 3.0", {{At(0), 1.0, GOOD}, {At(1), 3.0, GOOD}, {At(2), 100.0, GOOD}}, 0, 2,
         {{AVERAGE, 2.0, CALCULATED_GOOD},
          {COUNT, 2.0, CALCULATED_GOOD},
          {STDEV, std::sqrt(2.0), CALCULATED_GOOD},
          {VARIANCE, 2.0, CALCULATED_GOOD},
          {RANGE, 2.0, CALCULATED_GOOD},
          {DELTA, 2.0, CALCULATED_GOOD},
          {MINIMUM, 1.0, 0x000400C0},  // at the near bound: raw
          {MAXIMUM, 3.0, CALCULATED_GOOD},
          {MINIMUM_AT, 1.0, GOOD, At(0)},
          {MAXIMUM_AT, 3.0, GOOD, At(1)},
          {START, 1.0, GOOD, At(0)},
          {END, 3.0, GOOD, At(1)},
          {SLOPE, 2.0 / 60.0, CALCULATED_GOOD},
          {CONSTANT, 1.0, CALCULATED_GOOD},
          {REGDEV, 0.0, CALCULATED_GOOD},  // two points: no error estimate
          {WORST, 192.0, CALCULATED_GOOD}}},
        // Backward (b, a]: the entry at the far bound b is out, the one at a is in.
        {"backward", {{At(0), 1.0, GOOD}, {At(1), 3.0, GOOD}, {At(2), 5.0, GOOD}}, 2, 0,
         {{AVERAGE, 4.0, CALCULATED_GOOD},
          {COUNT, 2.0, CALCULATED_GOOD},
          {MINIMUM, 3.0, CALCULATED_GOOD},
          {MAXIMUM, 5.0, 0x000400C0},
          {START, 3.0, GOOD, At(1)},
          {END, 5.0, GOOD, At(2)},
          {DELTA, 2.0, CALCULATED_GOOD},
          {SLOPE, 2.0 / 60.0, CALCULATED_GOOD},
          {CONSTANT, 1.0, CALCULATED_GOOD}}},
    });
}

// Count answers 0 for an interval that data covers without a value inside it,
// and no data where no data covers the interval at all.
TEST(IntervalStatisticsTest, EmptyIntervalsGiveNoDataExceptCountWhereDataCoversThem)
{
    // The entries at minutes -1 and 2 lie on the excluded far bound of the backward and the
    // forward case, so both intervals are empty although data exists on either side of them.
    const std::vector<Raw> outside = {{At(-1), 1.0, GOOD}, {At(2), 3.0, GOOD}};
    struct Empty { Case c; bool covered; };
    std::vector<Empty> cases = {
        {{"no entry inside", outside, 0, 2, {}}, true},
        {{"no entry inside, backward", outside, 1, -1, {}}, true},
        {{"after the last value", outside, 3, 5, {}, true}, false},
        {{"before the first value", outside, -3, -2, {}, true}, false},
        {{"empty buffer", {}, 0, 2, {}, true}, false},
    };
    std::vector<Case> checks;
    for (Empty& e : cases)
    {
        // The expectations are generated for each enumerator, so a new calculation is covered
        // without touching the table. The timestamp stays at its default, which means that without
        // data the picking calculations must not write one.
        for (int calc = 0; calc < CALC_COUNT; ++calc)
        {
            if (calc == COUNT && e.covered) e.c.expects.push_back({COUNT, 0.0, CALCULATED_GOOD});
            else e.c.expects.push_back({static_cast<Calc>(calc), 0.0, NODATA});
        }
        checks.push_back(e.c);
    }
    Check(checks);
}

// An extreme loses quality only when an entry that is not good would have beaten the chosen one.
// With bad 1.0 and good 2.0 the minimum 2.0 is sub-normal, while the maximum 2.0 stays good
// because 1.0 could not have won.
TEST(IntervalStatisticsTest, QualitiesOfEntriesThatAreNotGood)
{
    // Average and count turn sub-normal as soon as one entry in the interval is not good, but
    // deviation and regression over a single good entry answer 0 with good quality. Delta is
    // lowered only by entries skipped at its ends: 3.0 - 1.0 = 2.0 is sub-normal after passing a
    // bad first and last entry, whereas a bad entry between two good ones leaves 4.0 - 1.0 = 3.0
    // good.
    Check({
        {"bad only", {{At(0), 1.0, BAD}, {At(1), 4.0, BAD}}, 0, 2,
         {{COUNT, 0.0, CALCULATED_SUBNORMAL},
          {AVERAGE, 0.0, NODATA},
          {STDEV, 0.0, NODATA},
          {RANGE, 0.0, NODATA},
          {DELTA, 0.0, NODATA},
          {SLOPE, 0.0, NODATA},
          {REGDEV, 0.0, NODATA},
          // Without good entries the extremes fall back to the others, with their own words.
          {MINIMUM_AT, 1.0, BAD, At(0)},
          {MINIMUM, 1.0, OPCHDA_RAW},
          {MAXIMUM, 4.0, OPCHDA_CALCULATED},
          {START, 1.0, BAD, At(0)},
          {END, 4.0, BAD, At(1)},
          {WORST, 0.0, CALCULATED_GOOD}}},
        // A good value before the interval keeps the data start out of the picture.
        {"bad 1.0 then good 2.0", {{At(-1), 100.0, GOOD}, {At(0), 1.0, BAD}, {At(1), 2.0, GOOD}}, 0, 2,
         {{MINIMUM_AT, 2.0, RAW_SUBNORMAL, At(1)},
          {MINIMUM, 2.0, CALCULATED_SUBNORMAL},
          {MAXIMUM_AT, 2.0, GOOD, At(1)},
          {MAXIMUM, 2.0, CALCULATED_GOOD},
          {AVERAGE, 2.0, CALCULATED_SUBNORMAL},
          {COUNT, 1.0, CALCULATED_SUBNORMAL},
          {STDEV, 0.0, CALCULATED_GOOD},  // one good entry
          {VARIANCE, 0.0, CALCULATED_GOOD},
          {SLOPE, 0.0, CALCULATED_GOOD},
          {CONSTANT, 0.0, CALCULATED_GOOD},
          {DELTA, 0.0, CALCULATED_SUBNORMAL},
          {START, 1.0, BAD, At(0)},
          {WORST, 0.0, CALCULATED_GOOD}}},
        {"good 2.0 at the near bound, then bad 1.0", {{At(0), 2.0, 0x000000C0}, {At(1), 1.0, UNCERTAIN}}, 0, 2,
         {{MINIMUM, 2.0, RAW_SUBNORMAL},
          {MINIMUM_AT, 2.0, RAW_SUBNORMAL, At(0)},
          {WORST, 64.0, CALCULATED_GOOD}}},
        {"good, uncertain, good", {{At(0), 1.0, GOOD}, {At(1), 2.0, UNCERTAIN}, {At(2), 3.0, GOOD}}, 0, 3,
         {{WORST, 64.0, CALCULATED_GOOD},
          {AVERAGE, 2.0, CALCULATED_SUBNORMAL},
          {RANGE, 2.0, CALCULATED_SUBNORMAL},
          {VARIANCE, 2.0, CALCULATED_SUBNORMAL},
          {COUNT, 2.0, CALCULATED_SUBNORMAL}}},
        {"class 0x80 counts as uncertain", {{At(0), 1.0, GOOD}, {At(1), 2.0, CLASS80}}, 0, 3,
         {{WORST, 64.0, CALCULATED_GOOD}}},
        {"one bad entry anywhere", {{At(0), 1.0, GOOD}, {At(1), 2.0, UNCERTAIN}, {At(2), 3.0, BAD}}, 0, 3,
         {{WORST, 0.0, CALCULATED_GOOD}}},
        {"delta walks past the bad ends",
         {{At(-1), 0.0, GOOD}, {At(0), 0.0, BAD}, {At(1), 1.0, GOOD}, {At(2), 50.0, UNCERTAIN}, {At(3), 3.0, GOOD}, {At(4), 10.0, BAD}}, 0, 5,
         {{DELTA, 2.0, CALCULATED_SUBNORMAL}}},
        {"delta ignores what lies between", {{At(0), 1.0, GOOD}, {At(1), 50.0, BAD}, {At(2), 4.0, GOOD}}, 0, 3,
         {{DELTA, 3.0, CALCULATED_GOOD}}},
    });
}

TEST(IntervalStatisticsTest, ExtremesAndBoundaryValues)
{
    // Has the no-data flag and a quality byte at once, so the flag must be tested as a bit;
    // comparing the whole word with NODATA would let this 99.0 become the maximum.
    const DWORD NODATA_UNCERTAIN = NODATA | UNCERTAIN;
    // The tie flag 0x00010000 shows only when the time is asked for; the plain minimum of the same
    // entries stays calculated and good. A pick lowered because a better value was not good
    // carries 0x00040058, while one lowered because a string was passed over carries the bare
    // 0x58.
    Check({
        // Among equal extremes the earliest is chosen, and the tie is flagged.
        {"two equal minima", {{At(1), 5.0, GOOD}, {At(3), 5.0, GOOD}, {At(4), 6.0, GOOD}}, 0, 5,
         {{MINIMUM_AT, 5.0, 0x000100C0, At(1)},
          {MINIMUM, 5.0, CALCULATED_GOOD},
          {MAXIMUM_AT, 6.0, GOOD, At(4)}}},
        {"a later strictly smaller value clears the tie",
         {{At(1), 5.0, GOOD}, {At(2), 5.0, GOOD}, {At(3), 4.0, GOOD}}, 0, 5,
         {{MINIMUM_AT, 4.0, GOOD, At(3)}}},
        // Entries flagged without data take no part in extremes and boundary values.
        {"no-data entries are skipped",
         {{At(0), -50.0, NODATA}, {At(1), 7.0, GOOD}, {At(2), 9.0, 0x00040040}, {At(3), 99.0, NODATA_UNCERTAIN}}, 0, 5,
         {{START, 7.0, GOOD, At(1)},
          {END, 9.0, 0x00040040, At(2)},
          {MINIMUM_AT, 7.0, GOOD, At(1)},
          {MAXIMUM_AT, 7.0, RAW_SUBNORMAL, At(1)}}},
        // Its good quality byte does not make a no-data entry a candidate.
        {"a good entry flagged without data is skipped",
         {{At(1), 5.0, GOOD}, {At(2), 1.0, NODATA | GOOD}, {At(3), 9.0, NODATA | GOOD}, {At(4), 5.0, GOOD}}, 0, 5,
         {{MINIMUM_AT, 5.0, 0x000100C0, At(1)},
          {MINIMUM, 5.0, CALCULATED_GOOD},
          {MAXIMUM_AT, 5.0, 0x000100C0, At(1)},
          {START, 5.0, GOOD, At(1)}}},
        {"only no-data entries", {{At(-1), 1.0, GOOD}, {At(1), 1.0, NODATA}}, 0, 5,
         {{MINIMUM_AT, 0.0, NODATA}, {MAXIMUM, 0.0, NODATA}, {START, 0.0, NODATA}, {END, 0.0, NODATA},
          {WORST, 0.0, CALCULATED_GOOD}, {COUNT, 0.0, CALCULATED_SUBNORMAL}}},
        // A value without a number takes no part, and the quality says so.
        {"strings take no part", {{At(1), Value::Text(L"low"), GOOD}, {At(2), 0.5, GOOD}, {At(3), Value::Text(L"x"), BAD}}, 1, 5,
         {{MINIMUM_AT, 0.5, 0x58, At(2)},
          {MAXIMUM, 0.5, 0x00080058},
          {START, 0.5, 0x58, At(2)},
          {END, 0.5, 0x58, At(2)},
          {AVERAGE, 0.5, CALCULATED_SUBNORMAL},
          {RANGE, 0.0, CALCULATED_SUBNORMAL},
          {DELTA, 0.0, CALCULATED_SUBNORMAL},
          {COUNT, 2.0, CALCULATED_SUBNORMAL},   // quality only: the good string counts
          {WORST, 0.0, CALCULATED_GOOD}}},
    });
}

// Partial: the item has no good value at or before the interval's earlier bound,
// or no value at or after its later one. Raw picks keep their own quality.
TEST(IntervalStatisticsTest, PartialWhenDataCoversTheIntervalInPart)
{
    // The first good value is at minute 5. From minute 0 the average (4 + 6) / 2 = 5 is partial;
    // from minute 5 it is not, because a value on the earlier bound already covers it. At the
    // other end, data stopping at minute 7 makes an interval to 10 partial but not one to 7, where
    // that value is left out of the average, 4, and still proves coverage.
    const std::vector<Raw> late = {{At(2), 9.0, BAD}, {At(5), 4.0, GOOD}, {At(7), 6.0, GOOD}};
    Check({
        {"forward", late, 0, 10,
         {{AVERAGE, 5.0, 0x01000058},
          {DELTA, 2.0, 0x01000058},
          {RANGE, 2.0, 0x01000058},
          {VARIANCE, 2.0, 0x01000058},
          {COUNT, 2.0, 0x01000058},
          {WORST, 0.0, 0x01000058},
          {MINIMUM, 4.0, CALCULATED_GOOD}}},
        {"backward", late, 10, 0, {{AVERAGE, 5.0, 0x01000058}}},
        {"from the first good value on", late, 5, 10, {{AVERAGE, 5.0, CALCULATED_GOOD}, {COUNT, 2.0, CALCULATED_GOOD}}},
        {"up to the last value", late, 5, 10,
         {{AVERAGE, 5.0, 0x01000058}, {COUNT, 2.0, 0x01000058}, {MAXIMUM, 6.0, CALCULATED_GOOD}}, true},
        {"the last value at the far bound", late, 5, 7, {{AVERAGE, 4.0, CALCULATED_GOOD}}, true},
    });
}

TEST(IntervalStatisticsTest, EqualTimestamps)
{
    // With equal times the buffer order decides: start takes the first of the run and end the
    // last, so delta is 3 - 1 = 2. Variance is (1 + 0 + 1) / 2 = 1. No line can be fitted through
    // a single instant, hence slope and error 0.
    const std::vector<Raw> run = {{At(1), 1.0, GOOD}, {At(1), 2.0, GOOD}, {At(1), 3.0, GOOD}};
    Check({
        {"a run of three", run, 1, 2,
         {{AVERAGE, 2.0, CALCULATED_GOOD},
          {COUNT, 3.0, CALCULATED_GOOD},
          {VARIANCE, 1.0, CALCULATED_GOOD},
          {MINIMUM_AT, 1.0, GOOD, At(1)},
          {MAXIMUM_AT, 3.0, GOOD, At(1)},
          {START, 1.0, GOOD, At(1)},
          {END, 3.0, GOOD, At(1)},
          {DELTA, 2.0, CALCULATED_GOOD},
          {SLOPE, 0.0, CALCULATED_GOOD},
          {REGDEV, 0.0, CALCULATED_GOOD}}},
        // Before the run there is no data at all.
        {"the run at the far bound is out", run, 0, 1, {{COUNT, 0.0, NODATA}, {AVERAGE, 0.0, NODATA}}},
        {"backward, the run at the near bound is in", run, 1, 0, {{COUNT, 3.0, 0x01000058}}},
        {"backward, the run at the far bound is out", run, 2, 1, {{COUNT, 0.0, CALCULATED_GOOD}}},
    });
}

TEST(RegressionTest, FitsTheLineFromTheEarlierBound)
{
    // y = 0.5 + 0.5 x at 0, 1 and 2 s with residuals -0.5, 1, -0.5.
    const std::vector<Raw> raws = {{T0, 0.0, GOOD}, {T0 + SECOND, 2.0, GOOD}, {T0 + 2 * SECOND, 1.0, GOOD}};
    // With x in seconds the sums are n = 3, sx = 3, sxx = 5, sy = 3, sxy = 4. The determinant is 3
    // * 5 - 3 * 3 = 6, the slope (3 * 4 - 3 * 3) / 6 = 0.5 and the constant (5 * 3 - 4 * 3) / 6 =
    // 0.5.
    auto values = Make(GoingOn(raws, T0 + 10 * SECOND));
    double slope = 0.0;
    double constant = 0.0;
    EXPECT_EQ(CALCULATED_GOOD, values->Regression(T0, T0 + 3 * SECOND, slope, constant));
    EXPECT_DOUBLE_EQ(0.5, slope);
    EXPECT_DOUBLE_EQ(0.5, constant);
    DWORD quality = 0;
    // The squared residuals add up to 0.25 + 1 + 0.25 = 1.5 and are divided by n - 2 = 1, the
    // degrees of freedom left after fitting two parameters.
    EXPECT_DOUBLE_EQ(std::sqrt(1.5), values->RegressionError(T0, T0 + 3 * SECOND, quality));
    EXPECT_EQ(CALCULATED_GOOD, quality);

    // Backward, the base is still the earlier bound b: the same line.
    auto shifted = Make(GoingOn({{T0 - SECOND, 5.0, GOOD}, {T0 + SECOND, 0.0, GOOD}, {T0 + 2 * SECOND, 2.0, GOOD},
                                 {T0 + 3 * SECOND, 1.0, GOOD}}, T0 + 10 * SECOND));
    // The same three values now lie at 1, 2 and 3 s from the bound T0. The slope stays 0.5 and the
    // constant becomes 1 - 0.5 * 2 = 0. Measured from the near bound, T0 + 3 s, it would be 1.5
    // instead.
    EXPECT_EQ(CALCULATED_GOOD, shifted->Regression(T0 + 3 * SECOND, T0, slope, constant));
    EXPECT_DOUBLE_EQ(0.5, slope);
    EXPECT_DOUBLE_EQ(0.0, constant);
    EXPECT_DOUBLE_EQ(std::sqrt(1.5), shifted->RegressionError(T0 + 3 * SECOND, T0, quality));

    // A flat line has no error to report.
    auto flat = Make(GoingOn({{T0, 2.0, GOOD}, {T0 + SECOND, 2.0, GOOD}, {T0 + 2 * SECOND, 2.0, UNCERTAIN}}, T0 + 10 * SECOND));
    // The uncertain third entry is left out of the fit, so two points remain and the error is 0
    // for that reason as well; it still lowers the quality.
    EXPECT_EQ(0.0, flat->RegressionError(T0, T0 + 3 * SECOND, quality));
    EXPECT_EQ(CALCULATED_SUBNORMAL, quality);
}

TEST(RegressionTest, EqualTimestampsGiveTheDegenerateConstant)
{
    // offset is the shared time of all n entries, in ticks after T0. For two at 60 s the
    // determinant is 2 * 7200 - 120 * 120 = 0 exactly, whereas 0.3 has no exact binary form, so an
    // equality test against zero alone would not catch the second case.
    struct Degenerate { const char* name; LONGLONG offset; int n; };
    // At 60 s the determinant is exactly 0; at 0.3 s it is left with a rounding
    // residue, which must not produce a line either.
    const Degenerate cases[] = {{"two at 60 s", 60 * SECOND, 2}, {"three at 0.3 s", 3000000, 3}};
    for (const Degenerate& c : cases)
    {
        std::vector<Raw> raws = {{T0 - SECOND, 0.0, GOOD}};  // outside: no late data start
        for (int i = 0; i < c.n; ++i) raws.push_back({T0 + c.offset, 1.0 + i, GOOD});
        auto values = Make(GoingOn(raws, T0 + 200 * SECOND));
        // Both outputs start at 1.0 so that the expected slope of 0 has to be written by the call.
        double slope = 1.0;
        double constant = 1.0;
        EXPECT_EQ(CALCULATED_GOOD, values->Regression(T0, T0 + 120 * SECOND, slope, constant)) << c.name;
        EXPECT_EQ(0.0, slope) << c.name;
        EXPECT_EQ(DEGENERATE_CONSTANT_BITS, Bits(constant)) << c.name;
        EXPECT_EQ(18444492273895866368.0, constant) << c.name;
        DWORD quality = 0;
        EXPECT_EQ(0.0, values->RegressionError(T0, T0 + 120 * SECOND, quality)) << c.name;
        EXPECT_EQ(CALCULATED_GOOD, quality) << c.name;
    }
}

namespace
{
// The regression error as two literal passes over the raw entries: the line first,
// then the residuals, each reading every good entry afresh. Entries start at T0,
// the near bound, so no partial flag applies.
double LiteralRegressionError(const std::vector<Raw>& raws)
{
    // The sums are plain doubles added in entry order. The test compares bits, and floating-point
    // addition depends on order, so regrouping or vectorising these loops could change the last
    // bits and break the comparison.
    double n = 0.0, sx = 0.0, sxx = 0.0, sy = 0.0, sxy = 0.0;
    for (const Raw& r : raws)
    {
        // Both quality bits must be set. Masking with 0xC0 ignores flags and substatus, and
        // neither 0x40 nor 0x80 alone passes.
        if ((r.quality & GOOD) != GOOD) continue;
        double x = static_cast<double>(r.time - T0) / 10000000.0;
        // Reads the double straight from the VARIANT, so the entries must hold VT_R8, as those
        // from NoisySignal do.
        double y = r.value.Get().dblVal;
        n += 1.0;
        sx += x;
        sxx += x * x;
        sy += y;
        sxy += x * y;
    }
    double det = n * sxx - sx * sx;
    double slope = (n * sxy - sy * sx) / det;
    double constant = (sxx * sy - sxy * sx) / det;
    double squares = 0.0;
    LONG count = 0;
    for (const Raw& r : raws)
    {
        if ((r.quality & GOOD) != GOOD) continue;
        double residual = r.value.Get().dblVal - ((static_cast<double>(r.time - T0) / 10000000.0) * slope + constant);
        squares += residual * residual;
        ++count;
    }
    // Needs at least three good entries. The shortest signal used has five entries with one bad,
    // leaving four, so the divisor is 2.
    return std::sqrt(squares / (count - 2));
}

// A noisy signal, one entry every 0.37 s, every seventh one bad.
std::vector<Raw> NoisySignal(int count)
{
    // The fixed seed makes runs repeatable. The distribution's exact output may differ between
    // standard libraries, which does no harm: the expected value is computed from the same
    // entries.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<Raw> raws;
    double level = 20.0;
    for (int i = 0; i < count; ++i)
    {
        level += noise(random);
        // Indexes 3, 10, 17 and so on are bad. Entry 0 is good and sits on T0, which avoids a late
        // data start, and five entries are already enough to include a bad one, which is why every
        // length expects sub-normal quality.
        raws.push_back({T0 + i * 3700000LL, level, (i % 7 == 3) ? BAD : GOOD});
    }
    return raws;
}
}

// Short and long intervals, and a long one whose point storage cannot be
// allocated, all give the literal two-pass answer bit for bit.
TEST(RegressionTest, ErrorMatchesTheLiteralTwoPassesForAnyIntervalLength)
{
    struct Length { int entries; bool refuseMemory; };
    const Length lengths[] = {{5, false}, {100, false}, {256, false}, {257, false}, {3000, false}, {3000, true}};
    for (const Length& c : lengths)
    {
        const std::vector<Raw> raws = NoisySignal(c.entries);
        // One step after the last entry. GoingOn puts its extra value exactly here, on the
        // excluded far bound, so the fit sees the same entries as the literal version.
        const LONGLONG end = T0 + c.entries * 3700000LL;
        auto values = Make(GoingOn(raws, end));
        DWORD quality = 0;
        // Armed only once the buffer is built and disarmed before any message is composed, so the
        // refusal applies to RegressionError alone.
        if (c.refuseMemory) ThrowingAllocation::Arm(0);
        double error = values->RegressionError(T0, end, quality);
        if (c.refuseMemory)
        {
            // Without this check the case could pass with no allocation refused, and would then
            // prove nothing about running short of memory.
            EXPECT_TRUE(ThrowingAllocation::Disarm()) << c.entries << " entries: nothing was refused";
        }
        // Compares bit patterns because EXPECT_DOUBLE_EQ would accept differences in the last
        // places.
        EXPECT_EQ(Bits(LiteralRegressionError(raws)), Bits(error)) << c.entries << " entries";
        EXPECT_EQ(CALCULATED_SUBNORMAL, quality) << c.entries << " entries";
    }
}

// ---- hostile buffers -----------------------------------------------------------------

TEST(IntervalStatisticsTest, AnyBufferAndIntervalGivesADefinedAnswer)
{
    const double inf = std::numeric_limits<double>::infinity();
    const LONGLONG lowest = std::numeric_limits<LONGLONG>::min();
    const LONGLONG highest = std::numeric_limits<LONGLONG>::max();
    // These buffers get no value appended, so the data really ends inside or before many of the
    // intervals. Besides missing and repeated times they hold values without a single number, NaN,
    // infinities, and entries at both limits of the time range.
    const std::vector<std::vector<Raw>> buffers = {
        {},
        {{At(1), 1.0, GOOD}},
        {{At(1), 1.0, BAD}, {At(2), 2.0, UNCERTAIN}, {At(3), 3.0, NODATA}},
        {{At(1), 1.0, GOOD}, {At(1), 2.0, BAD}, {At(1), 3.0, GOOD}, {At(1), 4.0, CLASS80}},
        {{At(0), Value::Empty(), GOOD}, {At(1), Value::Text(L"x"), GOOD}, {At(2), Value::DoubleArray({1.0, 2.0}), GOOD}},
        {{At(0), std::nan(""), GOOD}, {At(1), inf, GOOD}, {At(2), -inf, GOOD}, {At(3), 1.0, BAD}},
        {{lowest, 1.0, GOOD}, {0, 2.0, BAD}, {highest, 3.0, GOOD}},
    };
    // Covers both directions, zero length, a single tick and intervals away from the data. The
    // distance from lowest to highest does not fit into a LONGLONG, so plain subtraction of the
    // bounds would overflow.
    const std::pair<LONGLONG, LONGLONG> intervals[] = {
        {At(0), At(5)}, {At(5), At(0)}, {At(1), At(1)}, {At(1), At(1) + 1}, {At(-5), At(-1)},
        {At(10), At(20)}, {lowest, highest}, {highest, lowest}, {highest, highest}, {0, At(2)}, {At(2), 0},
    };
    for (size_t buffer = 0; buffer < buffers.size(); ++buffer)
    {
        auto values = Make(buffers[buffer]);
        for (const auto& interval : intervals)
        {
            for (int calc = 0; calc < CALC_COUNT; ++calc)
            {
                Result r = Calculate(*values, static_cast<Calc>(calc), interval.first, interval.second);
                std::string label = "buffer " + std::to_string(buffer) + " " + CALC_NAMES[calc];
                EXPECT_NE(0xDEADBEEF, r.quality) << label;
                ExpectZeroWithoutData(r.value, r.quality, label);
                if (r.timestamp != NOT_SET)
                {
                    // A reported time must belong to an entry of the buffer; FindExact gives an
                    // index of 0 or more when it does.
                    LONG index = values->FindExact(r.timestamp);
                    EXPECT_GE(index, 0) << label;
                }
            }
            // The two low bits of mode run through all four combinations of the flags. With the
            // second flag set, modes 2 and 3, the answer is a share and must lie between 0 and 1;
            // NaN fails both comparisons.
            for (int mode = 0; mode < 4; ++mode)
            {
                DWORD quality = 0xDEADBEEF;
                double value = values->TimeInState((mode & 1) != 0, (mode & 2) != 0, interval.first, interval.second, quality);
                ExpectZeroWithoutData(value, quality, "time in state");
                if ((mode & 2) != 0 && quality != NODATA)
                {
                    EXPECT_GE(value, 0.0);
                    EXPECT_LE(value, 1.0);
                }
            }
            DWORD quality = 0xDEADBEEF;
            double average = values->TimeAverage(interval.first, interval.second, quality);
            ExpectZeroWithoutData(average, quality, "average");
            // Reset before each call so that a no-data quality left by the previous calculation is
            // not taken for this one's answer.
            quality = 0xDEADBEEF;
            double total = values->Total(interval.first, interval.second, quality);
            ExpectZeroWithoutData(total, quality, "total");
            quality = 0xDEADBEEF;
            // Interpolation works on an instant, so only the near bound is passed.
            double interpolated = values->Interpolate(interval.first, quality);
            ExpectZeroWithoutData(interpolated, quality, "interpolated");
        }
    }
}
