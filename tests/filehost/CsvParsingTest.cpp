// The cell formats and the line parsing of history files.
#include "OpcCsvLayout.h"
#include "OpcCsvTokenizer.h"
#include "OpcCsvValues.h"

#include "FileHostTestSupport.h"

#include <gtest/gtest.h>

using namespace FileHostTest;

namespace {

// File times count in 100 ns ticks, and these lengths are built up from kSecond so that expected
// times can be written as sums.
const ULONGLONG kMinute = 60 * kSecond;
const ULONGLONG kHour = 60 * kMinute;

// A trailing comma opens one more empty field, and an empty line is one empty field, not none.
// Blanks around a quoted field are dropped while those in a plain field stay, hence " 3". Only
// blanks may stand between a closing quote and the next comma.
TEST(CsvTokenizer, SplitsQuotedAndPlainFields)
{
    const struct { const char* line; std::vector<std::string> fields; bool wellFormed; } cases[] = {
        {"a,b,c", {"a", "b", "c"}, true},
        {"a,,", {"a", "", ""}, true},
        {"", {""}, true},
        {"\"x, y\",2", {"x, y", "2"}, true},
        {"\"say \"\"hi\"\"\" , 3", {"say \"hi\"", " 3"}, true},
        {"  \"padded\"  ,4", {"padded", "4"}, true},
        {"\"open,1", {}, false},
        {"\"closed\"x,1", {}, false},
    };
    COpcCsvTokenizer tokenizer;
    // The fields are views, not copies, so they are compared before the next Split.
    std::vector<std::string_view> fields;
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.wellFormed, tokenizer.Split(c.line, fields)) << c.line;
        // After a refused line the fields have no defined content to compare.
        if (!c.wellFormed) continue;
        EXPECT_EQ(c.fields, std::vector<std::string>(fields.begin(), fields.end())) << c.line;
    }
}

TEST(CsvValues, TimesInIsoFormsAndZones)
{
    const ULONGLONG t = kBase + 10 * kHour + 30 * kMinute + 15 * kSecond;  // 2020-01-01 10:30:15 UTC
    // Every valid row names its zone, so the results do not depend on the machine. An offset is
    // subtracted: 12:30:15+02:00 and 08:00:15-0230 are both 10:30:15 UTC. 29 February lies 31 + 28
    // = 59 days after 1 January. File times begin in 1601, so the last day of 1600 has no value.
    const struct { const char* text; bool valid; ULONGLONG ticks; } cases[] = {
        {"2020-01-01T10:30:15Z", true, t},
        {"2020-01-01 10:30:15Z", true, t},
        {" 2020-01-01t10:30:15z ", true, t},
        {"2020-01-01T10:30:15.25Z", true, t + kSecond / 4},
        {"2020-01-01T10:30:15,1234567Z", true, t + 1234567},
        {"2020-01-01T10:30:15.123456789Z", true, t + 1234567},  // below 100 ns is cut
        {"2020-01-01T10:30Z", true, t - 15 * kSecond},
        {"2020-01-01T12:30:15+02:00", true, t},
        {"2020-01-01T08:00:15-0230", true, t},
        {"2020-01-01T11:30:15+01", true, t},
        {"2020-01-01Z", true, kBase},
        {"2020-02-29T00:00:00Z", true, kBase + 59 * 24 * kHour},
        {"2019-02-29T00:00:00Z", false, 0},
        {"2020-13-01T00:00:00Z", false, 0},
        {"2020-01-01T24:00:00Z", false, 0},
        {"2020-01-01T10:60:00Z", false, 0},
        {"2020-01-01T10:30:15+2400", false, 0},
        {"2020-01-01T10:30:15Q", false, 0},
        {"2020-1-1T10:30:15Z", false, 0},
        {"1600-12-31T00:00:00Z", false, 0},
        {"2020-01-01T10:30:15.Z", false, 0},
        {"yesterday", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases)
    {
        ULONGLONG ticks = 0;
        EXPECT_EQ(c.valid, ParseCsvTime(c.text, ticks)) << c.text;
        // The ticks are compared only for a valid time; the zeros in the refused rows are fillers.
        if (c.valid) { EXPECT_EQ(c.ticks, ticks) << c.text; }
    }
}

TEST(CsvValues, TimesOfOneFileReadInTurnEqualEachOnItsOwn)
{
    // The reader keeps the last minute: every form that follows one must still read right.
    const char* const times[] = {
        "2020-01-01T10:30:15Z",      "2020-01-01T10:30:16Z",      "2020-01-01T10:30:16.5Z",
        "2020-01-01T10:30:17+01:00", "2020-01-01T10:30:59z",      "2020-01-01T10:30:60Z",
        "2020-01-01T10:30:1xZ",      "2020-01-01T10:30Z",         "2020-01-01T10:31:00Z",
        "2020-01-01 10:31:01Z",      "2020-01-01T10:31:02",       "2020-01-02T10:31:02Z",
        "2020-01-02",                "2020-01-02T10:31:03Z",
    };
    // One reader for the whole list, so the order of the times matters. The same minute returns
    // with another zone, with odd seconds such as 60 and 1x, and without seconds; later the zone
    // is dropped and then the date changes under the same 10:31:02.
    COpcCsvTimeReader reader;
    for (const char* text : times)
    {
        ULONGLONG inTurn = 0, alone = 0;
        // ParseCsvTime has no earlier lines to lean on, so it supplies both the expected validity
        // and the expected ticks.
        const bool valid = ParseCsvTime(text, alone);
        EXPECT_EQ(valid, reader.Read(text, inTurn)) << text;
        if (valid) { EXPECT_EQ(alone, inTurn) << text; }
    }
}

TEST(CsvValues, TimeWithoutZoneIsTheMachinesLocalTime)
{
    ULONGLONG local = 0;
    ASSERT_TRUE(ParseCsvTime("2020-07-01 12:00:00", local));
    // The third field is the day of the week, which the conversion ignores, so 0 will do. The
    // fourth is the day of the month.
    SYSTEMTIME wall = {2020, 7, 0, 1, 12, 0, 0, 0};
    SYSTEMTIME utc;
    // A null zone means the one the machine is set to. Windows applies the daylight saving rule of
    // the given date, so a fixed offset for the whole year would fail here in zones where July
    // differs from winter.
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &wall, &utc));
    FILETIME expected;
    SystemTimeToFileTime(&utc, &expected);
    // FILETIME comes in two 32-bit halves; the high one is shifted up to give the same single
    // count that ParseCsvTime returns.
    EXPECT_EQ((static_cast<ULONGLONG>(expected.dwHighDateTime) << 32) | expected.dwLowDateTime, local);
}

TEST(CsvValues, NumbersAreCorrectlyRounded)
{
    // The values are compared exactly, with no tolerance. 0.30000000000000004 is the double next
    // to 0.3, so losing the last digit would be seen. A value too large for a double is refused
    // rather than turned into infinity, and the decimal sign is a point whatever the locale.
    const struct { const char* text; bool valid; double value; } cases[] = {
        {"0", true, 0.0},          {"-0.5", true, -0.5},     {"+12.25", true, 12.25},
        {"0.1", true, 0.1},        {"1e3", true, 1000.0},    {"-1.5E-3", true, -0.0015},
        {".5", true, 0.5},         {"5.", true, 5.0},        {" 7 ", true, 7.0},
        {"123456789012345678901234", true, 123456789012345678901234.0},
        {"2.2250738585072014e-308", true, 2.2250738585072014e-308},
        {"0.30000000000000004", true, 0.30000000000000004},
        {"1234567890.12345", true, 1234567890.12345},  {"-98765432101.5", true, -98765432101.5},
        {"00012.345", true, 12.345},   {"1.2.3", false, 0},
        {"1e400", false, 0},       {"nan", false, 0},        {"inf", false, 0},
        {"1,5", false, 0},         {"12a", false, 0},        {"-", false, 0},
        {"e5", false, 0},          {"1e", false, 0},         {"", false, 0},
    };
    for (const auto& c : cases)
    {
        double value = -1;
        EXPECT_EQ(c.valid, ParseCsvNumber(c.text, value)) << c.text;
        if (c.valid) { EXPECT_EQ(c.value, value) << c.text; }
    }
}

TEST(CsvValues, QualityWordsAndNumbers)
{
    // Words match in any case, and numbers may be decimal or hexadecimal but must fit 16 bits:
    // 65535 passes and 65536 does not.
    const struct { const char* text; bool valid; DWORD quality; } cases[] = {
        {"good", true, 0xC0}, {"GOOD", true, 0xC0}, {" Uncertain ", true, 0x40}, {"bad", true, 0x00},
        {"192", true, 0xC0},  {"0x58", true, 0x58}, {"0XD8", true, 0xD8},        {"65535", true, 0xFFFF},
        {"65536", false, 0},  {"-1", false, 0},     {"0x", false, 0},            {"fine", false, 0},
        {"0xG0", false, 0},   {"", false, 0},
    };
    for (const auto& c : cases)
    {
        // No row expects this start value, so a success that forgets to write the result is
        // caught, even for "bad", whose quality is 0.
        DWORD quality = 0x1234;
        EXPECT_EQ(c.valid, ParseCsvQuality(c.text, quality)) << c.text;
        if (c.valid) { EXPECT_EQ(c.quality, quality) << c.text; }
    }
}

// A first line that begins with a time is data, and its columns are then one value and an optional
// quality; otherwise it is the header.
TEST(CsvLayout, HeaderDecidesLongOrWideAndQualityColumns)
{
    const struct
    {
        const char* firstLine;
        bool header;
        std::vector<std::string> columns;
        // Indexes count the fields of the line from 0 with the time included, so in
        // "time,value,quality" the quality is field 2. SIZE_MAX stands for a column without one. A
        // nameless column is called after its field, here Column3, and a "quality" with no value
        // column before it is a value column itself.
        std::vector<size_t> quality;
    } cases[] = {
        {"2020-01-01T00:00:00Z,1", false, {"value"}, {SIZE_MAX}},
        {"2020-01-01T00:00:00Z,1,good", false, {"value"}, {2}},
        {"time,value,quality", true, {"value"}, {2}},
        {"Time,TT101,TT101 Quality,TT102,Name", true, {"TT101", "TT102", "Name"}, {2, SIZE_MAX, SIZE_MAX}},
        {"time,A,,B", true, {"A", "Column3", "B"}, {SIZE_MAX, SIZE_MAX, SIZE_MAX}},
        {"time,quality,A", true, {"quality", "A"}, {SIZE_MAX, SIZE_MAX}},
    };
    for (const auto& c : cases)
    {
        COpcCsvLayout layout;
        std::string problem;
        ASSERT_TRUE(layout.Detect(c.firstLine, problem)) << c.firstLine << ": " << problem;
        EXPECT_EQ(c.header, layout.HasHeader()) << c.firstLine;
        ASSERT_EQ(c.columns.size(), layout.Columns().size()) << c.firstLine;
        for (size_t i = 0; i < c.columns.size(); ++i)
        {
            EXPECT_EQ(c.columns[i], layout.Columns()[i].name) << c.firstLine;
            EXPECT_EQ(c.quality[i], layout.Columns()[i].qualityField) << c.firstLine;
        }
    }
    // In turn: no value column under a header, none in a data line, a fourth field that has no
    // meaning without a header, and a quote left open.
    for (const char* bad : {"time", "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z,1,good,4", "\"time,value"})
    {
        COpcCsvLayout layout;
        std::string problem;
        EXPECT_FALSE(layout.Detect(bad, problem)) << bad;
        EXPECT_FALSE(problem.empty()) << bad;
    }
}

TEST(CsvLayout, DataLinesGoodAndMalformed)
{
    // Columns: A (number, with quality), Name (text).
    COpcCsvLayout layout;
    std::string problem;
    ASSERT_TRUE(layout.Detect("time,A,A quality,Name", problem));
    OpcCsvRow row;
    // The last argument lets this line set the column types: 1.5 makes A a number and pump makes
    // Name text. The lines in the table pass false and are judged by these types.
    ASSERT_TRUE(layout.ParseRow("2020-01-01T00:00:00Z,1.5,uncertain,pump", row, problem, true));
    ASSERT_EQ(OpcCsvColumn::Type::Text, layout.Columns()[1].type);

    // A quality is looked at only when its value is present. That is why "fine" passes beside an
    // empty A but spoils the line beside 5.
    const struct { const char* line; bool good; bool aPresent; double a; DWORD quality; const char* name; } cases[] = {
        {"2020-01-01T00:00:01Z,2,good,valve", true, true, 2.0, 0xC0, "valve"},
        {"2020-01-01T00:00:02Z,3,,", true, true, 3.0, 0xC0, ""},          // no quality: good
        {"2020-01-01T00:00:03Z,,bad,x", true, false, 0, 0, "x"},          // no value: quality unused
        {"2020-01-01T00:00:04Z,4", true, true, 4.0, 0xC0, ""},            // fewer fields: empty cells
        {"2020-01-01T00:00:04Z,,fine,y", true, false, 0, 0, "y"},         // no value: its quality is not read
        {"2020-01-01T00:00:04.5Z, 1e1 ,BAD,\"a,b\"", true, true, 10.0, 0x00, "a,b"},
        {"2020-01-01T01:00:04+01:00,-0.25,0x40,", true, true, -0.25, 0x40, ""},
        {"2020-01-01T00:00:05Z,0x10,good,x", false, false, 0, 0, ""},     // not a number
        {"2020-01-01T00:00:06Z,5,fine,x", false, false, 0, 0, ""},        // not a quality
        {"2020-01-01T00:00:07Z,5,good,x,extra", false, false, 0, 0, ""},  // more fields than the header
        {"01/01/2020,5,good,x", false, false, 0, 0, ""},                  // not a time
        {"2020-01-01T00:00:08Z,\"5,good", false, false, 0, 0, ""},        // unterminated quote
        {"", false, false, 0, 0, ""},
    };
    for (const auto& c : cases)
    {
        const bool good = layout.ParseRow(c.line, row, problem, false);
        EXPECT_EQ(c.good, good) << c.line;
        if (!good)
        {
            EXPECT_FALSE(problem.empty()) << c.line;
            continue;
        }
        // Cells are indexed by column, not by field: Name is field 3 of the line but cell 1, as
        // the time and the quality have no cells of their own.
        EXPECT_EQ(c.aPresent, row.cells[0].present) << c.line;
        if (c.aPresent) { EXPECT_EQ(c.a, row.cells[0].number) << c.line; }
        if (c.aPresent) { EXPECT_EQ(c.quality, row.cells[0].quality) << c.line; }
        EXPECT_EQ(c.name, std::string(row.cells[1].text)) << c.line;
    }
}

TEST(CsvLayout, AMalformedLineTeachesNoColumnItsType)
{
    COpcCsvLayout layout;
    std::string problem;
    ASSERT_TRUE(layout.Detect("time,A,B,B quality", problem));
    OpcCsvRow row;
    // A's first value would make it a text column, but B's quality breaks the line.
    EXPECT_FALSE(layout.ParseRow("2020-01-01T00:00:00Z,text,5,fine", row, problem, true));
    // B's value 5 was valid too, yet neither column has a type: types are taken over only once the
    // whole line has passed.
    EXPECT_EQ(OpcCsvColumn::Type::Unknown, layout.Columns()[0].type);
    EXPECT_EQ(OpcCsvColumn::Type::Unknown, layout.Columns()[1].type);
    ASSERT_TRUE(layout.ParseRow("2020-01-01T00:00:01Z,1,2,good", row, problem, true));
    // Had "text" from the refused line counted, A would be a text column here and its numbers
    // would be served as strings.
    EXPECT_EQ(OpcCsvColumn::Type::Number, layout.Columns()[0].type);
}

} // namespace
