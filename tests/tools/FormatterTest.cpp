/*
 * Checks the three output formats, aligned text table, CSV and JSON, against their complete
 * expected text. The tests build result tables from typed cells, properties, columns, notes and
 * tree levels, and pass them to a formatter through the common interface. Since whole strings are
 * compared, a change of one blank or line ending in the output fails a test. A last test checks
 * that the factory returns the right class for each kind.
 */
#include "OpcCsvFormatter.h"
#include "OpcJsonFormatter.h"
#include "OpcTableFormatter.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
    using Cell = COpcResultCell;

    const ULONGLONG kMay1 = 133589952000000000ULL;  // 2024-05-01 00:00:00 UTC

    // Two rows one second apart, the second without a value. The quality code column is added with
    // true, which marks it as a detail: the text table leaves it out, while CSV writes it.
    COpcResultTable Values(const std::string& item)
    {
        COpcResultTable table(item + ": raw values");
        table.AddProperty("Item", Cell::Text(item));
        table.AddColumn("Time").AddColumn("Value").AddColumn("Quality").AddColumn("Quality code", true);
        // 0x400C0 is 262336 and 0x100000 is 1048576, the decimal forms expected in the CSV test.
        table.AddRow({Cell::Time(kMay1), Cell::Number(1.5), Cell::Text("good [raw]"), Cell::Integer(0x400C0)});
        table.AddRow({Cell::Time(kMay1 + 10000000), Cell(), Cell::Text("bad [no bound]"), Cell::Integer(0x100000)});
        return table;
    }

    std::string Format(const IOpcResultFormatter& formatter, const std::vector<COpcResultTable>& tables)
    {
        return formatter.Format(tables);
    }
}

TEST(TableFormatter, AlignsColumnsHidesDetailsAndRightAlignsNumbers)
{
    // The value column is five wide, from its heading, so 1.5 gets two extra blanks on its left;
    // the empty cell is padded to the same width.
    const std::string text = Format(COpcTableFormatter(), {Values("A")});
    EXPECT_EQ("A: raw values\n"
              "  Time                     Value  Quality\n"
              "  -----------------------  -----  --------------\n"
              "  2024-05-01 00:00:00.000    1.5  good [raw]\n"
              "  2024-05-01 00:00:01.000         bad [no bound]\n",
              text);
}

TEST(TableFormatter, NotesEmptyTablesTreesAndWideCharacters)
{
    COpcResultTable empty("B: raw values");
    empty.AddColumn("Time");
    empty.SetNote("OPC_S_NODATA (0x40041002): no data");
    COpcResultTable tree("Browse tree");
    tree.AddColumn("Name").AddColumn("Kind");
    tree.SetTreeColumn(0);
    tree.AddRow({Cell::Text("Plant"), Cell::Text("branch")}, 0);
    // Width must be counted in characters, not bytes: two blanks of indent plus two characters
    // make 4 of the column's 5, so one blank of padding and the two-blank gap follow.
    tree.AddRow({Cell::Text("T\xc2\xb0"), Cell::Text("item")}, 1);  // two bytes, one character
    EXPECT_EQ("B: raw values\n"
              "  OPC_S_NODATA (0x40041002): no data\n"
              "  (none)\n"
              "\n"
              "Browse tree\n"
              "  Name   Kind\n"
              "  -----  ------\n"
              "  Plant  branch\n"
              "    T\xc2\xb0   item\n",
              Format(COpcTableFormatter(), {empty, tree}));
}

TEST(CsvFormatter, OneHeaderForTablesOfOneShapeIsoTimesAndQuoting)
{
    // This table has no Item property and other columns, so it cannot share the header of A and B
    // and starts a new block after an empty line.
    COpcResultTable other("Attributes");
    other.AddColumn("Name");
    // Quotes inside a field are doubled, and the line break stays a bare \n within the quotes
    // although records end in \r\n.
    other.AddRow({Cell::Text("say \"hi\", then\nleave")});
    // Leading and trailing blanks also cause quoting, which keeps them from being trimmed by a
    // reader.
    other.AddRow({Cell::Text(" padded ")});
    EXPECT_EQ("Item,Time,Value,Quality,Quality code\r\n"
              "A,2024-05-01T00:00:00.000Z,1.5,good [raw],262336\r\n"
              "A,2024-05-01T00:00:01.000Z,,bad [no bound],1048576\r\n"
              "B,2024-05-01T00:00:00.000Z,1.5,good [raw],262336\r\n"
              "B,2024-05-01T00:00:01.000Z,,bad [no bound],1048576\r\n"
              "\r\n"
              "Name\r\n"
              "\"say \"\"hi\"\", then\nleave\"\r\n"
              "\" padded \"\r\n",
              Format(COpcCsvFormatter(), {Values("A"), Values("B"), other}));
}

// CSV has no indentation to show depth, so a tree gets a Level column in front, counted from 0.
TEST(CsvFormatter, TreesCarryTheirLevel)
{
    COpcResultTable tree("Browse tree");
    tree.AddColumn("Name");
    tree.SetTreeColumn(0);
    tree.AddRow({Cell::Text("Plant")}, 0);
    tree.AddRow({Cell::Text("Area1")}, 1);
    EXPECT_EQ("Level,Name\r\n0,Plant\r\n1,Area1\r\n", Format(COpcCsvFormatter(), {tree}));
}

TEST(JsonFormatter, TypedValuesNullsAndEscapes)
{
    COpcResultTable table("T \"1\"");
    table.AddProperty("Item", Cell::Text("A\\B"));
    table.SetNote("line\nbreak\x01");
    table.AddColumn("Value").AddColumn("Flag").AddColumn("Time").AddColumn("Missing");
    table.AddRow({Cell::Number(2.5), Cell::Boolean(false), Cell::Time(kMay1), Cell()});
    // JSON has no literal for NaN, so it is written as the string "NaN"; an empty cell becomes
    // null.
    table.AddRow({Cell::Number(std::numeric_limits<double>::quiet_NaN()), Cell::Boolean(true), Cell::Time(kMay1), Cell::Text("x")});
    EXPECT_EQ("[\n"
              "  {\"title\": \"T \\\"1\\\"\", \"Item\": \"A\\\\B\", \"note\": \"line\\nbreak\\u0001\", \"rows\": [\n"
              "    {\"Value\": 2.5, \"Flag\": false, \"Time\": \"2024-05-01T00:00:00.000Z\", \"Missing\": null},\n"
              "    {\"Value\": \"NaN\", \"Flag\": true, \"Time\": \"2024-05-01T00:00:00.000Z\", \"Missing\": \"x\"}\n"
              "  ]}\n"
              "]\n",
              Format(COpcJsonFormatter(), {table}));
}

TEST(JsonFormatter, EmptyResultsStayValid)
{
    // No tables at all still give an array, and a table without rows keeps its title and an empty
    // rows array.
    EXPECT_EQ("[]\n", Format(COpcJsonFormatter(), {}));
    COpcResultTable empty("E");
    empty.AddColumn("Time");
    EXPECT_EQ("[\n  {\"title\": \"E\", \"rows\": []}\n]\n", Format(COpcJsonFormatter(), {empty}));
}

TEST(ResultFormatter, OneFormatterPerKind)
{
    // dynamic_cast yields null for any other class, so this checks the concrete type behind the
    // interface pointer.
    EXPECT_NE(nullptr, dynamic_cast<COpcTableFormatter*>(IOpcResultFormatter::Create(IOpcResultFormatter::Kind::Table).get()));
    EXPECT_NE(nullptr, dynamic_cast<COpcCsvFormatter*>(IOpcResultFormatter::Create(IOpcResultFormatter::Kind::Csv).get()));
    EXPECT_NE(nullptr, dynamic_cast<COpcJsonFormatter*>(IOpcResultFormatter::Create(IOpcResultFormatter::Kind::Json).get()));
}
