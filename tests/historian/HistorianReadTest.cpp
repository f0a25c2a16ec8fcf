/*
 * Tests reads, updates and deletes through the historian, both by what comes back and by what the
 * fake host was asked. A test declares an item under host handle 7, gives the host its records
 * where it needs some, calls the historian and compares the answer. Read results go through
 * Collect, which copies them into vectors and frees the arrays, so expectations work on plain
 * copies. The host logs its calls in valueRequests and updates, and these logs keep growing until
 * a test clears them. Error arrays from updates do not pass through Collect, so the tests free
 * them themselves.
 */
#include "HistorianTestHost.h"

#include "OpcHdaDefs.h"

#include <new>

using namespace HistorianTest;

namespace
{

// Wraps the read calls so that a test gets one Values per read and has no memory to free. A call
// made on the historian directly, without Collect, leaves its result to the test.
class HistorianReadTest : public HistorianFixture
{
protected:
    // The vectors run in parallel: index i in each of them describes the same returned value.
    struct Values
    {
        HRESULT hr;
        std::vector<ULONGLONG> times;
        std::vector<DWORD> qualities;
        std::vector<double> values;
        // Tells a real 0.0 from the 0.0 that Collect stores for a value that is not VT_R8, such as
        // the VT_EMPTY of a time without data.
        std::vector<VARTYPE> types;
    };

    // The item comes by reference because callers run the read in the first argument: whatever
    // order the arguments are evaluated in, the read has filled the item before this body looks at
    // it. The arrays are freed here, so the item's pointers must not be used afterwards.
    static Values Collect(HRESULT hr, OPCHDA_ITEM& item)
    {
        Values read;
        read.hr = hr;
        for (DWORD i = 0; i < item.dwCount; ++i)
        {
            read.times.push_back(Ticks(item.pftTimeStamps[i]));
            read.qualities.push_back(item.pdwQualities[i]);
            read.types.push_back(item.pvDataValues[i].vt);
            read.values.push_back(item.pvDataValues[i].vt == VT_R8 ? item.pvDataValues[i].dblVal : 0.0);
            ::VariantClear(&item.pvDataValues[i]);
        }
        ::CoTaskMemFree(item.pftTimeStamps);
        ::CoTaskMemFree(item.pdwQualities);
        ::CoTaskMemFree(item.pvDataValues);
        return read;
    }

    // A numValues of 0 sets no limit on the number of values.
    Values ReadRaw(COpcHdaItem* item, ULONGLONG start, ULONGLONG end, DWORD numValues = 0, bool bounds = false)
    {
        OPCHDA_ITEM result;
        // With a zero count and null pointers, a read that returns before filling the result still
        // passes through Collect: the loop does not run and CoTaskMemFree ignores null.
        memset(&result, 0, sizeof(result));
        return Collect(historian.ReadRaw(start, end, numValues, bounds, 0, item, result), result);
    }

    Values ReadAtTime(COpcHdaItem* item, std::vector<ULONGLONG> times)
    {
        std::vector<FILETIME> timestamps;
        for (ULONGLONG t : times) timestamps.push_back(ToFileTime(t));
        OPCHDA_ITEM result;
        memset(&result, 0, sizeof(result));
        return Collect(historian.ReadAtTime(static_cast<DWORD>(timestamps.size()), timestamps.data(), item, result),
                       result);
    }

    static constexpr DWORD GOOD = OPC_QUALITY_GOOD;
    static constexpr DWORD BAD = OPC_QUALITY_BAD;
};

TEST_F(HistorianReadTest, RawReadAsksTheHostForTheRequestedRange)
{
    COpcHdaItem* item = Declare(L"Temp", 7);
    host.values[7] = {{GOOD, BASE, 1.0}, {GOOD, BASE + MINUTE, 2.0}, {GOOD, BASE + 2 * MINUTE, 3.0}};

    Values read = ReadRaw(item, BASE, BASE + 2 * MINUTE);
    EXPECT_EQ(S_OK, read.hr);
    // The end of the range is exclusive: the value 3.0 lies exactly on BASE + 2 minutes and is
    // left out, though the host was asked for that time too.
    EXPECT_EQ((std::vector<double>{1.0, 2.0}), read.values);
    // The range, then on from the last value, as nothing showed what lies past the end.
    ASSERT_EQ(2u, host.valueRequests.size());
    EXPECT_EQ(7u, host.valueRequests[0].handle);
    EXPECT_EQ(BASE, host.valueRequests[0].start);
    EXPECT_EQ(BASE + 2 * MINUTE, host.valueRequests[0].end);
    // The follow-up request covers a single instant, because the last value the host gave lies on
    // the end of the range.
    EXPECT_EQ(BASE + 2 * MINUTE, host.valueRequests[1].start);
    EXPECT_EQ(BASE + 2 * MINUTE, host.valueRequests[1].end);

    // Three values lie before this end and the limit is two, so the answer must say that more
    // follows.
    EXPECT_EQ(OPC_S_MOREDATA, ReadRaw(item, BASE, BASE + 3 * MINUTE, 2).hr);

    // Without a values handler a read still succeeds, with the code for no data and not an error.
    TestHost::SetValuesHandler(nullptr);
    EXPECT_EQ(OPC_S_NODATA, ReadRaw(item, BASE, BASE + 2 * MINUTE).hr);

    OPCHDA_ITEM result;
    memset(&result, 0, sizeof(result));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, historian.ReadRaw(BASE, BASE + 1, 0, false, 0, nullptr, result));
}

TEST_F(HistorianReadTest, ProcessedReadRunsOneFetchForAllIntervals)
{
    COpcHdaItem* item = Declare(L"Temp", 7);
    host.values[7] = {{GOOD, BASE, 10.0}, {GOOD, BASE + 10 * MINUTE, 20.0}};
    OPCHDA_ITEM result;
    memset(&result, 0, sizeof(result));
    Values read = Collect(historian.ReadProcessed(BASE, BASE + 10 * MINUTE, 5 * MINUTE, OPCHDA_COUNT, item, result),
                          result);
    EXPECT_EQ(S_OK, read.hr);
    // An interval is stamped with its start: ten minutes in steps of five give BASE and BASE + 5
    // minutes, and nothing at the end itself.
    EXPECT_EQ((std::vector<ULONGLONG>{BASE, BASE + 5 * MINUTE}), read.times);
    // The range is asked for once (then on from its last value, to see past the end).
    ASSERT_EQ(2u, host.valueRequests.size());
    EXPECT_EQ(BASE, host.valueRequests[0].start);
    EXPECT_EQ(BASE + 10 * MINUTE, host.valueRequests[0].end);
    EXPECT_EQ(BASE + 10 * MINUTE, host.valueRequests[1].start);
    EXPECT_EQ(OPC_E_INVALIDHANDLE,
              historian.ReadProcessed(BASE, BASE + MINUTE, 0, OPCHDA_COUNT, nullptr, result));
}

TEST_F(HistorianReadTest, AtTimeAnswersEachTimestampInRequestOrder)
{
    COpcHdaItem* item = Declare(L"Temp", 7);
    host.values[7] = {
        {GOOD, BASE, 10.0},
        {BAD, BASE + 10 * MINUTE, 99.0},
        {GOOD, BASE + 10 * MINUTE, 15.0}, // the good one of the run
        {BAD, BASE + 15 * MINUTE, 50.0},  // recorded, though not good
        {GOOD, BASE + 20 * MINUTE, 20.0},
    };

    // The times are deliberately unsorted and include one before the first value, one after the
    // last and a zero time. The answer must keep this order, whatever order the values are fetched
    // in.
    Values read = ReadAtTime(item, {BASE + 20 * MINUTE, BASE + 5 * MINUTE, BASE - MINUTE, BASE + 10 * MINUTE,
                                    BASE + 30 * MINUTE, 0, BASE + 15 * MINUTE});
    EXPECT_EQ(S_OK, read.hr);
    EXPECT_EQ((std::vector<ULONGLONG>{BASE + 20 * MINUTE, BASE + 5 * MINUTE, BASE - MINUTE, BASE + 10 * MINUTE,
                                      BASE + 30 * MINUTE, 0, BASE + 15 * MINUTE}),
              read.times);
    ASSERT_EQ(7u, read.values.size());
    EXPECT_EQ(20.0, read.values[0]);
    EXPECT_EQ(GOOD, read.qualities[0]) << "a raw value keeps its own quality";
    // Halfway from 10.0 at BASE to the good 15.0 ten minutes later: 10 + 5 * 5 / 10 = 12.5. Using
    // the bad 99.0 at that same time would give 54.5.
    EXPECT_EQ(12.5, read.values[1]) << "interpolated between 10:00 and 10:10";
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_INTERPOLATED | OPC_QUALITY_SUB_NORMAL), read.qualities[1])
        << "the bad value on the way lowers the quality";
    EXPECT_EQ(VT_EMPTY, read.types[2]);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_NODATA), read.qualities[2]);
    EXPECT_EQ(15.0, read.values[3]);
    EXPECT_EQ(VT_EMPTY, read.types[4]) << "nothing is held after the last value";
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_NODATA), read.qualities[4]);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_NODATA), read.qualities[5]);
    // Interpolating between 15.0 and 20.0 would give 17.5 here; a value recorded at exactly the
    // requested time wins even when it is bad, and keeps its bad quality.
    EXPECT_EQ(50.0, read.values[6]) << "the value recorded then, not one interpolated across it";
    EXPECT_EQ(BAD, read.qualities[6]);

    // Times this close share one fetch of their span; the context around it follows.
    ASSERT_FALSE(host.valueRequests.empty());
    // The zero time is not part of the span; otherwise this request would have to start at 0 and
    // ask for the whole history before BASE.
    EXPECT_EQ(BASE - MINUTE, host.valueRequests[0].start);
    EXPECT_EQ(BASE + 30 * MINUTE, host.valueRequests[0].end);
}

TEST_F(HistorianReadTest, AtTimeSeesTheValueInForceBeforeTheFirstTimestamp)
{
    COpcHdaItem* item = Declare(L"Temp", 7);
    host.values[7] = {{GOOD, BASE - 30 * MINUTE, 4.0}, {GOOD, BASE + 50 * MINUTE, 6.0}};
    Values read = ReadAtTime(item, {BASE, BASE + MINUTE});
    EXPECT_EQ(S_OK, read.hr);
    ASSERT_EQ(2u, read.values.size());
    // Both values lie outside the requested minute, so the read has to look past it on each side.
    // They are 80 minutes apart and BASE is 30 minutes after the first: 4 + 2 * 30 / 80 = 4.75.
    EXPECT_DOUBLE_EQ(4.0 + 2.0 * 30.0 / 80.0, read.values[0]);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_INTERPOLATED | OPC_QUALITY_GOOD), read.qualities[0]);
}

TEST_F(HistorianReadTest, AtTimeWithoutAnyValueIsNoData)
{
    COpcHdaItem* item = Declare(L"Temp", 7);
    Values read = ReadAtTime(item, {BASE, BASE + MINUTE});
    // The read as a whole reports no data, yet there is still one entry for each requested time,
    // marked OPCHDA_NODATA.
    EXPECT_EQ(OPC_S_NODATA, read.hr);
    EXPECT_EQ((std::vector<DWORD>{OPCHDA_NODATA, OPCHDA_NODATA}), read.qualities);

    OPCHDA_ITEM result;
    memset(&result, 0, sizeof(result));
    FILETIME t = ToFileTime(BASE);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, historian.ReadAtTime(1, &t, nullptr, result));
}

TEST_F(HistorianReadTest, CountsNoMemoryCanHoldAreRefusedBeforeAnythingIsRead)
{
    // Every array below has one element: reading a second one would be a fault.
    COpcHdaItem* item = Declare(L"Temp", 7);
    // With a handler installed, updates could reach the host, so the empty update log at the end
    // shows that the refusal came first.
    TestHost::SetUpdateHandler(&FakeHost::Update);
    const DWORD huge = 0xFFFFFFFFu;
    FILETIME time = ToFileTime(BASE);
    VARIANT value;
    value.vt = VT_R8;
    value.dblVal = 1.0;
    DWORD quality = GOOD;
    OPCHDA_ANNOTATION annotation;
    memset(&annotation, 0, sizeof(annotation));
    LPCWSTR itemId = L"Temp";

    OPCHDA_ITEM result;
    memset(&result, 0, sizeof(result));
    EXPECT_THROW(historian.ReadAtTime(huge, &time, item, result), std::bad_alloc);
    EXPECT_EQ(nullptr, result.pvDataValues);

    // A pointer that is not null, so that finding null after the exception proves the call reset
    // it before it threw.
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    EXPECT_THROW(historian.UpdateValues(OPCHDA_INSERT, huge, &item, &time, &value, &quality, &errors),
                 std::bad_alloc);
    EXPECT_EQ(nullptr, errors);
    EXPECT_THROW(historian.InsertAnnotations(huge, &item, &time, &annotation, &errors), std::bad_alloc);
    EXPECT_EQ(nullptr, errors);
    EXPECT_THROW(historian.LookupItems(huge, &itemId), std::bad_alloc);

    EXPECT_TRUE(host.valueRequests.empty());
    EXPECT_TRUE(host.updates.empty());
}

TEST_F(HistorianReadTest, ModifiedReadHasNoHistory)
{
    COpcHdaItem* item = Declare(L"Temp", 7);
    OPCHDA_MODIFIEDITEM result;
    // Filling with a pattern other than zero shows that the call itself writes the count and the
    // pointers. Only hClient, set next, must come through unchanged.
    memset(&result, 0xCD, sizeof(result));
    result.hClient = 3;
    EXPECT_EQ(S_OK, historian.ReadModified(BASE, BASE + HOUR, 0, item, result));
    EXPECT_EQ(3u, result.hClient);
    EXPECT_EQ(0u, result.dwCount);
    EXPECT_EQ(nullptr, result.pvDataValues);
    EXPECT_EQ(nullptr, result.szUser);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, historian.ReadModified(BASE, BASE + HOUR, 0, nullptr, result));
}

TEST_F(HistorianReadTest, UpdatesWithoutAnUpdateHandlerAreNotImplemented)
{
    COpcHdaItem* item = Declare(L"Temp", 7);
    EXPECT_FALSE(historian.CanUpdate());

    COpcHdaItem* items[] = {item, nullptr};
    FILETIME times[] = {ToFileTime(BASE), ToFileTime(BASE)};
    VARIANT values[2];
    values[0].vt = values[1].vt = VT_R8;
    values[0].dblVal = values[1].dblVal = 1.5;
    DWORD qualities[] = {GOOD, GOOD};
    HRESULT* errors = nullptr;
    // Failures are reported per element: the call returns S_FALSE and the array says why. The null
    // item gets its own error, even though no handler could have taken the update anyway.
    EXPECT_EQ(S_FALSE, historian.UpdateValues(OPCHDA_INSERT, 2, items, times, values, qualities, &errors));
    ASSERT_NE(nullptr, errors);
    EXPECT_EQ(E_NOTIMPL, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    ::CoTaskMemFree(errors);
    // Deleting a range concerns one item and has no error array, so the reason is the return value
    // itself.
    EXPECT_EQ(E_NOTIMPL, historian.DeleteRaw(BASE, BASE + HOUR, item));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, historian.DeleteRaw(BASE, BASE + HOUR, nullptr));
}

TEST_F(HistorianReadTest, UpdatesGoToTheHostsUpdateHandler)
{
    COpcHdaItem* item = Declare(L"Temp", 7);
    TestHost::SetUpdateHandler(&FakeHost::Update);
    EXPECT_TRUE(historian.CanUpdate());

    COpcHdaItem* items[] = {item};
    // Five ticks past BASE, so any rounding of the time on its way to the host would show.
    FILETIME times[] = {ToFileTime(BASE + 5)};
    VARIANT values[1];
    values[0].vt = VT_R8;
    values[0].dblVal = 2.5;
    DWORD qualities[] = {GOOD};
    HRESULT* errors = nullptr;

    // The host's answer must arrive unchanged in errors[0], while expected is the result of the
    // whole call. OPC_S_REPLACED is a success code and leaves that at S_OK; OPC_E_DATAEXISTS is a
    // failure and turns it into S_FALSE.
    struct Case
    {
        DWORD kind;
        HRESULT answer;
        HRESULT expected;
    } cases[] = {
        {OPCHDA_INSERT, S_OK, S_OK},
        {OPCHDA_REPLACE, OPC_S_REPLACED, S_OK},
        {OPCHDA_INSERTREPLACE, OPC_E_DATAEXISTS, S_FALSE},
        {OPCHDA_DELETE, S_OK, S_OK},
    };
    for (const Case& c : cases)
    {
        // The log is emptied for each case, as updates[0] is read below as this case's only call.
        host.updates.clear();
        host.updateAnswer = c.answer;
        EXPECT_EQ(c.expected, historian.UpdateValues(c.kind, 1, items, times, values, qualities, &errors)) << c.kind;
        ASSERT_NE(nullptr, errors);
        EXPECT_EQ(c.answer, errors[0]);
        ::CoTaskMemFree(errors);
        ASSERT_EQ(1u, host.updates.size());
        const UpdateCall& call = host.updates[0];
        EXPECT_EQ(7u, call.handle);
        EXPECT_EQ(c.kind, call.kind);
        EXPECT_EQ(BASE + 5, call.timeOrStart);
        // Updates of single values leave the end at 0; it is filled when a range is deleted, as
        // further down.
        EXPECT_EQ(0u, call.end);
        if (c.kind == OPCHDA_DELETE)
        {
            EXPECT_EQ(VT_EMPTY, call.valueType) << "deletes carry no value";
            EXPECT_EQ(0u, call.quality);
        }
        else
        {
            EXPECT_EQ(VT_R8, call.valueType);
            EXPECT_EQ(2.5, call.value);
            EXPECT_EQ(GOOD, call.quality);
        }
    }

    host.updates.clear();
    host.updateAnswer = S_OK;
    EXPECT_EQ(S_OK, historian.DeleteRaw(BASE, BASE + HOUR, item));
    ASSERT_EQ(1u, host.updates.size());
    // Deleting a range goes through the same handler under a kind of its own, with timeOrStart and
    // end as the range.
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_HOST_DELETERAW), host.updates[0].kind);
    EXPECT_EQ(BASE, host.updates[0].timeOrStart);
    EXPECT_EQ(BASE + HOUR, host.updates[0].end);

    // Deletes need no values; the other kinds do.
    EXPECT_EQ(S_OK, historian.UpdateValues(OPCHDA_DELETE, 1, items, times, nullptr, nullptr, &errors));
    ::CoTaskMemFree(errors);
    EXPECT_EQ(E_INVALIDARG, historian.UpdateValues(OPCHDA_INSERT, 1, items, times, nullptr, qualities, &errors));
    // Missing values refuse the whole call, so there is no error array to free. An unknown kind,
    // next, is reported per element instead and does allocate one.
    EXPECT_EQ(nullptr, errors);
    EXPECT_EQ(S_FALSE, historian.UpdateValues(9, 1, items, times, values, qualities, &errors));
    EXPECT_EQ(E_INVALIDARG, errors[0]);
    ::CoTaskMemFree(errors);
}

} // namespace

namespace
{

// Adds processed reads to the helpers of HistorianReadTest, for tests where the item's attributes,
// its annotations or the current time change what is calculated.
class HistorianReadAsTheItemIsTest : public HistorianReadTest
{
protected:
    Values ReadProcessed(COpcHdaItem* item, ULONGLONG start, ULONGLONG end, ULONGLONG interval, DWORD aggregate)
    {
        OPCHDA_ITEM result;
        memset(&result, 0, sizeof(result));
        return Collect(historian.ReadProcessed(start, end, static_cast<LONGLONG>(interval), aggregate, item, result),
                       result);
    }
};

TEST_F(HistorianReadAsTheItemIsTest, AStepsItemHoldsEachValueUntilTheNextOne)
{
    // A switch: off at BASE, on ten minutes later.
    COpcHdaItem* item = Declare(L"Pump/Running", 7);
    host.values[7] = {{GOOD, BASE, 0.0}, {GOOD, BASE + 10 * MINUTE, 1.0}, {GOOD, BASE + 20 * MINUTE, 1.0}};
    struct Case
    {
        const char* name;
        // These use the same record type as the values, with the attribute's id in the place of
        // the quality.
        std::vector<HostRecord> attributes;
        double atFiveMinutes;
    } cases[] = {
        {"no Stepped attribute: linear", {}, 0.5},
        {"the host says stepped", {{OPCHDA_STEPPED, BASE - HOUR, 1.0}}, 0.0},
        {"the host says stepped, then linear before the read", {{OPCHDA_STEPPED, BASE - 2 * HOUR, 1.0}, {OPCHDA_STEPPED, BASE - HOUR, 0.0}}, 0.5},
    };
    for (const Case& c : cases)
    {
        // The same item serves all the cases, so the attribute has to take effect anew on each
        // read. In the last case two entries precede the read and the later one, linear, counts.
        host.attributes[7] = c.attributes;
        Values at = ReadAtTime(item, {BASE + 5 * MINUTE});
        ASSERT_EQ(1u, at.values.size()) << c.name;
        EXPECT_DOUBLE_EQ(c.atFiveMinutes, at.values[0]) << c.name;
        Values processed = ReadProcessed(item, BASE, BASE + 10 * MINUTE, 5 * MINUTE, OPCHDA_INTERPOLATIVE);
        ASSERT_EQ(2u, processed.values.size()) << c.name;
        // The second interval starts five minutes after BASE, so the interpolative aggregate must
        // agree with the at-time read: 0.5 on the line from 0 to 1, or 0.0 while the first value
        // is held.
        EXPECT_DOUBLE_EQ(c.atFiveMinutes, processed.values[1]) << c.name;
    }
}

TEST_F(HistorianReadAsTheItemIsTest, AnnotationsAndNowReachTheCalculations)
{
    const ULONGLONG now = BASE + 30 * MINUTE;
    PinnedNow pinned(now);
    COpcHdaItem* item = Declare(L"Tank/Level", 7);
    host.values[7] = {{GOOD, BASE, 1.0}, {GOOD, BASE + 20 * MINUTE, 2.0}, {GOOD, now + 10 * MINUTE, 3.0}};

    OPCHDA_ANNOTATION note;
    memset(&note, 0, sizeof(note));
    LPWSTR texts[] = {const_cast<LPWSTR>(L"probe cleaned"), const_cast<LPWSTR>(L"alarm checked")};
    FILETIME made[] = {ToFileTime(now), ToFileTime(now)};
    // One insert carries two texts at the same time, and the aggregate below counts them as two.
    note.dwNumValues = 2;
    note.szAnnotation = texts;
    note.ftAnnotationTime = made;
    ASSERT_EQ(S_OK, item->InsertAnnotations(BASE + 25 * MINUTE, note));

    Values annotations = ReadProcessed(item, BASE, BASE + 40 * MINUTE, 10 * MINUTE, OPCHDA_ANNOTATIONS);
    // The annotations lie 25 minutes after BASE, in the third interval, which runs from 20 to 30
    // minutes.
    EXPECT_EQ((std::vector<double>{0.0, 0.0, 2.0, 0.0}), annotations.values);

    // A value stamped after now is not measured yet.
    Values later = ReadAtTime(item, {now + 20 * MINUTE});
    EXPECT_EQ(OPC_S_NODATA, later.hr);
    Values processed = ReadProcessed(item, BASE, BASE + 40 * MINUTE, 10 * MINUTE, OPCHDA_MAXIMUM);
    ASSERT_EQ(4u, processed.qualities.size());
    // Tests the one bit only, so other bits in the quality do not matter.
    EXPECT_NE(0u, processed.qualities[3] & OPCHDA_NODATA) << "the interval after now holds no data";
}

} // namespace
