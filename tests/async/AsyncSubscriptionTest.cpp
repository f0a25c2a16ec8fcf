// Advise and playback through the proxy from this process into the launched
// host: a raw playback's callbacks end to end, a raw advise's backlog with
// every value once, the client's playback command printing each callback,
// and a client process killed while its subscription runs.
#include "AsyncTestSupport.h"
#include "tools/ClientProcessSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace OpcAsyncTest;

namespace {

// Starts playback and advise subscriptions on the launched host and checks what comes back. Some
// tests do it in process: a CAsyncSession gives the server handle, its sink records the callbacks,
// and the values are taken from the sink by transaction id and flattened in order of arrival. The
// others run the command line client as a separate process and judge its exit status and printed
// text. The expected numbers follow from the series in AsyncTestShared.h, and the class id in this
// string must stay equal to CLSID_AsyncHost there, or the two kinds of test would reach different
// servers.
const WCHAR kHostServer[] = L"--server {C6C42E1A-EA80-4D89-9167-20073262820B}";

class AsyncSubscriptionTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test tries to reach an
    // unregistered host.
    void SetUp() override { ASSERT_TRUE(HostRegistered()) << "the proxy or the host could not be registered"; }
};

// The values of one transaction's callbacks, in order of arrival.
std::vector<double> ValuesOf(const Records& records)
{
    std::vector<double> values;
    // A record without items adds nothing. V_R8 reads the variant without looking at its type, so
    // this suits only items whose values are VT_R8.
    for (const auto& record : records)
        for (DWORD i = 0; record->items && i < record->summary.count; ++i)
            for (DWORD v = 0; v < record->items[i].dwCount; ++v) values.push_back(V_R8(&record->items[i].pvDataValues[v]));
    return values;
}

bool HasCancelComplete(const std::vector<COpcCallbackSummary>& timeline)
{
    for (const COpcCallbackSummary& s : timeline)
        if (s.kind == Kind::CancelComplete) return true;
    return false;
}

} // namespace

TEST_F(AsyncSubscriptionTest, ARawPlaybackDeliversItsWindowsAndEnds)
{
    CAsyncSession session;
    ASSERT_EQ(S_OK, session.Connected());
    COpcComPtr<IOPCHDA_Playback> playback = session.Query<IOPCHDA_Playback>(IID_IOPCHDA_Playback);
    ASSERT_TRUE(playback);
    OPCHANDLE handle = session.Handle(L"Async.Small.1", 7);
    ASSERT_NE(0u, handle);

    // Five values 10 s apart from T0, replayed 20 s a callback, every tick.
    OPCHDA_TIME start = At(T0), end = At(T0 + 50 * kSecond);
    DWORD cancelId = 0;
    COpcTaskArray<HRESULT> errors;
    // The windows are [0, 20 s), [20 s, 40 s) and [40 s, 50 s), so the five values arrive as 100
    // and 101, then 102 and 103, then 104 alone.
    ASSERT_EQ(S_OK, playback->ReadRawWithUpdate(3, &start, &end, 0, Ft(20 * kSecond), Ft(0), 1, &handle, &cancelId,
                                                errors.Out()));
    errors.SetCount(1);
    ASSERT_TRUE(session.WaitForCount(3));
    // The third window reaches the end: the playback ended by itself.
    EXPECT_EQ(E_FAIL, playback->Cancel(cancelId));

    // The argument is the transaction id given to ReadRawWithUpdate. That three records are
    // expected as well comes from the three windows.
    Records records = session.Sink().Take(3);
    ASSERT_EQ(3u, records.size());
    for (const auto& record : records)
    {
        EXPECT_EQ(Kind::Playback, record->summary.kind);
        // Fatal, because the next line reads items[0].
        ASSERT_EQ(1u, record->summary.count);
        EXPECT_EQ(7u, record->items[0].hClient);
    }
    EXPECT_EQ((std::vector<double>{100, 101, 102, 103, 104}), ValuesOf(records));
    EXPECT_EQ(2u, records[0]->items[0].dwCount) << "[0, 20 s)";
    EXPECT_EQ(1u, records[2]->items[0].dwCount) << "[40 s, 50 s)";
    // The refused Cancel above must not produce an OnCancelComplete either.
    EXPECT_FALSE(HasCancelComplete(session.Timeline()));
}

TEST_F(AsyncSubscriptionTest, ARawAdviseInThePastDeliversItsBacklogOnceThenCancels)
{
    CAsyncSession session;
    ASSERT_EQ(S_OK, session.Connected());
    OPCHANDLE handle = session.Handle(L"Async.Long", 9);
    ASSERT_NE(0u, handle);

    // 25,000 values one a second from T0, years ago: all of them come first,
    // in callbacks of at most 10,000, each exactly once.
    OPCHDA_TIME start = At(T0);
    DWORD cancelId = 0;
    COpcTaskArray<HRESULT> errors;
    // Half a second is asked for, and the answer is a success code for a rate the server does not
    // support: the subscription runs all the same, so the test goes on with its cancel id.
    ASSERT_EQ(OPC_S_UNSUPPORTEDRATE,
              session.Read()->AdviseRaw(4, &start, Ft(kSecond / 2), 1, &handle, &cancelId, errors.Out()));
    errors.SetCount(1);
    // The wait counts values, not callbacks, since the number of callbacks is not fixed; 25,000
    // values at no more than 10,000 each need at least three. Reaching the total or passing it
    // ends the wait, and a surplus is caught by the exact size check further down.
    ASSERT_TRUE(session.Sink().WaitUntil(
        [](const Records& records) {
            size_t values = 0;
            for (const auto& record : records)
                values += record->items && record->summary.count == 1 ? record->items[0].dwCount : 0;
            return values >= static_cast<size_t>(kLongCount);
        },
        kPatience));
    EXPECT_EQ(S_OK, session.Read()->Cancel(cancelId));
    // The first Cancel used up the id, so a second one finds no subscription to end.
    EXPECT_EQ(E_FAIL, session.Read()->Cancel(cancelId));

    Records records = session.Sink().Take(4);
    const std::vector<double> values = ValuesOf(records);
    ASSERT_EQ(static_cast<size_t>(kLongCount), values.size());
    // The fatal assertion stops at the first wrong value; one shift in the series would otherwise
    // report thousands of failures.
    for (LONG i = 0; i < kLongCount; ++i) ASSERT_EQ(LongValue(i), values[i]) << "value " << i;
    for (const auto& record : records)
    {
        EXPECT_EQ(Kind::DataChange, record->summary.kind);
        EXPECT_LE(record->items[0].dwCount, 10000u);
    }
}

TEST_F(AsyncSubscriptionTest, ThePlaybackCommandPrintsEachCallbackAsOneJsonLine)
{
    const std::wstring arguments = std::wstring(kHostServer) +
                                   L" --json playback-raw Async.Small.2 --start 2020-01-01T00:00:00Z"
                                   L" --end 2020-01-01T00:00:50Z --duration 20s --update 0 --count 3";
    const OpcClientProcessTest::Outcome outcome = OpcClientProcessTest::RunClient(arguments);
    EXPECT_EQ(0u, outcome.status) << outcome.err;
    std::vector<std::string> lines;
    size_t from = 0;
    // Splits the output at line ends. A final newline leaves from equal to the size, so it adds no
    // empty line; a last line without a newline is taken whole and ends the loop.
    while (from < outcome.out.size())
    {
        const size_t end = outcome.out.find('\n', from);
        lines.push_back(outcome.out.substr(from, end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    ASSERT_EQ(3u, lines.size()) << outcome.out;
    // Async.Small.2 has handle 2, so its values are 200 to 204, two in each 20 s window. The last
    // window holds only 204, and the null fills its row.
    const char* const expected[3][2] = {{"200", "201"}, {"202", "203"}, {"204", nullptr}};
    for (size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ('[', lines[i].front()) << lines[i];
        EXPECT_NE(std::string::npos, lines[i].find("\"Callback\": " + std::to_string(i + 1))) << lines[i];
        for (const char* value : expected[i])
        {
            if (value == nullptr) continue;
            EXPECT_NE(std::string::npos, lines[i].find(value)) << lines[i];
        }
    }
}

TEST_F(AsyncSubscriptionTest, EverySubscriptionCommandEndsAfterItsCountWithStatusZero)
{
    struct Case
    {
        const wchar_t* arguments;
        const char* expected;  // in the output of each callback
    };
    // Each expected text appears only if the command got far enough. The processed playback covers
    // 3 intervals of 10 minutes in a callback, so two hours are four callbacks; the one minute raw
    // window reaches the value at 40 s, which is 104.
    const Case cases[] = {
        {L"advise-raw Async.Small.1 --start 2020-01-01 --interval 1s --count 2", "\"Callback\": 2"},
        {L"advise-processed Async.Long -a Average --interval 1h --intervals 2 --start 2020-01-01 --count 2",
         "\"Aggregate\": \"Average\""},
        {L"playback-processed Async.Long -a Maximum --interval 10m --intervals 3 --start 2020-01-01 "
         L"--end 2020-01-01T02:00:00Z --update 0 --count 4",
         "\"Callback\": 4"},
        {L"playback-raw Async.Small.1 --start 2020-01-01 --end 2020-01-01T00:01:00Z --duration 1m --update 0 "
         L"--count 1",
         "\"Value\": 104"},
    };
    for (const Case& c : cases)
    {
        const OpcClientProcessTest::Outcome outcome =
            OpcClientProcessTest::RunClient(std::wstring(kHostServer) + L" --json " + c.arguments);
        const std::string name(c.expected);
        EXPECT_EQ(0u, outcome.status) << name << ": " << outcome.err;
        EXPECT_NE(std::string::npos, outcome.out.find(c.expected)) << outcome.out;
        EXPECT_EQ("", outcome.err) << name;
    }
}

TEST_F(AsyncSubscriptionTest, AClientKilledMidSubscriptionLeavesTheHostServingOthers)
{
    {
        // The 120 s run is far longer than the sleep below, so the client is still subscribed when
        // it is killed.
        OpcTestProcess::CChildProcess client(
            L"opchda_client", std::wstring(kHostServer) + L" advise-raw Async.Small.1 --start 2020-01-01 --interval 1s --for 120s");
        ASSERT_TRUE(client.Started());
        // Long enough for its subscription to call back a few times.
        Sleep(3000);
        ASSERT_TRUE(client.IsRunning());
        client.Kill();
    }

    // Another client subscribes and is served; its cancel ends it cleanly.
    CAsyncSession session;
    ASSERT_EQ(S_OK, session.Connected());
    OPCHANDLE handle = session.Handle(L"Async.Small.1", 5);
    ASSERT_NE(0u, handle);
    OPCHDA_TIME start = At(T0);
    DWORD cancelId = 0;
    COpcTaskArray<HRESULT> errors;
    // One second is accepted as it is with S_OK, unlike the half second in the backlog test.
    ASSERT_EQ(S_OK, session.Read()->AdviseRaw(6, &start, Ft(kSecond), 1, &handle, &cancelId, errors.Out()));
    errors.SetCount(1);
    // Two callbacks, so that the check below covers one made after the backlog: if a later
    // callback repeated the values, the flattened list would be longer than five.
    ASSERT_TRUE(session.WaitForCount(2));
    EXPECT_EQ(S_OK, session.Read()->Cancel(cancelId));
    const Records records = session.Sink().Take(6);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ((std::vector<double>{100, 101, 102, 103, 104}), ValuesOf(records)) << "the backlog once";
}
