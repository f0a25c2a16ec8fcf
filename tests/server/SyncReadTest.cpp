// IOPCHDA_SyncRead: argument checks, the time rules of raw and processed
// reads, per-item errors, client handles and what a rejected call leaves.
#include "server/ServerTestSupport.h"

#include <new>
#include <thread>

namespace
{

using namespace ServerTest;

// A host whose values handler runs out of memory for its item 2.
OpcHdaRecord* OPCHDA_CALL ValuesFailingForItem2(DWORD handle, ULONGLONG start, ULONGLONG end,
                                                 OpcHdaRecordAllocator allocator, LONG* count)
{
    // The handle here is the host's own item number, 2 for Plant/Flow, not the server handle a
    // client holds. The exception leaves through the callback into the server, which is expected
    // to turn it into that item's error.
    if (handle == 2) throw std::bad_alloc();
    return HistorianTest::FakeHost::Values(handle, start, end, allocator, count);
}

// Both helpers read only handles[0], Plant/Temp with its values 10, 20 and 30, and free an
// accepted reply themselves, so a table of cases can call them repeatedly without cleaning up.
class SyncReadTest : public OpenHandlesFixture
{
protected:
    // What a raw read of the first item over absolute times (0 = not given)
    // came to: the call's result and, when it was accepted, the item's code and
    // values. A rejection leaves both out-pointers null.
    struct RawOutcome
    {
        HRESULT result;
        // Stays S_OK when the whole call was rejected, since there is no error array to read then.
        // It has a meaning only if result is a success code.
        HRESULT item;
        std::vector<double> values;
    };

    RawOutcome ReadRaw(ULONGLONG start, ULONGLONG end, DWORD numValues)
    {
        // The conversion rewrites its arguments in place, so each call builds fresh times. The
        // invalid time points at a literal that the server leaves alone, so nothing has to be
        // freed here.
        OPCHDA_TIME from = RequestTime(start), to = RequestTime(end);
        // The pointers start as sentinels and not as null, so the null checks after a rejection
        // prove that the server wrote to them.
        OPCHDA_ITEM* items = Untouched<OPCHDA_ITEM>();
        HRESULT* errors = Untouched<HRESULT>();
        // The members are initialised from left to right: the call runs first and fills items and
        // errors, while the item code is a placeholder until the call is known to be accepted.
        RawOutcome outcome{client.read->ReadRaw(&from, &to, numValues, FALSE, 1, handles.data(), &items, &errors),
                           S_OK, {}};
        if (FAILED(outcome.result))
        {
            EXPECT_EQ(nullptr, items);
            EXPECT_EQ(nullptr, errors);
            return outcome;
        }
        // S_FALSE gets this far too, as it is a success code. That is how OPC_S_NODATA and
        // OPC_S_MOREDATA reach the caller; without data dwCount is 0 and the list stays empty.
        outcome.item = errors[0];
        for (DWORD i = 0; i < items[0].dwCount; ++i) outcome.values.push_back(items[0].pvDataValues[i].dblVal);
        FreeResults(items, 1, errors);
        return outcome;
    }

    // What the interval rule made of a processed read of the first item.
    HRESULT ReadProcessed(ULONGLONG start, ULONGLONG end, LONGLONG interval)
    {
        OPCHDA_TIME from = RequestTime(start), to = RequestTime(end);
        DWORD aggregate = OPCHDA_AVERAGE;
        return Verdict<OPCHDA_ITEM>([&](OPCHDA_ITEM** items, HRESULT** errors) {
            // The cast keeps the bits of a negative interval: -1 becomes 0xFFFFFFFFFFFFFFFF. The
            // server therefore has to recognise a set top bit as negative, which one case of the
            // interval test relies on.
            return client.read->ReadProcessed(&from, &to, ToFileTime(static_cast<ULONGLONG>(interval)), 1,
                                              handles.data(), &aggregate, items, errors);
        });
    }

    // S_OK when call(results, errors) accepted a read of one entry (freed
    // here), else the rejection, which must leave both out-pointers null. The
    // out-pointers are read only after the call has returned.
    template <class TResult, class TCall>
    static HRESULT Verdict(TCall call)
    {
        // Starting from sentinels makes the null checks below meaningful, because a call that
        // forgot its out-pointers would leave 0x5A5A5A50 in them.
        TResult* results = Untouched<TResult>();
        HRESULT* errors = Untouched<HRESULT>();
        const HRESULT result = call(&results, &errors);
        if (SUCCEEDED(result))
        {
            // TResult picks the FreeResults overload, so the nested arrays of that entry type are
            // freed as well. The count of 1 ties this helper to calls that ask for exactly one
            // entry.
            FreeResults(results, 1, errors);
            // S_FALSE is folded into S_OK. The tables built on this helper test only whether the
            // arguments were accepted, not whether the item had data.
            return S_OK;
        }
        EXPECT_EQ(nullptr, results);
        EXPECT_EQ(nullptr, errors);
        return result;
    }
};

TEST_F(SyncReadTest, ReadRawDeliversEachItemWithItsClientHandle)
{
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    // The order differs from the one the handles were opened in, with an unknown handle in the
    // middle. Results have to follow the positions of the request, and a bad entry must not shift
    // or stop the one after it.
    OPCHANDLE request[] = {handles[1], 0x13572468, handles[0]};
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    // One failed item turns the call's result into S_FALSE. The arrays are still delivered in
    // full, so the client has to look at each error.
    ASSERT_EQ(S_FALSE, client.read->ReadRaw(&start, &end, 0, FALSE, 3, request, &items, &errors));

    EXPECT_EQ(S_OK, errors[0]);
    // Plant/Flow was opened second, hence client handle 101. Its two values are 1.0 at one minute
    // and 5.0 at five minutes past BASE.
    EXPECT_EQ(101u, items[0].hClient);
    ASSERT_EQ(2u, items[0].dwCount);
    EXPECT_EQ(1.0, items[0].pvDataValues[0].dblVal);
    EXPECT_EQ(BASE + 5 * MINUTE, Ticks(items[0].pftTimeStamps[1]));

    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    // No item stands behind an unknown handle, so there is no client handle to report and the
    // entry stays zeroed. The null arrays and zero count also let FreeResults pass over it.
    EXPECT_EQ(0u, items[1].hClient);
    EXPECT_EQ(0u, items[1].dwCount);
    EXPECT_EQ(nullptr, items[1].pvDataValues);

    EXPECT_EQ(S_OK, errors[2]);
    EXPECT_EQ(100u, items[2].hClient);
    EXPECT_EQ(3u, items[2].dwCount);
    FreeResults(items, 3, errors);

    // The same read with valid handles only gives S_OK, which shows that the S_FALSE above came
    // from the unknown handle alone.
    ASSERT_EQ(S_OK, client.read->ReadRaw(&start, &end, 0, FALSE, 2, handles.data(), &items, &errors));
    FreeResults(items, 2, errors);
}

// The first item holds 10, 20 and 30 at one, two and three minutes past
// BASE. An end left open reaches the host's earliest or latest value: only a
// start reads forward from it, only an end backward from it.
TEST_F(SyncReadTest, ReadRawFollowsTheRangeRule)
{
    typedef std::vector<double> Values;
    const ULONGLONG start = BASE, end = BASE + HOUR;
    struct Case
    {
        const char* name;
        ULONGLONG start;
        ULONGLONG end;
        DWORD numValues;
        HRESULT expected;
        HRESULT item;   // for an accepted read
        Values values;  // likewise
    };
    // A limit of 0 means no limit and needs both times. With both times given, a limit of 2 on
    // three values cuts the range short, so the item reports OPC_S_MOREDATA. With one end open the
    // limit itself closes the range, so the same two values come back as S_OK. The largest limit
    // accepted is 10000.
    const Case cases[] = {
        {"both times invalid", 0, 0, 10, E_INVALIDARG, S_OK, {}},
        {"both times invalid, no limit", 0, 0, 0, E_INVALIDARG, S_OK, {}},
        {"10001 values", start, end, 10001, OPC_E_MAXEXCEEDED, S_OK, {}},
        {"10000 values", start, end, 10000, S_OK, S_OK, {10, 20, 30}},
        {"no limit, only a start", start, 0, 0, E_INVALIDARG, S_OK, {}},
        {"no limit, only an end", 0, end, 0, E_INVALIDARG, S_OK, {}},
        {"a limit and only an end", 0, end, 5, S_OK, S_OK, {30, 20, 10}},
        {"a limit and only a start", start, 0, 5, S_OK, S_OK, {10, 20, 30}},
        {"two values and only an end", 0, end, 2, S_OK, S_OK, {30, 20}},
        {"two values and only a start", start, 0, 2, S_OK, S_OK, {10, 20}},
        {"only a start after the last value", end, 0, 5, S_FALSE, OPC_S_NODATA, {}},
        {"only an end before the first value", 0, start, 5, S_FALSE, OPC_S_NODATA, {}},
        {"both times, no limit", start, end, 0, S_OK, S_OK, {10, 20, 30}},
        {"two of them", start, end, 2, S_FALSE, OPC_S_MOREDATA, {10, 20}},
        {"backwards", end, start, 0, S_OK, S_OK, {30, 20, 10}},
    };
    for (const Case& c : cases)
    {
        RawOutcome outcome = ReadRaw(c.start, c.end, c.numValues);
        // The result is compared exactly, so S_OK and S_FALSE are told apart here, unlike in the
        // tables that go through Verdict.
        EXPECT_EQ(c.expected, outcome.result) << c.name;
        // After a rejection the item code and values are only placeholders, and the helper has
        // already checked the out-pointers.
        if (FAILED(c.expected)) continue;
        EXPECT_EQ(c.item, outcome.item) << c.name;
        EXPECT_EQ(c.values, outcome.values) << c.name;
    }
}

TEST_F(SyncReadTest, ReadProcessedFollowsTheIntervalRule)
{
    const ULONGLONG start = BASE;
    // The largest positive signed 64-bit value. The cases beyond it check that later times are
    // pulled back to it and do not wrap around to negative ones.
    const ULONGLONG LATEST = 0x7FFFFFFFFFFFFFFFull;
    struct Case
    {
        const char* name;
        ULONGLONG start;
        ULONGLONG end;
        LONGLONG interval;
        HRESULT expected;
    };
    // The limit applies to the number of intervals, with a part counted as a whole. One hour in
    // seconds is 3600 and passes, three hours are 10800 and fail, and 10000.5 counts as 10001.
    // Interval 0 is not divided at all, so its range may be of any length. In the last case the
    // end is pulled back to LATEST, which leaves 30 intervals of a minute. Two times past LATEST
    // become equal and fail like any empty range.
    const Case cases[] = {
        {"one hour in seconds", start, start + HOUR, (LONGLONG)SECOND, S_OK},
        {"three hours in seconds", start, start + 3 * HOUR, (LONGLONG)SECOND, OPC_E_MAXEXCEEDED},
        {"exactly 10000 intervals", start, start + 10000 * SECOND, (LONGLONG)SECOND, S_OK},
        {"10000.5 intervals", start, start + 10000 * SECOND + SECOND / 2, (LONGLONG)SECOND, OPC_E_MAXEXCEEDED},
        {"start equals end", start, start, (LONGLONG)SECOND, E_INVALIDARG},
        {"end before start", start + HOUR, start, (LONGLONG)MINUTE, S_OK},
        {"interval 0 over years", start, start + 1000 * 24 * HOUR, 0, S_OK},
        {"negative interval", start, start + HOUR, -(LONGLONG)SECOND, E_INVALIDARG},
        {"no start", 0, start + HOUR, (LONGLONG)SECOND, E_INVALIDARG},
        {"no end", start, 0, (LONGLONG)SECOND, E_INVALIDARG},
        // Past the latest representable time every time is that time, as the read computes it.
        {"both times past the latest", LATEST + MINUTE, LATEST + HOUR, (LONGLONG)MINUTE, E_INVALIDARG},
        {"intervals counted up to the latest", LATEST - 30 * MINUTE, ~0ull, (LONGLONG)MINUTE, S_OK},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, ReadProcessed(c.start, c.end, c.interval)) << c.name;
}

// The time rules of the other ranged reads: modified reads need a time and,
// without a value limit, both; attribute reads any one time; annotation
// reads both.
TEST_F(SyncReadTest, OtherRangedReadsHoldTheirTimeRules)
{
    enum Read
    {
        MODIFIED,
        ATTRIBUTE,
        ANNOTATIONS
    };
    const ULONGLONG start = BASE, end = BASE + HOUR;
    struct Case
    {
        const char* name;
        Read read;
        ULONGLONG start;
        ULONGLONG end;
        DWORD numValues;
        // Verdict reports S_FALSE as S_OK, so a row needs no data behind it to count as accepted.
        HRESULT expected;  // S_OK for any accepted read
    };
    const Case cases[] = {
        {"modified, a limit and only an end", MODIFIED, 0, end, 5, S_OK},
        {"modified, no limit and only a start", MODIFIED, start, 0, 0, E_INVALIDARG},
        {"modified, neither time", MODIFIED, 0, 0, 5, E_INVALIDARG},
        {"attribute, only an end", ATTRIBUTE, 0, end, 0, S_OK},
        {"attribute, only a start", ATTRIBUTE, start, 0, 0, S_OK},
        {"attribute, neither time", ATTRIBUTE, 0, 0, 0, E_INVALIDARG},
        {"annotations, only a start", ANNOTATIONS, start, 0, 0, E_INVALIDARG},
        {"annotations, only an end", ANNOTATIONS, 0, end, 0, E_INVALIDARG},
        {"annotations, both times", ANNOTATIONS, start, end, 0, S_OK},
    };
    // This attribute is registered by the fixture's suite setup, so an attribute read can be
    // turned down only for its times.
    DWORD attribute = OPCHDA_ITEMID;
    for (const Case& c : cases)
    {
        // Built anew for each case because a read may rewrite the times it is given.
        OPCHDA_TIME from = RequestTime(c.start), to = RequestTime(c.end);
        // No row expects this code, so a kind of read the switch does not handle would fail its
        // case and not pass unnoticed.
        HRESULT verdict = E_UNEXPECTED;
        switch (c.read)
        {
        // Only this read takes the value limit. The numValues of the other rows is ignored and
        // stands at 0.
        case MODIFIED:
            verdict = Verdict<OPCHDA_MODIFIEDITEM>([&](OPCHDA_MODIFIEDITEM** items, HRESULT** errors) {
                return client.read->ReadModified(&from, &to, c.numValues, 1, handles.data(), items, errors);
            });
            break;
        case ATTRIBUTE:
            verdict = Verdict<OPCHDA_ATTRIBUTE>([&](OPCHDA_ATTRIBUTE** attributes, HRESULT** errors) {
                return client.read->ReadAttribute(&from, &to, handles[0], 1, &attribute, attributes, errors);
            });
            break;
        case ANNOTATIONS:
            verdict = Verdict<OPCHDA_ANNOTATION>([&](OPCHDA_ANNOTATION** annotations, HRESULT** errors) {
                return client.annotations->Read(&from, &to, 1, handles.data(), annotations, errors);
            });
            break;
        }
        EXPECT_EQ(c.expected, verdict) << c.name;
    }
}

TEST_F(SyncReadTest, ReadProcessedTakesEachItemsAggregate)
{
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + 10 * MINUTE);
    // Runs parallel to the request: entry i of one belongs to entry i of the other. The last ID is
    // no known aggregate, and it is paired with a valid handle so that only the aggregate can be
    // at fault.
    DWORD aggregates[] = {OPCHDA_COUNT, OPCHDA_MAXIMUM, 0xDEAD};
    OPCHANDLE request[] = {handles[0], handles[1], handles[0]};
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    // An interval of 0 makes the whole range one interval, so each valid entry carries a single
    // value.
    ASSERT_EQ(S_FALSE, client.read->ReadProcessed(&start, &end, ToFileTime(0), 3, request, aggregates, &items,
                                                  &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_COUNT), items[0].haAggregate);
    ASSERT_EQ(1u, items[0].dwCount);
    // The test does not assume which variant type a count comes in, so it converts to VT_R8. The
    // target has to be initialised first, because VariantChangeType clears what it held before.
    VARIANT count;
    ::VariantInit(&count);
    ASSERT_EQ(S_OK, ::VariantChangeType(&count, &items[0].pvDataValues[0], 0, VT_R8));
    // All three values of Plant/Temp, at one, two and three minutes, lie within the ten minutes
    // read.
    EXPECT_EQ(3.0, count.dblVal);
    EXPECT_EQ(100u, items[0].hClient);

    EXPECT_EQ(S_OK, errors[1]);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_MAXIMUM), items[1].haAggregate);
    EXPECT_EQ(101u, items[1].hClient);
    EXPECT_EQ(OPC_E_INVALIDAGGREGATE, errors[2]) << "an unknown aggregate is that item's error";
    EXPECT_EQ(0u, items[2].dwCount);
    EXPECT_EQ(nullptr, items[2].pvDataValues);
    // The handle was good and only the aggregate was not, so the entry still names its item,
    // unlike an entry for an unknown handle.
    EXPECT_EQ(100u, items[2].hClient);
    FreeResults(items, 3, errors);
}

TEST_F(SyncReadTest, StringTimesAreRewrittenEvenWhenTheReadIsRejected)
{
    // The server frees the text once it has converted it, so it must come from the COM task
    // allocator; a literal would not do for a string that can be read.
    OPCHDA_TIME start = StringTime(L"NOW-1H");
    // The end is what gets the read rejected, after the start has already been converted.
    OPCHDA_TIME end = InvalidTime();
    OPCHDA_ITEM* items = Untouched<OPCHDA_ITEM>();
    HRESULT* errors = Untouched<HRESULT>();
    EXPECT_EQ(E_INVALIDARG, client.read->ReadRaw(&start, &end, 0, FALSE, 1, handles.data(), &items, &errors));
    EXPECT_FALSE(start.bString);
    EXPECT_EQ(nullptr, start.szTime) << "the text was freed";
    EXPECT_NE(0u, Ticks(start.ftTime));
    EXPECT_EQ(nullptr, items);
    EXPECT_EQ(nullptr, errors);

    // An invalid string stays as the client wrote it.
    OPCHDA_TIME bad = StringTime(L"YESTERDAY");
    // The readable time comes second on purpose: it must be converted even though the first one
    // has already failed.
    OPCHDA_TIME now = StringTime(L"NOW");
    // The temporary vector lives until the end of the full expression, so its data stays valid
    // throughout the call.
    EXPECT_EQ(E_INVALIDARG, client.read->ReadProcessed(&bad, &now, ToFileTime(0), 1, handles.data(),
                                                       std::vector<DWORD>{OPCHDA_AVERAGE}.data(), &items, &errors));
    EXPECT_TRUE(bad.bString);
    EXPECT_STREQ(L"YESTERDAY", bad.szTime);
    EXPECT_FALSE(now.bString);
    // FreeTime goes by bString. The rejected text is still the test's to free, while the converted
    // time no longer owns any text.
    FreeTime(bad);
    FreeTime(now);

    // A call that fails its argument check never gets as far as the times.
    OPCHDA_TIME untouched = StringTime(L"NOW");
    // The null results pointer is what fails the check. The end is invalid as well, but only the
    // unchanged start shows which of the two was looked at first.
    EXPECT_EQ(E_INVALIDARG, client.read->ReadRaw(&untouched, &end, 0, FALSE, 1, handles.data(), nullptr, &errors));
    EXPECT_TRUE(untouched.bString);
    EXPECT_STREQ(L"NOW", untouched.szTime);
    FreeTime(untouched);
}

TEST_F(SyncReadTest, ReadsWithoutDataReportSFalse)
{
    // Far past the last stored value, so both items are valid but have nothing in the range.
    OPCHDA_TIME start = AbsoluteTime(BASE + 100 * HOUR), end = AbsoluteTime(BASE + 101 * HOUR);
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    // OPC_S_NODATA is a success code, yet any item code other than S_OK is enough to make the call
    // S_FALSE.
    ASSERT_EQ(S_FALSE, client.read->ReadRaw(&start, &end, 0, FALSE, 2, handles.data(), &items, &errors));
    EXPECT_EQ(OPC_S_NODATA, errors[0]);
    EXPECT_EQ(OPC_S_NODATA, errors[1]);
    EXPECT_EQ(100u, items[0].hClient);
    EXPECT_EQ(101u, items[1].hClient);
    FreeResults(items, 2, errors);

    // More values than the limit: OPC_S_MOREDATA, also S_FALSE.
    start = AbsoluteTime(BASE);
    end = AbsoluteTime(BASE + HOUR);
    // The range holds three values and the limit is one, so the first is delivered and the item's
    // code tells the client there are more.
    ASSERT_EQ(S_FALSE, client.read->ReadRaw(&start, &end, 1, FALSE, 1, handles.data(), &items, &errors));
    EXPECT_EQ(OPC_S_MOREDATA, errors[0]);
    EXPECT_EQ(1u, items[0].dwCount);
    FreeResults(items, 1, errors);
}

TEST_F(SyncReadTest, ReadAtTimeAndReadModifiedAnswerPerItem)
{
    // The second time, 150 seconds, falls between the values stored at two and three minutes. The
    // reply must carry the requested time and not that of a neighbouring value.
    FILETIME times[] = {ToFileTime(BASE + 2 * MINUTE), ToFileTime(BASE + 150 * SECOND)};
    OPCHANDLE request[] = {handles[0], 4711};
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, client.read->ReadAtTime(2, times, 2, request, &items, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    ASSERT_EQ(2u, items[0].dwCount);
    EXPECT_EQ(20.0, items[0].pvDataValues[0].dblVal);
    EXPECT_EQ(BASE + 150 * SECOND, Ticks(items[0].pftTimeStamps[1]));
    EXPECT_EQ(100u, items[0].hClient);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    FreeResults(items, 2, errors);

    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    OPCHDA_MODIFIEDITEM* modified = nullptr;
    // Unlike a raw read, a modified read that finds nothing stays S_OK with a count of 0; no
    // OPC_S_NODATA is raised.
    ASSERT_EQ(S_OK, client.read->ReadModified(&start, &end, 0, 2, handles.data(), &modified, &errors));
    EXPECT_EQ(100u, modified[0].hClient);
    EXPECT_EQ(101u, modified[1].hClient);
    EXPECT_EQ(0u, modified[0].dwCount);
    FreeResults(modified, 2, errors);

    // Both pointers still hold the addresses freed just above, so finding them null shows that the
    // rejected call cleared them.
    EXPECT_EQ(OPC_E_MAXEXCEEDED, client.read->ReadModified(&start, &end, 10001, 2, handles.data(), &modified, &errors));
    EXPECT_EQ(nullptr, modified);
    EXPECT_EQ(nullptr, errors);
}

TEST_F(SyncReadTest, ReadAttributeWorksOnOneHandle)
{
    OPCHDA_TIME start = StringTime(L"NOW"), end = InvalidTime();
    DWORD ids[] = {OPCHDA_ITEMID, 0x7777};
    OPCHDA_ATTRIBUTE* attributes = Untouched<OPCHDA_ATTRIBUTE>();
    HRESULT* errors = Untouched<HRESULT>();
    // The call has just one item, so an unknown handle rejects it as a whole and does not become a
    // per-entry error.
    EXPECT_EQ(OPC_E_INVALIDHANDLE, client.read->ReadAttribute(&start, &end, 0xBADF00D, 2, ids, &attributes, &errors));
    EXPECT_EQ(nullptr, attributes);
    EXPECT_EQ(nullptr, errors);

    // One time is enough for an attribute read. The start works here whether or not the rejected
    // call before has already rewritten it from its text.
    ASSERT_EQ(S_FALSE, client.read->ReadAttribute(&start, &end, handles[0], 2, ids, &attributes, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(100u, attributes[0].hClient);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_ITEMID), attributes[0].dwAttributeID);
    ASSERT_EQ(1u, attributes[0].dwNumValues);
    EXPECT_EQ(VT_BSTR, attributes[0].vAttributeValues[0].vt);
    // The attribute carries the last part of the item ID Plant/Temp, not the full path.
    EXPECT_STREQ(L"Temp", attributes[0].vAttributeValues[0].bstrVal);
    // An unknown attribute is an error of its own entry only, and that entry still carries the
    // item's client handle.
    EXPECT_EQ(OPC_E_INVALIDATTRID, errors[1]);
    EXPECT_EQ(100u, attributes[1].hClient);
    FreeResults(attributes, 2, errors);

    OPCHDA_TIME none = InvalidTime();
    // With neither time given the call is rejected, though the handle and the first ID are good.
    EXPECT_EQ(E_INVALIDARG, client.read->ReadAttribute(&none, &end, handles[0], 2, ids, &attributes, &errors));
    EXPECT_EQ(nullptr, attributes);
    FreeTime(start);

    // The host is asked once for the records of all the IDs, as for one.
    host.attributes[1] = {{OPCHDA_NORMAL_MAXIMUM, BASE - HOUR, 50.0}, {OPCHDA_ENG_UNITS, BASE, 1.0}};
    OPCHDA_TIME from = AbsoluteTime(BASE), to = AbsoluteTime(BASE + HOUR);
    DWORD one[] = {OPCHDA_NORMAL_MAXIMUM};
    // Reset before each measured read, so the counter holds the calls of that read alone.
    host.attributeCalls = 0;
    ASSERT_EQ(S_OK, client.read->ReadAttribute(&from, &to, handles[0], 1, one, &attributes, &errors));
    FreeResults(attributes, 1, errors);
    // The calls for one ID serve as the yardstick, which keeps the test independent of how many
    // calls a single read takes.
    const size_t callsForOne = host.attributeCalls;
    std::vector<DWORD> many(500, OPCHDA_NORMAL_MAXIMUM);
    host.attributeCalls = 0;
    ASSERT_EQ(S_OK, client.read->ReadAttribute(&from, &to, handles[0], static_cast<DWORD>(many.size()), many.data(),
                                               &attributes, &errors));
    // The value was recorded an hour before the range starts and still holds at its start, so it
    // is delivered. Looking at the last of the 500 entries shows that the shared records reach
    // them all.
    EXPECT_EQ(50.0, attributes[499].vAttributeValues[0].dblVal);
    FreeResults(attributes, static_cast<DWORD>(many.size()), errors);
    EXPECT_EQ(callsForOne, host.attributeCalls);
}

TEST_F(SyncReadTest, AReadThatThrowsFailsOnlyItsOwnItem)
{
    // Swapped in after the fixture's setup; TearDown clears the handler even if an assertion ends
    // the test early.
    TestHost::SetValuesHandler(&ValuesFailingForItem2);
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, client.read->ReadRaw(&start, &end, 0, FALSE, 2, handles.data(), &items, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(3u, items[0].dwCount);
    // The std::bad_alloc thrown by the handler arrives as a COM error code for this one item, and
    // the first item keeps its three values.
    EXPECT_EQ(E_OUTOFMEMORY, errors[1]);
    EXPECT_EQ(101u, items[1].hClient) << "the failed entry still names its item";
    FreeResults(items, 2, errors);

    DWORD aggregates[] = {OPCHDA_AVERAGE, OPCHDA_AVERAGE};
    // The same failure on the processed path, which must contain the exception per item just as
    // the raw read does.
    ASSERT_EQ(S_FALSE, client.read->ReadProcessed(&start, &end, ToFileTime(0), 2, handles.data(), aggregates, &items,
                                                  &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(E_OUTOFMEMORY, errors[1]);
    FreeResults(items, 2, errors);

    // Nothing stayed locked: a client on another thread is served as before.
    TestHost::SetValuesHandler(&HistorianTest::FakeHost::Values);
    HRESULT other = E_FAIL;
    // A recursive lock left held would still let its own thread in, so only a second thread can
    // reveal it. The immediate join keeps the captured locals alive and unshared while the thread
    // runs.
    std::thread([&] {
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        other = client.read->ReadRaw(&start, &end, 0, FALSE, 2, handles.data(), &items, &errors);
        ::CoUninitialize();
    }).join();
    // S_OK, and not S_FALSE, means the item that failed before is readable again. The check waits
    // until the join so that ASSERT can leave the test body.
    ASSERT_EQ(S_OK, other);
    FreeResults(items, 2, errors);
}

// Each read with one required argument missing: E_INVALIDARG and the
// out-pointers as the client left them.
TEST_F(SyncReadTest, ReadsRejectMissingArguments)
{
    // Names the argument a call leaves out: null for a pointer, 0 for a count. The failure
    // messages print it as its number in this list.
    enum Missing
    {
        START,
        END,
        COUNT,
        HANDLES,
        RESULTS,
        ERRORS,
        AGGREGATES,
        TIMESTAMPS,
        ATTRIBUTES,
        NONE
    };
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    FILETIME stamp = ToFileTime(BASE);
    DWORD aggregate = OPCHDA_AVERAGE;
    DWORD attribute = OPCHDA_ITEMID;

    // Runs one read with one argument missing. These rejections leave the out-pointers untouched,
    // whereas a read rejected for its times or limits sets them to null, so here the sentinels
    // must survive.
    auto check = [&](const char* method, Missing missing, auto call) {
        // Kept as void* so that one helper serves every entry type; each call casts it to the
        // pointer type its method takes.
        void* results = Untouched<void>();
        HRESULT* errors = Untouched<HRESULT>();
        HRESULT result = call(missing, missing == RESULTS ? nullptr : &results, missing == ERRORS ? nullptr : &errors);
        EXPECT_EQ(E_INVALIDARG, result) << method << " missing " << missing;
        EXPECT_EQ(Untouched<void>(), results) << method << " missing " << missing;
        EXPECT_EQ(Untouched<HRESULT>(), errors) << method << " missing " << missing;
    };

    // These three reads share the same required arguments. Everything except the one left out is
    // valid, so nothing else can cause the rejection.
    for (Missing m : {START, END, COUNT, HANDLES, RESULTS, ERRORS})
    {
        check("ReadRaw", m, [&](Missing missing, void** results, HRESULT** errors) {
            return client.read->ReadRaw(missing == START ? nullptr : &start, missing == END ? nullptr : &end, 0, TRUE,
                                        missing == COUNT ? 0 : 1, missing == HANDLES ? nullptr : handles.data(),
                                        reinterpret_cast<OPCHDA_ITEM**>(results), errors);
        });
        check("ReadModified", m, [&](Missing missing, void** results, HRESULT** errors) {
            return client.read->ReadModified(missing == START ? nullptr : &start, missing == END ? nullptr : &end, 0,
                                             missing == COUNT ? 0 : 1, missing == HANDLES ? nullptr : handles.data(),
                                             reinterpret_cast<OPCHDA_MODIFIEDITEM**>(results), errors);
        });
        check("annotation Read", m, [&](Missing missing, void** results, HRESULT** errors) {
            return client.annotations->Read(missing == START ? nullptr : &start, missing == END ? nullptr : &end,
                                            missing == COUNT ? 0 : 1, missing == HANDLES ? nullptr : handles.data(),
                                            reinterpret_cast<OPCHDA_ANNOTATION**>(results), errors);
        });
    }
    for (Missing m : {START, END, COUNT, HANDLES, RESULTS, ERRORS, AGGREGATES})
    {
        // The interval of a minute over one hour is well within the limit, so the interval rule
        // cannot be what rejects the call.
        check("ReadProcessed", m, [&](Missing missing, void** results, HRESULT** errors) {
            return client.read->ReadProcessed(missing == START ? nullptr : &start, missing == END ? nullptr : &end,
                                              ToFileTime(MINUTE), missing == COUNT ? 0 : 1,
                                              missing == HANDLES ? nullptr : handles.data(),
                                              missing == AGGREGATES ? nullptr : &aggregate,
                                              reinterpret_cast<OPCHDA_ITEM**>(results), errors);
        });
    }
    // This read takes a list of timestamps in place of a range, so it has no start or end to leave
    // out but a second count that must not be 0.
    for (Missing m : {TIMESTAMPS, COUNT, HANDLES, RESULTS, ERRORS, NONE})
    {
        // NONE here stands for a timestamp count of 0.
        check("ReadAtTime", m, [&](Missing missing, void** results, HRESULT** errors) {
            return client.read->ReadAtTime(missing == NONE ? 0 : 1, missing == TIMESTAMPS ? nullptr : &stamp,
                                           missing == COUNT ? 0 : 1, missing == HANDLES ? nullptr : handles.data(),
                                           reinterpret_cast<OPCHDA_ITEM**>(results), errors);
        });
    }
    // The item handle is passed by value and cannot be missing, so the attribute list takes its
    // place among the cases.
    for (Missing m : {START, END, COUNT, ATTRIBUTES, RESULTS, ERRORS})
    {
        check("ReadAttribute", m, [&](Missing missing, void** results, HRESULT** errors) {
            return client.read->ReadAttribute(missing == START ? nullptr : &start, missing == END ? nullptr : &end,
                                              handles[0], missing == COUNT ? 0 : 1,
                                              missing == ATTRIBUTES ? nullptr : &attribute,
                                              reinterpret_cast<OPCHDA_ATTRIBUTE**>(results), errors);
        });
    }
}

} // namespace

namespace
{

// The values of one entry of a processed reply, as text, and its qualities.
std::vector<std::string> Entry(const OPCHDA_ITEM& item)
{
    std::vector<std::string> entry;
    for (DWORD i = 0; i < item.dwCount; ++i)
    {
        const VARIANT& v = item.pvDataValues[i];
        // Quality and value are joined so that one comparison covers both: quality 192 with the
        // value 10 reads "192/10.000000". A variant that is not VT_R8, such as an empty one, shows
        // as "-".
        entry.push_back(std::to_string(item.pdwQualities[i]) + "/" + (v.vt == VT_R8 ? std::to_string(v.dblVal) : "-"));
    }
    return entry;
}

} // namespace

TEST_F(SyncReadTest, ProcessedReadsAskTheHostOncePerItemWhateverTheAggregates)
{
    // Ten minutes in steps of two give five intervals, some of them past the last value of
    // Plant/Temp at three minutes, so the comparison also covers intervals without data.
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + 10 * MINUTE);
    const FILETIME interval = ToFileTime(2 * MINUTE);
    const DWORD aggregates[] = {OPCHDA_AVERAGE, OPCHDA_TIMEAVERAGE, OPCHDA_COUNT, OPCHDA_MAXIMUM, OPCHDA_END};
    const DWORD count = sizeof(aggregates) / sizeof(aggregates[0]);

    // Each aggregate alone, of the first item: the answers and the host calls of one read.
    std::vector<std::vector<std::string>> alone;
    size_t callsOfOneRead = 0;
    for (DWORD aggregate : aggregates)
    {
        // Cleared for each aggregate, so the size taken after the read belongs to that read only;
        // the figure kept in the end is that of the last aggregate.
        host.valueRequests.clear();
        OPCHDA_ITEM* items = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_TRUE(SUCCEEDED(client.read->ReadProcessed(&start, &end, interval, 1, handles.data(), &aggregate, &items,
                                                         &errors)));
        alone.push_back(Entry(items[0]));
        callsOfOneRead = host.valueRequests.size();
        FreeResults(items, 1, errors);
    }
    // Without this the comparison of call counts below could pass with no host call on either
    // side.
    ASSERT_GT(callsOfOneRead, 0u);

    // All of them in one request, with the second item among them.
    std::vector<OPCHANDLE> request(count, handles[0]);
    std::vector<DWORD> asked(aggregates, aggregates + count);
    // Both lists get their extra entry at index 2, so handles and aggregates stay paired. The
    // second item then splits the entries of the first, and sharing the host's answer cannot
    // depend on their being adjacent.
    request.insert(request.begin() + 2, handles[1]);
    asked.insert(asked.begin() + 2, OPCHDA_COUNT);
    host.valueRequests.clear();
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_TRUE(SUCCEEDED(client.read->ReadProcessed(&start, &end, interval, count + 1, request.data(), asked.data(),
                                                     &items, &errors)));
    size_t firstItemCalls = 0;
    // Counts by the host's item number, where 1 is Plant/Temp, so the calls made for the second
    // item stay out of the comparison.
    for (const HistorianTest::FakeHost::Request& r : host.valueRequests) firstItemCalls += r.handle == 1 ? 1 : 0;
    EXPECT_EQ(callsOfOneRead, firstItemCalls);
    EXPECT_GT(host.valueRequests.size(), firstItemCalls) << "the second item is asked for too";
    // i walks the reply and k the answers collected one by one. k stands still at the inserted
    // entry, so from there on reply entry 3 is compared with answer 2.
    for (DWORD i = 0, k = 0; i < count + 1; ++i)
    {
        if (i == 2)
        {
            EXPECT_EQ(101u, items[i].hClient);
            continue;
        }
        EXPECT_EQ(S_OK, errors[i]) << i;
        EXPECT_EQ(100u, items[i].hClient) << i;
        EXPECT_EQ(asked[i], items[i].haAggregate) << i;
        EXPECT_EQ(alone[k++], Entry(items[i])) << "aggregate " << asked[i] << " as when asked alone";
    }
    FreeResults(items, count + 1, errors);
}
