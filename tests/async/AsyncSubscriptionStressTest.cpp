// Many subscriptions through the proxy at once, made and cancelled while the
// host's ticks run: several server objects of this process on threads of
// their own, beside client processes that advise and play back. Nothing may
// crash or hang, no callback of a request follows its OnCancelComplete, each
// cancel is answered once at most, and the host serves a new client after.
// OPC_SUBSCRIPTION_STRESS_SEED replays another seed.
#include "AsyncTestSupport.h"

#include "support/RandomSamples.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace OpcAsyncTest;

namespace {

const WCHAR kHostServer[] = L"--server {C6C42E1A-EA80-4D89-9167-20073262820B}";
const int kSessions = 4;
const int kRounds = 12;

class AsyncSubscriptionStressTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(HostRegistered()) << "the proxy or the host could not be registered"; }
};

// One session's rounds: a subscription of a random kind, a random wait, its
// cancel. What each round's cancel answered, by transaction id.
struct SessionRun
{
    HRESULT connected = E_FAIL;
    std::map<DWORD, DWORD> cancelIds;  // transaction id -> cancel id
    std::string problems;
};

void RunSession(unsigned seed, int index, SessionRun& run, std::vector<COpcCallbackSummary>& timeline)
{
    RandomSamples::Random random(seed + static_cast<unsigned>(index));
    CAsyncSession session;
    run.connected = session.Connected();
    if (FAILED(run.connected)) return;
    COpcComPtr<IOPCHDA_Playback> playback = session.Query<IOPCHDA_Playback>(IID_IOPCHDA_Playback);
    OPCHANDLE small = session.Handle(L"Async.Small.1", 1);
    OPCHANDLE longSeries = session.Handle(L"Async.Long", 2);
    for (int round = 0; round < kRounds; ++round)
    {
        const DWORD transactionId = static_cast<DWORD>(index * 1000 + round + 1);
        OPCHDA_TIME start = At(T0), end = At(T0 + 25000 * kSecond);
        DWORD cancelId = 0;
        DWORD aggregate = OPCHDA_AVERAGE;
        COpcTaskArray<HRESULT> errors;
        HRESULT made = E_FAIL;
        switch (random.Below(3))
        {
        case 0:
            made = session.Read()->AdviseRaw(transactionId, &start, Ft(kSecond), 1, &small, &cancelId, errors.Out());
            break;
        case 1:
            made = playback->ReadRawWithUpdate(transactionId, &start, &end, 0, Ft(1000 * kSecond), Ft(0), 1,
                                               &longSeries, &cancelId, errors.Out());
            break;
        default:
            made = session.Read()->AdviseProcessed(transactionId, &start, Ft(3600 * kSecond), 1, &longSeries,
                                                   &aggregate, 1, &cancelId, errors.Out());
            break;
        }
        errors.SetCount(1);
        if (made != S_OK || cancelId == 0)
        {
            run.problems += "round " + std::to_string(round) + ": request answered " + std::to_string(made) + "\n";
            continue;
        }
        Sleep(random.Below(300));
        // A playback may have ended by itself meanwhile: E_FAIL is right then.
        const HRESULT cancelled = session.Read()->Cancel(cancelId);
        if (cancelled == S_OK) run.cancelIds[transactionId] = cancelId;
        if (session.Read()->Cancel(cancelId) != E_FAIL) run.problems += "a second cancel was accepted\n";
    }
    // Late callbacks of the last rounds have time to come (and must not).
    Sleep(500);
    timeline = session.Timeline();
}

} // namespace

TEST_F(AsyncSubscriptionStressTest, SubscriptionsMadeAndCancelledWhileTicksRunEndCleanly)
{
    const unsigned seed = RandomSamples::SeedFrom("OPC_SUBSCRIPTION_STRESS_SEED", 12);
    OpcTestProcess::CChildProcess advising(
        L"opchda_client", std::wstring(kHostServer) + L" advise-raw Async.Small.2 --start 2020-01-01 --interval 1s --for 5s");
    OpcTestProcess::CChildProcess playing(
        L"opchda_client", std::wstring(kHostServer) + L" playback-raw Async.Long --start 2020-01-01 "
                                                      L"--end 2020-01-01T06:00:00Z --duration 10m --update 0 --for 5s");
    ASSERT_TRUE(advising.Started());
    ASSERT_TRUE(playing.Started());

    std::vector<SessionRun> runs(kSessions);
    std::vector<std::vector<COpcCallbackSummary>> timelines(kSessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i)
        threads.emplace_back([&, i] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            RunSession(seed, i, runs[i], timelines[i]);
            CoUninitialize();
        });
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(0u, advising.Wait(kPatience)) << "the advising client process";
    EXPECT_EQ(0u, playing.Wait(kPatience)) << "the playing client process";

    size_t dataCallbacks = 0;
    for (int i = 0; i < kSessions; ++i)
    {
        SCOPED_TRACE("session " + std::to_string(i) + ", seed " + std::to_string(seed));
        ASSERT_EQ(S_OK, runs[i].connected);
        EXPECT_EQ("", runs[i].problems);
        // Per cancel id: once cancelled, its request calls back no more.
        std::map<DWORD, DWORD> transactionOf;
        for (const auto& entry : runs[i].cancelIds) transactionOf[entry.second] = entry.first;
        std::map<DWORD, bool> ended;
        for (const COpcCallbackSummary& s : timelines[i])
        {
            if (s.kind == Kind::CancelComplete)
            {
                EXPECT_EQ(1u, transactionOf.count(s.cancelId)) << "OnCancelComplete for a request not cancelled";
                const DWORD transaction = transactionOf[s.cancelId];
                EXPECT_FALSE(ended[transaction]) << "OnCancelComplete twice for " << s.cancelId;
                ended[transaction] = true;
                continue;
            }
            ++dataCallbacks;
            EXPECT_FALSE(ended[s.transactionId]) << "a callback of " << s.transactionId << " after its OnCancelComplete";
        }
    }
    EXPECT_GT(dataCallbacks, 0u) << "the subscriptions never called back";

    // The host serves a new client as before.
    CAsyncSession after;
    ASSERT_EQ(S_OK, after.Connected());
    OPCHANDLE handle = after.Handle(L"Async.Small.1", 3);
    OPCHDA_TIME start = At(T0), end = At(T0 + 50 * kSecond);
    COpcTaskArray<OPCHDA_ITEM> values;
    COpcTaskArray<HRESULT> errors;
    ASSERT_EQ(S_OK, after.SyncRead()->ReadRaw(&start, &end, 0, FALSE, 1, &handle, values.Out(), errors.Out()));
    values.SetCount(1);
    errors.SetCount(1);
    EXPECT_EQ(static_cast<DWORD>(kSmallCount), values[0].dwCount);
}
