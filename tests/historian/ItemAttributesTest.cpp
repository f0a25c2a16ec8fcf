/*
 * Exercises attribute reads on historian items, both for the current value and for a history over
 * a time range. Most tests fill the fake host's records for handle 1, read through the fixture's
 * ReadAttribute, which calls the historian and copies the answer into vectors, and then compare
 * times, values and result codes. Others ask the item directly for a value or its stepped state.
 * The out-of-memory tests repeat one operation while allocations are refused and check what each
 * outcome leaves behind. The fake host ignores the range of an attribute request and serves every
 * record of the handle, so the cutting and ordering seen here is the library's work.
 */
#include "HistorianTestHost.h"

#include "support/TaskMemoryCheck.h"

#include "OpcHdaDefs.h"

#include <cfloat>
#include <new>

using namespace HistorianTest;

namespace
{

class ItemAttributesTest : public HistorianFixture
{
protected:
    // One answer, copied out of task memory. The three vectors share an index, and values holds
    // 0.0 for anything that is not a VT_R8, so types has to be checked for other kinds.
    struct Read
    {
        HRESULT hr;
        std::vector<ULONGLONG> times;
        std::vector<double> values;
        std::vector<VARTYPE> types;
    };

    // A start later than the end asks for newest first, and an end of 0 leaves the range open. The
    // helper clears the variants and frees both arrays, so callers own nothing.
    Read ReadAttribute(COpcHdaItem* item, ULONGLONG start, ULONGLONG end, DWORD attributeId)
    {
        OPCHDA_ATTRIBUTE result;
        // Filled with a non-zero pattern so that a field the call forgets to set shows up as
        // garbage instead of passing for a zero or a null.
        memset(&result, 0xCD, sizeof(result));
        result.hClient = 77;
        Read read;
        read.hr = historian.ReadAttribute(start, end, item, attributeId, result);
        EXPECT_EQ(77u, result.hClient) << "the caller's client handle is kept";
        EXPECT_EQ(attributeId, result.dwAttributeID);
        // Runs after failed reads too, so the historian has to set the count on every path; a
        // leftover pattern here would be taken as a huge count.
        for (DWORD i = 0; i < result.dwNumValues; ++i)
        {
            read.times.push_back(Ticks(result.ftTimeStamps[i]));
            read.types.push_back(result.vAttributeValues[i].vt);
            read.values.push_back(result.vAttributeValues[i].vt == VT_R8 ? result.vAttributeValues[i].dblVal : 0.0);
            ::VariantClear(&result.vAttributeValues[i]);
        }
        // An answer without values has to carry null arrays. The frees below rely on that, as
        // CoTaskMemFree accepts null but not a leftover pattern.
        if (result.dwNumValues == 0)
        {
            EXPECT_EQ(nullptr, result.ftTimeStamps);
            EXPECT_EQ(nullptr, result.vAttributeValues);
        }
        ::CoTaskMemFree(result.ftTimeStamps);
        ::CoTaskMemFree(result.vAttributeValues);
        return read;
    }

    // An ID the item has no default for, so a value read under it can only come from the host or
    // from SetExtraAttributeValue.
    static constexpr DWORD HOST_ATTRIBUTE = 5000;
};

TEST_F(ItemAttributesTest, DefaultValuesOfEveryStandardAttribute)
{
    COpcHdaItem* item = Declare(L"Plant/Area/Temp");
    // For a VT_BSTR row only text counts; for the other types only number does, cast to the
    // integer type where the variant holds one.
    struct Case
    {
        DWORD id;
        VARTYPE type;
        double number;
        const WCHAR* text;
    } cases[] = {
        {OPCHDA_DESCRIPTION, VT_BSTR, 0, L"A description of an item."},
        {OPCHDA_ENG_UNITS, VT_BSTR, 0, L"Units"},
        {OPCHDA_DERIVE_EQUATION, VT_BSTR, 0, L"Direct"},
        {OPCHDA_NODE_NAME, VT_BSTR, 0, L"Localhost"},
        {OPCHDA_PROCESS_NAME, VT_BSTR, 0, L"Internal"},
        {OPCHDA_NORMAL_MAXIMUM, VT_R8, 1000.0, nullptr},
        {OPCHDA_NORMAL_MINIMUM, VT_R8, 0.0, nullptr},
        {OPCHDA_ITEMID, VT_BSTR, 0, L"Temp"},
        {OPCHDA_MAX_TIME_INT, VT_CY, 10000000.0, nullptr},
        {OPCHDA_MIN_TIME_INT, VT_CY, 10000000.0, nullptr},
        {OPCHDA_EXCEPTION_DEV, VT_R8, 0.0, nullptr},
        {OPCHDA_EXCEPTION_DEV_TYPE, VT_I2, 0.0, nullptr},
        {OPCHDA_HIGH_ENTRY_LIMIT, VT_R8, DBL_MAX, nullptr},
        {OPCHDA_LOW_ENTRY_LIMIT, VT_R8, DBL_MIN, nullptr},
    };
    for (const Case& c : cases)
    {
        OPCHDA_ATTRIBUTE result;
        memset(&result, 0, sizeof(result));
        // The requested ID travels in the result structure itself; ReadCurrentAttribute takes no
        // separate argument for it.
        result.dwAttributeID = c.id;
        ASSERT_EQ(S_OK, item->ReadCurrentAttribute(result)) << c.id;
        ASSERT_EQ(1u, result.dwNumValues);
        VARIANT& value = result.vAttributeValues[0];
        EXPECT_EQ(c.type, value.vt) << c.id;
        switch (value.vt)
        {
        case VT_BSTR: EXPECT_STREQ(c.text, value.bstrVal) << c.id; break;
        case VT_R8: EXPECT_EQ(c.number, value.dblVal) << c.id; break;
        // Compares the raw integer of the currency, which is scaled by 10000: 10000000 here is a
        // currency amount of 1000.
        case VT_CY: EXPECT_EQ(static_cast<LONGLONG>(c.number), value.cyVal.int64) << c.id; break;
        case VT_I2: EXPECT_EQ(static_cast<SHORT>(c.number), value.iVal) << c.id; break;
        default: ADD_FAILURE() << c.id;
        }
        ::VariantClear(&value);
        ::CoTaskMemFree(result.vAttributeValues);
        ::CoTaskMemFree(result.ftTimeStamps);
    }

    COpcTypedValue value;
    // The data type has no default in the item: the call returns false and leaves the value empty.
    EXPECT_FALSE(item->GetAttributeValue(OPCHDA_DATA_TYPE, value));
    EXPECT_TRUE(value.IsEmpty());
    EXPECT_FALSE(item->GetAttributeValue(HOST_ATTRIBUTE, value));

    // An extra value the item holds is reported as stored.
    VARIANT stored;
    stored.vt = VT_I4;
    stored.lVal = 42;
    COpcTypedValue typed;
    typed.FromVariant(stored);
    item->SetExtraAttributeValue(HOST_ATTRIBUTE, typed);
    VARIANT read;
    ASSERT_TRUE(item->GetAttributeVariant(HOST_ATTRIBUTE, read));
    EXPECT_EQ(VT_I4, read.vt);
    EXPECT_EQ(42, read.lVal);

    // Back to the defaults: no extra value survives a reset.
    item->Clear();
    EXPECT_FALSE(item->GetAttributeValue(HOST_ATTRIBUTE, value));
}

TEST_F(ItemAttributesTest, IdAttributeIsTheTextAfterTheLastSlash)
{
    struct Case
    {
        const WCHAR* itemId;
        // With no slash the whole ID is the text. With a trailing slash the text is empty, yet the
        // attribute still exists and the read succeeds.
        const WCHAR* expected;
    } cases[] = {{L"Plant/Area/Temp", L"Temp"}, {L"Temp", L"Temp"}, {L"Plant/", L""}, {L"/x", L"x"}};
    for (const Case& c : cases)
    {
        VARIANT text;
        ASSERT_TRUE(Declare(c.itemId)->GetAttributeVariant(OPCHDA_ITEMID, text));
        EXPECT_EQ(VT_BSTR, text.vt);
        // A null BSTR is a valid empty string, but std::wstring cannot be built from a null
        // pointer.
        EXPECT_EQ(std::wstring(c.expected), std::wstring(text.bstrVal ? text.bstrVal : L"")) << c.itemId;
        ::VariantClear(&text);
    }
}

TEST_F(ItemAttributesTest, RecentStartWithoutEndReadsTheCurrentValue)
{
    COpcHdaItem* item = Declare(L"Temp", 1);
    ULONGLONG before = Now();
    // The host has no records here, so the answer is the item's default of 1000, stamped with the
    // time of the read and not with the requested start.
    Read read = ReadAttribute(item, before - 5 * SECOND, 0, OPCHDA_NORMAL_MAXIMUM);
    EXPECT_EQ(S_OK, read.hr);
    ASSERT_EQ(1u, read.times.size());
    EXPECT_EQ(1000.0, read.values[0]);
    EXPECT_GE(read.times[0], before);
    EXPECT_LE(read.times[0], Now());

    // A start in the future counts as recent too.
    EXPECT_EQ(S_OK, ReadAttribute(item, Now() + HOUR, 0, OPCHDA_NORMAL_MAXIMUM).hr);
    // Neither the host nor the item knows this ID, so the read is an error and not merely an
    // answer without data.
    EXPECT_EQ(OPC_E_INVALIDATTRID, ReadAttribute(item, Now(), 0, HOST_ATTRIBUTE).hr);
}

TEST_F(ItemAttributesTest, PastRangeStartsWithTheValueInForce)
{
    COpcHdaItem* item = Declare(L"Temp", 1);
    const ULONGLONG lo = BASE, hi = BASE + HOUR;
    host.attributes[1] = {
        {HOST_ATTRIBUTE, lo - HOUR, 1.0},
        {OPCHDA_NORMAL_MAXIMUM, lo - 30 * MINUTE, 99.0}, // another attribute
        {HOST_ATTRIBUTE, lo + MINUTE, 2.0},
        {HOST_ATTRIBUTE, hi + MINUTE, 3.0},
    };

    // 1.0 was set an hour before lo and still holds there, so it is returned stamped lo. The
    // record of the other attribute is nearer to lo but must not be taken for it, and 3.0 lies
    // past hi and is left out.
    Read forward = ReadAttribute(item, lo, hi, HOST_ATTRIBUTE);
    EXPECT_EQ(S_OK, forward.hr);
    EXPECT_EQ((std::vector<ULONGLONG>{lo, lo + MINUTE}), forward.times);
    EXPECT_EQ((std::vector<double>{1.0, 2.0}), forward.values);

    // The same two values in reverse: the one in force at lo now comes last, still stamped lo.
    Read backward = ReadAttribute(item, hi, lo, HOST_ATTRIBUTE);
    EXPECT_EQ(S_OK, backward.hr);
    EXPECT_EQ((std::vector<ULONGLONG>{lo + MINUTE, lo}), backward.times);
    EXPECT_EQ((std::vector<double>{2.0, 1.0}), backward.values);

    // Everything before the range: only the value in force, at lo.
    Read later = ReadAttribute(item, hi + HOUR, hi + 2 * HOUR, HOST_ATTRIBUTE);
    EXPECT_EQ(S_OK, later.hr);
    // 3.0 was set at hi + MINUTE, the newest record of this ID before the range, and is moved to
    // the range's start.
    EXPECT_EQ((std::vector<ULONGLONG>{hi + HOUR}), later.times);
    EXPECT_EQ((std::vector<double>{3.0}), later.values);

    // Everything after the range: nothing in force.
    EXPECT_EQ(OPC_S_NODATA, ReadAttribute(item, lo - 3 * HOUR, lo - 2 * HOUR, HOST_ATTRIBUTE).hr);
}

TEST_F(ItemAttributesTest, HostWithoutHistoryGivesTheCurrentValue)
{
    COpcHdaItem* item = Declare(L"Temp", 1);
    // The handler is installed but has no records for the handle. The item's own text is returned,
    // and the success code tells the caller that it is not history.
    Read read = ReadAttribute(item, BASE, BASE + HOUR, OPCHDA_ENG_UNITS);
    EXPECT_EQ(OPC_S_CURRENTVALUE, read.hr);
    ASSERT_EQ(1u, read.types.size());
    EXPECT_EQ(VT_BSTR, read.types[0]);

    EXPECT_EQ(OPC_E_INVALIDATTRID, ReadAttribute(item, BASE, BASE + HOUR, HOST_ATTRIBUTE).hr);

    // Having no handler at all must give the same answer as a handler that returns nothing.
    TestHost::SetAttributesHandler(nullptr);
    EXPECT_EQ(OPC_S_CURRENTVALUE, ReadAttribute(item, BASE, BASE + HOUR, OPCHDA_ENG_UNITS).hr);
}

// The current value of an attribute the host serves is the host's latest one;
// the item's own value stands in only for attributes the host does not serve.
TEST_F(ItemAttributesTest, RangeIntoTheFutureEndsWithTheCurrentValue)
{
    COpcHdaItem* item = Declare(L"Temp", 1);
    const ULONGLONG lo = BASE;
    host.attributes[1] = {
        {OPCHDA_NORMAL_MAXIMUM, lo + MINUTE, 5.0},
        {OPCHDA_NORMAL_MAXIMUM, lo + 2 * MINUTE, 6.0},
    };
    ULONGLONG before = Now();
    // No record is in force at lo, so the answer starts at lo + MINUTE with 5.0, then 6.0 a minute
    // later. As the end lies past now, 6.0 is repeated with the time of the read.
    Read forward = ReadAttribute(item, lo, Now() + HOUR, OPCHDA_NORMAL_MAXIMUM);
    EXPECT_EQ(S_OK, forward.hr);
    ASSERT_EQ(3u, forward.times.size());
    EXPECT_EQ(lo + MINUTE, forward.times[0]);
    EXPECT_EQ(lo + 2 * MINUTE, forward.times[1]);
    EXPECT_GE(forward.times[2], before);
    EXPECT_EQ((std::vector<double>{5.0, 6.0, 6.0}), forward.values);

    // Backward reads are newest first: the current value leads.
    Read backward = ReadAttribute(item, Now() + HOUR, lo, OPCHDA_NORMAL_MAXIMUM);
    EXPECT_EQ(S_OK, backward.hr);
    EXPECT_EQ((std::vector<double>{6.0, 6.0, 5.0}), backward.values);

    // A host ID the item holds no value for: the host's value is the current one.
    host.attributes[1] = {{HOST_ATTRIBUTE, lo + MINUTE, 7.0}};
    // One record gives two values: 7.0 at its own time and 7.0 again as the current value.
    Read served = ReadAttribute(item, lo, Now() + HOUR, HOST_ATTRIBUTE);
    EXPECT_EQ(S_OK, served.hr);
    EXPECT_EQ((std::vector<double>{7.0, 7.0}), served.values);

    // Every value before the range: the one in force at lo, then the current one.
    Read later = ReadAttribute(item, lo + HOUR, Now() + HOUR, HOST_ATTRIBUTE);
    EXPECT_EQ(S_OK, later.hr);
    ASSERT_EQ(2u, later.times.size());
    EXPECT_EQ(lo + HOUR, later.times[0]);
    EXPECT_EQ((std::vector<double>{7.0, 7.0}), later.values);

    // A value the host holds only from a time ahead of now is not current yet.
    host.attributes[1] = {{HOST_ATTRIBUTE, Now() + 2 * HOUR, 8.0}};
    // The host does serve this ID, so the answer is "no data" and not the invalid ID error given
    // when nobody knows it.
    EXPECT_EQ(OPC_S_NODATA, ReadAttribute(item, Now() - 5 * SECOND, 0, HOST_ATTRIBUTE).hr);
}

TEST_F(ItemAttributesTest, NowDecidesBetweenHistoryAndTheCurrentValue)
{
    const ULONGLONG now = BASE + 10 * HOUR;
    // Exact ticks can be compared only with a fixed clock. The object has to outlive every read
    // below, since its destructor puts the previous clock back.
    PinnedNow pinned(now);
    COpcHdaItem* item = Declare(L"Temp", 1);
    host.attributes[1] = {{OPCHDA_NORMAL_MAXIMUM, now - 2 * HOUR, 5.0}, {OPCHDA_NORMAL_MAXIMUM, now - 8 * SECOND, 6.0}};

    // The largest tick count: adding even one tick to it wraps round to 0, so a comparison that
    // adds to the start would take it for a very old time.
    const ULONGLONG beyondLatest = ~0ull;
    // Without an end, a start less than 10 s old gives only the current value. At exactly 10 s the
    // read turns into history: 5.0 in force at the start, 6.0 from 8 s ago, and 6.0 again at now.
    // With an end, the current value is added only if the end reaches now; one tick earlier leaves
    // it out.
    struct Case
    {
        const char* name;
        ULONGLONG start;
        ULONGLONG end;
        std::vector<ULONGLONG> times;
        std::vector<double> values;
    } cases[] = {
        {"no end, start 5 s ago", now - 5 * SECOND, 0, {now}, {6.0}},
        {"no end, start just inside 10 s", now - 10 * SECOND + 1, 0, {now}, {6.0}},
        {"no end, start 10 s ago", now - 10 * SECOND, 0, {now - 10 * SECOND, now - 8 * SECOND, now},
         {5.0, 6.0, 6.0}},
        {"no end, start beyond the latest time", beyondLatest, 0, {now}, {6.0}},
        {"end one tick before now", now - HOUR, now - 1, {now - HOUR, now - 8 * SECOND}, {5.0, 6.0}},
        {"end at now", now - HOUR, now, {now - HOUR, now - 8 * SECOND, now}, {5.0, 6.0, 6.0}},
    };
    for (const Case& c : cases)
    {
        Read read = ReadAttribute(item, c.start, c.end, OPCHDA_NORMAL_MAXIMUM);
        EXPECT_EQ(S_OK, read.hr) << c.name;
        EXPECT_EQ(c.times, read.times) << c.name;
        EXPECT_EQ(c.values, read.values) << c.name;
    }
}

// Text attributes the host keeps: "old" an hour before BASE, "new" a minute after.
BSTR g_hostTexts[2];

// Answers every request with the same two records, whatever the handle and range. If the allocator
// gives null, the loop is skipped and null is returned.
OpcHdaRecord* OPCHDA_CALL ServeTexts(DWORD, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator allocator, LONG* count)
{
    OpcHdaRecord* records = allocator(2, count);
    const ULONGLONG times[] = {BASE - HOUR, BASE + MINUTE};
    for (LONG i = 0; records != nullptr && i < 2; ++i)
    {
        records[i].tag = OPCHDA_ENG_UNITS;
        records[i].timestamp = ToFileTime(times[i]);
        records[i].value.vt = VT_BSTR;
        records[i].value.bstrVal = g_hostTexts[i];  // the host keeps its own strings
    }
    return records;
}

// Exported by the OLE Automation library; it turns off the BSTR cache. With the cache on, a freed
// string could be kept and handed out again without the task allocator being asked, so refusals
// and leak counts would miss it.
extern "C" void SetOaNoCache(void);

// Out of memory never passes as a value: a successful read carries every text
// it counts, and a failed one leaves nothing behind. Memory lost before the host
// could answer reads as a host without history: the current value instead.
TEST_F(ItemAttributesTest, OutOfMemoryNeverEmptiesAValue)
{
    COpcHdaItem* item = Declare(L"Temp", 1);
    SetOaNoCache();
    // Allocated before the memory check exists, so these two are neither refused nor counted as
    // outstanding.
    g_hostTexts[0] = SysAllocString(L"old");
    g_hostTexts[1] = SysAllocString(L"new");
    TestHost::SetAttributesHandler(&ServeTexts);
    {
        CTaskMemoryCheck memory;
        // Without registration no allocation would be refused, and the test would pass without
        // having tested anything.
        ASSERT_TRUE(memory.IsRegistered());
        const std::vector<std::wstring> history = {L"old", L"new"};
        memory.RefuseEachAllocation(
            [&] {
                OPCHDA_ATTRIBUTE result;
                // Zeroed on each run, so that if the read throws before touching it, the loop and
                // the frees below find no values and null pointers.
                memset(&result, 0, sizeof(result));
                HRESULT hr;
                try
                {
                    hr = historian.ReadAttribute(BASE, BASE + HOUR, item, OPCHDA_ENG_UNITS, result);
                }
                catch (const std::bad_alloc&)
                {
                    hr = E_OUTOFMEMORY;  // as the server object answers it
                }
                std::vector<std::wstring> texts;
                for (DWORD i = 0; i < result.dwNumValues; ++i)
                {
                    VARIANT& value = result.vAttributeValues[i];
                    if (SUCCEEDED(hr)) { EXPECT_EQ(VT_BSTR, value.vt) << i; }
                    // A text lost to a refused allocation turns into an empty string here, which
                    // the comparisons below then reject.
                    texts.push_back(value.vt != VT_BSTR ? L"(not a text)" : value.bstrVal ? value.bstrVal : L"");
                    ::VariantClear(&value);
                }
                ::CoTaskMemFree(result.ftTimeStamps);
                ::CoTaskMemFree(result.vAttributeValues);
                if (hr == S_OK) { EXPECT_EQ(history, texts); }
                if (hr == OPC_S_CURRENTVALUE) { EXPECT_EQ(std::vector<std::wstring>{L"Units"}, texts); }
                if (FAILED(hr)) { EXPECT_TRUE(hr == E_OUTOFMEMORY || hr == E_FAIL) << std::hex << hr; }
                // Has to come after the clears and frees above, so that whatever is still
                // outstanding was left behind by the read.
                EXPECT_EQ(0u, memory.Outstanding()) << memory.Describe();
                return hr;
            },
            [](HRESULT hr, bool refused) {
                // Runs with a refusal were already judged inside the first function, where the
                // texts are at hand; here only an undisturbed run must give the full history.
                if (!refused) { EXPECT_EQ(S_OK, hr); }
            });
    }
    // Freed only after the last read, because the handler hands out the same two pointers on every
    // call.
    SysFreeString(g_hostTexts[0]);
    SysFreeString(g_hostTexts[1]);
}

// An attribute text lost to a lack of memory never reads as an empty value:
// the read throws (the server object answers E_OUTOFMEMORY), and a store that
// loses its copy keeps no value for the ID.
TEST_F(ItemAttributesTest, AnAttributeCopyWithoutMemoryIsNeverAnEmptyValue)
{
    COpcHdaItem* item = Declare(L"Temp", 1);
    VARIANT text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"rated 40 bar");
    COpcTypedValue typed;
    // typed has to hold its own copy of the text, as the variant is cleared right after and typed
    // is still stored and compared later.
    typed.FromVariant(text);
    VariantClear(&text);

    CTaskMemoryCheck memory;
    ASSERT_TRUE(memory.IsRegistered());
    const size_t allocations = memory.RefuseEachAllocation(
        [&] {
            try
            {
                item->SetExtraAttributeValue(HOST_ATTRIBUTE, typed);
                return S_OK;
            }
            catch (const std::bad_alloc&)
            {
                return E_OUTOFMEMORY;
            }
        },
        [&](HRESULT hr, bool refused) {
            COpcTypedValue stored;
            // The value must exist exactly when the store succeeded; a failed store may not leave
            // even an empty entry for the ID.
            EXPECT_EQ(SUCCEEDED(hr), item->GetAttributeValue(HOST_ATTRIBUTE, stored));
            if (SUCCEEDED(hr)) { EXPECT_EQ(0, stored.Compare(typed)); }
            else EXPECT_TRUE(refused);
            // Each run has to start without the value, or a failed store would find the one from
            // the run before.
            item->Clear();
        });
    // Proves that storing the text does allocate where the check can refuse it; with zero, the
    // loop above would have shown nothing.
    EXPECT_GT(allocations, 0u);

    // The last run above cleared the item, so the value is stored again for the reads.
    item->SetExtraAttributeValue(HOST_ATTRIBUTE, typed);
    // Covers both sources of a text: the stored extra value and the item's built-in default. The
    // casts give both elements one type, which the list needs.
    for (DWORD id : { static_cast<DWORD>(HOST_ATTRIBUTE), static_cast<DWORD>(OPCHDA_ENG_UNITS) })
    {
        memory.RefuseEachAllocation(
            [&] {
                COpcTypedValue read;
                try
                {
                    // A missing or empty value becomes E_FAIL, which the check below never
                    // accepts, so a silent loss cannot pass as a lack of memory.
                    return item->GetAttributeValue(id, read) && !read.IsEmpty() ? S_OK : E_FAIL;
                }
                catch (const std::bad_alloc&)
                {
                    return E_OUTOFMEMORY;
                }
            },
            [&](HRESULT hr, bool refused) { EXPECT_TRUE(hr == S_OK || (refused && hr == E_OUTOFMEMORY)) << id; });
    }
}

TEST_F(ItemAttributesTest, CurrentValueOfAnUnknownIdLeavesTheResultEmpty)
{
    COpcHdaItem* item = Declare(L"Temp", 1);
    OPCHDA_ATTRIBUTE result;
    // With the pattern in place, the zero count and null arrays checked below can only have been
    // written by the failing call itself.
    memset(&result, 0xCD, sizeof(result));
    result.dwAttributeID = HOST_ATTRIBUTE;
    EXPECT_EQ(OPC_E_INVALIDATTRID, item->ReadCurrentAttribute(result));
    EXPECT_EQ(0u, result.dwNumValues);
    EXPECT_EQ(nullptr, result.ftTimeStamps);
    EXPECT_EQ(nullptr, result.vAttributeValues);
}

TEST_F(ItemAttributesTest, NullItemIsAnInvalidHandle)
{
    OPCHDA_ATTRIBUTE result;
    memset(&result, 0, sizeof(result));
    // The attribute is one that items have a default for, so the error can only be due to the null
    // item.
    EXPECT_EQ(OPC_E_INVALIDHANDLE, historian.ReadAttribute(BASE, BASE + HOUR, nullptr, OPCHDA_ENG_UNITS, result));
}

} // namespace

namespace
{

TEST_F(ItemAttributesTest, SteppedIsTheHostsValueInForceElseTheItemsOwn)
{
    COpcHdaItem* item = Declare(L"Valve", 1);
    EXPECT_FALSE(item->IsSteppedAt(BASE)) << "values change linearly unless the item is said to be stepped";

    VARIANT yes;
    yes.vt = VT_BOOL;
    yes.boolVal = VARIANT_TRUE;
    COpcTypedValue own;
    own.FromVariant(yes);
    // With no host records yet, the item's own value decides.
    item->SetExtraAttributeValue(OPCHDA_STEPPED, own);
    EXPECT_TRUE(item->IsSteppedAt(BASE));

    // The fake host serves each value as a VT_R8, so the flag arrives as 1.0 or 0.0 and not as a
    // VT_BOOL. The description record at BASE is newer than the first stepped one, and its 0.0
    // must not be taken for the flag.
    host.attributes[1] = {{OPCHDA_STEPPED, BASE - HOUR, 1.0}, {OPCHDA_DESCRIPTION, BASE, 0.0},
                          {OPCHDA_STEPPED, BASE + HOUR, 0.0}};
    // A host value counts from its exact tick, so BASE + HOUR already reads false. As the item's
    // own value is true, only the last two rows can show that the host wins.
    struct Case
    {
        ULONGLONG at;
        bool stepped;
    } cases[] = {
        {BASE - 2 * HOUR, true},  // the host has none in force yet: the item's own
        {BASE - HOUR, true},
        {BASE, true},
        {BASE + HOUR, false},     // the host's value wins over the item's own
        {BASE + 5 * HOUR, false},
    };
    for (const Case& c : cases)
    {
        // The difference is made signed before the division by the ticks in an hour, so a time
        // before BASE prints as, say, -2 h and not as a huge number.
        EXPECT_EQ(c.stepped, item->IsSteppedAt(static_cast<LONGLONG>(c.at))) << (static_cast<LONGLONG>(c.at - BASE) / 36000000000ll) << " h";
    }
}

} // namespace
