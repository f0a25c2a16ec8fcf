/*
 * Checks how the client reads and writes times and durations, all counted in FILETIME ticks of 100
 * ns. Parse turns text into a Spec that is either absolute, with ticks in UTC, or relative, with
 * text left for the server to resolve. A Spec then feeds an Argument, the in/out structure passed
 * to a server, whose Resolved gives the time found there afterwards. Durations have their own
 * parser and formatter, tested apart from the times.
 */
#include "OpcClientText.h"
#include "OpcClientTime.h"

#include <gtest/gtest.h>

namespace
{
    // Gives the expected values independently of the parser, through the Windows calendar
    // conversion. Omitted parts are zero, so a bare date means midnight.
    ULONGLONG Ticks(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0, WORD ms = 0)
    {
        // The third field is the day of the week, which SystemTimeToFileTime ignores; the day of
        // the month comes after it.
        SYSTEMTIME time = {year, month, 0, day, hour, minute, second, ms};
        FILETIME file;
        SystemTimeToFileTime(&time, &file);
        return COpcClientTime::Ticks(file);
    }
}

TEST(ClientTime, AbsoluteFormsAreUtc)
{
    // Fraction digits are decimal places of a second, not a count of milliseconds: ".5" is 500 ms
    // and ".25" is 250 ms.
    const struct { const wchar_t* text; ULONGLONG ticks; } cases[] = {
        {L"2024-05-01T10:00:00Z", Ticks(2024, 5, 1, 10)},
        {L"2024-05-01 10:00", Ticks(2024, 5, 1, 10)},
        {L"2024-05-01", Ticks(2024, 5, 1)},
        {L"  2024-05-01t10:20:30z  ", Ticks(2024, 5, 1, 10, 20, 30)},
        {L"2024-05-01T10:20:30.5", Ticks(2024, 5, 1, 10, 20, 30, 500)},
        {L"2024-05-01T10:20:30.25Z", Ticks(2024, 5, 1, 10, 20, 30, 250)},
        {L"2024-05-01T10:20:30.125", Ticks(2024, 5, 1, 10, 20, 30, 125)},
        {L"2024-02-29", Ticks(2024, 2, 29)},
    };
    for (const auto& c : cases)
    {
        COpcClientTime::Spec spec;
        ASSERT_TRUE(COpcClientTime::Parse(c.text, spec)) << c.text;
        EXPECT_FALSE(spec.relative) << c.text;
        EXPECT_EQ(c.ticks, spec.ticks) << c.text;
    }
}

TEST(ClientTime, RelativeTimesGoToTheServerUpperCased)
{
    // Outer blanks are dropped, but inner ones are kept: "week - 2w" is sent as "WEEK - 2W".
    const struct { const wchar_t* text; const wchar_t* sent; } cases[] = {
        {L"NOW", L"NOW"}, {L"now-1h", L"NOW-1H"}, {L" DAY-1D+6H ", L"DAY-1D+6H"}, {L"week - 2w", L"WEEK - 2W"},
        {L"Month-3mo", L"MONTH-3MO"}, {L"YEAR", L"YEAR"},
    };
    for (const auto& c : cases)
    {
        COpcClientTime::Spec spec;
        ASSERT_TRUE(COpcClientTime::Parse(c.text, spec)) << c.text;
        EXPECT_TRUE(spec.relative) << c.text;
        EXPECT_EQ(c.sent, spec.text) << c.text;
    }
}

TEST(ClientTime, MalformedTimesAreRefused)
{
    // Besides bad syntax this covers impossible dates such as 29 February 2023, an hour without
    // minutes, and 1601-01-01, whose tick count would be 0.
    for (const wchar_t* text : {L"", L"yesterday", L"2024-5-1", L"2024-02-30", L"2023-02-29", L"2024-13-01",
                                L"2024-05-01T25:00", L"2024-05-01T10:60", L"2024-05-01T10:00:61", L"2024-05-01T10",
                                L"2024-05-01T10:00:00.", L"2024-05-01X", L"NOW;rm", L"1601-01-01"})
    {
        COpcClientTime::Spec spec;
        EXPECT_FALSE(COpcClientTime::Parse(text, spec)) << text;
    }
}

TEST(ClientTime, Durations)
{
    // A number without a unit means seconds: 30 * 10,000,000 ticks = 300000000. The smallest case,
    // 0.0000001 s, is exactly one tick.
    const struct { const wchar_t* text; ULONGLONG ticks; } good[] = {
        {L"30", 300000000ULL},       {L"30s", 300000000ULL},    {L"500ms", 5000000ULL}, {L"10m", 6000000000ULL},
        {L"10 min", 6000000000ULL},  {L"1.5h", 54000000000ULL}, {L"1d", 864000000000ULL},
        {L"1w", 6048000000000ULL},   {L"0.0000001", 1ULL},
    };
    for (const auto& c : good)
    {
        ULONGLONG ticks = 0;
        ASSERT_TRUE(COpcClientTime::ParseDuration(c.text, ticks)) << c.text;
        EXPECT_EQ(c.ticks, ticks) << c.text;
    }
    // Zero and negative lengths are refused like bad syntax, and so is 1e30d, which would not fit
    // in 64 bits of ticks.
    for (const wchar_t* text : {L"", L"0", L"0s", L"-5m", L"m", L"5 parsecs", L"1e30d", L"abc"})
    {
        ULONGLONG ticks = 0;
        EXPECT_FALSE(COpcClientTime::ParseDuration(text, ticks)) << text;
    }
}

TEST(ClientTime, FormatsReadBackAndDurationsAreCompact)
{
    const ULONGLONG t = Ticks(2024, 5, 1, 10, 20, 30, 250);
    EXPECT_EQ("2024-05-01 10:20:30.250", COpcClientTime::Format(t, false));
    EXPECT_EQ("2024-05-01T10:20:30.250Z", COpcClientTime::Format(t, true));
    COpcClientTime::Spec spec;
    // The ISO form must parse back to the very same tick count, milliseconds included.
    ASSERT_TRUE(COpcClientTime::Parse(COpcClientText::Wide(COpcClientTime::Format(t, true)), spec));
    EXPECT_EQ(t, spec.ticks);

    EXPECT_EQ("10m", COpcClientTime::FormatDuration(6000000000ULL));
    // Units that come to zero are left out: 54000000000 ticks are 5400 s, so 1h30m without
    // seconds, and 86401 s give 1d1s.
    EXPECT_EQ("1h30m", COpcClientTime::FormatDuration(54000000000ULL));
    EXPECT_EQ("1d1s", COpcClientTime::FormatDuration(864010000000ULL));
    EXPECT_EQ("2s500ms", COpcClientTime::FormatDuration(25000000ULL));
    EXPECT_EQ("0ms", COpcClientTime::FormatDuration(0));
}

TEST(ClientTime, ArgumentOwnsTheStringAndReportsTheResolvedTime)
{
    COpcClientTime::Spec relative;
    ASSERT_TRUE(COpcClientTime::Parse(L"NOW-1D", relative));
    COpcClientTime::Argument argument(relative);
    ASSERT_TRUE(argument.Get()->bString);
    EXPECT_STREQ(L"NOW-1D", argument.Get()->szTime);
    // Until a server has written a time back, a relative argument resolves to 0.
    EXPECT_EQ(0u, argument.Resolved());

    // What a server does with an [in, out] time: frees the string, writes the time back.
    CoTaskMemFree(argument.Get()->szTime);
    // The pointer is cleared after the free so that the argument does not keep an address it no
    // longer owns.
    argument.Get()->szTime = nullptr;
    argument.Get()->bString = FALSE;
    argument.Get()->ftTime = COpcClientTime::FileTime(1234);
    EXPECT_EQ(1234u, argument.Resolved());

    COpcClientTime::Spec absolute;
    ASSERT_TRUE(COpcClientTime::Parse(L"2024-05-01", absolute));
    COpcClientTime::Argument fixed(absolute);
    EXPECT_FALSE(fixed.Get()->bString);
    EXPECT_EQ(nullptr, fixed.Get()->szTime);
    // An absolute argument carries no string and has its time from the start.
    EXPECT_EQ(absolute.ticks, fixed.Resolved());
}
