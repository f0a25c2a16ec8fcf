// Interpolation, time average, total and time in state, applied directly to small
// buffers (no boundary adjustment).

#include "AggregateBuffers.h"

#include <gtest/gtest.h>

#include <limits>

using namespace AggregateBuffers;

namespace
{
    const DWORD INTERPOLATED_GOOD = 0x000200C0;
    const DWORD INTERPOLATED_SUBNORMAL = 0x00020058;
    const DWORD CALCULATED_GOOD = 0x000800C0;
    const DWORD CALCULATED_SUBNORMAL = 0x00080058;
    const DWORD PARTIAL_SUBNORMAL = 0x01000058;
    const DWORD NODATA = 0x00200000;

    VARIANT Scalar(VARTYPE vt)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        return v;
    }
}

// ---- ValueAsDouble ------------------------------------------------------------

TEST(ValueAsDoubleTest, ReadsTheListedTypesAndMinusOneForAllOthers)
{
    struct Case { VARIANT v; double expected; };
    std::vector<Case> cases;
    VARIANT v;
    v = Scalar(VT_I2); v.iVal = -1234; cases.push_back({v, -1234.0});
    v = Scalar(VT_BOOL); v.boolVal = VARIANT_TRUE; cases.push_back({v, -1.0});
    v = Scalar(VT_BOOL); v.boolVal = VARIANT_FALSE; cases.push_back({v, 0.0});
    v = Scalar(VT_I4); v.lVal = -70000; cases.push_back({v, -70000.0});
    v = Scalar(VT_R4); v.fltVal = 2.5f; cases.push_back({v, 2.5});
    v = Scalar(VT_R8); v.dblVal = 1e300; cases.push_back({v, 1e300});
    v = Scalar(VT_DATE); v.date = 45000.25; cases.push_back({v, 45000.25});
    v = Scalar(VT_UI1); v.bVal = 200; cases.push_back({v, 200.0});
    v = Scalar(VT_UI2); v.uiVal = 65535; cases.push_back({v, 65535.0});
    // Not read: signed 8-bit, unsigned 32-bit, 64-bit, currency, empty, null, by-reference.
    v = Scalar(VT_I1); v.cVal = 5; cases.push_back({v, -1.0});
    v = Scalar(VT_UI4); v.ulVal = 7; cases.push_back({v, -1.0});
    v = Scalar(VT_I8); v.llVal = 7; cases.push_back({v, -1.0});
    v = Scalar(VT_UI8); v.ullVal = 7; cases.push_back({v, -1.0});
    v = Scalar(VT_CY); v.cyVal.int64 = 70000; cases.push_back({v, -1.0});
    v = Scalar(VT_EMPTY); cases.push_back({v, -1.0});
    v = Scalar(VT_NULL); cases.push_back({v, -1.0});
    double referenced = 3.0;
    v = Scalar(VT_R8 | VT_BYREF); v.pdblVal = &referenced; cases.push_back({v, -1.0});

    for (size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_EQ(cases[i].expected, COpcHdaItemValues::ValueAsDouble(cases[i].v)) << "case " << i << " vt " << cases[i].v.vt;
    }

    EXPECT_EQ(-1.0, COpcHdaItemValues::ValueAsDouble(Value::Text(L"12.5").Get()));
    EXPECT_EQ(-1.0, COpcHdaItemValues::ValueAsDouble(Value::DoubleArray({4.0, 5.0}).Get()));
    EXPECT_TRUE(std::isnan(COpcHdaItemValues::ValueAsDouble(Value(std::nan("")).Get())));
}

// ---- Interpolate ----------------------------------------------------------------

TEST(InterpolateTest, FollowsTheSignalBetweenGoodEntries)
{
    struct Case
    {
        const char* name;
        std::vector<Raw> raws;
        LONGLONG t;
        double value;
        DWORD quality;
    };
    const std::vector<Case> cases = {
        {"between", {{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}}, At(5), 15.0, INTERPOLATED_GOOD},
        {"after the last: held", {{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}}, At(15), 20.0, INTERPOLATED_SUBNORMAL},
        {"before the first", {{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}}, At(-5), 0.0, NODATA},
        {"exact good entry keeps its own quality", {{At(0), 10.0, 0x000400C0}, {At(10), 20.0, GOOD}}, At(0), 10.0, 0x000400C0},
        {"bad entry between is passed over", {{At(0), 10.0, GOOD}, {At(4), 99.0, BAD}, {At(10), 20.0, GOOD}}, At(5), 15.0, INTERPOLATED_SUBNORMAL},
        {"bad entry after is passed over", {{At(0), 10.0, GOOD}, {At(6), 99.0, BAD}, {At(10), 20.0, GOOD}}, At(5), 15.0, INTERPOLATED_SUBNORMAL},
        {"exact bad entry is interpolated across", {{At(0), 10.0, GOOD}, {At(5), 99.0, BAD}, {At(10), 20.0, GOOD}}, At(5), 15.0, INTERPOLATED_SUBNORMAL},
        {"run at t: first bad, last good", {{At(0), 10.0, GOOD}, {At(5), 99.0, BAD}, {At(5), 30.0, GOOD}}, At(5), 30.0, INTERPOLATED_SUBNORMAL},
        {"no good entry after: held", {{At(0), 10.0, GOOD}, {At(10), 20.0, UNCERTAIN}}, At(5), 10.0, INTERPOLATED_SUBNORMAL},
        {"no good entry before", {{At(0), 10.0, BAD}, {At(10), 20.0, GOOD}}, At(5), 0.0, NODATA},
        {"leading bad run", {{At(0), 1.0, BAD}, {At(2), 2.0, BAD}, {At(10), 20.0, GOOD}, {At(20), 30.0, GOOD}}, At(5), 0.0, NODATA},
        {"trailing bad run: held", {{At(0), 10.0, GOOD}, {At(5), 1.0, BAD}, {At(8), 2.0, UNCERTAIN}}, At(9), 10.0, INTERPOLATED_SUBNORMAL},
        {"trailing bad run, inside it", {{At(0), 10.0, GOOD}, {At(5), 1.0, BAD}, {At(8), 2.0, BAD}}, At(6), 10.0, INTERPOLATED_SUBNORMAL},
        {"all bad", {{At(0), 10.0, BAD}, {At(10), 20.0, CLASS80}}, At(5), 0.0, NODATA},
        {"empty buffer", {}, At(5), 0.0, NODATA},
        {"one entry, exactly at t", {{At(5), 7.0, GOOD}}, At(5), 7.0, GOOD},
        {"string values read as -1", {{At(0), Value::Text(L"x"), GOOD}, {At(10), 1.0, GOOD}}, At(5), 0.0, INTERPOLATED_GOOD},
    };
    // The same with the summary current (as in a processed read) and as delivered.
    for (bool summarized : {true, false})
    {
        for (const Case& c : cases)
        {
            auto values = Make(c.raws, summarized);
            DWORD quality = 0;
            double value = values->Interpolate(c.t, quality);
            EXPECT_DOUBLE_EQ(c.value, value) << c.name << (summarized ? "" : ", unsummarized");
            EXPECT_EQ(c.quality, quality) << c.name << (summarized ? "" : ", unsummarized");
        }
    }
}

TEST(InterpolateTest, HugeTimeSpansDoNotOverflow)
{
    // Host timestamps at both ends of the signed range.
    LONGLONG early = std::numeric_limits<LONGLONG>::min() + 1;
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
    EXPECT_DOUBLE_EQ(10.5, bridged->Interpolate(At(0.5), quality));
    EXPECT_DOUBLE_EQ(19.5, bridged->Interpolate(At(9.5), quality));
    EXPECT_DOUBLE_EQ(15.0, bridged->TimeAverage(At(0), At(10), quality));
    EXPECT_EQ(CALCULATED_GOOD, quality);
    EXPECT_DOUBLE_EQ(9000.0, bridged->Total(At(0), At(10), quality));

    EXPECT_DOUBLE_EQ(10.0, withRun(true, false)->Interpolate(At(5), quality));
    EXPECT_EQ(INTERPOLATED_SUBNORMAL, quality);
    withRun(false, true)->Interpolate(At(5), quality);
    EXPECT_EQ(NODATA, quality);
    // The average starts at the first good value, at the end of the run.
    EXPECT_DOUBLE_EQ(20.0, withRun(false, true)->TimeAverage(At(0), At(20), quality));
    EXPECT_EQ(PARTIAL_SUBNORMAL, quality);
}

// ---- TimeAverage and Total -------------------------------------------------------

TEST(TimeAverageTest, WeighsValuesByTimeInBothDirections)
{
    struct Case
    {
        const char* name;
        std::vector<Raw> raws;
        double from;
        double to;
        double average;
        DWORD averageQuality;
        double total;
    };
    const std::vector<Case> cases = {
        {"ramp", {{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}}, 0, 10, 15.0, CALCULATED_GOOD, 9000.0},
        {"ramp, backward", {{At(0), 10.0, GOOD}, {At(10), 20.0, GOOD}}, 10, 0, 15.0, CALCULATED_GOOD, 9000.0},
        {"bad entry inside is bridged",
         {{At(0), 10.0, GOOD}, {At(5), 1000.0, BAD}, {At(10), 20.0, GOOD}}, 0, 10, 15.0, CALCULATED_GOOD, 9000.0},
        {"steps through the middle",
         {{At(0), 0.0, GOOD}, {At(5), 10.0, GOOD}, {At(10), 10.0, GOOD}}, 0, 10, 7.5, CALCULATED_GOOD, 4500.0},
        {"interpolated ends", {{At(0), 0.0, GOOD}, {At(20), 20.0, GOOD}}, 5, 10, 7.5, CALCULATED_GOOD, 2250.0},
        // The first good value after the start: the average covers its time only.
        {"late start", {{At(5), 10.0, GOOD}, {At(10), 20.0, GOOD}}, 0, 10, 15.0, PARTIAL_SUBNORMAL, 4500.0},
        {"late start, backward", {{At(5), 10.0, GOOD}, {At(10), 20.0, GOOD}}, 10, 0, 15.0, PARTIAL_SUBNORMAL, 4500.0},
        {"late start behind bad entries",
         {{At(1), 99.0, BAD}, {At(5), 10.0, GOOD}, {At(10), 20.0, GOOD}}, 0, 10, 15.0, PARTIAL_SUBNORMAL, 4500.0},
        {"nothing after the end: held flat", {{At(0), 10.0, GOOD}}, 0, 10, 10.0, CALCULATED_SUBNORMAL, 6000.0},
        {"late start and nothing after the end", {{At(5), 4.0, GOOD}}, 0, 10, 4.0, PARTIAL_SUBNORMAL, 1200.0},
        {"everything before the start", {{At(-10), 7.0, GOOD}}, 0, 10, 7.0, CALCULATED_SUBNORMAL, 4200.0},
        {"end interpolated past a bad entry",
         {{At(0), 10.0, GOOD}, {At(8), 5.0, BAD}, {At(10), 20.0, GOOD}}, 0, 5, 12.5, CALCULATED_SUBNORMAL, 3750.0},
        {"start interpolated past a bad entry",
         {{At(0), 10.0, GOOD}, {At(2), 5.0, BAD}, {At(10), 20.0, GOOD}}, 5, 10, 17.5, CALCULATED_SUBNORMAL, 5250.0},
        {"empty", {}, 0, 10, 0.0, NODATA, 0.0},
        {"all bad", {{At(0), 10.0, BAD}, {At(5), 10.0, UNCERTAIN}, {At(12), 1.0, BAD}}, 0, 10, 0.0, NODATA, 0.0},
        {"good data only after the end", {{At(11), 10.0, GOOD}}, 0, 10, 0.0, NODATA, 0.0},
        {"a string takes part as -1", {{At(0), Value::Text(L"on"), GOOD}, {At(10), 1.0, GOOD}}, 0, 10, 0.0, CALCULATED_GOOD, 0.0},
        {"an array takes part as -1", {{At(0), Value::DoubleArray({3.0}), GOOD}, {At(10), -1.0, GOOD}}, 0, 10, -1.0, CALCULATED_GOOD, -600.0},
        {"an empty value takes part as -1", {{At(0), Value::Empty(), GOOD}, {At(10), 3.0, GOOD}}, 0, 10, 1.0, CALCULATED_GOOD, 600.0},
    };
    for (const Case& c : cases)
    {
        auto values = Make(c.raws);
        DWORD quality = 0;
        EXPECT_DOUBLE_EQ(c.average, values->TimeAverage(At(c.from), At(c.to), quality)) << c.name;
        EXPECT_EQ(c.averageQuality, quality) << c.name;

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
    EXPECT_EQ(CALCULATED_GOOD, quality);
    EXPECT_DOUBLE_EQ(0.0, values->Total(At(5), At(5), quality));
}

TEST(TimeAverageTest, NonFiniteValuesPropagateWithoutFailing)
{
    const double inf = std::numeric_limits<double>::infinity();
    auto values = Make({{At(0), inf, GOOD}, {At(5), std::nan(""), GOOD}, {At(10), 1.0, GOOD}});
    DWORD quality = 0;
    EXPECT_TRUE(std::isnan(values->TimeAverage(At(0), At(10), quality)));
    EXPECT_EQ(CALCULATED_GOOD, quality);
    EXPECT_EQ(1.0, values->TimeAverage(At(10), At(20), quality));
    EXPECT_EQ(CALCULATED_SUBNORMAL, quality);
}

// ---- TimeInState ----------------------------------------------------------------

TEST(TimeInStateTest, SplitsTheIntervalByQuality)
{
    struct Case
    {
        const char* name;
        std::vector<Raw> raws;
        double from;
        double to;
        double goodSeconds;
        double badSeconds;
    };
    const std::vector<Case> cases = {
        // Nothing before the first entry counts as bad.
        {"one good entry in the middle", {{At(30), 1.0, GOOD}}, 0, 60, 1800, 1800},
        {"one good entry in the middle, backward", {{At(30), 1.0, GOOD}}, 60, 0, 1800, 1800},
        // Forward an entry governs the time after it, backward the time before it.
        {"good then bad", {{At(0), 1.0, GOOD}, {At(30), 1.0, BAD}}, 0, 60, 1800, 1800},
        {"good then bad, backward", {{At(0), 1.0, GOOD}, {At(30), 1.0, BAD}}, 60, 0, 0, 3600},
        {"state before the interval carries in", {{At(-5), 1.0, GOOD}, {At(45), 1.0, BAD}}, 0, 60, 2700, 900},
        {"state after the interval carries in, backward", {{At(15), 1.0, GOOD}, {At(70), 1.0, BAD}}, 60, 0, 900, 2700},
        {"uncertain time counts for neither", {{At(0), 1.0, GOOD}, {At(20), 1.0, UNCERTAIN}, {At(40), 1.0, BAD}}, 0, 60, 1200, 1200},
        {"equal timestamps: the last of the run governs", {{At(0), 1.0, GOOD}, {At(30), 1.0, GOOD}, {At(30), 1.0, BAD}}, 0, 60, 1800, 1800},
        {"all entries before, forward", {{At(-30), 1.0, GOOD}}, 0, 60, 3600, 0},
        {"all entries after, backward", {{At(90), 1.0, BAD}}, 60, 0, 0, 3600},
        {"entries only around the interval", {{At(-1), 1.0, BAD}, {At(61), 1.0, GOOD}}, 0, 60, 0, 3600},
        {"entries only around the interval, backward", {{At(-1), 1.0, BAD}, {At(61), 1.0, GOOD}}, 60, 0, 3600, 0},
    };
    for (const Case& c : cases)
    {
        auto values = Make(c.raws);
        const double length = std::abs(c.to - c.from) * 60.0;
        struct Query { bool good; bool fraction; double expected; };
        const Query queries[] = {
            {true, false, c.goodSeconds},
            {false, false, c.badSeconds},
            {true, true, c.goodSeconds / length},
            {false, true, c.badSeconds / length},
        };
        for (const Query& q : queries)
        {
            DWORD quality = 0;
            EXPECT_DOUBLE_EQ(q.expected, values->TimeInState(q.good, q.fraction, At(c.from), At(c.to), quality))
                << c.name << (q.good ? " good" : " bad") << (q.fraction ? " fraction" : " seconds");
            EXPECT_EQ(CALCULATED_GOOD, quality) << c.name;
        }
    }
}

TEST(TimeInStateTest, NoGoverningEntryGivesNoData)
{
    struct Case { const char* name; std::vector<Raw> raws; double from; double to; };
    const std::vector<Case> cases = {
        {"empty", {}, 0, 60},
        {"forward, everything after the end", {{At(61), 1.0, GOOD}}, 0, 60},
        {"backward, everything before the lower end", {{At(-1), 1.0, GOOD}}, 60, 0},
    };
    for (const Case& c : cases)
    {
        auto values = Make(c.raws);
        for (int mode = 0; mode < 4; ++mode)
        {
            DWORD quality = 0;
            EXPECT_EQ(0.0, values->TimeInState((mode & 1) != 0, (mode & 2) != 0, At(c.from), At(c.to), quality)) << c.name;
            EXPECT_EQ(NODATA, quality) << c.name;
        }
    }
}

TEST(TimeInStateTest, ZeroLengthIntervalSpendsNoTime)
{
    auto values = Make({{At(0), 1.0, GOOD}});
    DWORD quality = 0;
    EXPECT_EQ(0.0, values->TimeInState(true, true, At(5), At(5), quality));
    EXPECT_EQ(CALCULATED_GOOD, quality);
    EXPECT_EQ(0.0, values->TimeInState(true, false, At(5), At(5), quality));
}

TEST(TimeInStateTest, ZeroBoundNeverGivesNegativeTime)
{
    // A zero bound is "not given": the span is still the distance between the bounds.
    auto values = Make({{5 * SECOND, 1.0, GOOD}});
    DWORD quality = 0;
    EXPECT_DOUBLE_EQ(5.0, values->TimeInState(true, false, 10 * SECOND, 0, quality));
    EXPECT_DOUBLE_EQ(5.0, values->TimeInState(false, false, 10 * SECOND, 0, quality));
    EXPECT_EQ(CALCULATED_GOOD, quality);
}
