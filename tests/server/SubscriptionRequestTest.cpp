// Advise and playback requests on the server object in process, with the
// historian's clock pinned by the test: each request's checks, the callback
// sequence of each of the four kinds, cancel, a released handle, a released
// server object, a client that went away, and the task memory of a session.
#include "server/AsyncTestSink.h"
#include "server/ServerTestSupport.h"
#include "support/TaskMemoryCheck.h"

#include "historian/OpcHdaSubscription.h"

#include <functional>
#include <memory>

namespace
{

using namespace ServerTest;

// The clock hook takes a plain function pointer with no context argument, so the time it reports
// has to live at namespace scope. It counts in the same ticks as BASE, and each test sets it
// before making requests.
ULONGLONG g_now = 0;

// Has the signature of GetSystemTime, which lets SetClock take it in place of the system clock.
// SYSTEMTIME ends at milliseconds, so finer ticks of g_now are lost, while the half seconds used
// below survive.
void WINAPI ReadTestClock(LPSYSTEMTIME now)
{
    FILETIME time = ToFileTime(g_now);
    ::FileTimeToSystemTime(&time, now);
}

class SubscriptionRequestTest : public OpenHandlesFixture
{
protected:
    void SetUp() override
    {
        // The base class creates the historian, the client and the two handles that the lines
        // below rely on, so it has to run first.
        OpenHandlesFixture::SetUp();
        // One hour after BASE lies past every sample of the fake host (the last is at 5 min), so a
        // test that sets no time of its own finds all the data in the past.
        g_now = BASE + HOUR;
        historian->SetClock(&ReadTestClock);
        ASSERT_EQ(S_OK, client.unknown.As(IID_IOPCHDA_AsyncRead, async));
        ASSERT_EQ(S_OK, client.unknown.As(IID_IOPCHDA_Playback, playback));
        advised.reset(new CAdvised(client.unknown.Get(), &sink));
        ASSERT_EQ(S_OK, advised->result);
    }

    // Releases in an order the checks depend on. The connection and both interface pointers hold
    // on to the server object, and the base TearDown expects the historian to be gone once its own
    // client is reset, so they have to be dropped before it runs.
    void TearDown() override
    {
        EXPECT_TRUE(WaitUntil([&] { return historian->GetPendingCount() == 0; })) << "a request was left running";
        advised.reset();
        playback.Reset();
        async.Reset();
        OpenHandlesFixture::TearDown();
        // Read after the base TearDown, when the server object that called the sink has been
        // released as well; earlier, a reference still legitimately held could be counted.
        EXPECT_EQ(0, sink.References()) << "the sink was left referenced";
        EXPECT_EQ(0, sink.Overlaps()) << "callbacks of one subscription overlapped";
    }

    // Polls on the test's thread, up to 2000 times with 5 ms between, so a condition that never
    // holds costs at least 10 s before false comes back. A condition that already holds returns
    // without sleeping.
    static bool WaitUntil(std::function<bool()> condition)
    {
        for (int i = 0; i < 2000; ++i)
        {
            if (condition()) return true;
            ::Sleep(5);
        }
        return false;
    }

    // Sets now and runs a tick; the test then waits for what it expects.
    void TickAt(ULONGLONG now)
    {
        // The clock moves first because the tick decides from it which windows have passed.
        g_now = now;
        historian->RunSubscriptionTick();
    }

    // Picks one subscription's callbacks out of a shared sink, in the order they came. Cancel
    // callbacks are dropped, so the size of the result is the number of data callbacks and an
    // index into it is the number of the callback.
    std::vector<Callback> CallsOf(DWORD transactionId, const CAsyncTestSink& of)
    {
        std::vector<Callback> mine;
        for (const Callback& call : of.Calls())
            if (call.transactionId == transactionId && call.kind != "cancel") mine.push_back(call);
        return mine;
    }

    // Waits until the subscription of transactionId called back count times.
    bool WaitForCallsOf(DWORD transactionId, size_t count, const CAsyncTestSink* of = nullptr)
    {
        const CAsyncTestSink& target = of != nullptr ? *of : sink;
        // At least count, not exactly: a surplus callback does not fail here. Tests that care
        // about the exact number assert the size afterwards.
        return WaitUntil([&] { return CallsOf(transactionId, target).size() >= count; });
    }

    // Start and interval are in ticks. The per-item errors are freed here, so tests that need them
    // call the interface directly. The items come by value because the interface wants a non-const
    // pointer to them. Pass another client's interface as the last argument to subscribe on that
    // client's behalf.
    HRESULT AdviseRaw(DWORD transactionId, ULONGLONG start, ULONGLONG interval, std::vector<OPCHANDLE> items,
                      DWORD& cancelId, IOPCHDA_AsyncRead* on = nullptr)
    {
        OPCHDA_TIME from = AbsoluteTime(start);
        HRESULT* errors = nullptr;
        const HRESULT result = (on != nullptr ? on : async.Get())
                                   ->AdviseRaw(transactionId, &from, ToFileTime(interval),
                                               static_cast<DWORD>(items.size()), items.data(), &cancelId, &errors);
        ::CoTaskMemFree(errors);
        return result;
    }

    COpcComPtr<IOPCHDA_AsyncRead> async;
    COpcComPtr<IOPCHDA_Playback> playback;
    CAsyncTestSink sink;
    // Declared after the sink and therefore destroyed before it, so the connection cannot outlive
    // the object it points to.
    std::unique_ptr<CAdvised> advised;
};

// Turns absolute ticks into whole seconds since BASE, so expected times read as 0, 60, 120. The
// division drops fractions, and a time before BASE would wrap around, as the type is unsigned.
std::vector<ULONGLONG> Seconds(const std::vector<ULONGLONG>& times)
{
    std::vector<ULONGLONG> seconds;
    for (ULONGLONG t : times) seconds.push_back((t - BASE) / SECOND);
    return seconds;
}

} // namespace

// Runs a table of requests through one loop. All share transaction ID 1, which works because each
// accepted request is cancelled before the next case starts.
TEST_F(SubscriptionRequestTest, RequestsCheckTheirArgumentsAndRoundTheUpdateInterval)
{
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR), invalid = InvalidTime();
    // Just 0xFFFF ticks below the largest positive signed 64-bit value. Adding the huge interval
    // to it goes past that limit, which is what the window case needs.
    OPCHDA_TIME late = AbsoluteTime(0x7FFFFFFFFFFF0000ull);
    OPCHANDLE unknown = 0xBAD0;
    OPCHANDLE valid = handles[0];
    DWORD aggregate = OPCHDA_AVERAGE;
    // All bits set is -1 when the FILETIME is read as a signed 64-bit number, hence negative.
    const FILETIME second = ToFileTime(SECOND), none = ToFileTime(0), negative = ToFileTime(~0ull);
    const FILETIME oneAndHalf = ToFileTime(SECOND + SECOND / 2), minute = ToFileTime(MINUTE);
    const FILETIME huge = ToFileTime(0x7FFFFFFFFFFFFFFFull);
    // The same handle 200 times over: the limits below depend on the number of items, and repeated
    // handles are accepted.
    std::vector<OPCHANDLE> many(200, valid);
    std::vector<DWORD> manyAggregates(200, aggregate);

    struct Case
    {
        const char* name;
        HRESULT expected;
        // Receives the addresses for the cancel ID and the error array. The lambdas capture the
        // locals above by reference, so the table must not outlive this test body.
        std::function<HRESULT(DWORD*, HRESULT**)> call;
    };
    const Case cases[] = {
        {"advise, whole seconds", S_OK,
         [&](DWORD* id, HRESULT** e) { return async->AdviseRaw(1, &start, second, 1, &valid, id, e); }},
        {"advise, 1.5 s", OPC_S_UNSUPPORTEDRATE,
         [&](DWORD* id, HRESULT** e) { return async->AdviseRaw(1, &start, oneAndHalf, 1, &valid, id, e); }},
        {"advise, no interval: one second", OPC_S_UNSUPPORTEDRATE,
         [&](DWORD* id, HRESULT** e) { return async->AdviseRaw(1, &start, none, 1, &valid, id, e); }},
        {"advise, negative interval", E_INVALIDARG,
         [&](DWORD* id, HRESULT** e) { return async->AdviseRaw(1, &start, negative, 1, &valid, id, e); }},
        {"advise, no start", E_INVALIDARG,
         [&](DWORD* id, HRESULT** e) { return async->AdviseRaw(1, &invalid, second, 1, &valid, id, e); }},
        {"advise, first window past the latest time", E_INVALIDARG,
         [&](DWORD* id, HRESULT** e) { return async->AdviseRaw(1, &late, huge, 1, &valid, id, e); }},
        {"advise, unknown handles only", S_FALSE,
         [&](DWORD* id, HRESULT** e) { return async->AdviseRaw(1, &start, oneAndHalf, 1, &unknown, id, e); }},
        {"processed advise, no resample interval", E_INVALIDARG,
         [&](DWORD* id, HRESULT** e) {
             // Unlike the raw advise above, where a zero interval is replaced by one second, a
             // zero resample interval is refused.
             return async->AdviseProcessed(1, &start, none, 1, &valid, &aggregate, 1, id, e);
         }},
        {"processed advise, more intervals than a callback carries", OPC_E_MAXEXCEEDED,
         [&](DWORD* id, HRESULT** e) {
             // One item makes just 10001 values, far fewer than the accepted 200 x 5000 below, so
             // it is the number of intervals that is refused here.
             return async->AdviseProcessed(1, &start, second, 1, &valid, &aggregate, 10001, id, e);
         }},
        {"processed advise, more values a callback than a reply carries", OPC_E_MAXEXCEEDED,
         [&](DWORD* id, HRESULT** e) {
             // 200 items x 10000 intervals make 2,000,000 values in a callback, which is too many
             // although each item stays below the 10001 refused above.
             return async->AdviseProcessed(1, &start, second, 200, many.data(), manyAggregates.data(), 10000, id, e);
         }},
        {"processed advise, many items with fewer intervals", S_OK,
         [&](DWORD* id, HRESULT** e) {
             // Half the intervals of the case before, 200 x 5000 = 1,000,000 values, is accepted.
             return async->AdviseProcessed(1, &start, second, 200, many.data(), manyAggregates.data(), 5000, id, e);
         }},
        {"processed advise, intervals past the latest time", E_INVALIDARG,
         [&](DWORD* id, HRESULT** e) {
             // Two intervals of this length add up to 0xFFFFFFFFFFFFFFFE ticks, beyond the signed
             // 64-bit range even before the start is added.
             return async->AdviseProcessed(1, &start, huge, 1, &valid, &aggregate, 2, id, e);
         }},
        {"processed advise, no intervals given: one", S_OK,
         [&](DWORD* id, HRESULT** e) {
             // An advise reads 0 intervals as one, whereas the processed playback below refuses 0.
             return async->AdviseProcessed(1, &start, minute, 1, &valid, &aggregate, 0, id, e);
         }},
        {"raw playback", S_OK,
         [&](DWORD* id, HRESULT** e) {
             return playback->ReadRawWithUpdate(1, &start, &end, 0, minute, second, 1, &valid, id, e);
         }},
        {"raw playback, 1.5 s", OPC_S_UNSUPPORTEDRATE,
         [&](DWORD* id, HRESULT** e) {
             return playback->ReadRawWithUpdate(1, &start, &end, 0, minute, oneAndHalf, 1, &valid, id, e);
         }},
        {"raw playback, end before start", E_INVALIDARG,
         [&](DWORD* id, HRESULT** e) {
             // The two pointers are swapped: a playback does not run backwards.
             return playback->ReadRawWithUpdate(1, &end, &start, 0, minute, second, 1, &valid, id, e);
         }},
        {"raw playback, no update duration", E_INVALIDARG,
         [&](DWORD* id, HRESULT** e) {
             return playback->ReadRawWithUpdate(1, &start, &end, 0, none, second, 1, &valid, id, e);
         }},
        {"raw playback, no end", E_INVALIDARG,
         [&](DWORD* id, HRESULT** e) {
             return playback->ReadRawWithUpdate(1, &start, &invalid, 0, minute, second, 1, &valid, id, e);
         }},
        {"processed playback", S_OK,
         [&](DWORD* id, HRESULT** e) {
             return playback->ReadProcessedWithUpdate(1, &start, &end, minute, 2, second, 1, &valid, &aggregate, id,
                                                      e);
         }},
        {"processed playback, no intervals", E_INVALIDARG,
         [&](DWORD* id, HRESULT** e) {
             return playback->ReadProcessedWithUpdate(1, &start, &end, minute, 0, second, 1, &valid, &aggregate, id,
                                                      e);
         }},
        {"processed playback, over no range", E_INVALIDARG,
         [&](DWORD* id, HRESULT** e) {
             return playback->ReadProcessedWithUpdate(1, &start, &start, minute, 2, second, 1, &valid, &aggregate,
                                                      id, e);
         }},
        {"processed playback, without aggregates", E_INVALIDARG,
         [&](DWORD* id, HRESULT** e) {
             return playback->ReadProcessedWithUpdate(1, &start, &end, minute, 2, second, 1, &valid, nullptr, id, e);
         }},
    };
    for (const Case& c : cases)
    {
        // A recognisable value, so the checks below can tell a cancel ID the call wrote from one
        // it left alone.
        DWORD cancelId = 0x5A5A;
        HRESULT* errors = nullptr;
        const HRESULT result = c.call(&cancelId, &errors);
        EXPECT_EQ(c.expected, result) << c.name;
        if (FAILED(result))
        {
            // Cleared, or untouched when a required argument was missing.
            if (cancelId != 0x5A5A)
            {
                EXPECT_EQ(0u, cancelId) << c.name;
            }
            // A caller does not free results of a failed call, so an array handed out here would
            // leak.
            EXPECT_EQ(nullptr, errors) << c.name;
            continue;
        }
        ASSERT_NE(nullptr, errors) << c.name;
        // The unknown handle is requested at 1.5 s too, and S_FALSE for the bad item wins over the
        // unsupported rate. A changed rate by itself leaves the item's own error at S_OK.
        EXPECT_EQ(result == S_FALSE ? OPC_E_INVALIDHANDLE : S_OK, errors[0]) << c.name;
        ::CoTaskMemFree(errors);
        if (result == S_FALSE)
        {
            EXPECT_EQ(0u, cancelId) << c.name << ": nothing to cancel";
            continue;
        }
        EXPECT_NE(0u, cancelId) << c.name;
        // Cancel IDs are shared by both interfaces: an ID from an advise is cancelled through
        // playback here, and the second attempt through async has to find it gone.
        EXPECT_EQ(S_OK, playback->Cancel(cancelId)) << c.name;
        EXPECT_EQ(E_FAIL, async->Cancel(cancelId)) << c.name << ": cancelled once";
    }
}

// Takes the four kinds one after another on the same sink, told apart by transaction IDs 1 to 4.
// Each is cancelled or has run out before the next begins, so later ticks serve one subscription
// at a time.
TEST_F(SubscriptionRequestTest, EachKindCallsBackWindowAfterWindow)
{
    // Temp: 10, 20, 30 at 1, 2, 3 min; Flow: 1, 5 at 1, 5 min.
    g_now = BASE + 64 * SECOND;
    DWORD adviseId = 0;
    // 1.5 s is served as 2 s: windows on BASE + 59 s + k x 2 s.
    ASSERT_EQ(OPC_S_UNSUPPORTEDRATE, AdviseRaw(1, BASE + 59 * SECOND, SECOND + SECOND / 2, {handles[0]}, adviseId));
    // At 64 s the windows [59, 61) and [61, 63) have passed and arrive together in one callback.
    // [63, 65) is still open.
    TickAt(BASE + 64 * SECOND);
    ASSERT_TRUE(WaitForCallsOf(1, 1));
    // At 64.5 s the window [63, 65) is still open, so this tick must add nothing; the tick at 65 s
    // closes it.
    TickAt(BASE + 64 * SECOND + SECOND / 2);
    TickAt(BASE + 65 * SECOND);
    ASSERT_TRUE(WaitForCallsOf(1, 2));
    std::vector<Callback> advise = CallsOf(1, sink);
    ASSERT_EQ(2u, advise.size()) << "a window only once its interval passed";
    EXPECT_EQ("datachange", advise[0].kind);
    ASSERT_EQ(1u, advise[0].entries.size());
    EXPECT_EQ(100u, advise[0].entries[0].client);
    EXPECT_EQ((std::vector<double>{10.0}), advise[0].entries[0].values) << "[59 s, 63 s)";
    // A window without values still calls back, with an empty entry and OPC_S_NODATA as the item's
    // error.
    EXPECT_TRUE(advise[1].entries[0].values.empty()) << "[63 s, 65 s)";
    EXPECT_EQ(OPC_S_NODATA, advise[1].errors[0]);
    EXPECT_EQ(S_OK, async->Cancel(adviseId));

    // Raw playback of [0, 6 min) in 2 min steps: every value once, then the end.
    g_now = BASE + HOUR;
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + 6 * MINUTE);
    DWORD playbackId = 0;
    HRESULT* errors = nullptr;
    // The 0 after the end time sets no limit on the values, as the window with both 20 and 30
    // shows. The update interval of 0 lets every tick send the next window without the clock
    // moving.
    ASSERT_EQ(S_OK, playback->ReadRawWithUpdate(2, &start, &end, 0, ToFileTime(2 * MINUTE), ToFileTime(0), 2,
                                                handles.data(), &playbackId, &errors));
    ::CoTaskMemFree(errors);
    // Three ticks at the same time play [0, 2), [2, 4) and [4, 6) min. Waiting after each one
    // keeps windows and ticks in step.
    for (int i = 0; i < 3; ++i)
    {
        TickAt(g_now);
        ASSERT_TRUE(WaitForCallsOf(2, i + 1));
    }
    // The playback may still be pending for a moment after its last callback, so its end is polled
    // for.
    ASSERT_TRUE(WaitUntil([&] { return !historian->IsPending(playbackId); }));
    const std::vector<Callback> played = CallsOf(2, sink);
    ASSERT_EQ(3u, played.size());
    // Windows include their start and exclude their end: the value 20 at exactly 2 min belongs to
    // the second window, not the first.
    const std::vector<double> temp[] = {{10.0}, {20.0, 30.0}, {}};
    const std::vector<double> flow[] = {{1.0}, {}, {5.0}};
    for (size_t w = 0; w < played.size(); ++w)
    {
        EXPECT_EQ("playback", played[w].kind);
        ASSERT_EQ(2u, played[w].entries.size());
        EXPECT_EQ(temp[w], played[w].entries[0].values) << w;
        EXPECT_EQ(flow[w], played[w].entries[1].values) << w;
        EXPECT_EQ(101u, played[w].entries[1].client);
    }
    EXPECT_EQ(E_FAIL, playback->Cancel(playbackId)) << "the playback ended by itself";

    // Processed advise of 1 min intervals, two a callback: the backlog on the grid.
    g_now = BASE + 4 * MINUTE + 30 * SECOND;
    DWORD aggregate = OPCHDA_AVERAGE;
    DWORD processedId = 0;
    // At 4 min 30 s four whole minutes have passed, which is two callbacks' worth of two
    // intervals. The first callback carries all four, so the count of 2 does not cap a backlog.
    ASSERT_EQ(S_OK, async->AdviseProcessed(3, &start, ToFileTime(MINUTE), 1, &handles[0], &aggregate, 2,
                                           &processedId, &errors));
    ::CoTaskMemFree(errors);
    TickAt(g_now);
    ASSERT_TRUE(WaitForCallsOf(3, 1));
    // Copies the callback, since the vector CallsOf returns is gone at the end of this statement.
    const Callback processed = CallsOf(3, sink)[0];
    EXPECT_EQ("datachange", processed.kind);
    EXPECT_EQ((std::vector<ULONGLONG>{0, 60, 120, 180}), Seconds(processed.entries[0].times));
    EXPECT_EQ(S_OK, async->Cancel(processedId));

    // Processed playback of [0, 3 min), two intervals a callback.
    g_now = BASE + HOUR;
    OPCHDA_TIME threeMinutes = AbsoluteTime(BASE + 3 * MINUTE);
    DWORD processedPlaybackId = 0;
    ASSERT_EQ(S_OK, playback->ReadProcessedWithUpdate(4, &start, &threeMinutes, ToFileTime(MINUTE), 2,
                                                      ToFileTime(0), 1, &handles[0], &aggregate,
                                                      &processedPlaybackId, &errors));
    ::CoTaskMemFree(errors);
    // Three one-minute intervals at two a callback take two ticks: 0 and 60 s, then 120 s alone
    // because the range ends there.
    for (int i = 0; i < 2; ++i)
    {
        TickAt(g_now);
        ASSERT_TRUE(WaitForCallsOf(4, i + 1));
    }
    ASSERT_TRUE(WaitUntil([&] { return !historian->IsPending(processedPlaybackId); }));
    const std::vector<Callback> windows = CallsOf(4, sink);
    ASSERT_EQ(2u, windows.size());
    EXPECT_EQ((std::vector<ULONGLONG>{0, 60}), Seconds(windows[0].entries[0].times));
    EXPECT_EQ((std::vector<ULONGLONG>{120}), Seconds(windows[1].entries[0].times));
    EXPECT_EQ("playback", windows[1].kind);
}

// Two server objects subscribe to Plant/Temp on one historian. The first releases its handle in
// mid-subscription, and the second is released with its subscription still running.
TEST_F(SubscriptionRequestTest, AReleasedHandleIsReadNoMoreAndOtherClientsKeepTheirs)
{
    Client other = Connect();
    ASSERT_TRUE(other.IsValid());
    // Client handles start at 200 here, so an entry that reached the wrong client would show by
    // its number.
    const std::vector<OPCHANDLE> otherHandles = other.Handles({L"Plant/Temp"}, 200);
    COpcComPtr<IOPCHDA_AsyncRead> otherAsync;
    ASSERT_EQ(S_OK, other.unknown.As(IID_IOPCHDA_AsyncRead, otherAsync));
    // Declared outside the block so that its reference count can still be read after the other
    // server object is gone.
    CAsyncTestSink otherSink;
    {
        CAdvised otherAdvised(other.unknown.Get(), &otherSink);
        ASSERT_EQ(S_OK, otherAdvised.result);

        g_now = BASE + 2 * MINUTE;
        DWORD mine = 0, theirs = 0;
        ASSERT_EQ(S_OK, AdviseRaw(1, BASE, MINUTE, {handles[0], handles[1]}, mine));
        ASSERT_EQ(S_OK, AdviseRaw(2, BASE, MINUTE, {otherHandles[0]}, theirs, otherAsync.Get()));
        TickAt(g_now);
        ASSERT_TRUE(WaitForCallsOf(1, 1));
        ASSERT_TRUE(WaitForCallsOf(2, 1, &otherSink));

        HRESULT* errors = nullptr;
        // Takes one of the two items out of a running subscription; the subscription itself goes
        // on with Flow.
        ASSERT_EQ(S_OK, client.server->ReleaseItemHandles(1, &handles[0], &errors));
        ::CoTaskMemFree(errors);
        // Moves on by the windows [2, 3) and [3, 4) min. Temp has 20 and 30 in them, Flow has
        // nothing, as its values lie at 1 and 5 min.
        TickAt(BASE + 4 * MINUTE);
        ASSERT_TRUE(WaitForCallsOf(1, 2));
        ASSERT_TRUE(WaitForCallsOf(2, 2, &otherSink));

        const Callback after = CallsOf(1, sink)[1];
        ASSERT_EQ(1u, after.entries.size()) << "only Flow is left";
        EXPECT_EQ(101u, after.entries[0].client);
        EXPECT_EQ((std::vector<double>{}), after.entries[0].values);
        const Callback theirsAfter = CallsOf(2, otherSink)[1];
        ASSERT_EQ(1u, theirsAfter.entries.size());
        EXPECT_EQ(200u, theirsAfter.entries[0].client) << "another client's entry keeps its handle";
        EXPECT_EQ((std::vector<double>{20.0, 30.0}), theirsAfter.entries[0].values);

        // Cancelling this one leaves the other client's subscription as the last, so the count
        // falling to 0 below can come from that object's release alone.
        EXPECT_EQ(S_OK, async->Cancel(mine));
        // The other object ends with its subscription running.
        otherAsync.Reset();
    }
    other.Reset();
    EXPECT_TRUE(WaitUntil([&] { return historian->GetSubscriptionCount() == 0; }))
        << "a released server object's subscription ends";
    EXPECT_EQ(0, otherSink.References());
}

// Runs once for each of two errors a callback returns when its client can no longer be reached.
// One such answer has to end the subscription without a cancel.
TEST_F(SubscriptionRequestTest, ASubscriptionWhoseClientWentAwayEnds)
{
    for (HRESULT gone : {RPC_E_DISCONNECTED, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)})
    {
        SCOPED_TRACE(gone);
        CAsyncTestSink dying;
        // Disconnects first, as a separate step: reset(new ...) alone would build the new
        // connection while the old one still existed.
        advised.reset();
        advised.reset(new CAdvised(client.unknown.Get(), &dying));
        ASSERT_EQ(S_OK, advised->result);
        dying.AnswerWith(gone);

        g_now = BASE + HOUR;
        DWORD cancelId = 0;
        ASSERT_EQ(S_OK, AdviseRaw(9, BASE, MINUTE, {handles[0]}, cancelId));
        TickAt(g_now);
        ASSERT_TRUE(dying.WaitForCalls(1));
        ASSERT_TRUE(WaitUntil([&] { return historian->GetSubscriptionCount() == 0; }));
        EXPECT_EQ(E_FAIL, async->Cancel(cancelId)) << "nothing is left to cancel";
        // Another hour of windows would be due by now, so a subscription that had survived would
        // call again.
        TickAt(BASE + 2 * HOUR);
        ::Sleep(50);
        // That nothing happens cannot be polled for, so the test sleeps briefly and then checks
        // that the count has stayed at one.
        EXPECT_EQ(1u, dying.Calls().size());
        // The sink is local to this pass of the loop, so the connection has to go before it does.
        advised.reset();
        EXPECT_EQ(0, dying.References());
    }
}

// Runs an endless advise and two playbacks side by side to their ends, then counts the task memory
// still allocated. Everything the test itself receives must be freed on the way, or it would be
// counted too.
TEST_F(SubscriptionRequestTest, ASessionOfSubscriptionsLeavesNoTaskMemory)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    g_now = BASE + HOUR;
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + 10 * MINUTE);
    DWORD aggregate = OPCHDA_AVERAGE;
    DWORD ids[3] = {};
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, AdviseRaw(1, BASE, MINUTE, {handles[0], handles[1]}, ids[0]));
    ASSERT_EQ(S_OK, playback->ReadRawWithUpdate(2, &start, &end, 1, ToFileTime(MINUTE), ToFileTime(0), 2,
                                                handles.data(), &ids[1], &errors));
    ::CoTaskMemFree(errors);
    // Ten one-minute intervals at three a callback make four callbacks, the last with a single
    // interval.
    ASSERT_EQ(S_OK, playback->ReadProcessedWithUpdate(3, &start, &end, ToFileTime(MINUTE), 3, ToFileTime(0), 1,
                                                      &handles[1], &aggregate, &ids[2], &errors));
    ::CoTaskMemFree(errors);
    // The limit of 20 ticks keeps a playback that never ends from hanging the test; the
    // expectations after the loop then report it.
    for (int i = 0; i < 20 && (historian->IsPending(ids[1]) || historian->IsPending(ids[2])); ++i)
    {
        // Counted before the tick, so that a callback arriving before the wait begins is not
        // missed.
        const size_t before = sink.Calls().size();
        TickAt(g_now);
        WaitUntil([&] { return sink.Calls().size() > before; });
    }
    EXPECT_FALSE(historian->IsPending(ids[1]));
    EXPECT_FALSE(historian->IsPending(ids[2]));
    // The advise has no end time and would stay pending for good, unlike the two playbacks.
    EXPECT_EQ(S_OK, async->Cancel(ids[0]));
    ASSERT_TRUE(WaitUntil([&] { return historian->GetPendingCount() == 0; }));
    ::Sleep(50);
    // Read after a short pause, which leaves time for memory released just after the pending count
    // reaches 0.
    EXPECT_EQ(0u, check.Outstanding()) << check.Describe();
}
