// A data folder as the file host serves it: item IDs from paths, attributes
// from sidecars, and every problem reported with its file and line.
#include "OpcFileCatalogue.h"
#include "OpcFileHostHandlers.h"

#include "FileHostTestSupport.h"

#include <gtest/gtest.h>

using namespace FileHostTest;

namespace {

// Returns the IDs in catalogue order, so one comparison with an expected list checks the order as
// well as the set, and any item that should not be served shows up as an extra entry.
std::vector<std::wstring> ItemIds(const COpcFileCatalogue& catalogue)
{
    std::vector<std::wstring> ids;
    for (const OpcFileItem& item : catalogue.Items()) ids.push_back(item.itemId);
    return ids;
}

// Has no header line, so the file gives a single item whose ID ends with the file name and carries
// no column part.
const std::string kLong = "2020-01-01T00:00:00Z,1\n";

// Folder, file and column names are joined with '_', so a '_' inside a name is turned into '-':
// Plant\Area_1\flow.csv becomes Plant_Area-1_flow. The quality column, the text file and the
// dotted folder add no item.
TEST(FileCatalogue, ItemIdsFollowFoldersFilesAndColumns)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.Write(L"Plant\\Area_1\\flow.csv", kLong));
    ASSERT_TRUE(folder.Write(L"Plant\\tanks.csv", "time,TT_101,TT_101 quality,Level\n2020-01-01T00:00:00Z,1,good,2\n"));
    ASSERT_TRUE(folder.Write(L"Plant\\notes.txt", "not history"));
    ASSERT_TRUE(folder.Write(L"Plant\\.hidden\\x.csv", kLong));
    ASSERT_TRUE(folder.Write(L"top.CSV", kLong));
    ASSERT_TRUE(folder.Write(L"top_.csv", kLong));   // top- : a different ID
    ASSERT_TRUE(folder.Write(L"top-.csv", kLong));   // top- again: not served twice
    CKeptLog log;
    COpcFileCatalogue catalogue(log);
    ASSERT_TRUE(catalogue.Load(folder.Path()));
    // Name order, any case: "top-.csv", "top.CSV", "top_.csv".
    EXPECT_EQ((std::vector<std::wstring>{L"Plant_Area-1_flow", L"Plant_tanks_TT-101", L"Plant_tanks_Level", L"top-",
                                         L"top"}),
              ItemIds(catalogue));
    // Name order decides which file keeps a shared ID, not the order of writing. top-.csv is
    // written last but sorts before top_.csv, so the message names top_.csv.
    EXPECT_TRUE(log.Has("top_.csv: item top- is served from an earlier file; not served again"));
    // Items are numbered from 1 in catalogue order. The item keeps the column name as the file
    // spells it, TT_101, while its ID holds TT-101.
    EXPECT_EQ("TT_101", catalogue.Find(2)->column);
    // Five items are served, so 0 and 6 lie just outside the valid numbers and 5 is the last one.
    EXPECT_EQ(nullptr, catalogue.Find(0));
    EXPECT_EQ(nullptr, catalogue.Find(6));
    EXPECT_NE(nullptr, catalogue.Find(5));
}

// Keys above the first section apply to each column of the file, and a section then overrides them
// for its own column. T1 thus takes its units and minimum from the top and its maximum from [T1].
TEST(FileCatalogue, SidecarAttributesForTheFileAndItsColumns)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.Write(L"tanks.csv", "time,T1,T2,Name\n2020-01-01T00:00:00Z,1,2,x\n"));
    ASSERT_TRUE(folder.Write(L"tanks.ini", "# plant tanks\n"
                                           "units = degC\n"
                                           "Normal Minimum = -10\n"
                                           "\n"
                                           "[T1]\n"
                                           "description = Tank 1 temperature\n"
                                           "normal maximum = 90\n"
                                           "stepped = yes\n"
                                           "[T2]\n"
                                           "units = bar ; not a comment\n"
                                           "normal maximum = high\n"
                                           "colour = red\n"
                                           "[T3]\n"));
    CKeptLog log;
    COpcFileCatalogue catalogue(log);
    ASSERT_TRUE(catalogue.Load(folder.Path()));
    ASSERT_EQ(3u, catalogue.Items().size());
    const OpcItemAttributes& t1 = catalogue.Find(1)->attributes;
    EXPECT_EQ(L"Tank 1 temperature", t1.description);
    EXPECT_EQ(L"degC", t1.units);
    EXPECT_TRUE(t1.hasMinimum && t1.minimum == -10.0);
    EXPECT_TRUE(t1.hasMaximum && t1.maximum == 90.0);
    EXPECT_TRUE(t1.stepped);
    const OpcItemAttributes& t2 = catalogue.Find(2)->attributes;
    // A '#' starts a comment at the beginning of a line, but ';' after a value stays part of the
    // value. The column's own units also replace the file's degC.
    EXPECT_EQ(L"bar ; not a comment", t2.units);
    // Without a description in the sidecar, one is made from the column and file names.
    EXPECT_EQ(L"T2 in tanks.csv", t2.description);
    // The maximum given as "high" is refused, which leaves the attribute unset rather than 0; the
    // other keys of the section still count.
    EXPECT_FALSE(t2.hasMaximum);
    EXPECT_FALSE(t2.stepped);
    // The type follows the cells, not the sidecar: T1 holds 1 and is served as a double, Name
    // holds x and is served as a string.
    EXPECT_EQ(VT_R8, catalogue.DataType(1));
    EXPECT_EQ(VT_BSTR, catalogue.DataType(3));
    EXPECT_TRUE(log.Has("tanks.ini:11: normal maximum is not a number"));
    EXPECT_TRUE(log.Has("tanks.ini:12: not a known 'key = value' line"));
    EXPECT_TRUE(log.Has("tanks.ini:13: no column 'T3' in the file"));
}

TEST(FileCatalogue, BadFilesAreReportedAndTheRestIsServed)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.Write(L"a\\good.csv",
                             "time,value\n2020-01-01T00:00:00Z,1\nnot,a,line\n2020-01-01T00:00:01Z,x\n"));
    // The three escaped bytes are the UTF-8 byte order mark. A hex escape runs on over hex digits,
    // so text placed directly after \xBF must not begin with 0-9 or a-f.
    ASSERT_TRUE(folder.Write(L"a\\shapeless.csv", "\xEF\xBB\xBFjust a title\n"));
    CKeptLog log;
    COpcFileCatalogue catalogue(log);
    // Load still succeeds: a file that cannot be used costs only its own items.
    ASSERT_TRUE(catalogue.Load(folder.Path()));
    EXPECT_EQ((std::vector<std::wstring>{L"a_good"}), ItemIds(catalogue));
    EXPECT_TRUE(log.Has("a\\good.csv:3: skipped: more fields than the first line"));
    EXPECT_TRUE(log.Has("a\\good.csv:4: skipped: 'value' is not a number"));
    EXPECT_TRUE(log.Has("a\\shapeless.csv: line 1: the header names no value column; not served"));
}

TEST(FileCatalogue, FoldersThatCannotBeServed)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.Write(L"file.csv", kLong));
    // Both paths make Load fail, each with a message that starts from the name at fault.
    const struct { std::wstring path; const char* message; } cases[] = {
        {folder / L"missing", "missing: "},
        {folder / L"file.csv", "file.csv: is not a folder"},
    };
    for (const auto& c : cases)
    {
        // A new log and catalogue for each case, so a message left by one path cannot satisfy the
        // check for the next.
        CKeptLog log;
        COpcFileCatalogue catalogue(log);
        EXPECT_FALSE(catalogue.Load(c.path));
        EXPECT_TRUE(log.Has(c.message)) << c.message;
        EXPECT_TRUE(catalogue.Items().empty());
    }
    CScratchFolder empty;
    CKeptLog log;
    COpcFileCatalogue catalogue(log);
    // An empty folder is not a failure: Load returns true and only the log tells that there is
    // nothing to serve.
    EXPECT_TRUE(catalogue.Load(empty.Path()));
    EXPECT_TRUE(log.Has("holds no CSV file with values to serve"));
}

// A zero start or end means open. The result always has low before high, with fromHigh giving the
// direction: 20 to 10 becomes 10 to 20 read from the high end, and an end of 20 without a start is
// read backwards from 20.
TEST(FileHostHandlers, RangesOfReadsInEitherDirectionAndOpenEnds)
{
    const ULONGLONG kOpen = 0x7FFFFFFFFFFFFFFFULL;
    const struct { ULONGLONG start, end; bool asks; OpcFileRange range; } cases[] = {
        {10, 20, true, {10, 20, false}},
        {20, 10, true, {10, 20, true}},
        {10, 0, true, {10, kOpen, false}},
        {0, 20, true, {0, 20, true}},
        {0, 0, false, {}},
    };
    for (const auto& c : cases)
    {
        OpcFileRange range = {};
        ASSERT_EQ(c.asks, COpcFileHostHandlers::ResolveRange(c.start, c.end, range)) << c.start << " " << c.end;
        // With both ends open there is no range to ask for, and the content of range is then not
        // checked.
        if (!c.asks) continue;
        EXPECT_EQ(c.range.low, range.low);
        EXPECT_EQ(c.range.high, range.high);
        EXPECT_EQ(c.range.fromHigh, range.fromHigh);
    }
}

} // namespace
