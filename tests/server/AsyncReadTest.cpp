// IOPCHDA_AsyncRead in process, with a test sink advised on the object's
// data-callback point: the answers the synchronous reads give, compacted to
// the valid handles, continuation, cancel, requests without a sink, a client
// that goes away, and the task memory of whole sessions.
#include "server/AsyncTestSink.h"
#include "server/ServerTestSupport.h"

#include "processing/OpcHdaItemValues.h"

#include <functional>
#include <memory>

namespace
{

using namespace ServerTest;

// The tests pair this handle with OPC_E_INVALIDHANDLE answers, so it must stay different from the
// handles the fixture opens.
const OPCHANDLE UNKNOWN_HANDLE = 0xBAD0;

// Each test starts with one open client, its asynchronous read interface and a sink already
// advised. Tests may drop or replace these on the way, but whatever they do, TearDown still
// demands that the sink ends without references and that callbacks of one request never
// overlapped.
class AsyncReadTest : public OpenHandlesFixture
{
protected:
    // The base class goes first because both the interface query and Advise work on the client it
    // opens.
    void SetUp() override
    {
        OpenHandlesFixture::SetUp();
        ASSERT_EQ(S_OK, client.unknown.As(IID_IOPCHDA_AsyncRead, async));
        Advise();
    }

    void TearDown() override
    {
        // Nothing may still be on its way when the client goes.
        EXPECT_TRUE(WaitUntilNothingPending());
        // The order matters: the advise connection goes first, then the interface, then the client
        // in the base class. Both resets are harmless when a test has already released the members
        // itself.
        advised.reset();
        async.Reset();
        OpenHandlesFixture::TearDown();
        // Judged only after the base class has finished, so that references dropped by the
        // client's own end are counted as dropped. Checked earlier, a reference that is still to
        // be released would look like a leak.
        EXPECT_EQ(0, sink.References()) << "the sink was left referenced";
        EXPECT_EQ(0, sink.Overlaps()) << "callbacks of one request overlapped";
    }

    // Connects the fixture's sink, also again in the middle of a test. The new CAdvised is built
    // before reset destroys an old one, so a test that wants the old connection gone first must
    // call advised.reset() itself. The ASSERT only leaves this helper; it does not end the calling
    // test.
    void Advise()
    {
        advised.reset(new CAdvised(client.unknown.Get(), &sink));
        ASSERT_EQ(S_OK, advised->result);
    }

    // Polls the historian's pending count every 5 ms for at most 2000 rounds, about ten seconds,
    // and returns false when requests are still pending then. No historian at all counts as
    // nothing pending, which is what a test sees once the last client has gone.
    bool WaitUntilNothingPending()
    {
        for (int i = 0; i < 2000; ++i)
        {
            COpcHdaHistorian* current = GetHistorian();
            if (current == nullptr || current->GetPendingCount() == 0) return true;
            ::Sleep(5);
        }
        return false;
    }

    // A raw read of Plant/Temp over the fixture's hour; its cancel id.
    DWORD ReadTemp(DWORD transactionId)
    {
        OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        // The value limit 0 asks for all values and FALSE for no bounds. A failure is recorded but
        // does not stop the helper, so the caller then gets the cancel id 0. The immediate codes
        // are freed unread because the single handle is valid.
        EXPECT_EQ(S_OK, async->ReadRaw(transactionId, &start, &end, 0, FALSE, 1, &handles[0], &cancelId, &errors));
        ::CoTaskMemFree(errors);
        return cancelId;
    }

    // Plant/Flow with count values a second apart from BASE.
    void ManyValues(ULONGLONG count)
    {
        std::vector<HistorianTest::HostRecord> many;
        // Value i lies i seconds after BASE and carries i as its number, so a test can work out
        // the expected timestamp of any position. For example, value 10000 is stamped BASE + 10000
        // seconds.
        for (ULONGLONG i = 0; i < count; ++i) many.push_back({GOOD, BASE + i * SECOND, static_cast<double>(i)});
        // Replaces the host's whole record list under key 2, which the reads through handles[1]
        // then return. It must run before the request whose values it is to supply.
        host.values[2] = many;
    }

    // The data callbacks of one transaction in the order the sink recorded them. Cancel
    // completions are left out here; CancelCompletions finds them by cancel id instead.
    std::vector<Callback> CallsOf(DWORD transactionId)
    {
        std::vector<Callback> mine;
        for (const Callback& call : sink.Calls())
            if (call.transactionId == transactionId && call.kind != "cancel") mine.push_back(call);
        return mine;
    }

    size_t CancelCompletions(DWORD cancelId)
    {
        size_t count = 0;
        // The bool adds 0 or 1, so this counts the matches. Tests need the count rather than a yes
        // or no, because two completions for one cancel would be an error.
        for (const Callback& call : sink.Calls()) count += (call.kind == "cancel" && call.cancelId == cancelId);
        return count;
    }

    COpcComPtr<IOPCHDA_AsyncRead> async;
    CAsyncTestSink sink;
    // Holds a connection to the address of sink, and is declared after it so that it is destroyed
    // before it even when TearDown did not release it.
    std::unique_ptr<CAdvised> advised;
};

// ---- the answers of the synchronous reads ----------------------------------------------

// One read in both forms over the same handles: the synchronous call's
// entries and codes, the asynchronous request's cancel id and codes.
struct ReadCase
{
    const char* name;
    // The callback kind the sink should record for this read. Three of the reads arrive as plain
    // "read", while modified values and attributes have kinds of their own.
    const char* kind;
    // Runs the blocking form and appends copies of its entries and codes, so the result outlives
    // the server's memory.
    std::function<HRESULT(Client&, const std::vector<OPCHANDLE>&, std::vector<EntryCopy>&, std::vector<HRESULT>&)>
        sync;
    // Only starts the request. The caller supplies the transaction id and has to free the
    // immediate codes.
    std::function<HRESULT(IOPCHDA_AsyncRead*, DWORD, const std::vector<OPCHANDLE>&, DWORD*, HRESULT**)> async;
};

// Copies the entries and codes of a synchronous answer before handing the server's memory to
// FreeResults. It is a template because raw, modified and attribute reads return different entry
// types, for each of which CopyOf yields the same comparable EntryCopy.
template <class TEntry>
void KeepSync(TEntry* entries, DWORD count, HRESULT* errors, std::vector<EntryCopy>& copies,
              std::vector<HRESULT>& codes)
{
    // A failed call that left entries null adds nothing to the copies, so the caller notices it by
    // the number of entries.
    for (DWORD i = 0; entries != nullptr && i < count; ++i)
    {
        copies.push_back(CopyOf(entries[i]));
        codes.push_back(errors[i]);
    }
    FreeResults(entries, count, errors);
}

// The table of reads that both the comparison test and the task memory test run through. All cases
// expect a request of three handles; the attribute case uses just the first of them.
std::vector<ReadCase> ReadCases()
{
    // Static because the lambdas refer to these after this function has returned. They are passed
    // by non-const pointer to several cases, so anything a call writes into them is seen by the
    // calls after it.
    static OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    // One aggregate per handle, in the order of the handles. With the middle handle refused, the
    // third handle must still get the third aggregate: if the server compacted the handles but not
    // this array, it would compute the maximum for it and the comparison with the synchronous
    // answer would show that.
    static DWORD aggregates[] = {OPCHDA_AVERAGE, OPCHDA_MAXIMUM, OPCHDA_INTERPOLATIVE};
    // The first two stamps lie inside the hour the other reads use, the third nine hours after its
    // end, so that times without data around them are compared as well.
    static FILETIME stamps[] = {ToFileTime(BASE + 90 * SECOND), ToFileTime(BASE + 2 * MINUTE),
                                ToFileTime(BASE + 10 * HOUR)};
    static DWORD attributes[] = {OPCHDA_ITEMID, OPCHDA_ENG_UNITS, 0xBAD};
    // A local, unlike the arrays above, so the lambdas of the processed read capture it by copy.
    const FILETIME interval = ToFileTime(10 * MINUTE);
    return {
        {"raw", "read",
         [](Client& c, const std::vector<OPCHANDLE>& h, std::vector<EntryCopy>& e, std::vector<HRESULT>& codes) {
             OPCHDA_ITEM* items = nullptr;
             HRESULT* errors = nullptr;
             // The interface takes non-const handle pointers, hence the const_cast. TRUE asks for
             // the bounds too, so their handling is part of the comparison.
             HRESULT hr = c.read->ReadRaw(&start, &end, 0, TRUE, 3, const_cast<OPCHANDLE*>(h.data()), &items, &errors);
             KeepSync(items, 3, errors, e, codes);
             return hr;
         },
         [](IOPCHDA_AsyncRead* a, DWORD tx, const std::vector<OPCHANDLE>& h, DWORD* id, HRESULT** errors) {
             return a->ReadRaw(tx, &start, &end, 0, TRUE, 3, const_cast<OPCHANDLE*>(h.data()), id, errors);
         }},
        {"processed", "read",
         [interval](Client& c, const std::vector<OPCHANDLE>& h, std::vector<EntryCopy>& e,
                    std::vector<HRESULT>& codes) {
             OPCHDA_ITEM* items = nullptr;
             HRESULT* errors = nullptr;
             HRESULT hr = c.read->ReadProcessed(&start, &end, interval, 3, const_cast<OPCHANDLE*>(h.data()),
                                                aggregates, &items, &errors);
             KeepSync(items, 3, errors, e, codes);
             return hr;
         },
         [interval](IOPCHDA_AsyncRead* a, DWORD tx, const std::vector<OPCHANDLE>& h, DWORD* id, HRESULT** errors) {
             return a->ReadProcessed(tx, &start, &end, interval, 3, const_cast<OPCHANDLE*>(h.data()), aggregates, id,
                                     errors);
         }},
        {"at time", "read",
         [](Client& c, const std::vector<OPCHANDLE>& h, std::vector<EntryCopy>& e, std::vector<HRESULT>& codes) {
             OPCHDA_ITEM* items = nullptr;
             HRESULT* errors = nullptr;
             HRESULT hr = c.read->ReadAtTime(3, stamps, 3, const_cast<OPCHANDLE*>(h.data()), &items, &errors);
             KeepSync(items, 3, errors, e, codes);
             return hr;
         },
         [](IOPCHDA_AsyncRead* a, DWORD tx, const std::vector<OPCHANDLE>& h, DWORD* id, HRESULT** errors) {
             return a->ReadAtTime(tx, 3, stamps, 3, const_cast<OPCHANDLE*>(h.data()), id, errors);
         }},
        {"modified", "modified",
         [](Client& c, const std::vector<OPCHANDLE>& h, std::vector<EntryCopy>& e, std::vector<HRESULT>& codes) {
             OPCHDA_MODIFIEDITEM* items = nullptr;
             HRESULT* errors = nullptr;
             HRESULT hr = c.read->ReadModified(&start, &end, 0, 3, const_cast<OPCHANDLE*>(h.data()), &items, &errors);
             KeepSync(items, 3, errors, e, codes);
             return hr;
         },
         [](IOPCHDA_AsyncRead* a, DWORD tx, const std::vector<OPCHANDLE>& h, DWORD* id, HRESULT** errors) {
             return a->ReadModified(tx, &start, &end, 0, 3, const_cast<OPCHANDLE*>(h.data()), id, errors);
         }},
        {"attributes", "attribute",
         [](Client& c, const std::vector<OPCHANDLE>& h, std::vector<EntryCopy>& e, std::vector<HRESULT>& codes) {
             OPCHDA_ATTRIBUTE* entries = nullptr;
             HRESULT* errors = nullptr;
             // Here the count of three is that of the attributes, not of the handles: the read
             // takes the single handle h[0] and answers with one entry for each attribute ID.
             HRESULT hr = c.read->ReadAttribute(&start, &end, h[0], 3, attributes, &entries, &errors);
             KeepSync(entries, 3, errors, e, codes);
             return hr;
         },
         [](IOPCHDA_AsyncRead* a, DWORD tx, const std::vector<OPCHANDLE>& h, DWORD* id, HRESULT** errors) {
             return a->ReadAttribute(tx, &start, &end, h[0], 3, attributes, id, errors);
         }},
    };
}

// Takes the synchronous answer as the expected one, removes what belongs to the refused handle,
// and compares the rest with the one callback of the asynchronous request. The expected data is
// therefore not written out here; both forms are checked against each other.
TEST_F(AsyncReadTest, EveryReadAnswersAsTheSynchronousOneForTheValidHandles)
{
    // The unknown handle in the middle is left out of the transaction.
    const std::vector<OPCHANDLE> request = {handles[0], UNKNOWN_HANDLE, handles[1]};
    // Incremented before each request, so the first one runs as transaction 2. As each request
    // calls back once, transactionId - 1 is then the total number of callbacks to wait for: 1
    // after the first request, 2 after the second.
    DWORD transactionId = 1;
    for (const ReadCase& c : ReadCases())
    {
        SCOPED_TRACE(c.name);
        const bool attribute = std::string(c.kind) == "attribute";
        std::vector<EntryCopy> expected;
        std::vector<HRESULT> expectedCodes;
        c.sync(client, request, expected, expectedCodes);
        if (!attribute)
        {
            ASSERT_EQ(3u, expected.size());
            // The synchronous call answers for all three handles, the callback only for the valid
            // two. Dropping index 1 from both lists turns the synchronous answer into the
            // compacted one, in the same order.
            expected.erase(expected.begin() + 1);
            expectedCodes.erase(expectedCodes.begin() + 1);
        }
        // Derives the expected callback status from the remaining codes: one code other than S_OK
        // makes it S_FALSE. The refused handle was removed before this, so it does not count here;
        // it shows in the result of the request itself.
        bool partial = false;
        for (HRESULT code : expectedCodes) partial = partial || code != S_OK;

        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        const HRESULT result = c.async(async.Get(), ++transactionId, request, &cancelId, &errors);
        // S_FALSE reports that one of the three handles was refused while the request still runs
        // for the others. The attribute read names only a valid handle and so gives S_OK.
        ASSERT_EQ(attribute ? S_OK : S_FALSE, result);
        EXPECT_NE(0u, cancelId);
        ASSERT_NE(nullptr, errors);
        // The immediate codes stay in the positions of the request, three for three handles,
        // whereas the codes in the callback are compacted to two. They are copied here because the
        // array is freed before the callback is examined.
        const std::vector<HRESULT> codes(errors, errors + 3);
        if (attribute)
        {
            EXPECT_EQ((std::vector<HRESULT>{S_OK, S_OK, S_OK}), codes) << "attribute IDs are judged when it runs";
        }
        else
        {
            EXPECT_EQ((std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK}), codes);
        }
        ::CoTaskMemFree(errors);

        // WaitForCalls is given the sink's total since the start of the test, not the number for
        // this request.
        ASSERT_TRUE(sink.WaitForCalls(transactionId - 1));
        const std::vector<Callback> calls = CallsOf(transactionId);
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(c.kind, calls[0].kind);
        EXPECT_EQ(partial ? S_FALSE : S_OK, calls[0].status);
        EXPECT_EQ(expectedCodes, calls[0].errors);
        std::vector<EntryCopy> delivered = calls[0].entries;
        if (attribute)
        {
            // The client handle that belongs to handles[0]. An attribute callback names it once
            // for the whole call, since all its entries belong to that one item.
            EXPECT_EQ(100u, calls[0].client);
            // A current attribute value is stamped with the time it was read.
            for (EntryCopy& entry : expected) entry.times.clear();
            for (EntryCopy& entry : delivered) entry.times.clear();
        }
        EXPECT_TRUE(expected == delivered);
    }
}

TEST_F(AsyncReadTest, AtTimeReadsCarryValues)
{
    FILETIME stamps[] = {ToFileTime(BASE + 2 * MINUTE), ToFileTime(BASE + 150 * SECOND)};
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, async->ReadAtTime(5, 2, stamps, 1, &handles[0], &cancelId, &errors));
    ::CoTaskMemFree(errors);
    ASSERT_TRUE(sink.WaitForCalls(1));
    const Callback call = sink.Calls()[0];
    ASSERT_EQ(1u, call.entries.size());
    // One value per stamp in the order of the stamps: 20.0 at two minutes and 25.0 thirty seconds
    // later.
    EXPECT_EQ((std::vector<double>{20.0, 25.0}), call.entries[0].values);
    EXPECT_EQ(S_OK, call.status);
}

// ---- requests that never call back -----------------------------------------------------

TEST_F(AsyncReadTest, RequestsThatAreRefusedOrHaveNoValidHandleNeverCallBack)
{
    // The variables below are shared by all cases through reference captures, so each case can
    // spoil one argument and leave the others usable.
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR), invalid = InvalidTime();
    FILETIME interval = ToFileTime(MINUTE);
    DWORD aggregate = OPCHDA_AVERAGE;
    FILETIME stamp = ToFileTime(BASE);
    DWORD attribute = OPCHDA_ITEMID;
    OPCHANDLE unknown = UNKNOWN_HANDLE;
    OPCHANDLE valid = handles[0];

    struct Case
    {
        const char* name;
        HRESULT expected;
        // True where the request was well formed but had no valid handle: the call then still
        // returns an array of codes, which the loop reads and frees.
        bool errorsOut;
        std::function<HRESULT(DWORD*, HRESULT**)> call;
    };
    // All cases reuse transaction id 1, which is harmless because none may reach the sink. The
    // limit case asks for 10001 values, one more than the 10000 that a single callback carries in
    // the continuation test.
    const Case cases[] = {
        {"only unknown handles", S_FALSE, true,
         [&](DWORD* id, HRESULT** e) { return async->ReadRaw(1, &start, &end, 0, FALSE, 1, &unknown, id, e); }},
        {"no items", E_INVALIDARG, false,
         [&](DWORD* id, HRESULT** e) { return async->ReadRaw(1, &start, &end, 0, FALSE, 0, &valid, id, e); }},
        {"no start", E_INVALIDARG, false,
         [&](DWORD* id, HRESULT** e) { return async->ReadRaw(1, nullptr, &end, 0, FALSE, 1, &valid, id, e); }},
        {"no cancel id", E_INVALIDARG, false,
         [&](DWORD*, HRESULT** e) { return async->ReadRaw(1, &start, &end, 0, FALSE, 1, &valid, nullptr, e); }},
        {"too many values", OPC_E_MAXEXCEEDED, false,
         [&](DWORD* id, HRESULT** e) { return async->ReadRaw(1, &start, &end, 10001, FALSE, 1, &valid, id, e); }},
        {"no time at all", E_INVALIDARG, false,
         [&](DWORD* id, HRESULT** e) { return async->ReadModified(1, &invalid, &invalid, 5, 1, &valid, id, e); }},
        {"processed over no range", E_INVALIDARG, false,
         [&](DWORD* id, HRESULT** e) {
             // The same time is passed as start and end, so there is no range to divide into
             // intervals.
             return async->ReadProcessed(1, &start, &start, interval, 1, &valid, &aggregate, id, e);
         }},
        {"processed without aggregates", E_INVALIDARG, false,
         [&](DWORD* id, HRESULT** e) {
             return async->ReadProcessed(1, &start, &end, interval, 1, &valid, nullptr, id, e);
         }},
        {"at no time", E_INVALIDARG, false,
         [&](DWORD* id, HRESULT** e) { return async->ReadAtTime(1, 0, &stamp, 1, &valid, id, e); }},
        {"attributes of an unknown handle", OPC_E_INVALIDHANDLE, false,
         [&](DWORD* id, HRESULT** e) { return async->ReadAttribute(1, &start, &end, unknown, 1, &attribute, id, e); }},
        {"raw subscription without a start", E_INVALIDARG, false,
         [&](DWORD* id, HRESULT** e) { return async->AdviseRaw(1, &invalid, interval, 1, &valid, id, e); }},
        {"processed subscription of unknown handles", S_FALSE, true,
         [&](DWORD* id, HRESULT** e) {
             // A subscription follows the same rule as a read: with no valid handle it answers
             // S_FALSE and the codes, and nothing is left pending.
             return async->AdviseProcessed(1, &start, interval, 1, &unknown, &aggregate, 1, id, e);
         }},
    };
    for (const Case& c : cases)
    {
        // A nonzero start value shows whether the call wrote the id. A refused call may leave it
        // alone or set it to 0, but must not return any other id; a call that returns codes must
        // set it to 0.
        DWORD cancelId = 0x5A5A;
        HRESULT* errors = Untouched<HRESULT>();
        EXPECT_EQ(c.expected, c.call(&cancelId, &errors)) << c.name;
        if (c.errorsOut)
        {
            EXPECT_EQ(0u, cancelId) << c.name;
            ASSERT_NE(nullptr, errors);
            EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[0]) << c.name;
            ::CoTaskMemFree(errors);
        }
        else if (cancelId != 0x5A5A)
        {
            EXPECT_EQ(0u, cancelId) << c.name;
        }
    }
    ::Sleep(100);
    // An absent callback cannot be waited for, so the pause before this gives a stray one time to
    // arrive. The pending count then shows that nothing is merely late.
    EXPECT_TRUE(sink.Calls().empty());
    EXPECT_EQ(0u, historian->GetPendingCount());
}

// The arguments are valid, so the request passes the checks the previous test covers and fails
// only when it is handed over. The caller must then get neither an id nor an array to free.
TEST_F(AsyncReadTest, ARequestTheHistorianRefusesFailsWithoutACancelId)
{
    // A historian that is not running takes nothing.
    historian->Stop();
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    DWORD cancelId = 0x5A5A;
    HRESULT* errors = Untouched<HRESULT>();
    EXPECT_EQ(E_FAIL, async->ReadRaw(1, &start, &end, 0, FALSE, 1, &handles[0], &cancelId, &errors));
    EXPECT_EQ(0u, cancelId);
    EXPECT_EQ(nullptr, errors);
    EXPECT_EQ(0u, historian->GetPendingCount());
    EXPECT_EQ(E_FAIL, async->Cancel(1)) << "nothing was listed";
}

// ---- continuation ------------------------------------------------------------------------

TEST_F(AsyncReadTest, AContinuedReadDeliversEveryValueOnceInOrderAndEndsWithSOK)
{
    ManyValues(25000);
    // 25000 values a second apart span just under seven hours, so the ten hour range holds them
    // all and the parts are cut by the cap rather than by the end time.
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + 10 * HOUR);
    OPCHANDLE both[] = {handles[0], handles[1]};
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, async->ReadRaw(9, &start, &end, 0, FALSE, 2, both, &cancelId, &errors));
    ::CoTaskMemFree(errors);
    ASSERT_TRUE(sink.WaitForCalls(3));
    ASSERT_TRUE(WaitUntilNothingPending());
    ::Sleep(50);

    // Temp ends in the first callback; Flow goes on alone, cut only at the cap.
    const std::vector<Callback> calls = CallsOf(9);
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(2u, calls[0].entries.size());
    EXPECT_EQ((std::vector<HRESULT>{S_OK, OPC_S_MOREDATA}), calls[0].errors);
    EXPECT_EQ((std::vector<HRESULT>{OPC_S_MOREDATA}), calls[1].errors);
    EXPECT_EQ((std::vector<HRESULT>{S_OK}), calls[2].errors);
    EXPECT_EQ(S_OK, calls[2].status);
    std::vector<ULONGLONG> flow;
    for (size_t c = 0; c < calls.size(); ++c)
    {
        // Flow was requested second, so it is the last entry of the first callback, and it is the
        // only entry of the later ones. back() therefore finds it in all three.
        const EntryCopy& entry = calls[c].entries.back();
        EXPECT_EQ(101u, entry.client);
        EXPECT_EQ(c < 2 ? 10000u : 5000u, entry.times.size());
        flow.insert(flow.end(), entry.times.begin(), entry.times.end());
    }
    ASSERT_EQ(25000u, flow.size());
    // Position and timestamp are tied together, so a value repeated or lost where two callbacks
    // meet shows at once. If the second part began with the last value of the first again,
    // position 10000 would hold BASE + 9999 seconds.
    for (size_t i = 0; i < flow.size(); ++i) ASSERT_EQ(BASE + i * SECOND, flow[i]) << i;
    EXPECT_EQ(E_FAIL, async->Cancel(cancelId)) << "the id left the list with the last callback";

    // The client's limit is a total: 12 values, one callback.
    ASSERT_EQ(S_OK, async->ReadRaw(10, &start, &end, 12, FALSE, 1, &handles[1], &cancelId, &errors));
    ::CoTaskMemFree(errors);
    // The three callbacks of the first read count too, so this read's single callback is the
    // fourth.
    ASSERT_TRUE(sink.WaitForCalls(4));
    ASSERT_TRUE(WaitUntilNothingPending());
    const std::vector<Callback> limited = CallsOf(10);
    ASSERT_EQ(1u, limited.size());
    EXPECT_EQ(12u, limited[0].entries[0].times.size());
    // S_OK although Flow has far more than 12 values in the range: reaching the client's own limit
    // ends the read and is not reported as more data.
    EXPECT_EQ(S_OK, limited[0].errors[0]);
}

TEST_F(AsyncReadTest, AContinuationThatCannotBeQueuedEndsTheReadWithAnError)
{
    // The historian stops during the first callback: the rest of the read can
    // never come, and the client is told so instead of waiting for it.
    ManyValues(25000);
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + 10 * HOUR);
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    // Stopping inside the callback places the stop after the first part was delivered and before
    // the next part can be queued.
    sink.DuringNextCallback([&] { historian->Stop(); });
    ASSERT_EQ(S_OK, async->ReadRaw(11, &start, &end, 0, FALSE, 1, &handles[1], &cancelId, &errors));
    ::CoTaskMemFree(errors);
    ASSERT_TRUE(sink.WaitForCalls(2));
    ::Sleep(50);

    const std::vector<Callback> calls = CallsOf(11);
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ((std::vector<HRESULT>{OPC_S_MOREDATA}), calls[0].errors);
    EXPECT_EQ(10000u, calls[0].entries[0].times.size());
    // The closing callback carries the error for the item and an entry with its client handle but
    // no values. The client can thus tell which item broke off, and keeps the 10000 values it
    // already has.
    EXPECT_EQ((std::vector<HRESULT>{E_FAIL}), calls[1].errors);
    EXPECT_EQ(S_FALSE, calls[1].status);
    ASSERT_EQ(1u, calls[1].entries.size());
    EXPECT_EQ(101u, calls[1].entries[0].client);
    EXPECT_EQ(0u, calls[1].entries[0].times.size());
}

// ---- cancel ---------------------------------------------------------------------------------

TEST_F(AsyncReadTest, CancelOnlyFindsTheObjectsOwnPendingRequests)
{
    // A second client with its own sink, so that each side can try to cancel a request the other
    // one made.
    Client other = Connect();
    ASSERT_TRUE(other.IsValid());
    COpcComPtr<IOPCHDA_AsyncRead> otherAsync;
    ASSERT_EQ(S_OK, other.unknown.As(IID_IOPCHDA_AsyncRead, otherAsync));
    CAsyncTestSink otherSink;
    CAdvised otherAdvised(other.unknown.Get(), &otherSink);
    std::vector<OPCHANDLE> otherHandles = other.Handles({L"Plant/Temp"});

    // Held in the sink, so that both requests are still on their way.
    sink.Hold();
    const DWORD mine = ReadTemp(1);
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    DWORD theirs = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, otherAsync->ReadRaw(2, &start, &end, 0, FALSE, 1, otherHandles.data(), &theirs, &errors));
    ::CoTaskMemFree(errors);
    // The ids must differ between objects; if both had the same one, cancelling the other's id
    // would hit the object's own request and the checks below would prove nothing.
    EXPECT_NE(mine, theirs);

    EXPECT_EQ(E_FAIL, async->Cancel(theirs)) << "another object's request";
    EXPECT_EQ(E_FAIL, otherAsync->Cancel(mine));
    // 0 is what requests without an id report, so it must never match one.
    EXPECT_EQ(E_FAIL, async->Cancel(0));
    EXPECT_EQ(E_FAIL, async->Cancel(0x7FFFFFFF));
    // Arrives although the first client's callback is held, and shows that the failed cancel from
    // the other object left the request alone.
    ASSERT_TRUE(otherSink.WaitForCalls(1));
    EXPECT_EQ("read", otherSink.Calls()[0].kind) << "their request went its way";

    // Without this wait the callback might not have begun, and a cancel could still succeed. Once
    // the only callback has started, the request is no longer cancellable.
    ASSERT_TRUE(sink.WaitUntilEntered());
    EXPECT_EQ(E_FAIL, async->Cancel(mine)) << "its one callback has started: it has ended";
    // Has to come before the wait for nothing pending, because the held callback does not return
    // until then.
    sink.Let();
    ASSERT_TRUE(WaitUntilNothingPending());
    otherAdvised.Unadvise();
}

TEST_F(AsyncReadTest, CancelInEveryStageEndsWithAtMostOneCancelCompletion)
{
    ManyValues(25000);
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + 10 * HOUR);
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;

    // Cancelled inside its first callback of several: nothing more but one OnCancelComplete.
    DWORD cancelResult = 0;
    // The lambda reads cancelId when the callback runs, so it relies on ReadRaw having stored the
    // id through the pointer by then.
    sink.DuringNextCallback([&] { cancelResult = async->Cancel(cancelId); });
    ASSERT_EQ(S_OK, async->ReadRaw(1, &start, &end, 0, FALSE, 1, &handles[1], &cancelId, &errors));
    ::CoTaskMemFree(errors);
    // One data callback and one cancel completion: the sink counts both kinds.
    ASSERT_TRUE(sink.WaitForCalls(2));
    ASSERT_TRUE(WaitUntilNothingPending());
    ::Sleep(100);
    EXPECT_EQ(static_cast<DWORD>(S_OK), cancelResult);
    EXPECT_EQ(1u, CallsOf(1).size()) << "no data callback after the cancel";
    EXPECT_EQ(1u, CancelCompletions(cancelId));
    EXPECT_EQ(E_FAIL, async->Cancel(cancelId)) << "a second cancel finds nothing";

    // Cancelled right after the request, in whatever stage it reached: a
    // cancel that succeeded is followed by no data callback and by at most
    // one OnCancelComplete; one that failed came after the request's end.
    std::vector<std::pair<DWORD, HRESULT>> cancels;
    // Thirty short reads, each cancelled at once without any synchronisation, so that the cancel
    // meets the request at varying points. The outcome of a single cancel is not predictable; only
    // the pairing of its answer with the callbacks is checked.
    for (DWORD transactionId = 10; transactionId < 40; ++transactionId)
    {
        const DWORD id = ReadTemp(transactionId);
        // The answer is kept with its id and judged later, when all requests have settled. Judged
        // here, a data callback that follows a successful cancel could be missed.
        cancels.emplace_back(id, async->Cancel(id));
    }
    ASSERT_TRUE(WaitUntilNothingPending());
    ::Sleep(100);
    DWORD transactionId = 10;
    for (const auto& cancel : cancels)
    {
        SCOPED_TRACE(transactionId);
        // Walks the transaction ids in step with the cancels, which were stored in the order 10 to
        // 39.
        const size_t data = CallsOf(transactionId++).size();
        if (cancel.second == S_OK)
        {
            EXPECT_EQ(0u, data);
            EXPECT_LE(CancelCompletions(cancel.first), 1u);
        }
        else
        {
            EXPECT_EQ(E_FAIL, cancel.second);
            // A read of Temp ends with a single callback, so a cancel that came too late must be
            // matched by exactly one, and no cancel completion may be sent for it.
            EXPECT_EQ(1u, data);
            EXPECT_EQ(0u, CancelCompletions(cancel.first));
        }
    }
}

// ---- sinks ------------------------------------------------------------------------------------

TEST_F(AsyncReadTest, WithoutAnAdvisedSinkAResultIsDroppedAndASinkAdvisedBeforeDeliveryGetsIt)
{
    // From here the object has no sink, so the read runs but its result has nowhere to go.
    advised.reset();
    const DWORD dropped = ReadTemp(1);
    ASSERT_TRUE(WaitUntilNothingPending());
    EXPECT_EQ(E_FAIL, async->Cancel(dropped)) << "a dropped request has ended";

    // Held in the host's call (under the historian lock), the request is
    // still to be delivered when the sink comes.
    struct CGate
    {
        // A class local to a function cannot have static data members, so the handle lives in a
        // static inside this function and is returned by reference for assignment.
        static HANDLE& Open()
        {
            static HANDLE open = nullptr;
            return open;
        }
        static OpcHdaRecord* OPCHDA_CALL Values(DWORD handle, ULONGLONG start, ULONGLONG end,
                                                OpcHdaRecordAllocator allocator, LONG* count)
        {
            ::WaitForSingleObject(Open(), 10000);
            // Answers with the fake host's normal values once the gate opens. The wait before it
            // ends after ten seconds, so a test that never opens the gate does not hold the
            // historian for good.
            return HistorianTest::FakeHost::Values(handle, start, end, allocator, count);
        }
    };
    // A manual-reset event, closed at first. Once set it stays set, so further host calls pass
    // without another signal.
    CGate::Open() = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    TestHost::SetValuesHandler(&CGate::Values);
    // Returns while the host call is still blocked, because the request is only queued. Advise
    // then connects the sink before the gate opens, which fixes the order the test is about.
    ReadTemp(2);
    Advise();
    ::SetEvent(CGate::Open());
    ASSERT_TRUE(sink.WaitForCalls(1));
    ASSERT_TRUE(WaitUntilNothingPending());
    // The normal handler must be back before the event is closed, or a later host call would wait
    // on a closed handle.
    TestHost::SetValuesHandler(&HistorianTest::FakeHost::Values);
    ::CloseHandle(CGate::Open());
    // Exactly one call, that of transaction 2. The result of transaction 1 was dropped for good
    // and is not delivered to the sink that came later.
    EXPECT_EQ(1u, sink.Calls().size());
    EXPECT_EQ(2u, sink.Calls()[0].transactionId);
}

// A callback answered with one of the disconnect errors must end all requests of the object and
// release the sink, without any action by the client.
TEST_F(AsyncReadTest, ASinkWhoseClientHasGoneEndsTheObjectsRequests)
{
    ManyValues(25000);
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + 10 * HOUR);
    DWORD transactionId = 0;
    for (HRESULT gone : {RPC_E_DISCONNECTED, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)})
    {
        SCOPED_TRACE(gone);
        CAsyncTestSink dying;
        // Drops the previous connection before the new one is built. With the next line alone, the
        // new sink would be advised while the old one was still connected.
        advised.reset();
        advised.reset(new CAdvised(client.unknown.Get(), &dying));
        ASSERT_EQ(S_OK, advised->result);
        // Set before the first request, so that the very first callback already gets this answer.
        dying.AnswerWith(gone);
        const DWORD continued = ++transactionId;
        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        // Flow would need three callbacks with a living client, so a single one proves that the
        // read was not continued.
        ASSERT_EQ(S_OK, async->ReadRaw(continued, &start, &end, 0, FALSE, 1, &handles[1], &cancelId, &errors));
        ::CoTaskMemFree(errors);
        const DWORD other = ++transactionId;
        const DWORD later = ReadTemp(other);
        ASSERT_TRUE(dying.WaitForCalls(1));
        ASSERT_TRUE(WaitUntilNothingPending());
        ::Sleep(100);

        // The read is not continued, the other request (delivered already, or
        // ended with the first) calls no more, and no OnCancelComplete is sent.
        size_t ofContinued = 0, ofOther = 0;
        for (const Callback& call : dying.Calls())
        {
            EXPECT_NE("cancel", call.kind);
            ofContinued += call.transactionId == continued;
            ofOther += call.transactionId == other;
        }
        EXPECT_EQ(1u, ofContinued);
        EXPECT_LE(ofOther, 1u);
        // Holds in either case: the request was delivered before the sink failed, or it was ended
        // together with the continued one.
        EXPECT_EQ(E_FAIL, async->Cancel(later)) << "the object's other request has ended";
        // Checked while advised still exists, so the references must have been released by the
        // server and not by the test's own unadvise.
        EXPECT_EQ(0, dying.References()) << "the dead sink was unadvised";
        // The sink is local to this round, so the connection has to go before it does.
        advised.reset();
    }

    // A sink advised afterwards is served.
    Advise();
    ReadTemp(++transactionId);
    EXPECT_TRUE(sink.WaitForCalls(1));
}

TEST_F(AsyncReadTest, ReleasingTheObjectInsideACallbackEndsItsRequestsQuietly)
{
    ManyValues(25000);
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + 10 * HOUR);
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, async->ReadRaw(1, &start, &end, 0, FALSE, 1, &handles[1], &cancelId, &errors));
    ::CoTaskMemFree(errors);
    ReadTemp(2);

    // A second client keeps the historian, so the first one's end is seen alone.
    Client keeper = Connect();
    // Gives up the connection, the interface and the client from within the server's own call to
    // the sink. The server must therefore not depend on the object still being there when the
    // callback returns.
    sink.DuringNextCallback([&] {
        advised.reset();
        async.Reset();
        client.Reset();
    });
    ASSERT_TRUE(sink.WaitForCalls(1));
    // With the historian still alive through the second client, this really reads its pending
    // count. Without one, the helper would return true at once because there is no historian to
    // ask.
    ASSERT_TRUE(WaitUntilNothingPending());
    ::Sleep(100);
    EXPECT_EQ(1u, CallsOf(1).size()) << "nothing after the object's end";
    // The second read may have been delivered before the release or been dropped by it; both are
    // allowed.
    EXPECT_LE(CallsOf(2).size(), 1u);
    for (const Callback& call : sink.Calls()) EXPECT_NE("cancel", call.kind);
    keeper.Reset();
}

TEST_F(AsyncReadTest, ACallbackThatThrowsOrBlocksStallsNoOtherRequestOrClient)
{
    // Thrown out of every callback of a continued read: it still goes on to its end.
    ManyValues(25000);
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + 10 * HOUR);
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    sink.ThrowFromCallbacks();
    ASSERT_EQ(S_OK, async->ReadRaw(1, &start, &end, 0, FALSE, 1, &handles[1], &cancelId, &errors));
    ::CoTaskMemFree(errors);
    // All three parts of the 25000 values must arrive: an exception from the sink is not taken as
    // a sign that the client has gone, unlike the disconnect errors.
    ASSERT_TRUE(sink.WaitForCalls(3));
    ASSERT_TRUE(WaitUntilNothingPending());
    EXPECT_EQ(3u, CallsOf(1).size());

    // Held in one client's callback: another client's requests are delivered meanwhile.
    Client other = Connect();
    COpcComPtr<IOPCHDA_AsyncRead> otherAsync;
    ASSERT_EQ(S_OK, other.unknown.As(IID_IOPCHDA_AsyncRead, otherAsync));
    CAsyncTestSink otherSink;
    CAdvised otherAdvised(other.unknown.Get(), &otherSink);
    std::vector<OPCHANDLE> otherHandles = other.Handles({L"Plant/Temp"});
    sink.Hold();
    ReadTemp(2);
    // Makes sure the first client's callback is really blocked before the other client sends
    // anything.
    ASSERT_TRUE(sink.WaitUntilEntered());
    OPCHDA_TIME hourStart = AbsoluteTime(BASE), hourEnd = AbsoluteTime(BASE + HOUR);
    for (DWORD transactionId = 10; transactionId < 13; ++transactionId)
    {
        ASSERT_EQ(S_OK, otherAsync->ReadRaw(transactionId, &hourStart, &hourEnd, 0, FALSE, 1, otherHandles.data(),
                                            &cancelId, &errors));
        ::CoTaskMemFree(errors);
    }
    // Waited for before the first callback is let go, so the three deliveries cannot have come
    // after it.
    EXPECT_TRUE(otherSink.WaitForCalls(3));
    sink.Let();
    ASSERT_TRUE(WaitUntilNothingPending());
    otherAdvised.Unadvise();
}

// Runs body(index) on count threads at once and waits for all of them.
template <class TBody>
void RunOnThreads(DWORD count, TBody body)
{
    // CreateThread passes a single pointer, so the body and the index travel together in this
    // structure. It points into the frame of RunOnThreads, which must therefore stay alive as long
    // as the threads run.
    struct CStart
    {
        TBody* body;
        DWORD index;
        static DWORD WINAPI Main(LPVOID parameter)
        {
            CStart* start = static_cast<CStart*>(parameter);
            (*start->body)(start->index);
            return 0;
        }
    };
    // Sized once in advance: the threads keep addresses of its elements, and a vector that grew
    // would move them.
    std::vector<CStart> starts(count);
    std::vector<HANDLE> threads;
    for (DWORD i = 0; i < count; ++i)
    {
        starts[i] = CStart{&body, i};
        HANDLE thread = ::CreateThread(nullptr, 0, &CStart::Main, &starts[i], 0, nullptr);
        if (thread != nullptr) threads.push_back(thread);
    }
    ASSERT_EQ(count, threads.size());
    // WaitForMultipleObjects takes at most 64 handles, so count must not exceed that. After a
    // minute the wait gives up and the test fails.
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(count, threads.data(), TRUE, 60000));
    for (HANDLE thread : threads) ::CloseHandle(thread);
}

TEST_F(AsyncReadTest, ConcurrentRequestsAndCancelsOfTwoClientsEachEndAsTheRulesSay)
{
    // More than the 10000 values of one callback, so a full read of Flow gives two parts, 10000
    // and 2000 values.
    ManyValues(12000);
    // Started before the second client connects, so that client's whole session lies within the
    // measurement, up to its end at the bottom of the test.
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    Client other = Connect();
    COpcComPtr<IOPCHDA_AsyncRead> otherAsync;
    ASSERT_EQ(S_OK, other.unknown.As(IID_IOPCHDA_AsyncRead, otherAsync));
    CAsyncTestSink otherSink;
    std::unique_ptr<CAdvised> otherAdvised(new CAdvised(other.unknown.Get(), &otherSink));
    const std::vector<OPCHANDLE> otherHandles = other.Handles({L"Plant/Temp", L"Plant/Flow"});

    // Per request: its client, transaction id, cancel id and the cancel's answer (S_FALSE: none asked).
    struct Request
    {
        // 0 for the fixture's client, 1 for the other one; used as the index into the recorded
        // calls of the two sinks.
        DWORD client;
        DWORD transactionId;
        DWORD cancelId;
        HRESULT cancelled;
    };
    const DWORD threads = 4, perThread = 40;
    // One slot per request, allocated in advance. Thread t writes only the slots t * 40 to t * 40
    // + 39, for example 80 to 119 for thread 2, so the threads need no lock between them.
    std::vector<Request> requests(threads * perThread);
    RunOnThreads(threads, [&](DWORD t) {
        // Two threads share each client, so requests compete both within one object and between
        // the two.
        IOPCHDA_AsyncRead* read = (t % 2 == 0) ? async.Get() : otherAsync.Get();
        const std::vector<OPCHANDLE>& open = (t % 2 == 0) ? handles : otherHandles;
        for (DWORD i = 0; i < perThread; ++i)
        {
            Request& request = requests[t * perThread + i];
            // The ids are unique across all threads: thread 0 uses 1000 to 1039 and thread 3 uses
            // 4000 to 4039.
            request = Request{t % 2, 1000 * (t + 1) + i, 0, S_FALSE};
            OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + 10 * HOUR);
            HRESULT* errors = nullptr;
            // Every third request reads Flow's 12000 values over two callbacks.
            OPCHANDLE handle = open[i % 3 == 0 ? 1 : 0];
            if (read->ReadRaw(request.transactionId, &start, &end, 0, FALSE, 1, &handle, &request.cancelId,
                              &errors) != S_OK)
            {
                // A failed request is marked by the id 0 and reported by the check after the
                // threads have ended.
                request.cancelId = 0;
            }
            ::CoTaskMemFree(errors);
            // Every second request is cancelled, every third is long, so all four combinations
            // occur: 0 is long and left alone, 1 short and cancelled, 2 short and left alone, 3
            // long and cancelled.
            if (i % 2 == 1) request.cancelled = read->Cancel(request.cancelId);
        }
    });
    for (int i = 0; i < 2000 && historian->GetPendingCount() != 0; ++i) ::Sleep(5);
    ASSERT_EQ(0u, historian->GetPendingCount());
    ::Sleep(50);

    // Copies taken once all requests have settled; the pointers collected below refer into them
    // and stay valid for the whole loop.
    const std::vector<Callback> calls[] = {sink.Calls(), otherSink.Calls()};
    for (const Request& request : requests)
    {
        SCOPED_TRACE(request.transactionId);
        ASSERT_NE(0u, request.cancelId);
        std::vector<const Callback*> data;
        size_t cancels = 0;
        for (const Callback& call : calls[request.client])
        {
            if (call.kind == "cancel") cancels += call.cancelId == request.cancelId;
            else if (call.transactionId == request.transactionId) data.push_back(&call);
        }
        // Every data callback but the last of a request that ran to its end has more to follow.
        for (size_t c = 0; c < data.size(); ++c)
        {
            const bool last = c + 1 == data.size();
            const bool more = data[c]->errors[0] == OPC_S_MOREDATA;
            // A Flow read left alone gives OPC_S_MOREDATA and then S_OK, so more is true for the
            // first and false for the last callback. If a cancel succeeded after the first part,
            // that part is the last one received and still says more data.
            EXPECT_EQ(request.cancelled == S_OK || !last, more) << "callback " << c;
        }
        if (request.cancelled == S_OK)
        {
            EXPECT_LE(cancels, 1u);
        }
        else
        {
            // Covers both S_FALSE, where no cancel was asked for, and a cancel that failed because
            // the request had already ended.
            EXPECT_EQ(0u, cancels);
            EXPECT_FALSE(data.empty());
        }
    }
    EXPECT_EQ(0, otherSink.Overlaps());
    // The connection, the interface and the client are released before the memory is counted; what
    // they still held would otherwise be reported as outstanding.
    otherAdvised.reset();
    otherAsync.Reset();
    other.Reset();
    EXPECT_EQ(0u, check.Outstanding()) << check.Describe();
}

// ---- task memory ---------------------------------------------------------------------------

TEST_F(AsyncReadTest, WholeSessionsLeaveNoTaskMemoryAndRefusedAllocationsLeaveNothingPending)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    const std::vector<OPCHANDLE> request = {handles[0], UNKNOWN_HANDLE, handles[1]};
    DWORD transactionId = 100;
    // Runs each kind of read once with a refused handle in the middle, so the memory for the
    // compacted transactions is covered too.
    for (const ReadCase& c : ReadCases())
    {
        std::vector<EntryCopy> ignored;
        std::vector<HRESULT> codes;
        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        // SUCCEEDED accepts both S_FALSE, given for the refused handle, and the S_OK of the
        // attribute read.
        ASSERT_TRUE(SUCCEEDED(c.async(async.Get(), ++transactionId, request, &cancelId, &errors))) << c.name;
        ::CoTaskMemFree(errors);
        ASSERT_TRUE(sink.WaitForCalls(transactionId - 100)) << c.name;
    }
    ASSERT_TRUE(WaitUntilNothingPending());
    EXPECT_EQ(0u, check.Outstanding()) << check.Describe();

    // Each of the request's own allocations refused in turn: out of memory
    // with nothing pending, or a request that calls back.
    size_t delivered = sink.Calls().size();
    check.RefuseEachAllocation(
        [&] {
            DWORD cancelId = 0;
            HRESULT* errors = nullptr;
            OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
            // Both handles are valid, so the only outcomes the judging function below accepts are
            // S_OK and E_OUTOFMEMORY.
            const HRESULT result =
                async->ReadRaw(7, &start, &end, 0, FALSE, 2, const_cast<OPCHANDLE*>(handles.data()), &cancelId,
                               &errors);
            ::CoTaskMemFree(errors);
            // The result and the id are returned together so that they can be judged as a pair:
            // success needs an id, failure must have none.
            return std::make_pair(result, cancelId);
        },
        [&](std::pair<HRESULT, DWORD> outcome, bool) {
            if (outcome.first == S_OK)
            {
                EXPECT_NE(0u, outcome.second);
                // The two items come in one callback, so each successful request raises the sink's
                // total by exactly one.
                EXPECT_TRUE(sink.WaitForCalls(++delivered));
            }
            else
            {
                EXPECT_EQ(E_OUTOFMEMORY, outcome.first);
                EXPECT_EQ(0u, outcome.second);
            }
            // Waits in the failed case as well: a request that reported out of memory but stayed
            // queued would show up here.
            EXPECT_TRUE(WaitUntilNothingPending());
        });
    EXPECT_EQ(0u, check.Outstanding()) << check.Describe();
}

// ---- processed fixed mode -------------------------------------------------------------------

TEST_F(AsyncReadTest, ProcessedFixedModeAlignsWithoutLosingTheRangeOrWrapping)
{
    // A static switch and not a property of the client, so it applies beyond this test until it is
    // set back at the end.
    COpcHdaItemValues::SetProcessedFixedMode(true);
    struct Case
    {
        ULONGLONG start;
        ULONGLONG end;
        HRESULT expected;
        ULONGLONG firstInterval;  // the start of the first interval delivered
        // With intervals of ten minutes, 12 to 31 minutes becomes 10 to 30 and gives two. For 12
        // to 15 minutes, aligning both ends down to 10 would leave an empty range, yet one
        // interval from 10 is expected.
        size_t intervals;
    };
    const ULONGLONG interval = 10 * MINUTE;
    const Case cases[] = {
        {BASE + 12 * MINUTE, BASE + 31 * MINUTE, S_OK, BASE + 10 * MINUTE, 2},
        {BASE + 12 * MINUTE, BASE + 15 * MINUTE, S_OK, BASE + 10 * MINUTE, 1},  // within one interval
        {0x7FFFFFFFFFFFFFF0ull - 10, 0x7FFFFFFFFFFFFFF0ull, E_INVALIDARG, 0, 0},   // the interval would wrap
    };
    DWORD transactionId = 0;
    for (const Case& c : cases)
    {
        OPCHDA_TIME start = AbsoluteTime(c.start), end = AbsoluteTime(c.end);
        DWORD aggregate = OPCHDA_AVERAGE;
        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        const HRESULT result = async->ReadProcessed(++transactionId, &start, &end, ToFileTime(interval), 1,
                                                    &handles[0], &aggregate, &cancelId, &errors);
        ::CoTaskMemFree(errors);
        EXPECT_EQ(c.expected, result) << transactionId;
        // A refused request never calls back, so there is nothing further to check for it.
        if (FAILED(result)) continue;
        ASSERT_TRUE(WaitUntilNothingPending());
        const std::vector<Callback> calls = CallsOf(transactionId);
        ASSERT_EQ(1u, calls.size());
        // An ASSERT, because the next line reads the first timestamp and needs at least one.
        ASSERT_EQ(c.intervals, calls[0].entries[0].times.size()) << transactionId;
        EXPECT_EQ(c.firstInterval, calls[0].entries[0].times[0]) << transactionId;
    }
    // Set back for the tests that follow, whose processed reads expect the range to be taken as
    // given.
    COpcHdaItemValues::SetProcessedFixedMode(false);
}

} // namespace
