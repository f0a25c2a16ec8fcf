/*
 * Checks the time-ordered buffer that stores historian values, and the item and attribute
 * collections that are filled through the same kind of append. The buffer tests cover order,
 * growth, insertion, removal, searches and who owns a string, including what remains after memory
 * is refused. The item tests follow the summary of first, last and good entries, which is computed
 * on request, and the walks to the nearest good entry, which must notice changes at once. Mostly
 * the stored number is the entry's position in the input, so a value that moved without its
 * timestamp shows up.
 */
#include "processing/OpcHdaAttributeValues.h"
#include "processing/OpcHdaItemValues.h"
#include "support/TaskMemoryCheck.h"

#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <functional>
#include <vector>

namespace
{
    // A VT_R8 owns no memory, so callers can pass the result on or drop it without VariantClear.
    VARIANT Double(double value)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_R8;
        v.dblVal = value;
        return v;
    }

    // A buffer holding one VT_R8 per timestamp, value = position in the list.
    void Fill(COpcHdaValueBuffer& buffer, const std::vector<LONGLONG>& times)
    {
        // The times must not decrease, or Append refuses one and the assertion fails. That ends
        // this helper but not the calling test.
        for (size_t i = 0; i < times.size(); ++i)
        {
            ASSERT_TRUE(buffer.Append(times[i], Double(static_cast<double>(i)), OPC_QUALITY_GOOD));
        }
    }

    // Reads the double without looking at the type, so it fits only entries known to hold a VT_R8.
    double ValueOf(const COpcHdaValueBuffer& buffer, LONG i) { return buffer[i].value.dblVal; }
}

// A fresh entry says that there is no data instead of carrying a zero quality, which would read as
// an ordinary bad value.
TEST(ValueBufferTest, FreshEntryIsEmptyWithNoData)
{
    OpcHdaValueEntry entry;
    OpcHdaValueEntry::Fresh(entry);
    EXPECT_EQ(VT_EMPTY, entry.value.vt);
    EXPECT_EQ(0u, entry.timestamp.dwLowDateTime);
    EXPECT_EQ(0u, entry.timestamp.dwHighDateTime);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_NODATA), entry.quality);
}

// The rule compares with the last stored time: after 10 and 30, a 20 is refused and leaves no
// trace, while a second 30 is kept behind the first with its own value and quality.
TEST(ValueBufferTest, AppendRefusesEarlierTimestampsAndKeepsEqualOnes)
{
    COpcHdaValueBuffer buffer;
    EXPECT_TRUE(buffer.Append(10, Double(1), 0xC0));
    EXPECT_TRUE(buffer.Append(30, Double(2), 0xC0));
    EXPECT_FALSE(buffer.Append(20, Double(3), 0xC0));
    EXPECT_TRUE(buffer.Append(30, Double(4), 0x40));
    ASSERT_EQ(3u, buffer.GetCount());
    EXPECT_EQ(1.0, ValueOf(buffer, 0));
    EXPECT_EQ(2.0, ValueOf(buffer, 1));
    EXPECT_EQ(4.0, ValueOf(buffer, 2));
    EXPECT_EQ(0x40u, buffer.Quality(2));
    EXPECT_EQ(30, FileTimeToTicks(buffer[2].timestamp));
}

// Small arrays grow by sixteen, large ones by half again, so appends one at a
// time stay linear; what was stored keeps its place and order.
TEST(ValueBufferTest, GrowsGeometricallyFromTheReservedCapacity)
{
    struct Case { DWORD reserved; DWORD grown; };
    // From 3 the step of sixteen gives 19, and from 1000 half again gives 1500. At 32 both rules
    // give 48, so this case sits where one takes over from the other.
    const Case cases[] = {{3, 19}, {32, 48}, {1000, 1500}};
    for (const Case& c : cases)
    {
        COpcHdaValueBuffer buffer;
        ASSERT_TRUE(buffer.Reserve(c.reserved));
        // Filling exactly to the reserved size must not change the capacity; the append after it
        // is the one that grows.
        for (DWORD i = 0; i < c.reserved; ++i) ASSERT_TRUE(buffer.Append(i, Double(i), 0xC0));
        EXPECT_EQ(c.reserved, buffer.GetCapacity());
        ASSERT_TRUE(buffer.Append(c.reserved, Double(-1), 0xC0));
        EXPECT_EQ(c.grown, buffer.GetCapacity()) << "from " << c.reserved;
        for (DWORD i = 0; i < c.reserved; ++i) ASSERT_EQ(static_cast<LONGLONG>(i), buffer.Timestamp(i));
        EXPECT_EQ(-1.0, ValueOf(buffer, static_cast<LONG>(c.reserved)));
    }
}

// Reserve sets the capacity and does not merely raise it: asking for 2 drops the third and fourth
// entries. With 0 the array of times is gone too, hence the null pointer.
TEST(ValueBufferTest, ReserveKeepsTheFirstEntriesAndZeroFrees)
{
    COpcHdaValueBuffer buffer;
    Fill(buffer, {1, 2, 3, 4});
    ASSERT_TRUE(buffer.Reserve(2));
    EXPECT_EQ(2u, buffer.GetCount());
    EXPECT_EQ(2u, buffer.GetCapacity());
    EXPECT_EQ(2, buffer.Timestamp(1));
    ASSERT_TRUE(buffer.Reserve(0));
    EXPECT_EQ(0u, buffer.GetCount());
    EXPECT_EQ(0u, buffer.GetCapacity());
    EXPECT_EQ(nullptr, buffer.GetTimes());
}

// An impossible size is answered with false, whereas memory that runs out during growth throws, as
// the next test shows. Callers have to handle both.
TEST(ValueBufferTest, ReserveBeyondAddressableSizeFailsAndChangesNothing)
{
    COpcHdaValueBuffer buffer;
    Fill(buffer, {1, 2});
    EXPECT_FALSE(buffer.Reserve(0xFFFFFFF0u));
    EXPECT_EQ(2u, buffer.GetCount());
    EXPECT_EQ(2, buffer.Timestamp(1));
}

// Growth that memory refuses throws and leaves the buffer as it was: the same
// records, times, values and capacity, and nothing allocated left behind.
TEST(ValueBufferTest, GrowthThatMemoryRefusesThrowsAndChangesNothing)
{
    CTaskMemoryCheck memory;
    ASSERT_TRUE(memory.IsRegistered());
    OpcHdaValueEntry entry;
    OpcHdaValueEntry::Fresh(entry);
    // The value owns nothing, so the same entry can be handed to Insert again in every round.
    entry.value = Double(9);
    // On a full buffer each of these needs a new allocation: four ask for one more place, the last
    // one for a capacity of 8.
    struct Case { const char* name; std::function<void(COpcHdaValueBuffer&)> grow; } cases[] = {
        {"Append", [](COpcHdaValueBuffer& b) { b.Append(40, Double(9), 0xC0); }},
        {"AppendTaking", [](COpcHdaValueBuffer& b) { VARIANT v = Double(9); b.AppendTaking(40, v, 0xC0); }},
        {"Insert", [&](COpcHdaValueBuffer& b) { b.Insert(15, entry); }},
        {"EnsureRoomFor", [](COpcHdaValueBuffer& b) { b.EnsureRoomFor(1); }},
        {"Reserve", [](COpcHdaValueBuffer& b) { b.Reserve(8); }},
    };
    for (const Case& c : cases)
    {
        // Each growth allocates the times, then the entries: either may be refused.
        for (size_t refused : {size_t(0), size_t(1)})
        {
            {
                // The inner block destroys the buffer before the outstanding count is compared
                // with zero.
                COpcHdaValueBuffer buffer;
                // Reserving 3 and storing 3 leaves no spare place. With Fill alone the first
                // append would grow the buffer to more, and the calls under test would not
                // allocate.
                ASSERT_TRUE(buffer.Reserve(3));
                Fill(buffer, {10, 20, 30});
                // The address is kept because equal content alone would not show that the old
                // array stayed in use. When the second allocation is refused, the new times
                // already exist but must not have replaced the old ones.
                const LONGLONG* times = buffer.GetTimes();
                memory.RefuseAllocation(refused);
                EXPECT_THROW(c.grow(buffer), std::bad_alloc) << c.name << " " << refused;
                // Refusing ends before the checks, and the result confirms that the chosen
                // allocation was really reached.
                EXPECT_TRUE(memory.StopRefusing()) << c.name << " " << refused;
                EXPECT_EQ(3u, buffer.GetCount()) << c.name;
                EXPECT_EQ(3u, buffer.GetCapacity()) << c.name;
                EXPECT_EQ(times, buffer.GetTimes()) << c.name;
                for (LONG i = 0; i < 3; ++i)
                {
                    EXPECT_EQ(10 * (i + 1), buffer.Timestamp(i)) << c.name;
                    EXPECT_EQ(static_cast<double>(i), ValueOf(buffer, i)) << c.name;
                }
            }
            // With the second allocation refused, this also catches a new array of times that was
            // left behind.
            EXPECT_EQ(0u, memory.Outstanding()) << c.name << " " << memory.Describe();
        }
    }
}

// The returned index is the position at the time of the call: 20 goes to 3, behind both equal
// times, 5 goes to 0, and 40 goes to 6 at the end of what are by then six entries. The time
// argument decides the place and the stored time; the entry's own timestamp is still zero.
TEST(ValueBufferTest, InsertGoesAfterTheRunOfEqualTimestamps)
{
    COpcHdaValueBuffer buffer;
    Fill(buffer, {10, 20, 20, 30});  // values 0..3
    OpcHdaValueEntry entry;
    OpcHdaValueEntry::Fresh(entry);
    entry.value = Double(9);
    EXPECT_EQ(3, buffer.Insert(20, entry));
    EXPECT_EQ(0, buffer.Insert(5, entry));
    EXPECT_EQ(6, buffer.Insert(40, entry));
    const double expected[] = {9, 0, 1, 2, 9, 3, 9};
    const LONGLONG times[] = {5, 10, 20, 20, 20, 30, 40};
    ASSERT_EQ(7u, buffer.GetCount());
    for (LONG i = 0; i < 7; ++i)
    {
        EXPECT_EQ(expected[i], ValueOf(buffer, i)) << i;
        EXPECT_EQ(times[i], buffer.Timestamp(i)) << i;
    }
}

// The arguments are a start and a count. Removing 2 from index 1 leaves 1, 4, 5; removing 100 from
// index 2 takes just the 5. A start past the end or a count of zero changes nothing.
TEST(ValueBufferTest, RemoveClampsToTheEnd)
{
    COpcHdaValueBuffer buffer;
    Fill(buffer, {1, 2, 3, 4, 5});
    buffer.Remove(1, 2);
    ASSERT_EQ(3u, buffer.GetCount());
    EXPECT_EQ(4, buffer.Timestamp(1));
    buffer.Remove(2, 100);
    EXPECT_EQ(2u, buffer.GetCount());
    buffer.Remove(5, 1);
    buffer.Remove(0, 0);
    EXPECT_EQ(2u, buffer.GetCount());
}

// On a hit, lo and hi are the first and last index of the run, both included. On a miss they are
// the neighbours, with -1 on a side that has none: 15 lies between indexes 0 and 1, and 35 gives 4
// and -1.
TEST(ValueBufferTest, FindReturnsRunsAndNeighbours)
{
    COpcHdaValueBuffer buffer;
    Fill(buffer, {10, 20, 20, 20, 30});
    struct Case { LONGLONG t; bool found; LONG lo; LONG hi; };
    const Case cases[] = {
        {5, false, -1, 0},   // before the first
        {10, true, 0, 0},
        {15, false, 0, 1},
        {20, true, 1, 3},    // the whole run
        {25, false, 3, 4},
        {30, true, 4, 4},
        {35, false, 4, -1},  // after the last
    };
    for (const Case& c : cases)
    {
        // Starting from 99 shows that both outputs are written on a miss as well.
        LONG lo = 99, hi = 99;
        EXPECT_EQ(c.found, buffer.Find(c.t, lo, hi)) << c.t;
        EXPECT_EQ(c.lo, lo) << c.t;
        EXPECT_EQ(c.hi, hi) << c.t;
    }
    COpcHdaValueBuffer empty;
    LONG lo = 0, hi = 0;
    EXPECT_FALSE(empty.Find(10, lo, hi));
    EXPECT_EQ(-1, lo);
    EXPECT_EQ(-1, hi);
}

// Exact and at-or-after searches give the first entry of a run, at-or-before gives the last. For
// 20 that is 1, 1 and 3, so a range built from the two directed searches covers the whole run.
TEST(ValueBufferTest, DirectedSearchesPickTheRightEndOfARun)
{
    COpcHdaValueBuffer buffer;
    Fill(buffer, {10, 20, 20, 20, 30});
    // The smallest and largest possible times are included because a search that stepped a tick
    // beyond its argument would overflow there.
    struct Case { LONGLONG t; LONG exact; LONG atOrBefore; LONG atOrAfter; };
    const Case cases[] = {
        {5, -1, -1, 0},
        {10, 0, 0, 0},
        {15, -1, 0, 1},
        {20, 1, 3, 1},
        {25, -1, 3, 4},
        {30, 4, 4, 4},
        {35, -1, 4, -1},
        {LLONG_MIN, -1, -1, 0},
        {LLONG_MAX, -1, 4, -1},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.exact, buffer.FindExact(c.t)) << c.t;
        EXPECT_EQ(c.atOrBefore, buffer.FindAtOrBefore(c.t)) << c.t;
        EXPECT_EQ(c.atOrAfter, buffer.FindAtOrAfter(c.t)) << c.t;
    }
    COpcHdaValueBuffer empty;
    EXPECT_EQ(-1, empty.FindExact(10));
    EXPECT_EQ(-1, empty.FindAtOrBefore(10));
    EXPECT_EQ(-1, empty.FindAtOrAfter(10));
}

// An index outside the buffer is answered, not asserted on. A timestamp of 0 can therefore also
// mean that there is no such entry.
TEST(ValueBufferTest, OutOfRangeAccessGivesNeutralValues)
{
    COpcHdaValueBuffer buffer;
    Fill(buffer, {10});
    EXPECT_EQ(0, buffer.Timestamp(-1));
    EXPECT_EQ(0, buffer.Timestamp(1));
    // The variant is left uninitialised on purpose for the call: GetValue treats it as pure output
    // and must set its type even when there is no entry.
    VARIANT value;
    DWORD quality = 0;
    buffer.GetValue(1, value, quality);
    EXPECT_EQ(VT_EMPTY, value.vt);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_NODATA), quality);
    buffer.GetValue(-5, value, quality);
    EXPECT_EQ(VT_EMPTY, value.vt);
}

TEST(ValueBufferTest, StringsAreCopiedInAndOut)
{
    COpcHdaValueBuffer buffer;
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"pump on");
    ASSERT_TRUE(buffer.Append(10, text, 0xC0));
    VariantClear(&text);  // the buffer keeps its own copy

    VARIANT copy;
    DWORD quality = 0;
    buffer.GetValue(0, copy, quality);
    ASSERT_EQ(VT_BSTR, copy.vt);
    EXPECT_STREQ(L"pump on", copy.bstrVal);
    // Different pointers mean that the caller's VariantClear and the buffer's own cleanup free
    // different strings.
    EXPECT_NE(buffer[0].value.bstrVal, copy.bstrVal);
    EXPECT_EQ(0xC0u, quality);
    VariantClear(&copy);
}

TEST(ValueBufferTest, AppendTakingOwnsTheValueOrLeavesItWithTheCaller)
{
    COpcHdaValueBuffer buffer;
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"pump on");
    // Kept for comparison only; once the append succeeds the string belongs to the buffer and must
    // not be freed here.
    const BSTR original = text.bstrVal;
    ASSERT_TRUE(buffer.AppendTaking(20, text, 0xC0));
    EXPECT_EQ(VT_EMPTY, text.vt) << "the buffer owns the text now";
    EXPECT_EQ(original, buffer[0].value.bstrVal) << "taken, not copied";

    // The variant is empty at this point, so overwriting it loses no string.
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"too early");
    // 10 is earlier than the stored 20. Ownership moves on success only, so the caller still has
    // to clear the text.
    EXPECT_FALSE(buffer.AppendTaking(10, text, 0xC0));
    ASSERT_EQ(VT_BSTR, text.vt) << "a refused value stays the caller's";
    EXPECT_STREQ(L"too early", text.bstrVal);
    VariantClear(&text);
    EXPECT_EQ(1u, buffer.GetCount());
}

// A value that cannot be copied because of its type does not cost the record: time and quality
// stay and the append succeeds. Lack of memory is treated differently, as the test below shows.
TEST(ValueBufferTest, ValueOfUnknownTypeIsKeptAsEmpty)
{
    COpcHdaValueBuffer buffer;
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 0x0FFF;
    ASSERT_TRUE(buffer.Append(10, bad, 0xC0));
    EXPECT_EQ(VT_EMPTY, buffer[0].value.vt);
    EXPECT_EQ(0xC0u, buffer.Quality(0));
}

// OLE Automation's own export: freed strings go back to the task allocator at once.
extern "C" void SetOaNoCache(void);

// A string the buffer cannot copy for lack of memory is refused, so the bridge
// fails the read; it never stays behind as an empty value with a good quality.
TEST(ValueBufferTest, AppendWithoutMemoryForTheValueRefusesIt)
{
    SetOaNoCache();
    CTaskMemoryCheck memory;
    ASSERT_TRUE(memory.IsRegistered());
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"pump on");

    COpcHdaValueBuffer values;
    COpcHdaAttributeValues attributes(nullptr, 0);
    // Wraps both collections in the same three calls, so one loop can hold them to the same rule.
    struct Target
    {
        std::function<bool()> append;
        std::function<DWORD()> count;
        // The lambdas spell out their reference return type. Without it they would return a copy,
        // and this function would hand out a reference to a temporary.
        std::function<const VARIANT&()> last;
    } targets[] = {
        {[&] { return values.Append(10, text, 0xC0); }, [&] { return values.GetCount(); },
         [&]() -> const VARIANT& { return values[values.GetCount() - 1].value; }},
        {[&] { return attributes.Append(2, text, 10); }, [&] { return attributes.GetCount(); },
         [&]() -> const VARIANT& { return attributes.GetBuffer()[attributes.GetCount() - 1].value; }},
    };
    for (Target& target : targets)
    {
        DWORD before = 0;
        memory.RefuseEachAllocation(
            [&] {
                // Taken anew at each attempt, since a successful append leaves one entry more.
                // Repeats use the same time, which is allowed, so an append is not refused for its
                // order.
                before = target.count();
                try
                {
                    return target.append();
                }
                catch (const std::bad_alloc&)
                {
                    return false;  // the value's copy or the buffer's growth ran out of memory
                }
            },
            [&](bool appended, bool) {
                // Whatever was refused, the count and the answer must agree: an append that
                // reports failure may not leave an entry behind.
                ASSERT_EQ(before + (appended ? 1 : 0), target.count());
                if (appended)
                {
                    EXPECT_STREQ(L"pump on", target.last().bstrVal);
                }
            });
        // Shows that at least one attempt succeeded; otherwise the loop could pass without having
        // stored anything.
        EXPECT_GT(target.count(), 0u);
    }
    VariantClear(&text);
}

// Appending does not update the summary. Until it is computed, the first and last times span the
// widest range and no good entry is known, even though one is stored.
TEST(ItemValuesSummaryTest, InitialSummaryUntilUpdated)
{
    COpcHdaItemValues values(nullptr, 4);
    values.Append(Double(1), 10, 0x00);
    values.Append(Double(2), 20, 0xC0);
    EXPECT_EQ(0, values.GetFirstTimestamp());
    EXPECT_EQ(LLONG_MAX, values.GetLastTimestamp());
    EXPECT_EQ(-1, values.GetFirstGoodIndex());
    EXPECT_EQ(-1, values.GetLastGoodIndex());
}

// An entry is good when both top bits of the low quality byte are set: 0xD8 masked with 0xC0 gives
// 0xC0, while 0x80 gives 0x80 and is not good.
TEST(ItemValuesSummaryTest, UpdateSummaryFindsTimesAndGoodEntries)
{
    struct Case { std::vector<DWORD> qualities; LONG firstGood; LONG lastGood; };
    const Case cases[] = {
        {{0xC0, 0xC0, 0xC0}, 0, 2},
        {{0x00, 0xC0, 0x40, 0xD8, 0x58}, 1, 3},  // 0xD8 is good (local override)
        {{0x00, 0x40, 0x80}, -1, -1},             // 0x80 alone is not good
        {{0x000400C0}, 0, 0},                     // flags in the high bits do not matter
    };
    for (const Case& c : cases)
    {
        COpcHdaItemValues values(nullptr, 0);
        for (size_t i = 0; i < c.qualities.size(); ++i)
        {
            // Times run from 100 upwards, so five entries end at 104, which is 99 plus the count.
            values.Append(Double(0), 100 + static_cast<LONGLONG>(i), c.qualities[i]);
        }
        values.UpdateSummary();
        EXPECT_EQ(100, values.GetFirstTimestamp());
        EXPECT_EQ(99 + static_cast<LONGLONG>(c.qualities.size()), values.GetLastTimestamp());
        EXPECT_EQ(c.firstGood, values.GetFirstGoodIndex());
        EXPECT_EQ(c.lastGood, values.GetLastGoodIndex());
    }
    // An updated but empty collection has a last time of 0, unlike LLONG_MAX before any update.
    COpcHdaItemValues empty(nullptr, 0);
    empty.UpdateSummary();
    EXPECT_EQ(0, empty.GetFirstTimestamp());
    EXPECT_EQ(0, empty.GetLastTimestamp());
    EXPECT_EQ(-1, empty.GetFirstGoodIndex());
}

// Clearing returns to the state before any update, so the last time is LLONG_MAX again and not the
// 0 of an updated empty collection.
TEST(ItemValuesSummaryTest, ClearEmptiesAndResets)
{
    COpcHdaItemValues values(nullptr, 2);
    values.Append(Double(1), 10, 0xC0);
    values.UpdateSummary();
    values.Clear();
    EXPECT_EQ(0, values.GetCount());
    EXPECT_EQ(LLONG_MAX, values.GetLastTimestamp());
    EXPECT_EQ(-1, values.GetFirstGoodIndex());
}

// ---- walks to the nearest good entry ----------------------------------------------

namespace
{
    // count entries of one quality, one timestamp apart after the last.
    void AppendRun(COpcHdaItemValues& values, LONG count, DWORD quality)
    {
        // The count grows with every append, so the times keep rising from one run to the next and
        // none is refused.
        for (LONG k = 0; k < count; ++k) values.Append(Double(0), 100 + values.GetCount(), quality);
    }
}

// Short runs are stepped through, long ones crossed through the index: both agree.
TEST(ItemValuesGoodWalkTest, FindsTheNearestGoodEntryEitherWay)
{
    COpcHdaItemValues values(nullptr, 0);
    AppendRun(values, 3, 0x00);   // 0..2
    AppendRun(values, 1, 0xC0);   // 3
    AppendRun(values, 20, 0x40);  // 4..23
    AppendRun(values, 1, 0xD8);   // 24, good (local override)
    AppendRun(values, 9, 0x80);   // 25..33, 0x80 alone is not good
    AppendRun(values, 9, 0x58);   // 34..42
    struct Span { LONG from; LONG to; LONG previous; LONG next; };
    // All positions of a span share one answer. A good entry is its own nearest in both
    // directions, as at 3 and 24, and -1 means that no good entry lies that way.
    const Span spans[] = {{0, 2, -1, 3}, {3, 3, 3, 3}, {4, 23, 3, 24}, {24, 24, 24, 24}, {25, 42, 24, -1}};
    for (const Span& span : spans)
    {
        for (LONG i = span.from; i <= span.to; ++i)
        {
            EXPECT_EQ(span.previous, values.PreviousGoodIndex(i)) << i;
            EXPECT_EQ(span.next, values.NextGoodIndex(i)) << i;
        }
    }
    // The count itself is one past the last entry. The extreme values would expose index
    // arithmetic done before the range check.
    for (LONG outside : {LONG(-1), values.GetCount(), LONG(LONG_MIN), LONG(LONG_MAX)})
    {
        EXPECT_EQ(-1, values.PreviousGoodIndex(outside));
        EXPECT_EQ(-1, values.NextGoodIndex(outside));
    }

    COpcHdaItemValues empty(nullptr, 0);
    EXPECT_EQ(-1, empty.PreviousGoodIndex(0));
    EXPECT_EQ(-1, empty.NextGoodIndex(0));
}

// The index describes the entries as they were: every change must retire it.
TEST(ItemValuesGoodWalkTest, ChangesToTheStoredEntriesAreSeen)
{
    COpcHdaItemValues values(nullptr, 0);
    AppendRun(values, 20, 0x00);
    // Twenty bad entries are a long run, so this walk can go through the index, which the next
    // append then makes stale.
    EXPECT_EQ(-1, values.NextGoodIndex(0));

    AppendRun(values, 1, 0xC0);
    EXPECT_EQ(20, values.NextGoodIndex(0));

    // Asked before the write below so that an answer from the old state exists. That write goes
    // straight into an entry and leaves the count unchanged, so comparing counts could not detect
    // it.
    EXPECT_EQ(-1, values.PreviousGoodIndex(19));
    (*values.GetBuffer())[0].quality = 0xC0;
    EXPECT_EQ(0, values.PreviousGoodIndex(19));

    // The refill holds bad entries only; an index surviving from before would still report entry 0
    // as good.
    values.Clear();
    AppendRun(values, 20, 0x00);
    EXPECT_EQ(-1, values.PreviousGoodIndex(19));
}

// All attributes share one time sequence: the record at 50 is refused although its id is new. Ids
// 3 and 2 have the same time and keep their order of arrival, not the order of their numbers.
TEST(AttributeValuesTest, AppendKeepsTimeOrderAndOwnsValues)
{
    COpcHdaAttributeValues attributes(nullptr, 2);
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"Units");
    EXPECT_TRUE(attributes.Append(3, text, 100));
    EXPECT_TRUE(attributes.Append(2, text, 100));
    EXPECT_FALSE(attributes.Append(4, text, 50));
    EXPECT_TRUE(attributes.Append(5, Double(1.5), 200));
    // Cleared before the checks, so the text compared below must be the collection's own copy.
    VariantClear(&text);

    ASSERT_EQ(3u, attributes.GetCount());
    const COpcHdaAttributeValues::Buffer& buffer = attributes.GetBuffer();
    EXPECT_EQ(3u, buffer[0].attributeId);
    EXPECT_EQ(2u, buffer[1].attributeId);
    EXPECT_STREQ(L"Units", buffer[1].value.bstrVal);
    EXPECT_EQ(5u, buffer[2].attributeId);
    EXPECT_EQ(200, FileTimeToTicks(buffer[2].timestamp));
    // 150 falls between the times 100 and 200, and the answer is the last entry of the run at 100.
    EXPECT_EQ(1, buffer.FindAtOrBefore(150));
}
