// Interpolation, time average, total and time in state, applied directly to small
// buffers.

#include "AggregateBuffers.h"

#include <gtest/gtest.h>

#include <limits>

using namespace AggregateBuffers;

namespace
{
    // These words are compared whole. The upper 16 bits say how a value was obtained and the lower
    // 16 bits hold its OPC quality, so a result that is interpolated correctly but graded wrongly
    // still fails. The good and subnormal forms of one kind differ in the lower half alone.
    const DWORD INTERPOLATED_GOOD = 0x000200C0;
    const DWORD INTERPOLATED_SUBNORMAL = 0x00020058;
    const DWORD CALCULATED_GOOD = 0x000800C0;
    const DWORD CALCULATED_SUBNORMAL = 0x00080058;
    const DWORD PARTIAL_SUBNORMAL = 0x01000058;
    // The lower half is 0 here, so a result without data must not carry a leftover good or
    // subnormal quality either.
    const DWORD NODATA = 0x00200000;

    // Sets the type tag and leaves the payload to the caller, who must fill the union member that
    // matches vt before the value is read. VT_NULL has no payload and can be passed on as it is.
    VARIANT Scalar(VARTYPE vt)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        return v;
    }
}

// ---- NumericValue ------------------------------------------------------------

TEST(NumericValueTest, EveryNumericTypeReadsAsItsValue)
{
    // Pairs a variant with the double it must read as. The one variable v is reused for each row,
    // which works because push_back stores a copy and these scalar types own no memory.
    struct Case { VARIANT v; double expected; };
    std::vector<Case> cases;
    VARIANT v;
    v = Scalar(VT_I1); v.cVal = -5; cases.push_back({v, -5.0});
    v = Scalar(VT_UI1); v.bVal = 200; cases.push_back({v, 200.0});
    v = Scalar(VT_I2); v.iVal = -1234; cases.push_back({v, -1234.0});
    v = Scalar(VT_UI2); v.uiVal = 65535; cases.push_back({v, 65535.0});
    v = Scalar(VT_I4); v.lVal = -70000; cases.push_back({v, -70000.0});
    v = Scalar(VT_UI4); v.ulVal = 4000000000u; cases.push_back({v, 4000000000.0});
    v = Scalar(VT_INT); v.intVal = -7; cases.push_back({v, -7.0});
    v = Scalar(VT_UINT); v.uintVal = 3000000000u; cases.push_back({v, 3000000000.0});
    v = Scalar(VT_I8); v.llVal = -5000000000LL; cases.push_back({v, -5000000000.0});
    v = Scalar(VT_UI8); v.ullVal = 5000000000ULL; cases.push_back({v, 5000000000.0});
    // 2.5 has an exact binary form, so widening the float to a double loses nothing and the exact
    // comparison below holds.
    v = Scalar(VT_R4); v.fltVal = 2.5f; cases.push_back({v, 2.5});
    v = Scalar(VT_R8); v.dblVal = 1e300; cases.push_back({v, 1e300});
    // A currency is a 64-bit integer scaled by 10,000, so the stored -123456 must read as -12.3456
    // and not as the raw integer.
    v = Scalar(VT_CY); v.cyVal.int64 = -123456; cases.push_back({v, -12.3456});
    v = Scalar(VT_DATE); v.date = 45000.25; cases.push_back({v, 45000.25});
    // VARIANT_TRUE is -1, not 1, so a true flag counts as -1.0 in a calculation.
    v = Scalar(VT_BOOL); v.boolVal = VARIANT_TRUE; cases.push_back({v, -1.0});
    v = Scalar(VT_BOOL); v.boolVal = VARIANT_FALSE; cases.push_back({v, 0.0});
    DECIMAL decimal = {};
    VarDecFromR8(-1234.5, &decimal);
    v.decVal = decimal;
    // A DECIMAL fills the whole VARIANT and its reserved word overlaps vt. The tag therefore has
    // to be set after decVal is assigned; in the other order the assignment would wipe it out.
    v.vt = VT_DECIMAL;
    cases.push_back({v, -1234.5});

    for (size_t i = 0; i < cases.size(); ++i)
    {
        // Starts at a number no row expects, so the row for VARIANT_FALSE passes only if 0.0 is
        // really written.
        double number = 99.0;
        EXPECT_TRUE(COpcHdaItemValues::NumericValue(cases[i].v, number)) << "vt " << cases[i].v.vt;
        EXPECT_EQ(cases[i].expected, number) << "vt " << cases[i].v.vt;
    }
    double number = 0.0;
    // NaN still counts as a number: the call succeeds and hands it on. It never equals itself, so
    // the check needs isnan instead of a comparison.
    EXPECT_TRUE(COpcHdaItemValues::NumericValue(Value(std::nan("")).Get(), number));
    EXPECT_TRUE(std::isnan(number));
}

TEST(NumericValueTest, OtherTypesHaveNoNumericReading)
{
    // Must outlive byReference, which holds a pointer to it. The double behind the pointer is
    // valid, yet the reading is refused because the type carries VT_BYREF.
    double referenced = 3.0;
    VARIANT byReference = Scalar(VT_R8 | VT_BYREF);
    byReference.pdblVal = &referenced;
    // The text looks like a number on purpose: it must not be parsed into 12.5. An array is
    // refused as well, even though its elements are doubles.
    const Value others[] = {Value::Text(L"12.5"), Value::DoubleArray({4.0, 5.0}), Value::Empty()};
    for (const Value& other : others)
    {
        double number = 99.0;
        EXPECT_FALSE(COpcHdaItemValues::NumericValue(other.Get(), number)) << other.Get().vt;
        // On refusal the output is reset, so the 99.0 put in beforehand must come back as 0.0 and
        // not survive as a stale value.
        EXPECT_EQ(0.0, number);
    }
    double number = 99.0;
    EXPECT_FALSE(COpcHdaItemValues::NumericValue(byReference, number));
    EXPECT_FALSE(COpcHdaItemValues::NumericValue(Scalar(VT_NULL), number));
}

// ---- Interpolate ----------------------------------------------------------------

TEST(InterpolateTest, FollowsTheSignalBetweenGoodEntries)
{
    // One buffer, one instant and the expected result. Rows that leave out stepped get false,
    // since omitted trailing members are value-initialized.
    struct Case
    {
        const char* name;
        std::vector<Raw> raws;
        LONGLONG t;
        double value;
        DWORD quality;
        bool stepped;
    };
    // The plain case is 10 + (20 - 10) * 5 / 10 = 15. Skipping a bad entry keeps that line but
    // lowers the quality to subnormal. With no good entry after t the earlier value is held, as
    // long as some entry, even a bad one, lies at or beyond t: a bad entry at 8 lets 10 be held at
    // 6, while at 9 there is no data. With stepped set, a bad entry lowers the quality once it is
    // in force, not while it is still ahead.
    const std::vector<Case> cases = {
        {"between", {{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}}, At(5), 15.0, INTERPOLATED_GOOD},
        {"after the last value: no data", {{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}}, At(15), 0.0, NODATA},
        {"before the first", {{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}}, At(-5), 0.0, NODATA},
        {"exact good entry keeps its own quality", {{At(0), 10.0, 0x000400C0}, {At(10), 20.0, GOOD}}, At(0), 10.0, 0x000400C0},
        {"bad entry between is passed over", {{At(0), 10.0, GOOD}, {At(4), 99.0, BAD}, {At(10), 20.0, GOOD}}, At(5), 15.0, INTERPOLATED_SUBNORMAL},
        {"bad entry after is passed over", {{At(0), 10.0, GOOD}, {At(6), 99.0, BAD}, {At(10), 20.0, GOOD}}, At(5), 15.0, INTERPOLATED_SUBNORMAL},
        {"exact bad entry is interpolated across", {{At(0), 10.0, GOOD}, {At(5), 99.0, BAD}, {At(10), 20.0, GOOD}}, At(5), 15.0, INTERPOLATED_SUBNORMAL},
        {"run at t: the last good value holds from t", {{At(0), 10.0, GOOD}, {At(5), 99.0, BAD}, {At(5), 30.0, GOOD}}, At(5), 30.0, INTERPOLATED_GOOD},
        {"no good entry after: held", {{At(0), 10.0, GOOD}, {At(10), 20.0, UNCERTAIN}}, At(5), 10.0, INTERPOLATED_SUBNORMAL},
        {"no good entry before", {{At(0), 10.0, BAD}, {At(10), 20.0, GOOD}}, At(5), 0.0, NODATA},
        {"leading bad run", {{At(0), 1.0, BAD}, {At(2), 2.0, BAD}, {At(10), 20.0, GOOD}, {At(20), 30.0, GOOD}}, At(5), 0.0, NODATA},
        {"trailing bad run, inside it: held", {{At(0), 10.0, GOOD}, {At(5), 1.0, BAD}, {At(8), 2.0, BAD}}, At(6), 10.0, INTERPOLATED_SUBNORMAL},
        {"after a trailing bad run: no data", {{At(0), 10.0, GOOD}, {At(5), 1.0, BAD}, {At(8), 2.0, UNCERTAIN}}, At(9), 0.0, NODATA},
        {"all bad", {{At(0), 10.0, BAD}, {At(10), 20.0, CLASS80}}, At(5), 0.0, NODATA},
        {"empty buffer", {}, At(5), 0.0, NODATA},
        {"one entry, exactly at t", {{At(5), 7.0, GOOD}}, At(5), 7.0, GOOD},
        // A good value without a number is not bridged: neither side of it has a line.
        {"a string before", {{At(0), Value::Text(L"x"), GOOD}, {At(10), 1.0, GOOD}}, At(5), 0.0, NODATA},
        {"a string after: held", {{At(0), 4.0, GOOD}, {At(10), Value::Text(L"x"), GOOD}}, At(5), 4.0, INTERPOLATED_SUBNORMAL},
        {"a string exactly at t", {{At(0), 4.0, GOOD}, {At(5), Value::Text(L"x"), GOOD}, {At(10), 1.0, GOOD}}, At(5), 0.0, NODATA},
        {"stepped: the earlier value holds", {{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}}, At(5), 10.0, INTERPOLATED_GOOD, true},
        {"stepped: bad value in force", {{At(0), 10.0, GOOD}, {At(4), 99.0, BAD}, {At(10), 20.0, GOOD}}, At(5), 10.0, INTERPOLATED_SUBNORMAL, true},
        {"stepped: bad value later", {{At(0), 10.0, GOOD}, {At(6), 99.0, BAD}, {At(10), 20.0, GOOD}}, At(5), 10.0, INTERPOLATED_GOOD, true},
        {"stepped: after the last value", {{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}}, At(15), 0.0, NODATA, true},
    };
    for (const Case& c : cases)
    {
        auto values = Make(c.raws);
        values->SetStepped(c.stepped);
        DWORD quality = 0;
        double value = values->Interpolate(c.t, quality);
        // The value is checked for no-data rows too: those must return 0.0 and not the last number
        // that was looked at.
        EXPECT_DOUBLE_EQ(c.value, value) << c.name;
        EXPECT_EQ(c.quality, quality) << c.name;
    }
}

// Values stamped after the present are not seen, and nothing after it is measured.
TEST(InterpolateTest, NothingAfterThePresentIsSeen)
{
    auto values = Make({{At(0), 10.0, GOOD}, {At(4), 14.0, GOOD}, {At(10), 20.0, GOOD}});
    values->SetPresent(At(6));
    // The entry at 10 no longer counts, so the buffer behaves as if it ended at 4.
    EXPECT_EQ(2, values->GetCount());
    DWORD quality = 0;
    // Between 10 at 0 and 14 at 4 the value at 2 is 10 + 4 * 2 / 4 = 12.
    EXPECT_DOUBLE_EQ(12.0, values->Interpolate(At(2), quality));
    EXPECT_EQ(INTERPOLATED_GOOD, quality);
    values->Interpolate(At(5), quality);  // 14 is the last value seen
    EXPECT_EQ(NODATA, quality);
    values->SetPresent(0);
    // A present of 0 lifts the limit, and the hidden entry takes part again: 14 + 6 * 1 / 6 = 15
    // at 5. The limit hides entries without discarding them.
    EXPECT_DOUBLE_EQ(15.0, values->Interpolate(At(5), quality));
}

TEST(InterpolateTest, HugeTimeSpansDoNotOverflow)
{
    // Host timestamps at both ends of the signed range.
    LONGLONG early = std::numeric_limits<LONGLONG>::min() + 1;
    // The distance from early to late is close to 2^64, about twice what a signed 64-bit integer
    // can hold, so subtracting the two as LONGLONG would overflow. Time 0 lies almost exactly
    // halfway, which gives 50; the tolerance allows for rounding when such large counts become
    // doubles.
    LONGLONG late = std::numeric_limits<LONGLONG>::max() - 1;
    auto values = Make({{early, 0.0, GOOD}, {late, 100.0, GOOD}});
    DWORD quality = 0;
    double value = values->Interpolate(0, quality);
    EXPECT_EQ(INTERPOLATED_GOOD, quality);
    EXPECT_NEAR(50.0, value, 1e-9);
}

// A signal that failed for a long while: the bad values between are never used,
// and having no good value on one side behaves as with a short run.
TEST(InterpolateTest, LongRunsOfBadValuesAreCrossed)
{
    // Builds 99 entries, 0.1 minutes apart, between the entries at 0 and 10. Odd ones are bad and
    // even ones uncertain, and each has the value 999, so using even one of them would push a
    // result far away from the 10 to 20 range. The flags decide whether the two end entries are
    // good.
    auto withRun = [](bool goodBefore, bool goodAfter) {
        std::vector<Raw> raws;
        raws.push_back({At(0), 10.0, goodBefore ? GOOD : BAD});
        for (int k = 1; k < 100; ++k) raws.push_back({At(k * 0.1), 999.0, (k % 2) ? BAD : UNCERTAIN});
        raws.push_back({At(10), 20.0, goodAfter ? GOOD : CLASS80});
        return Make(raws);
    };
    DWORD quality = 0;
    auto bridged = withRun(true, true);
    EXPECT_DOUBLE_EQ(15.0, bridged->Interpolate(At(5), quality));
    EXPECT_EQ(INTERPOLATED_SUBNORMAL, quality);
    // These instants lie close to one end of the run, so the good entry on one side is near and
    // the other is far. The line is still drawn from 10 to 20 over the full ten minutes: 10 + 10 *
    // 0.5 / 10 = 10.5, and 19.5 at the other end.
    EXPECT_DOUBLE_EQ(10.5, bridged->Interpolate(At(0.5), quality));
    EXPECT_DOUBLE_EQ(19.5, bridged->Interpolate(At(9.5), quality));
    EXPECT_DOUBLE_EQ(15.0, bridged->TimeAverage(At(0), At(10), quality));
    EXPECT_EQ(CALCULATED_SUBNORMAL, quality);
    // The total is the area in value times seconds: an average of 15 over 600 seconds gives 9000.
    EXPECT_DOUBLE_EQ(9000.0, bridged->Total(At(0), At(10), quality));

    // With the far end not good there is nothing to draw a line to, so the 10 from time 0 is held
    // across the whole run.
    EXPECT_DOUBLE_EQ(10.0, withRun(true, false)->Interpolate(At(5), quality));
    EXPECT_EQ(INTERPOLATED_SUBNORMAL, quality);
    // Holding works forward in time only. A good entry at 10 says nothing about 5, so the result
    // is no data.
    withRun(false, true)->Interpolate(At(5), quality);
    EXPECT_EQ(NODATA, quality);
    // The first good value is the last value: no time after it has data.
    withRun(false, true)->TimeAverage(At(0), At(20), quality);
    EXPECT_EQ(NODATA, quality);
}

// ---- TimeAverage and Total -------------------------------------------------------

TEST(TimeAverageTest, WeighsValuesByTimeInBothDirections)
{
    // The bounds from and to are in minutes and may run backward. One quality serves both
    // aggregates, because they cover the same stretch of signal.
    struct Case
    {
        const char* name;
        std::vector<Raw> raws;
        double from;
        double to;
        double average;
        DWORD averageQuality;
        double total;
        bool stepped;
    };
    // The average divides by the time that has data, not by the interval. In the late start rows
    // the signal covers 5 of 10 minutes: the average stays 15, the total is 15 * 300 = 4500 and
    // the quality turns partial. Running backward changes neither the sign nor the size. A good
    // string ends the line, so 10 is held for 300 seconds and gives 3000, whereas a bad empty
    // value is bridged like any other bad entry: from 2 to 4 averages 3.
    const std::vector<Case> cases = {
        {"ramp", {{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}}, 0, 10, 15.0, CALCULATED_GOOD, 9000.0},
        {"ramp, backward", {{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}}, 10, 0, 15.0, CALCULATED_GOOD, 9000.0},
        {"ramp, stepped", {{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}}, 0, 10, 10.0, CALCULATED_GOOD, 6000.0, true},
        // Bridged, so the value is not all measured.
        {"bad entry inside is bridged",
         {{At(0), 10.0, GOOD}, {At(5), 1000.0, BAD}, {At(10), 20.0, GOOD}}, 0, 10, 15.0, CALCULATED_SUBNORMAL, 9000.0},
        {"bad entry inside is bridged, stepped",
         {{At(0), 10.0, GOOD}, {At(5), 1000.0, BAD}, {At(10), 20.0, GOOD}}, 0, 10, 10.0, CALCULATED_SUBNORMAL, 6000.0, true},
        {"steps through the middle",
         {{At(0), 0.0, GOOD}, {At(5), 10.0, GOOD}, {At(10), 10.0, GOOD}}, 0, 10, 7.5, CALCULATED_GOOD, 4500.0},
        {"interpolated ends", {{At(0), 0.0, GOOD}, {At(20), 20.0, GOOD}}, 5, 10, 7.5, CALCULATED_GOOD, 2250.0},
        // The first good value after the start: the average covers its time only.
        {"late start", {{At(5), 10.0, GOOD}, {At(10), 20.0, GOOD}}, 0, 10, 15.0, PARTIAL_SUBNORMAL, 4500.0},
        {"late start, backward", {{At(5), 10.0, GOOD}, {At(10), 20.0, GOOD}}, 10, 0, 15.0, PARTIAL_SUBNORMAL, 4500.0},
        {"late start behind bad entries",
         {{At(1), 99.0, BAD}, {At(5), 10.0, GOOD}, {At(10), 20.0, GOOD}}, 0, 10, 15.0, PARTIAL_SUBNORMAL, 4500.0},
        // After the last value there is no data: nothing is held forward.
        {"the last value inside", {{At(0), 10.0, GOOD}, {At(4), 20.0, GOOD}}, 0, 10, 15.0, PARTIAL_SUBNORMAL, 3600.0},
        {"nothing after the start", {{At(0), 10.0, GOOD}}, 0, 10, 0.0, NODATA, 0.0},
        {"everything before the start", {{At(-10), 7.0, GOOD}}, 0, 10, 0.0, NODATA, 0.0},
        {"held up to a trailing bad value",
         {{At(0), 10.0, GOOD}, {At(5), 3.0, BAD}}, 0, 10, 10.0, PARTIAL_SUBNORMAL, 3000.0},
        {"held across the end to a bad value",
         {{At(0), 10.0, GOOD}, {At(15), 3.0, BAD}}, 0, 10, 10.0, CALCULATED_SUBNORMAL, 6000.0},
        {"end interpolated past a bad entry",
         {{At(0), 10.0, GOOD}, {At(8), 5.0, BAD}, {At(10), 20.0, GOOD}}, 0, 5, 12.5, CALCULATED_SUBNORMAL, 3750.0},
        {"start interpolated past a bad entry",
         {{At(0), 10.0, GOOD}, {At(2), 5.0, BAD}, {At(10), 20.0, GOOD}}, 5, 10, 17.5, CALCULATED_SUBNORMAL, 5250.0},
        // A step is exact wherever its own value governs.
        {"stepped, a bad value beyond the interval",
         {{At(0), 10.0, GOOD}, {At(8), 5.0, BAD}, {At(10), 20.0, GOOD}}, 0, 5, 10.0, CALCULATED_GOOD, 3000.0, true},
        {"empty", {}, 0, 10, 0.0, NODATA, 0.0},
        {"all bad", {{At(0), 10.0, BAD}, {At(5), 10.0, UNCERTAIN}, {At(12), 1.0, BAD}}, 0, 10, 0.0, NODATA, 0.0},
        {"good data only after the end", {{At(11), 10.0, GOOD}, {At(12), 10.0, GOOD}}, 0, 10, 0.0, NODATA, 0.0},
        // Values without a number take no part: the time they describe has no value.
        {"a string at the start", {{At(0), Value::Text(L"on"), GOOD}, {At(5), 1.0, GOOD}, {At(10), 3.0, GOOD}},
         0, 10, 2.0, PARTIAL_SUBNORMAL, 600.0},
        {"a string in the middle", {{At(0), 10.0, GOOD}, {At(5), Value::Text(L"x"), GOOD}, {At(10), 3.0, GOOD}},
         0, 10, 10.0, PARTIAL_SUBNORMAL, 3000.0},
        {"an array", {{At(0), Value::DoubleArray({3.0}), GOOD}, {At(10), -1.0, GOOD}}, 0, 10, 0.0, NODATA, 0.0},
        {"an empty value, bad", {{At(0), 2.0, GOOD}, {At(5), Value::Empty(), BAD}, {At(10), 4.0, GOOD}},
         0, 10, 3.0, CALCULATED_SUBNORMAL, 1800.0},
    };
    for (const Case& c : cases)
    {
        // Both aggregates run on this one buffer, so the second call also shows that the first
        // left nothing behind that changes the answer.
        auto values = Make(c.raws);
        values->SetStepped(c.stepped);
        DWORD quality = 0;
        EXPECT_DOUBLE_EQ(c.average, values->TimeAverage(At(c.from), At(c.to), quality)) << c.name;
        EXPECT_EQ(c.averageQuality, quality) << c.name;

        // A separate variable, so that Total has to set the quality itself and can't pass on the
        // word left by TimeAverage.
        DWORD totalQuality = 0;
        EXPECT_DOUBLE_EQ(c.total, values->Total(At(c.from), At(c.to), totalQuality)) << c.name;
        EXPECT_EQ(c.averageQuality, totalQuality) << c.name;
    }
}

TEST(TimeAverageTest, ZeroLengthIntervalGivesTheValueAtThatInstant)
{
    // The area over no time is 0; the average is the value there, not 0/0.
    auto values = Make({{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}});
    DWORD quality = 0;
    EXPECT_DOUBLE_EQ(15.0, values->TimeAverage(At(5), At(5), quality));
    // The kind is calculated, although Interpolate on the same data at the same instant reports
    // interpolated: the word names the aggregate that was asked for, not the step that supplied
    // the number.
    EXPECT_EQ(CALCULATED_GOOD, quality);
    EXPECT_DOUBLE_EQ(0.0, values->Total(At(5), At(5), quality));
}

TEST(TimeAverageTest, NonFiniteValuesPropagateWithoutFailing)
{
    const double inf = std::numeric_limits<double>::infinity();
    auto values = Make({{At(0), inf, GOOD}, {At(5), std::nan(""), GOOD}, {At(10), 1.0, GOOD}});
    DWORD quality = 0;
    // Infinity and NaN are numbers of good quality, so unlike strings they are not left out. The
    // NaN at 5 then spreads through the sum, and the quality stays good because no entry was
    // skipped.
    EXPECT_TRUE(std::isnan(values->TimeAverage(At(0), At(10), quality)));
    EXPECT_EQ(CALCULATED_GOOD, quality);
    // The interval begins at the last value, so no time in it has data. The result must be a plain
    // 0.0, without a NaN from dividing by zero covered time.
    EXPECT_EQ(0.0, values->TimeAverage(At(10), At(20), quality));
    EXPECT_EQ(NODATA, quality);
}

// ---- TimeInState ----------------------------------------------------------------

TEST(TimeInStateTest, SplitsTheCoveredTimeByQuality)
{
    // Expected seconds in each state over the same hour. When a state carries in from -5 and
    // changes at 45, the good time is 45 * 60 = 2700 and the bad time 900. Uncertain time adds to
    // neither count but is still covered, so the quality remains calculated good; partial is
    // reported when part of the hour has no governing entry at all.
    struct Case
    {
        const char* name;
        std::vector<Raw> raws;
        double goodSeconds;
        double badSeconds;
        DWORD quality;
    };
    // Each entry governs the time from its timestamp to the next entry's, in
    // either direction of the interval [0, 60 min].
    const std::vector<Case> cases = {
        {"good then bad", {{At(0), 1.0, GOOD}, {At(30), 1.0, BAD}, {At(60), 1.0, GOOD}}, 1800, 1800, CALCULATED_GOOD},
        {"state before the interval carries in", {{At(-5), 1.0, GOOD}, {At(45), 1.0, BAD}, {At(70), 1.0, GOOD}}, 2700, 900, CALCULATED_GOOD},
        {"uncertain time counts for neither",
         {{At(0), 1.0, GOOD}, {At(20), 1.0, UNCERTAIN}, {At(40), 1.0, BAD}, {At(60), 1.0, GOOD}}, 1200, 1200, CALCULATED_GOOD},
        {"equal timestamps: the last of the run governs",
         {{At(0), 1.0, GOOD}, {At(30), 1.0, GOOD}, {At(30), 1.0, BAD}, {At(61), 1.0, GOOD}}, 1800, 1800, CALCULATED_GOOD},
        {"entries only around the interval", {{At(-1), 1.0, BAD}, {At(61), 1.0, GOOD}}, 0, 3600, CALCULATED_GOOD},
        {"a good string is good time", {{At(0), Value::Text(L"on"), GOOD}, {At(60), 1.0, BAD}}, 3600, 0, CALCULATED_GOOD},
        // Time with no data is neither good nor bad, and the result says it is partial.
        {"data ends inside", {{At(0), 1.0, GOOD}, {At(15), 1.0, BAD}, {At(30), 1.0, GOOD}}, 900, 900, PARTIAL_SUBNORMAL},
        {"data starts inside", {{At(30), 1.0, GOOD}, {At(45), 1.0, BAD}, {At(90), 1.0, GOOD}}, 900, 900, PARTIAL_SUBNORMAL},
    };
    for (const Case& c : cases)
    {
        auto values = Make(c.raws);
        // The flag good picks which state is counted and fraction turns seconds into a share of
        // the interval. The share is taken of the full 3600 seconds even if data covers less: 900
        // seconds in a half-covered hour give 0.25, not 0.5.
        struct Query { bool good; bool fraction; double expected; };
        const Query queries[] = {
            {true, false, c.goodSeconds},
            {false, false, c.badSeconds},
            {true, true, c.goodSeconds / 3600.0},
            {false, true, c.badSeconds / 3600.0},
        };
        for (const Query& q : queries)
        {
            for (bool forward : {true, false})
            {
                DWORD quality = 0;
                // Swapping the bounds must give the same positive time and the same quality.
                const LONGLONG a = forward ? At(0) : At(60), b = forward ? At(60) : At(0);
                EXPECT_DOUBLE_EQ(q.expected, values->TimeInState(q.good, q.fraction, a, b, quality))
                    << c.name << (q.good ? " good" : " bad") << (q.fraction ? " fraction" : " seconds")
                    << (forward ? "" : ", backward");
                EXPECT_EQ(c.quality, quality) << c.name;
            }
        }
    }
}

// An entry governs time only up to the next one, so the last entry governs none. That is why a
// single value inside the interval, or data that ends before the start, gives no data here and not
// a partial result.
TEST(TimeInStateTest, NoCoveredTimeGivesNoData)
{
    struct Case { const char* name; std::vector<Raw> raws; double from; double to; };
    const std::vector<Case> cases = {
        {"empty", {}, 0, 60},
        {"everything after the end", {{At(61), 1.0, GOOD}, {At(62), 1.0, GOOD}}, 0, 60},
        {"everything after the end, backward", {{At(61), 1.0, GOOD}, {At(62), 1.0, GOOD}}, 60, 0},
        {"the last value before the start", {{At(-2), 1.0, GOOD}, {At(-1), 1.0, GOOD}}, 0, 60},
        {"the last value before the start, backward", {{At(-2), 1.0, GOOD}, {At(-1), 1.0, GOOD}}, 60, 0},
        {"one value inside: the last", {{At(30), 1.0, GOOD}}, 0, 60},
        {"zero-length interval", {{At(0), 1.0, GOOD}, {At(10), 1.0, GOOD}}, 5, 5},
    };
    for (const Case& c : cases)
    {
        auto values = Make(c.raws);
        // Bit 0 selects good or bad and bit 1 seconds or fraction, so the four modes cover each
        // combination; mode 3 asks for the good fraction. For the zero-length interval the
        // fraction must come out as 0.0, not as 0/0.
        for (int mode = 0; mode < 4; ++mode)
        {
            DWORD quality = 0;
            EXPECT_EQ(0.0, values->TimeInState((mode & 1) != 0, (mode & 2) != 0, At(c.from), At(c.to), quality)) << c.name;
            EXPECT_EQ(NODATA, quality) << c.name;
        }
    }
}

TEST(TimeInStateTest, ZeroBoundNeverGivesNegativeTime)
{
    // A zero bound is "not given": the span is still the distance between the bounds.
    auto values = Make({{5 * SECOND, 1.0, GOOD}, {20 * SECOND, 1.0, BAD}});
    DWORD quality = 0;
    // The good entry governs 5 s to 20 s, and the interval between the bounds ends at 10 s, which
    // leaves 5 seconds. Times are written as multiples of SECOND because the test needs a bound
    // that is literally 0.
    EXPECT_DOUBLE_EQ(5.0, values->TimeInState(true, false, 10 * SECOND, 0, quality));
    EXPECT_DOUBLE_EQ(0.0, values->TimeInState(false, false, 10 * SECOND, 0, quality));
    // This is the word from the second call: the first 5 seconds have no entry, so the result is
    // partial even though the bad time is 0.
    EXPECT_EQ(PARTIAL_SUBNORMAL, quality);
}
