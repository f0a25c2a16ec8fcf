#include "processing/OpcHdaTime.h"

#include <objbase.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace
{

constexpr ULONGLONG kTicksPerSecond = 10000000ull;

struct Utc
{
    WORD year, month, day, hour = 0, minute = 0, second = 0, milliseconds = 0;
};

// A broken-down UTC time with its day of the week filled in, as GetSystemTime gives it.
SYSTEMTIME MakeSystemTime(const Utc& utc)
{
    SYSTEMTIME time = {};
    time.wYear = utc.year;
    time.wMonth = utc.month;
    time.wDay = utc.day;
    time.wHour = utc.hour;
    time.wMinute = utc.minute;
    time.wSecond = utc.second;
    time.wMilliseconds = utc.milliseconds;
    FILETIME fileTime;
    EXPECT_TRUE(SystemTimeToFileTime(&time, &fileTime));
    EXPECT_TRUE(FileTimeToSystemTime(&fileTime, &time));
    return time;
}

ULONGLONG Ticks(const Utc& utc)
{
    SYSTEMTIME time = MakeSystemTime(utc);
    FILETIME fileTime;
    SystemTimeToFileTime(&time, &fileTime);
    return FileTimeToUInt64(fileTime);
}

std::string Describe(ULONGLONG ticks)
{
    SYSTEMTIME time;
    FILETIME fileTime = UInt64ToFileTime(ticks);
    if (!FileTimeToSystemTime(&fileTime, &time)) return "(not a time)";
    char text[64];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", time.wYear, time.wMonth, time.wDay,
             time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    return text;
}

// Wednesday, the reference "now" of most cases.
const Utc kNow = {2013, 3, 20, 0, 10, 5, 250};

struct ValidCase
{
    const WCHAR* text;
    Utc now;
    Utc expected;
};

const ValidCase kValidCases[] = {
    {L"NOW", kNow, {2013, 3, 20, 0, 10, 5, 250}},
    {L"HOUR - 90M", kNow, {2013, 3, 19, 22, 30, 0, 0}},
    {L"DAY-1D", {2013, 3, 1, 10, 20, 30, 456}, {2013, 2, 28}},
    {L"MONTH+1MO-1D", {2013, 1, 31}, {2013, 1, 31}},
    {L"NOW-1MO", {2013, 3, 31, 12}, {2013, 2, 28, 12}},
    {L"WEEK", kNow, {2013, 3, 17}},
    {L"WEEK", {2013, 3, 1, 8}, {2013, 2, 24}},
    {L"YEAR-1Y", kNow, {2012, 1, 1}},
    // Truncation of every base keyword.
    {L"SECOND", kNow, {2013, 3, 20, 0, 10, 5, 0}},
    {L"MINUTE", kNow, {2013, 3, 20, 0, 10, 0, 0}},
    {L"HOUR", kNow, {2013, 3, 20}},
    {L"DAY", kNow, {2013, 3, 20}},
    {L"MONTH", kNow, {2013, 3, 1}},
    {L"YEAR", kNow, {2013, 1, 1}},
    // The week rule on its edges: a Sunday, the day of the week equal to the day,
    // and across a year end.
    {L"WEEK", {2013, 3, 17, 23, 59, 59, 999}, {2013, 3, 17}},
    {L"WEEK", {2013, 3, 3, 1}, {2013, 3, 3}},
    {L"WEEK", {2013, 1, 2, 5}, {2012, 12, 30}},
    {L"WEEK", {2011, 1, 1}, {2010, 12, 26}},
    // White space: around, inside, between the digits of one number.
    {L"  NOW\t\r\n", kNow, {2013, 3, 20, 0, 10, 5, 250}},
    {L"NOW-5S", kNow, {2013, 3, 20, 0, 10, 0, 250}},
    {L"NOW - 1 MO", kNow, {2013, 2, 20, 0, 10, 5, 250}},
    {L"NOW-1M", kNow, {2013, 3, 20, 0, 9, 5, 250}},
    {L"DAY-1 2D", kNow, {2013, 3, 8}},
    // The sign carries over to unsigned offsets; before any sign it is plus.
    {L"DAY-1D2H", kNow, {2013, 3, 18, 22}},
    {L"NOW1D", kNow, {2013, 3, 21, 0, 10, 5, 250}},
    {L"NOW 5S", kNow, {2013, 3, 20, 0, 10, 10, 250}},
    {L"DAY-1D+2H-3M", kNow, {2013, 3, 19, 1, 57}},
    // Carries and month ends.
    {L"DAY-24H", {2013, 3, 20}, {2013, 3, 19}},
    {L"MONTH-12MO", {2013, 1, 15, 8}, {2012, 1, 1}},
    {L"NOW+1MO", {2013, 12, 31, 6}, {2014, 1, 31, 6}},
    {L"NOW-13MO", {2013, 3, 31}, {2012, 2, 29}},
    {L"DAY+1D", {2013, 12, 31}, {2014, 1, 1}},
    {L"NOW+1W", {2013, 12, 28}, {2014, 1, 4}},
    {L"NOW+3600S", {2013, 12, 31, 23, 30}, {2014, 1, 1, 0, 30}},
    // Leap years of the Gregorian calendar.
    {L"DAY+1D", {2012, 2, 28}, {2012, 2, 29}},
    {L"DAY+1D", {2000, 2, 28}, {2000, 2, 29}},
    {L"DAY+1D", {1900, 2, 28}, {1900, 3, 1}},
    {L"NOW+1Y", {2012, 2, 29}, {2013, 2, 28}},
    {L"NOW-4Y", {2012, 2, 29}, {2008, 2, 29}},
    // Year limits: 9999 is the last year allowed.
    {L"YEAR+7986Y", kNow, {9999, 1, 1}},
    {L"MONTH+1MO", {9999, 11, 5}, {9999, 12, 1}},
};

class HdaTimeValidTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(HdaTimeValidTest, EvaluatesToTheExpectedTime)
{
    const ValidCase& c = GetParam();
    ULONGLONG result = 0;
    ASSERT_TRUE(EvaluateHdaTimeString(c.text, MakeSystemTime(c.now), result));
    EXPECT_EQ(Describe(Ticks(c.expected)), Describe(result));
    EXPECT_EQ(Ticks(c.expected), result);
}

INSTANTIATE_TEST_SUITE_P(Expressions, HdaTimeValidTest, ::testing::ValuesIn(kValidCases));

// Fixed-length units must agree with plain tick arithmetic, however large the carry.
struct TickCase
{
    const WCHAR* text;
    LONGLONG seconds;
};

const TickCase kTickCases[] = {
    {L"NOW+2147483647S", 2147483647ll},
    {L"NOW-2147483647S", -2147483647ll},
    {L"NOW-35791394M", -35791394ll * 60},
    {L"NOW+596523H", 596523ll * 3600},
    {L"NOW-100000D", -100000ll * 86400},
    {L"NOW+2900000D", 2900000ll * 86400},  // to the year 9953 and back to 1602: the ends of the range
    {L"NOW-150000D", -150000ll * 86400},
    {L"NOW+2900000D-2900000D-150000D+150000D", 0},
    {L"NOW+20000W", 20000ll * 7 * 86400},
    {L"NOW+1D-24H+1440M-86400S", 0},
};

TEST(HdaTimeTest, FixedUnitsMatchTickArithmetic)
{
    const ULONGLONG now = Ticks(kNow);
    for (const TickCase& c : kTickCases)
    {
        ULONGLONG result = 0;
        ASSERT_TRUE(EvaluateHdaTimeString(c.text, MakeSystemTime(kNow), result)) << "text " << c.text;
        EXPECT_EQ(Describe(now + c.seconds * static_cast<LONGLONG>(kTicksPerSecond)), Describe(result))
            << "text " << c.text;
    }
}

TEST(HdaTimeTest, RejectsMalformedExpressions)
{
    const WCHAR* const invalid[] = {
        L"", L"   ", L"now", L"Day-1D", L"+NOW", L"NOWX", L"DAYS",  // no base keyword, or junk after it
        L"NOW+", L"NOW-5", L"NOW-1D+", L"NOW-1D 2",                 // trailing sign or number
        L"NOW--5S", L"NOW-5-S", L"NOW+-1D", L"NOW-S", L"NOW5 -",    // signs where none is allowed
        L"NOW-1MINUTE", L"NOW-1d", L"NOW-1X", L"NOW-1Mo",           // no such offset unit
        L"NOW-\xFF11" L"D", L"NOW-1\xD83D", L"NOW-1D\x00E9",        // not ASCII digits or units
    };
    for (const WCHAR* text : invalid)
    {
        ULONGLONG result = 12345;
        EXPECT_FALSE(EvaluateHdaTimeString(text, MakeSystemTime(kNow), result))
            << "text of " << wcslen(text) << " units accepted";
    }
    ULONGLONG result = 0;
    EXPECT_FALSE(EvaluateHdaTimeString(nullptr, MakeSystemTime(kNow), result));
}

TEST(HdaTimeTest, RejectsResultsOutsideTheYearLimitsAndTheFileTimeRange)
{
    const WCHAR* const invalid[] = {
        L"NOW+10000Y", L"YEAR+7987Y", L"NOW-500Y", L"MONTH+96000MO", L"DAY-2147483647D",
        L"NOW+2147483647W", L"NOW-2147483647H",
        L"YEAR-413Y",  // 1600 passes the year limit but precedes the FILETIME epoch
        // Amounts beyond 32 bits are rejected, not wrapped round to a plausible time.
        L"NOW+2147483648S", L"NOW-4294967297S", L"NOW+99999999999999999999999S",
    };
    for (const WCHAR* text : invalid)
    {
        ULONGLONG result = 0;
        EXPECT_FALSE(EvaluateHdaTimeString(text, MakeSystemTime(kNow), result)) << Describe(result);
    }
}

TEST(HdaTimeTest, TheEpochResolvesToOneSinceZeroMeansInvalid)
{
    ULONGLONG result = 0;
    ASSERT_TRUE(EvaluateHdaTimeString(L"YEAR-412Y", MakeSystemTime(kNow), result));
    EXPECT_EQ(1u, result);
}

TEST(HdaTimeTest, RejectsAClockReadingWithFieldsOutOfRange)
{
    SYSTEMTIME broken = MakeSystemTime(kNow);
    broken.wMonth = 13;
    ULONGLONG result = 0;
    EXPECT_FALSE(EvaluateHdaTimeString(L"NOW", broken, result));
    broken = MakeSystemTime(kNow);
    broken.wDayOfWeek = 9;
    EXPECT_FALSE(EvaluateHdaTimeString(L"WEEK", broken, result));
}

// ---------------------------------------------------------------------------
// ResolveHdaTime on the caller's OPCHDA_TIME, with "now" pinned.

SYSTEMTIME g_pinnedNow;

void WINAPI PinnedClock(LPSYSTEMTIME now)
{
    *now = g_pinnedNow;
}

class ResolveHdaTimeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_pinnedNow = MakeSystemTime(kNow);
        m_previousClock = SetHdaTimeClock(&PinnedClock);
    }
    void TearDown() override { SetHdaTimeClock(m_previousClock); }

    static OPCHDA_TIME StringTime(const WCHAR* text)
    {
        OPCHDA_TIME time = {};
        time.bString = TRUE;
        const size_t bytes = (wcslen(text) + 1) * sizeof(WCHAR);
        time.szTime = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        memcpy(time.szTime, text, bytes);
        time.ftTime = UInt64ToFileTime(777);
        return time;
    }

private:
    OpcHdaClock m_previousClock = nullptr;
};

TEST_F(ResolveHdaTimeTest, AbsoluteTimesPassThroughWithZeroMappedToOne)
{
    const ULONGLONG absolutes[][2] = {{0, 1}, {1, 1}, {Ticks(kNow), Ticks(kNow)}, {~0ull, ~0ull}};
    for (const auto& pair : absolutes)
    {
        OPCHDA_TIME time = {};
        time.ftTime = UInt64ToFileTime(pair[0]);
        EXPECT_EQ(pair[1], ResolveHdaTime(&time));
        EXPECT_EQ(pair[0], FileTimeToUInt64(time.ftTime));  // the structure is left alone
        EXPECT_FALSE(time.bString);
    }
}

TEST_F(ResolveHdaTimeTest, AStringIsEvaluatedAgainstTheClockAndRewrittenInPlace)
{
    OPCHDA_TIME time = StringTime(L" HOUR - 90M ");
    const ULONGLONG expected = Ticks({2013, 3, 19, 22, 30});

    EXPECT_EQ(expected, ResolveHdaTime(&time));
    EXPECT_FALSE(time.bString);
    EXPECT_EQ(nullptr, time.szTime);
    EXPECT_EQ(expected, FileTimeToUInt64(time.ftTime));

    // The clock moves on, but a second resolution reports the time already used.
    g_pinnedNow = MakeSystemTime({2020, 1, 1});
    EXPECT_EQ(expected, ResolveHdaTime(&time));
}

TEST_F(ResolveHdaTimeTest, AFailureLeavesTheStructureAsItWas)
{
    for (const WCHAR* text : {L"now", L"NOW-5", L"NOW+10000Y"})
    {
        OPCHDA_TIME time = StringTime(text);
        LPWSTR original = time.szTime;
        EXPECT_EQ(OPCHDA_TIME_INVALID, ResolveHdaTime(&time));
        EXPECT_TRUE(time.bString);
        ASSERT_EQ(original, time.szTime);
        EXPECT_STREQ(text, time.szTime);
        EXPECT_EQ(777u, FileTimeToUInt64(time.ftTime));
        CoTaskMemFree(time.szTime);
    }

    OPCHDA_TIME nullString = {};
    nullString.bString = TRUE;
    EXPECT_EQ(OPCHDA_TIME_INVALID, ResolveHdaTime(&nullString));
    EXPECT_TRUE(nullString.bString);
    EXPECT_EQ(OPCHDA_TIME_INVALID, ResolveHdaTime(nullptr));
}

TEST(HdaTimeClockTest, TheDefaultClockIsTheSystemClock)
{
    FILETIME before, after;
    GetSystemTimeAsFileTime(&before);
    OPCHDA_TIME time = {};
    time.bString = TRUE;
    time.szTime = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof L"NOW"));
    memcpy(time.szTime, L"NOW", sizeof L"NOW");
    const ULONGLONG resolved = ResolveHdaTime(&time);
    GetSystemTimeAsFileTime(&after);

    // Millisecond resolution: allow the reading to round down by up to one tick of the clock.
    EXPECT_GE(resolved + 10000, FileTimeToUInt64(before));
    EXPECT_LE(resolved, FileTimeToUInt64(after));
}

} // namespace
