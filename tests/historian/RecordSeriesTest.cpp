// How pages of host records join at their seams: the run repeated at the seam
// time is dropped as far as the series already holds it, the rest of the run
// and everything new are kept, whatever lies on the other side of the seam.
#include "historian/OpcHdaRecordPage.h"
#include "historian/OpcHdaRecordSeries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Records as (time, value) pairs; the value is a VT_I4.
using Records = std::vector<std::pair<LONGLONG, LONG>>;

void Fill(COpcHdaRecordSeries& series, const Records& records)
{
    for (const auto& r : records)
    {
        VARIANT value;
        value.vt = VT_I4;
        value.lVal = r.second;
        ASSERT_TRUE(series.Add(r.first, 0xC0, value));
    }
}

Records Contents(const COpcHdaRecordSeries& series)
{
    Records records;
    for (size_t i = 0; i < series.GetCount(); ++i) records.emplace_back(series[i].time, series[i].value.lVal);
    return records;
}

TEST(RecordSeries, PagesJoinAtTheirSeamsWithoutRepeats)
{
    struct Case
    {
        const char* name;
        bool after;
        Records held;
        Records page;
        size_t joined;
        Records result;
    } cases[] = {
        {"forward: the seam's run repeated, then new", true, {{10, 1}, {20, 2}}, {{20, 2}, {30, 3}}, 1,
         {{10, 1}, {20, 2}, {30, 3}}},
        {"forward: a run cut by the cap goes on", true, {{10, 1}, {20, 2}, {20, 3}}, {{20, 2}, {20, 3}, {20, 4}, {30, 5}},
         2, {{10, 1}, {20, 2}, {20, 3}, {20, 4}, {30, 5}}},
        {"forward: neighbours before the seam are dropped", true, {{10, 1}, {20, 2}}, {{5, 9}, {10, 1}, {20, 2}}, 0,
         {{10, 1}, {20, 2}}},
        {"forward: into an empty series everything joins", true, {}, {{5, 9}, {5, 8}}, 2, {{5, 9}, {5, 8}}},
        {"backward: the seam's run repeated, then earlier", false, {{20, 2}, {30, 3}}, {{10, 1}, {20, 2}}, 1,
         {{10, 1}, {20, 2}, {30, 3}}},
        {"backward: a run cut by the cap goes on at its start", false, {{20, 3}, {20, 4}, {30, 5}},
         {{10, 1}, {20, 2}, {20, 3}, {20, 4}}, 2, {{10, 1}, {20, 2}, {20, 3}, {20, 4}, {30, 5}}},
        {"backward: neighbours after the seam are dropped", false, {{20, 2}, {30, 3}}, {{20, 2}, {30, 3}, {40, 4}}, 0,
         {{20, 2}, {30, 3}}},
    };
    // Each page filled as a handler call fills it; a forward one's records go
    // straight onto the series' end.
    for (const Case& c : cases)
    {
        COpcHdaRecordSeries series;
        Fill(series, c.held);
        COpcHdaRecordPage page(series, c.after);
        page.Open();
        for (const auto& r : c.page)
        {
            VARIANT value;
            value.vt = VT_I4;
            value.lVal = r.second;
            ASSERT_TRUE(page.Add(r.first, 0xC0, value));
        }
        EXPECT_EQ(c.page.size(), page.GetCount()) << c.name;
        EXPECT_EQ(c.page.front().first, page.FirstTime()) << c.name;
        EXPECT_EQ(c.page.back().first, page.LastTime()) << c.name;
        EXPECT_EQ(c.joined, page.Join()) << c.name;
        EXPECT_EQ(c.result, Contents(series)) << c.name;
    }
}

TEST(RecordSeries, APageRefusesRecordsEarlierThanItsLast)
{
    for (bool forward : {true, false})
    {
        COpcHdaRecordSeries series;
        COpcHdaRecordPage page(series, forward);
        page.Open();
        VARIANT value;
        value.vt = VT_I4;
        value.lVal = 1;
        EXPECT_TRUE(page.Add(20, 0xC0, value));
        EXPECT_FALSE(page.Add(10, 0xC0, value));
        EXPECT_TRUE(page.Add(20, 0xC0, value));
        EXPECT_EQ(2u, page.GetCount());
        EXPECT_EQ(2u, page.Join());
        EXPECT_EQ((Records{{20, 1}, {20, 1}}), Contents(series));
    }
}

TEST(RecordSeries, KeepsOnlyWhatLiesWithinAndRefusesTimesOutOfOrder)
{
    COpcHdaRecordSeries series;
    Fill(series, {{10, 1}, {20, 2}, {20, 3}, {30, 4}, {40, 5}});
    VARIANT value;
    value.vt = VT_I4;
    value.lVal = 6;
    EXPECT_FALSE(series.Add(35, 0xC0, value)) << "earlier than the last record";
    EXPECT_EQ(3u, series.CountAtOrBefore(20));
    EXPECT_EQ(4u, series.CountAtOrAfter(20));
    series.KeepWithin(20, 30);
    EXPECT_EQ((Records{{20, 2}, {20, 3}, {30, 4}}), Contents(series));
}

TEST(RecordSeries, ManyBlocksGrownAtBothEndsKeepTheirOrder)
{
    // Pages joined after and before, each longer than a block, then trimmed at
    // either end across block borders: every record in time order, once.
    const LONG block = static_cast<LONG>(COpcHdaRecordSeries::BLOCK_RECORDS);
    struct Case
    {
        const char* name;
        LONG after, before;  // records joined after 0, and before it
        LONG from, to;       // kept within [from, to]
    } cases[] = {
        {"after only, trimmed inside the first and last blocks", 3 * block + 5, 0, 7, 2 * block + 3},
        {"before only, trimmed at block borders", 0, 2 * block, -2 * block + block, -1},
        {"both ends, trimmed to one record", block + 1, block + 1, 0, 0},
        {"both ends, trimmed to nothing", block, block, 5 * block, 6 * block},
    };
    for (const Case& c : cases)
    {
        COpcHdaRecordSeries series;
        COpcHdaRecordSeries page;
        Records after, before;
        for (LONG t = 0; t < c.after; ++t) after.emplace_back(t, t);
        for (LONG t = -c.before; t < 0; ++t) before.emplace_back(t, t);
        Fill(series, after);
        Fill(page, before);
        series.JoinBefore(page);
        EXPECT_TRUE(page.IsEmpty()) << c.name;
        ASSERT_EQ(static_cast<size_t>(c.after + c.before), series.GetCount()) << c.name;

        series.KeepWithin(c.from, c.to);
        Records expected;
        for (LONG t = std::max(c.from, -c.before); t <= std::min(c.to, c.after - 1); ++t) expected.emplace_back(t, t);
        EXPECT_EQ(expected, Contents(series)) << c.name;

        Fill(series, {{10 * block, 1}});
        EXPECT_EQ(10 * block, series.LastTime()) << c.name << ": the series grows on after a trim";
    }
}

} // namespace
