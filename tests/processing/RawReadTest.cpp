/*
 * Checks raw reads of one item's stored values: which rows come back for a range, a limit and a
 * skip count, and what the caller then owns. Most cases are rows of one table; a case fills a
 * fresh value set, runs one read through a helper that copies the rows out and frees the task
 * memory, and compares them with minute offsets. The tests after the table cover equal timestamps,
 * late records, the ten thousand cap, continuations and lack of memory. Those tests call the read
 * directly where they need the returned item itself, and then free its arrays themselves.
 */
#include "processing/OpcHdaItemValues.h"
#include "support/TaskMemoryCheck.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <vector>

namespace
{
    // Times are FILETIME ticks of 100 ns, so 600000000 of them make 60 seconds.
    const LONGLONG MINUTE = 600000000LL;
    const LONGLONG T0 = 133000000000000000LL;  // 10:00 of some day

    // Negative offsets are valid: At(-1) is one minute before T0, used for bounds that lie ahead
    // of the data.
    LONGLONG At(int minutes) { return T0 + minutes * MINUTE; }

    struct Row
    {
        LONGLONG time;
        DWORD quality;
        VARTYPE vt;
        double value;
    };

    // The rows are copies, so they stay valid after the read's arrays have been freed.
    struct RawResult
    {
        HRESULT hr;
        std::vector<Row> rows;
    };

    // Item values with one good VT_R8 per minute offset; the value is the offset.
    std::unique_ptr<COpcHdaItemValues> Values(const std::vector<int>& minutes)
    {
        // The second argument sets the starting capacity, not the final count: a record that
        // Append refuses leaves fewer entries, and the result of Append is not looked at here.
        std::unique_ptr<COpcHdaItemValues> values(new COpcHdaItemValues(nullptr, static_cast<DWORD>(minutes.size())));
        for (int m : minutes)
        {
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_R8;
            v.dblVal = m;
            values->Append(v, At(m), OPC_QUALITY_GOOD);
        }
        return values;
    }

    // Runs one read and takes over what it returns: values are cleared after copying, then the
    // three arrays are freed. Checks on empty answers sit here so that each table case gets them
    // too.
    RawResult Read(COpcHdaItemValues& values, ULONGLONG start, ULONGLONG end, DWORD numValues, bool bounds,
                   DWORD skip = 0)
    {
        OPCHDA_ITEM item;
        // The garbage pattern shows whether the read sets the whole item itself. A count or
        // pointer left untouched would be 0xCD bytes instead of a zero that looks right by luck.
        memset(&item, 0xCD, sizeof(item));
        RawResult result;
        result.hr = values.ReadRaw(start, end, numValues, bounds, skip, item);
        for (DWORD i = 0; i < item.dwCount; ++i)
        {
            VARIANT& v = item.pvDataValues[i];
            // The double is taken only from a VT_R8; a missing bound is VT_EMPTY, whose union
            // content means nothing, so it gets 0.0.
            result.rows.push_back(Row{FileTimeToTicks(item.pftTimeStamps[i]), item.pdwQualities[i], v.vt,
                                      v.vt == VT_R8 ? v.dblVal : 0.0});
            // Freeing the array does not release what a value owns, so the value is cleared first.
            VariantClear(&v);
        }
        // An empty answer has null arrays, not zero-length ones. CoTaskMemFree accepts null, so
        // the frees below need no condition.
        if (item.dwCount == 0)
        {
            EXPECT_EQ(nullptr, item.pftTimeStamps);
            EXPECT_EQ(nullptr, item.pdwQualities);
            EXPECT_EQ(nullptr, item.pvDataValues);
        }
        CoTaskMemFree(item.pftTimeStamps);
        CoTaskMemFree(item.pdwQualities);
        CoTaskMemFree(item.pvDataValues);
        return result;
    }

    // Expected row: a raw value at minute m, or a missing bound stamped at minute m.
    struct Expect
    {
        int minute;
        bool bound;
    };
    Expect V(int m) { return Expect{m, false}; }
    Expect NoBound(int m) { return Expect{m, true}; }

    void ExpectRows(const RawResult& result, const std::vector<Expect>& expected)
    {
        // The size must match before the loop indexes both lists. A failure here leaves this
        // helper only, and the calling test goes on.
        ASSERT_EQ(expected.size(), result.rows.size());
        for (size_t i = 0; i < expected.size(); ++i)
        {
            const Row& row = result.rows[i];
            EXPECT_EQ(At(expected[i].minute), row.time) << "row " << i;
            if (expected[i].bound)
            {
                // A missing bound is a row of its own: it carries the requested time, no value,
                // and exactly this quality.
                EXPECT_EQ(static_cast<DWORD>(OPCHDA_NOBOUND), row.quality) << "row " << i;
                EXPECT_EQ(VT_EMPTY, row.vt) << "row " << i;
            }
            else
            {
                // The comparison is exact, so the stored quality has to come back without added
                // flag bits.
                EXPECT_EQ(static_cast<DWORD>(OPC_QUALITY_GOOD), row.quality) << "row " << i;
                EXPECT_EQ(VT_R8, row.vt) << "row " << i;
                // The value repeats the minute, which exposes a value delivered under another
                // entry's timestamp.
                EXPECT_EQ(expected[i].minute, row.value) << "row " << i;
            }
        }
    }
}

// One read and its whole expected answer. The result code is compared exactly because S_OK,
// OPC_S_MOREDATA and OPC_S_NODATA are all success codes that SUCCEEDED cannot tell apart.
struct RawCase
{
    const char* name;
    std::vector<int> data;
    int start;   // minutes; INT_MIN = not given (0)
    int end;
    DWORD numValues;
    bool bounds;
    DWORD skip;
    HRESULT hr;
    std::vector<Expect> rows;
};

class RawReadTest : public ::testing::TestWithParam<RawCase>
{
};

namespace
{
    const int NONE = INT_MIN;
    // A time that is not given reaches the read as 0. The marker must be caught before At, which
    // would otherwise turn it into a huge unsigned time.
    ULONGLONG Time(int minutes) { return minutes == NONE ? 0 : static_cast<ULONGLONG>(At(minutes)); }
}

TEST_P(RawReadTest, Selects)
{
    const RawCase& c = GetParam();
    std::unique_ptr<COpcHdaItemValues> values = Values(c.data);
    RawResult result = Read(*values, Time(c.start), Time(c.end), c.numValues, c.bounds, c.skip);
    EXPECT_EQ(c.hr, result.hr);
    ExpectRows(result, c.rows);
}

// The end is excluded in both directions unless bounds are asked for. With data 0 to 3, range 0 to
// 3 and limit 2, the answer is 0 and 1 with more data; skipping 2 then yields the remaining 2 and
// S_OK. Bounds count against the limit: 0, 1, 2 fill a limit of 3 while the missing bound at 3 is
// still due, so more data is reported. With an open end the limit is the request's own end, so
// reaching it is S_OK. The names become test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Selection, RawReadTest,
    ::testing::Values(
        RawCase{"ForwardExcludesEnd", {0, 1, 2}, 0, 2, 0, false, 0, S_OK, {V(0), V(1)}},
        RawCase{"ForwardWithBounds", {0, 1, 2}, 0, 2, 0, true, 0, S_OK, {V(0), V(1), V(2)}},
        RawCase{"MissingStartBound", {0, 1, 2}, -1, 2, 0, true, 0, S_OK, {NoBound(-1), V(0), V(1), V(2)}},
        RawCase{"MissingEndBound", {0, 1, 2}, 1, 3, 0, true, 0, S_OK, {V(1), V(2), NoBound(3)}},
        RawCase{"BoundsAroundAGap", {0, 5}, 2, 4, 0, true, 0, S_OK, {V(0), V(5)}},
        RawCase{"BackwardWithoutBounds", {0, 1, 2}, 2, 0, 0, false, 0, S_OK, {V(2), V(1)}},
        RawCase{"BackwardWithBounds", {0, 1, 2}, 2, 0, 0, true, 0, S_OK, {V(2), V(1), V(0)}},
        RawCase{"BackwardMissingBounds", {0, 1, 2}, 3, -1, 0, true, 0, S_OK, {NoBound(3), V(2), V(1), V(0), NoBound(-1)}},
        RawCase{"LimitCuts", {0, 1, 2, 3}, 0, 3, 2, false, 0, OPC_S_MOREDATA, {V(0), V(1)}},
        RawCase{"Continuation", {0, 1, 2, 3}, 0, 3, 2, false, 2, S_OK, {V(2)}},
        RawCase{"LimitMetExactly", {0, 1, 2}, 0, 3, 3, false, 0, S_OK, {V(0), V(1), V(2)}},
        RawCase{"LimitWithBoundsIsIncomplete", {0, 1, 2}, 0, 3, 3, true, 0, OPC_S_MOREDATA, {V(0), V(1), V(2)}},
        RawCase{"LimitBackward", {0, 1, 2, 3}, 3, 0, 2, false, 0, OPC_S_MOREDATA, {V(3), V(2)}},
        RawCase{"LimitBackwardNothingLeft", {1, 2, 3}, 3, 0, 3, false, 0, S_OK, {V(3), V(2), V(1)}},
        RawCase{"SameStartAndEnd", {0, 1, 2}, 1, 1, 0, false, 0, S_OK, {V(1)}},
        RawCase{"SameStartAndEndNoEntry", {0, 2}, 1, 1, 0, true, 0, OPC_S_NODATA, {}},
        RawCase{"NoDataWithoutBounds", {}, 0, 5, 0, false, 0, OPC_S_NODATA, {}},
        RawCase{"NoDataWithBounds", {}, 0, 5, 0, true, 0, S_OK, {NoBound(0), NoBound(5)}},
        RawCase{"OpenEndForward", {0, 1, 2}, 1, NONE, 0, false, 0, S_OK, {V(1), V(2)}},
        RawCase{"OpenEndForwardUnlimited", {0, 1, 2, 3, 4, 5, 6}, 1, NONE, 0, false, 0, S_OK,
                {V(1), V(2), V(3), V(4), V(5), V(6)}},
        RawCase{"OpenEndForwardLimited", {0, 1, 2, 3}, 1, NONE, 2, false, 0, S_OK, {V(1), V(2)}},
        RawCase{"OpenStartBackward", {0, 1, 2}, NONE, 1, 0, false, 0, S_OK, {V(1), V(0)}},
        // An open end has no ending bound, whether or not values follow the start.
        RawCase{"OpenEndBoundsPastTheData", {0, 1, 2}, 5, NONE, 3, true, 0, S_OK, {V(2)}},
        RawCase{"OpenEndBoundsRunningOut", {0, 1, 2}, 1, NONE, 5, true, 0, S_OK, {V(1), V(2)}},
        RawCase{"OpenStartBoundsBeforeTheData", {5, 6}, NONE, 2, 3, true, 0, S_OK, {V(5)}},
        RawCase{"NothingInRange", {0, 9}, 2, 4, 0, false, 0, OPC_S_NODATA, {}},
        RawCase{"ContinuationPastEverything", {0, 1}, 0, 2, 2, false, 5, S_OK, {}}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// The value is the entry's position, so order within the run of equal times is visible. Entry 3
// lies on the excluded end, which leaves three rows.
TEST(RawReadEntriesTest, EqualTimestampsComeInStoredOrder)
{
    // Room for three but four entries follow, so the last one also needs the buffer to grow.
    COpcHdaItemValues values(nullptr, 3);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    const LONGLONG times[] = {At(0), At(1), At(1), At(2)};
    for (LONG i = 0; i < 4; ++i)
    {
        v.lVal = i;
        values.Append(v, times[i], OPC_QUALITY_GOOD);
    }
    OPCHDA_ITEM item = {};
    ASSERT_EQ(S_OK, values.ReadRaw(At(0), At(2), 0, false, 0, item));
    ASSERT_EQ(3u, item.dwCount);
    for (LONG i = 0; i < 3; ++i) EXPECT_EQ(i, item.pvDataValues[i].lVal);

    // Backward from the run's time delivers every value of the run, newest first.
    OPCHDA_ITEM back = {};
    // Entries 1 and 2 share the start time and both belong to the answer, last stored first; entry
    // 0 lies on the excluded end.
    ASSERT_EQ(S_OK, values.ReadRaw(At(1), At(0), 0, false, 0, back));
    ASSERT_EQ(2u, back.dwCount);
    EXPECT_EQ(2, back.pvDataValues[0].lVal);
    EXPECT_EQ(1, back.pvDataValues[1].lVal);
    // VT_I4 values own no memory, so freeing the arrays is enough.
    for (OPCHDA_ITEM* r : {&item, &back})
    {
        CoTaskMemFree(r->pftTimeStamps);
        CoTaskMemFree(r->pdwQualities);
        CoTaskMemFree(r->pvDataValues);
    }
}

// Minute 1 arrives after minute 2 and is refused when appended, so the read cannot deliver it.
// Minute 3 shows that a refusal does not block later records.
TEST(RawReadEntriesTest, OutOfOrderRecordIsNotInTheBuffer)
{
    std::unique_ptr<COpcHdaItemValues> values = Values({0, 2, 1, 3});
    RawResult result = Read(*values, At(0), At(9), 0, false);
    EXPECT_EQ(S_OK, result.hr);
    ExpectRows(result, {V(0), V(2), V(3)});
}

// Ticks start at 1 because a start of 0 would mean that no start is given. A limit of 0 asks for
// everything, yet the answer stops at 10000 of the 10005 values and reports more data.
TEST(RawReadEntriesTest, LimitNeverExceedsTenThousand)
{
    COpcHdaItemValues values(nullptr, 10005);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    for (LONGLONG i = 1; i <= 10005; ++i) values.Append(v, i, OPC_QUALITY_GOOD);
    OPCHDA_ITEM item = {};
    EXPECT_EQ(OPC_S_MOREDATA, values.ReadRaw(1, 20000, 0, false, 0, item));
    EXPECT_EQ(10000u, item.dwCount);
    CoTaskMemFree(item.pftTimeStamps);
    CoTaskMemFree(item.pdwQualities);
    CoTaskMemFree(item.pvDataValues);

    OPCHDA_ITEM capped = {};
    // A larger limit is cut to the same cap, and bounds get no extra room: the entry at tick 1
    // lies on the start and takes one of the 10000 places.
    EXPECT_EQ(OPC_S_MOREDATA, values.ReadRaw(1, 20000, 50000, true, 0, capped));
    EXPECT_EQ(10000u, capped.dwCount);
    CoTaskMemFree(capped.pftTimeStamps);
    CoTaskMemFree(capped.pdwQualities);
    CoTaskMemFree(capped.pvDataValues);
}

// The cap is on one answer: a continuation skips what earlier answers carried and
// takes its own share, so every value of a long range arrives exactly once.
TEST(RawReadEntriesTest, ContinuationsGoOnPastTenThousand)
{
    const LONGLONG total = 25003;
    COpcHdaItemValues values(nullptr, static_cast<DWORD>(total));
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    // Value and timestamp are both the one-based position, so either one tells where a chunk
    // begins or ends.
    for (LONGLONG i = 1; i <= total; ++i)
    {
        v.lVal = static_cast<LONG>(i);
        values.Append(v, i, OPC_QUALITY_GOOD);
    }
    struct Case { DWORD numValues; std::vector<DWORD> chunks; };
    // The chunks of a case add up to 25003: four of 6000 make 24000 and leave 1003, while a limit
    // of 0 behaves like 10000.
    const Case cases[] = {{0, {10000, 10000, 5003}}, {6000, {6000, 6000, 6000, 6000, 1003}}, {10000, {10000, 10000, 5003}}};
    for (const Case& c : cases)
    {
        DWORD delivered = 0;
        for (size_t k = 0; k < c.chunks.size(); ++k)
        {
            OPCHDA_ITEM item = {};
            // The end is excluded, so it lies one tick past the last value. The skip count is the
            // number of values delivered so far, not the number of chunks.
            HRESULT hr = values.ReadRaw(1, total + 1, c.numValues, false, delivered, item);
            EXPECT_EQ(k + 1 < c.chunks.size() ? OPC_S_MOREDATA : S_OK, hr) << c.numValues << " chunk " << k;
            ASSERT_EQ(c.chunks[k], item.dwCount) << c.numValues << " chunk " << k;
            // After 10000 delivered values the next chunk must start with 10001 and end at 20000;
            // a gap or an overlap would shift one of these.
            EXPECT_EQ(static_cast<LONG>(delivered + 1), item.pvDataValues[0].lVal);
            EXPECT_EQ(static_cast<LONGLONG>(delivered + item.dwCount), FileTimeToTicks(item.pftTimeStamps[item.dwCount - 1]));
            delivered += item.dwCount;
            CoTaskMemFree(item.pftTimeStamps);
            CoTaskMemFree(item.pdwQualities);
            CoTaskMemFree(item.pvDataValues);
        }
        EXPECT_EQ(static_cast<DWORD>(total), delivered);
    }
}

// OLE Automation's own export (not in the SDK headers): freed strings are given
// back to the task allocator at once instead of being cached, so counts add up.
extern "C" void SetOaNoCache(void);  // no arguments: either calling convention

// Out of memory never passes as data: a read either carries every value, strings
// included, or fails the item with nothing left allocated.
TEST(RawReadEntriesTest, OutOfMemoryFailsTheItemInsteadOfEmptyingValues)
{
    SetOaNoCache();
    CTaskMemoryCheck memory;
    // Without a registered checker the counts below would prove nothing, so the test stops here.
    ASSERT_TRUE(memory.IsRegistered());
    const wchar_t* const texts[] = {L"first", L"second", L"third"};
    COpcHdaItemValues values(nullptr, 3);
    // The strings are stored before any allocation is refused, so the refusals hit the read and
    // not the setup.
    for (LONG i = 0; i < 3; ++i)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(texts[i]);
        values.Append(v, At(i), OPC_QUALITY_GOOD);
        VariantClear(&v);
    }
    size_t refusals = memory.RefuseEachAllocation(
        [&] {
            OPCHDA_ITEM item;
            memset(&item, 0xCD, sizeof(item));
            // The stored strings are outstanding as well, so a failed read is measured against
            // this count and not against zero.
            const size_t before = memory.Outstanding();
            // A throw leaves this value in place, so a thrown and a returned failure go through
            // the same checks.
            HRESULT hr = E_OUTOFMEMORY;
            try
            {
                hr = values.ReadRaw(At(0), At(3), 0, false, 0, item);
            }
            catch (const std::bad_alloc&)
            {
                // A value's copy throws; the arrays' allocation answers the same.
            }
            if (FAILED(hr))
            {
                EXPECT_EQ(E_OUTOFMEMORY, hr);
                // Even when a value's copy throws, the item must have been reset from the garbage
                // pattern. EXPECT is used because ASSERT returns nothing, which a lambda returning
                // HRESULT does not allow.
                EXPECT_EQ(0u, item.dwCount);
                EXPECT_EQ(nullptr, item.pvDataValues);
                EXPECT_EQ(before, memory.Outstanding()) << memory.Describe();
                return hr;
            }
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(3u, item.dwCount);
            for (DWORD i = 0; i < item.dwCount; ++i)
            {
                EXPECT_EQ(VT_BSTR, item.pvDataValues[i].vt) << i;
                // The failed expectation above does not stop the run, so the type is tested again
                // before the pointer is read.
                if (item.pvDataValues[i].vt == VT_BSTR)
                {
                    EXPECT_STREQ(texts[i], item.pvDataValues[i].bstrVal);
                }
                VariantClear(&item.pvDataValues[i]);
            }
            CoTaskMemFree(item.pftTimeStamps);
            CoTaskMemFree(item.pdwQualities);
            CoTaskMemFree(item.pvDataValues);
            return hr;
        },
        [](HRESULT hr, bool refused) { EXPECT_EQ(refused, FAILED(hr)); });
    EXPECT_GE(refusals, 3u);  // the three arrays at least
}
