// Advise and playback subscriptions on the historian's side, with a pinned
// clock and ticks run by the test: where windows are cut, what each carries,
// one window on its way at a time, cancel in every stage, released entries,
// and a stop with subscriptions running.
#include "HistorianTestHost.h"

#include "historian/OpcHdaSubscription.h"
#include "support/RandomSamples.h"

#include "OpcHdaDefs.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace HistorianTest;

namespace
{

const DWORD GOOD = 0xC0;
// Upper bound in milliseconds for the polling waits and for a held delivery. Waits end as soon as
// their condition holds, so a passing test rarely spends it.
const DWORD WAIT_MS = 10000;

// The clock the historian's subscriptions read, set by the test.
ULONGLONG g_now = 0;

// Passed to SetClock, so a subscription's "now" moves only when a test assigns g_now. SYSTEMTIME
// counts in milliseconds and drops anything finer, which loses nothing between times set whole
// seconds apart.
void WINAPI ReadTestClock(LPSYSTEMTIME now)
{
    FILETIME time = ToFileTime(g_now);
    ::FileTimeToSystemTime(&time, now);
}

// What the relay saw of one window.
struct Window
{
    DWORD id;
    // The answer of CompleteTransaction for this window: Deliver, or Cancelled when a cancel came
    // before the completion.
    COpcHdaHistorian::Completion completion;
    DWORD type;
    ULONGLONG start;
    ULONGLONG end;
    HRESULT status;
    // One entry per item, in the same order as clientHandles, times and values. The inner vectors
    // of times and values hold one entry per value of that item, so times[1][0] is the first
    // timestamp of the second item.
    std::vector<HRESULT> errors;
    std::vector<OPCHANDLE> clientHandles;
    std::vector<std::vector<ULONGLONG>> times;
    std::vector<std::vector<double>> values;
};

// Stands in for a server object's relay: completes each window as the
// server object does and records it; a gate holds deliveries in the
// callback, after their completion or before it.
class CWindowRelay : public IOpcMessageCallback
{
public:
    explicit CWindowRelay(COpcHdaHistorian& historian) : m_historian(historian) {}

    // No interface is handed out, so whoever holds the relay must have got it as the
    // IOpcMessageCallback pointer itself.
    STDMETHODIMP QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count never deletes anything, because the relay is a member of the fixture. It exists to
    // be compared with its starting value of 1, which shows whether a subscription or window still
    // holds the relay.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_references)); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(::InterlockedDecrement(&m_references)); }

    // Steps in order: count the entry, gate, complete, record, gate, count the delivery. A
    // delivery stuck at either gate is therefore visible in Entered but not yet in Delivered, and
    // the tests use that difference to know where a callback stands.
    HRESULT STDMETHODCALLTYPE OnMessage(COpcMessage& message) override
    {
        ::InterlockedIncrement(&m_entered);
        if (holdBeforeCompletion) Hold();
        // The cast is unchecked, so the relay may only be given to requests whose messages are
        // read transactions.
        auto& read = static_cast<COpcHdaReadTransaction&>(message);
        // Braces evaluate their parts from left to right, so the completion happens here, between
        // the two gates, before type, range and status are read. The three empty lists at the end
        // are clientHandles, times and values, filled by the loop below.
        Window window{read.GetId(), m_historian.CompleteTransaction(read.GetId(), false), read.GetType(),
                      read.GetStart(), read.GetEnd(), read.GetStatus(), read.GetErrors(), {}, {}, {}};
        for (size_t i = 0; i < read.GetResults().Count(); ++i)
        {
            const OPCHDA_ITEM& item = read.GetResults()[i];
            window.clientHandles.push_back(item.hClient);
            std::vector<ULONGLONG> times;
            std::vector<double> values;
            for (DWORD v = 0; v < item.dwCount; ++v)
            {
                times.push_back(Ticks(item.pftTimeStamps[v]));
                // The host values used here are zero or greater, so -1 marks a value of another
                // type and makes the comparison fail instead of passing for data.
                values.push_back(item.pvDataValues[v].vt == VT_R8 ? item.pvDataValues[v].dblVal : -1.0);
            }
            window.times.push_back(times);
            window.values.push_back(values);
        }
        {
            // Held for the append alone. If the lock were still held at the gate below, Windows()
            // would block the test for as long as the callback is held.
            COpcLock lock(m_lock);
            m_windows.push_back(window);
        }
        // At this gate the window is already completed and can be seen through Windows(), but it
        // is not counted as delivered.
        if (holdAfterCompletion) Hold();
        ::InterlockedIncrement(&m_delivered);
        return S_OK;
    }

    // Satisfied by at least count deliveries since the relay was made, so it cannot show that
    // there were too many. Tests check the exact number separately.
    bool WaitForWindows(LONG count) { return WaitFor(m_delivered, count); }
    bool WaitForEntries(LONG count) { return WaitFor(m_entered, count); }

    // Returns a copy taken under the lock, so a test can go through it while further windows
    // arrive.
    std::vector<Window> Windows()
    {
        COpcLock lock(m_lock);
        return m_windows;
    }
    LONG Delivered() const { return m_delivered; }
    LONG Entered() const { return m_entered; }
    LONG References() const { return m_references; }

    // Lets count held deliveries go on. Releases that nobody waits for are kept, so a later
    // delivery passes the gate at once.
    void Open(LONG count = 1) { ::ReleaseSemaphore(m_open, count, nullptr); }

    bool holdBeforeCompletion = false;
    bool holdAfterCompletion = false;

private:
    // The result of the wait is not looked at: after WAIT_MS the delivery goes on as if the gate
    // had opened, so a test that fails before Open ends late rather than never.
    void Hold() { ::WaitForSingleObject(m_open, WAIT_MS); }

    // Polls every 2 ms and checks before the first sleep. The time is a sum of nominal sleeps, so
    // the real limit can be longer than WAIT_MS.
    static bool WaitFor(LONG volatile& counter, LONG count)
    {
        for (DWORD waited = 0; waited < WAIT_MS; waited += 2)
        {
            if (counter >= count) return true;
            ::Sleep(2);
        }
        return false;
    }

    COpcHdaHistorian& m_historian;
    COpcSynchObject m_lock;
    std::vector<Window> m_windows;
    // Starts at zero, which is a closed gate. ReleaseSemaphore adds nothing if the sum would pass
    // the ceiling of 1000.
    HANDLE m_open = ::CreateSemaphoreW(nullptr, 0, 1000, nullptr);
    // Starts at the fixture's own reference, so 1 means that nobody else holds the relay.
    LONG volatile m_references = 1;
    LONG volatile m_entered = 0;
    LONG volatile m_delivered = 0;
};

class SubscriptionTest : public HistorianFixture
{
protected:
    // The clock is replaced before a test can queue a subscription. The numbers given to Declare
    // are the keys of host.values: temp gets 720 values under 1, at 0, 5, ... 3595 s, each equal
    // to its own second, while flow has none until a test fills host.values[2].
    void SetUp() override
    {
        HistorianFixture::SetUp();
        g_now = BASE;
        historian.SetClock(&ReadTestClock);
        temp = Declare(L"Plant/Temp", 1);
        flow = Declare(L"Plant/Flow", 2);
        // One value every 5 s for an hour.
        for (ULONGLONG t = 0; t < HOUR; t += 5 * SECOND)
            host.values[1].push_back({GOOD, BASE + t, static_cast<double>(t / SECOND)});
    }

    // The gate opens first so that a delivery still held in the callback can finish while the
    // historian stops. The reference count is checked after Stop, when subscriptions and windows
    // must have let go of the relay, and the test clock is taken out last.
    void TearDown() override
    {
        relay.Open(1000);
        historian.Stop();
        EXPECT_EQ(1, relay.References()) << "a window or subscription was left behind";
        historian.SetClock(nullptr);
        HistorianFixture::TearDown();
    }

    // Queues a subscription of the items (client handles 100, 101, ...;
    // server handles 1, 2, ...) and waits until it is registered; its id.
    DWORD Subscribe(OpcHdaTransactionType type, const OpcHdaSubscriptionParameters& parameters,
                    std::vector<COpcHdaItem*> items, DWORD aggregate = 0, OPCHANDLE firstClientHandle = 100)
    {
        std::unique_ptr<COpcHdaSubscriptionTransaction> request(
            new COpcHdaSubscriptionTransaction(type, &relay, 77, parameters));
        for (size_t i = 0; i < items.size(); ++i)
            request->AddItem(items[i], firstClientHandle + static_cast<OPCHANDLE>(i), static_cast<OPCHANDLE>(i + 1),
                             aggregate);
        // Read before the request is moved away below, after which the pointer is null.
        const DWORD id = request->GetId();
        // Registration happens some time after queueing, so the loop below waits for the count to
        // leave this value. No other subscription may begin or end meanwhile, or the wait would
        // take that change for its own.
        const size_t before = historian.GetSubscriptionCount();
        EXPECT_EQ(nullptr, historian.QueueTransaction(std::move(request), false));
        for (DWORD waited = 0; waited < WAIT_MS && historian.GetSubscriptionCount() == before; waited += 2) ::Sleep(2);
        EXPECT_EQ(before + 1, historian.GetSubscriptionCount());
        return id;
    }

    // Sets now, runs a tick and waits for the windows expected so far.
    void TickAt(ULONGLONG now, LONG windowsExpected)
    {
        // The clock is set before the tick that reads it. windowsExpected is the total since the
        // start of the test, cancelled windows included. Passing the same total as before means
        // that no new window is due; the wait then returns at once, and the caller's later checks
        // of the count reveal one too many.
        g_now = now;
        historian.RunSubscriptionTick();
        ASSERT_TRUE(relay.WaitForWindows(windowsExpected)) << "at " << (now - BASE) / SECOND << " s";
        // Leave time for a window too many to show.
        ::Sleep(5);
    }

    // Ticks until the playback ended; its windows in order.
    std::vector<Window> RunToEnd(DWORD id)
    {
        // The clock is not moved here, so callers first set it past the playback's end. The limit
        // of 2000 ticks stops a playback that never ends, and callers check IsPending to tell the
        // two outcomes apart.
        for (int ticks = 0; ticks < 2000 && historian.IsPending(id); ++ticks)
        {
            const LONG before = relay.Delivered();
            historian.RunSubscriptionTick();
            // Waits for this tick's window before running the next tick. The second condition
            // covers a request that ends meanwhile; a tick that brings neither costs the whole
            // WAIT_MS.
            for (DWORD waited = 0; waited < WAIT_MS && relay.Delivered() == before && historian.IsPending(id);
                 waited += 1)
                ::Sleep(1);
        }
        // The last window's completion ends the request before the relay has recorded it.
        for (DWORD waited = 0; waited < WAIT_MS && relay.Entered() != relay.Delivered(); waited += 1) ::Sleep(1);
        std::vector<Window> windows;
        // The relay collects the windows of all subscriptions in a test, so those of earlier ones
        // are left out here.
        for (const Window& window : relay.Windows())
            if (window.id == id) windows.push_back(window);
        return windows;
    }

    // An advise has no end of its own, and its step is the interval on whose grid the windows end.
    // With BASE and 10 s, windows can end at 10, 20, 30 s and so on.
    static OpcHdaSubscriptionParameters RawAdvise(ULONGLONG start, ULONGLONG interval)
    {
        OpcHdaSubscriptionParameters p;
        p.start = start;
        p.end = OPCHDA_TIME_OPEN_END;
        p.step = interval;
        return p;
    }

    // Here step is the stretch of history one window covers. numValues limits the values per item
    // in a window, with 0 for no limit, and an updateInterval of 0 allows a window on each tick.
    static OpcHdaSubscriptionParameters RawPlayback(ULONGLONG start, ULONGLONG end, ULONGLONG duration,
                                                    DWORD numValues, ULONGLONG updateInterval = 0)
    {
        OpcHdaSubscriptionParameters p;
        p.start = start;
        p.end = end;
        p.step = duration;
        p.numValues = numValues;
        p.updateInterval = updateInterval;
        return p;
    }

    // Shared by all subscriptions of a test, so its windows and counters run on from one
    // subscription to the next.
    CWindowRelay relay{historian};
    COpcHdaItem* temp = nullptr;
    COpcHdaItem* flow = nullptr;
};

// Turns timestamps into whole seconds after BASE. The arithmetic is unsigned, so a time before
// BASE would come out as a huge number.
std::vector<ULONGLONG> Seconds(std::vector<ULONGLONG> times)
{
    for (ULONGLONG& t : times) t = (t - BASE) / SECOND;
    return times;
}

// The seconds from "from" up to but not including "to", just as a window leaves the value at its
// end to the next one: Range(0, 30, 5) gives 0, 5, ... 25. It is empty if from is not below to,
// and step must not be 0.
std::vector<ULONGLONG> Range(ULONGLONG from, ULONGLONG to, ULONGLONG step)
{
    std::vector<ULONGLONG> seconds;
    for (ULONGLONG s = from; s < to; s += step) seconds.push_back(s);
    return seconds;
}

} // namespace

// Runs the schedule by itself, without historian, host or threads, so the times passed in are its
// only clock.
TEST(SubscriptionScheduleTest, WindowsFollowTheGridAndNeverPassNow)
{
    // Each step: now, whether a window is due then and its end (seconds
    // after BASE), and whether its read left items lagging (cut by the value
    // limit), which the next step's window sees.
    struct Step
    {
        // Steps run in order against one schedule, and each depends on the state the earlier ones
        // left. The end is compared only when due is true; the zeros in the other steps are
        // fillers.
        ULONGLONG now;
        bool laggingAfter;
        bool due;
        ULONGLONG end;
    };
    struct Case
    {
        const char* name;
        OpcHdaTransactionType type;
        OpcHdaSubscriptionParameters parameters;
        std::vector<Step> steps;
        bool finished;
    };
    // Takes whole seconds and places start and end after BASE. An end of 0 stands for no end at
    // all.
    auto params = [](ULONGLONG start, ULONGLONG end, ULONGLONG step, DWORD perWindow, ULONGLONG update) {
        OpcHdaSubscriptionParameters p;
        p.start = BASE + start * SECOND;
        p.end = end == 0 ? OPCHDA_TIME_OPEN_END : BASE + end * SECOND;
        p.step = step * SECOND;
        p.intervalsPerWindow = perWindow;
        p.updateInterval = update * SECOND;
        return p;
    };
    // A lagging item makes a window due again with the same end only while no later end is
    // reached: the advise cut at 70 gets 70 again at 71, then 80 at 85. The processed limit counts
    // whole callbacks: 9999 is the largest multiple of 3 within 10000, hence 9 + 9999. A playback
    // moves one window at a time however late it is: at 100 it gives 20, then 25, where a full
    // window would have reached 30.
    const Case cases[] = {
        {"raw advise in the past: the backlog, then one window per interval",
         OpcHdaTransactionType::AdviseRaw,
         params(0, 0, 10, 1, 0),
         {{65, false, true, 60}, {69, false, false, 0}, {70, true, true, 70}, {71, false, true, 70}, {85, false, true, 80}},
         false},
        {"raw advise starting later waits for its first interval",
         OpcHdaTransactionType::AdviseRaw,
         params(100, 0, 10, 1, 0),
         {{50, false, false, 0}, {109, false, false, 0}, {110, false, true, 110}},
         false},
        {"processed advise: whole callbacks of three intervals, at most 10000 intervals",
         OpcHdaTransactionType::AdviseProcessed,
         params(0, 0, 1, 3, 0),
         {{2, false, false, 0}, {7, false, true, 6}, {8, false, false, 0}, {9, false, true, 9}, {40000, false, true, 9 + 9999}},
         false},
        {"raw playback: one duration a callback, every update interval, waiting for real time",
         OpcHdaTransactionType::ReadRawWithUpdate,
         params(0, 25, 10, 1, 2),
         {{5, false, false, 0}, {10, true, true, 10}, {11, false, false, 0}, {12, false, true, 10}, {20, false, true, 20},
          {30, false, true, 25}},
         true},
        {"raw playback ends only once its items caught up",
         OpcHdaTransactionType::ReadRawWithUpdate,
         params(0, 10, 10, 1, 0),
         {{50, true, true, 10}, {51, false, true, 10}},
         true},
        {"processed playback: intervals per callback, the last window cut at the end",
         OpcHdaTransactionType::ReadProcessedWithUpdate,
         params(0, 25, 5, 2, 0),
         {{9, false, false, 0}, {10, false, true, 10}, {100, false, true, 20}, {100, false, true, 25}},
         true},
    };
    for (const Case& c : cases)
    {
        COpcHdaSubscriptionSchedule schedule(c.type, c.parameters);
        bool lagging = false;
        for (const Step& step : c.steps)
        {
            const ULONGLONG now = BASE + step.now * SECOND;
            ULONGLONG end = 0;
            const bool due = schedule.NextWindowEnd(now, lagging, end);
            ASSERT_EQ(step.due, due) << c.name << " at " << step.now;
            // When nothing is due the schedule is not advanced, and lagging keeps its value for
            // the next step.
            if (!due) continue;
            EXPECT_EQ(BASE + step.end * SECOND, end) << c.name << " at " << step.now;
            // Advance takes the end just handed out and the same now. The update interval counts
            // from that now: after a window at 10 with a 2 s interval, 11 is refused and 12 is
            // due.
            schedule.Advance(end, now, step.laggingAfter);
            lagging = step.laggingAfter;
        }
        EXPECT_EQ(c.finished, schedule.IsFinished()) << c.name;
        ULONGLONG end = 0;
        if (c.finished)
        {
            // Once finished, a schedule must give no further window, however late it is asked.
            EXPECT_FALSE(schedule.NextWindowEnd(BASE + 100000 * SECOND, false, end)) << c.name;
        }
    }
}

// At 32 s the last whole interval ends at 30, so the backlog is [0, 30). At 39 s nothing is due,
// and at 40 s [30, 40) follows. No tick runs between 40 and 61 s, so the third window joins two
// intervals into [40, 60).
TEST_F(SubscriptionTest, RawAdviseDeliversTheBacklogThenOneWindowPerInterval)
{
    g_now = BASE + 32 * SECOND;
    const DWORD id = Subscribe(OpcHdaTransactionType::AdviseRaw, RawAdvise(BASE, 10 * SECOND), {temp, flow});
    TickAt(BASE + 32 * SECOND, 1);
    TickAt(BASE + 39 * SECOND, 1);
    TickAt(BASE + 40 * SECOND, 2);
    TickAt(BASE + 61 * SECOND, 3);

    const std::vector<Window> windows = relay.Windows();
    ASSERT_EQ(3u, windows.size());
    const ULONGLONG bounds[][2] = {{0, 30}, {30, 40}, {40, 60}};
    for (size_t w = 0; w < windows.size(); ++w)
    {
        const Window& window = windows[w];
        EXPECT_EQ(id, window.id);
        EXPECT_EQ(COpcHdaHistorian::Completion::Deliver, window.completion);
        EXPECT_EQ(static_cast<DWORD>(OpcHdaTransactionType::AdviseRaw), window.type);
        EXPECT_EQ(BASE + bounds[w][0] * SECOND, window.start);
        EXPECT_EQ(BASE + bounds[w][1] * SECOND, window.end);
        EXPECT_EQ((std::vector<OPCHANDLE>{100, 101}), window.clientHandles);
        EXPECT_EQ(Range(bounds[w][0], bounds[w][1], 5), Seconds(window.times[0])) << w;
        // The host has no values for flow, so that item reports OPC_S_NODATA. One item without
        // S_OK is enough to make the status of the whole window S_FALSE.
        EXPECT_EQ((std::vector<HRESULT>{S_OK, OPC_S_NODATA}), window.errors);
        EXPECT_EQ(S_FALSE, window.status);
    }
    EXPECT_TRUE(historian.IsPending(id)) << "an advise stays pending until it is cancelled";
    EXPECT_TRUE(historian.CancelTransaction(id));
    EXPECT_FALSE(historian.IsPending(id));
    EXPECT_EQ(0u, historian.GetSubscriptionCount());
    // An hour later many intervals would be due, so the unchanged total of 3 shows that the cancel
    // holds.
    TickAt(BASE + HOUR, 3);
    EXPECT_EQ(3, relay.Delivered()) << "nothing after the cancel";
}

// With two values a window, [0, 10) carries values 1 and 2, and value 3, also at 1 s, has to wait.
// Because the clock is far ahead, the lagging item is served by the next window on the grid rather
// than by a second [0, 10), so a window can carry values older than its own start.
TEST_F(SubscriptionTest, RawPlaybackDeliversEveryValueOnceAndEndsAtTheRequestedEnd)
{
    // Runs of equal timestamps and a gap longer than one window.
    host.values[2] = {{GOOD, BASE + 1 * SECOND, 1}, {GOOD, BASE + 1 * SECOND, 2}, {GOOD, BASE + 1 * SECOND, 3},
                      {GOOD, BASE + 2 * SECOND, 4}, {GOOD, BASE + 40 * SECOND, 5}, {GOOD, BASE + 40 * SECOND, 6},
                      {GOOD, BASE + 59 * SECOND, 7}, {GOOD, BASE + 60 * SECOND, 8}};
    g_now = BASE + HOUR;
    const DWORD id = Subscribe(OpcHdaTransactionType::ReadRawWithUpdate,
                               RawPlayback(BASE, BASE + 60 * SECOND, 10 * SECOND, 2), {flow});
    std::vector<double> received;
    std::vector<std::pair<ULONGLONG, ULONGLONG>> ranges;
    for (const Window& window : RunToEnd(id))
    {
        EXPECT_EQ(static_cast<DWORD>(OpcHdaTransactionType::ReadRawWithUpdate), window.type);
        EXPECT_LE(window.values[0].size(), 2u);
        EXPECT_NE(OPC_S_MOREDATA, window.errors[0]) << "a playback goes on by itself";
        received.insert(received.end(), window.values[0].begin(), window.values[0].end());
        ranges.push_back({(window.start - BASE) / SECOND, (window.end - BASE) / SECOND});
    }
    EXPECT_EQ((std::vector<double>{1, 2, 3, 4, 5, 6, 7}), received) << "the end itself lies outside the range";
    EXPECT_FALSE(historian.IsPending(id)) << "the playback ended";
    EXPECT_EQ(0u, historian.GetSubscriptionCount());
    // One duration each; the third value at 1 s comes with [10, 20).
    const std::vector<std::pair<ULONGLONG, ULONGLONG>> expected = {{0, 10},  {10, 20}, {20, 30},
                                                                   {30, 40}, {40, 50}, {50, 60}};
    EXPECT_EQ(expected, ranges);
    // The playback has already ended by itself, so there is nothing left to cancel.
    EXPECT_FALSE(historian.CancelTransaction(id));
}

// With now at 12 s only [0, 10) is complete. The window up to 20 s has to wait until the clock
// reads 20, not 19, and the last one, due from 30 s, comes with the tick at 35 s and ends the
// subscription without a cancel.
TEST_F(SubscriptionTest, RawPlaybackWaitsForRealTimeBeyondNow)
{
    g_now = BASE + 12 * SECOND;
    Subscribe(OpcHdaTransactionType::ReadRawWithUpdate, RawPlayback(BASE, BASE + 30 * SECOND, 10 * SECOND, 0),
              {temp});
    TickAt(BASE + 12 * SECOND, 1);
    TickAt(BASE + 19 * SECOND, 1);
    TickAt(BASE + 20 * SECOND, 2);
    TickAt(BASE + 35 * SECOND, 3);
    const std::vector<Window> windows = relay.Windows();
    ASSERT_EQ(3u, windows.size());
    EXPECT_EQ(Range(0, 10, 5), Seconds(windows[0].times[0]));
    EXPECT_EQ(Range(10, 20, 5), Seconds(windows[1].times[0]));
    EXPECT_EQ(Range(20, 30, 5), Seconds(windows[2].times[0]));
    EXPECT_EQ(0u, historian.GetSubscriptionCount());
}

TEST_F(SubscriptionTest, RandomPlaybacksDeliverExactlyWhatOneReadOfTheRangeHolds)
{
    using RandomSamples::Random;
    const unsigned seed = RandomSamples::SeedFrom("OPC_PLAYBACK_MODEL_SEED", 20270104);
    Random random(seed);
    // Far beyond the ends drawn below, so no playback has to wait for real time and RunToEnd can
    // finish without moving the clock.
    g_now = BASE + 10 * HOUR;
    for (int round = 0; round < 12; ++round)
    {
        // A history with runs of equal timestamps and gaps.
        std::vector<HostRecord> history;
        ULONGLONG t = BASE + random.Below(20) * SECOND;
        const DWORD count = random.Below(60);
        for (DWORD i = 0; i < count; ++i)
        {
            // A time that is not moved on repeats the previous one and so forms a run; the 200 s
            // jumps leave gaps longer than the windows. Times never go back, and each record's
            // value is its index, so a lost, repeated or misplaced record shows in the comparison.
            if (!random.Chance(30)) t += (random.Chance(10) ? 200 : 1 + random.Below(8)) * SECOND;
            history.push_back({GOOD, t, static_cast<double>(i)});
        }
        host.values[2] = history;
        const ULONGLONG start = BASE + random.Below(30) * SECOND;
        // The added 1 keeps the range and the duration from being empty. numValues may be 0, which
        // covers playback without a limit.
        const ULONGLONG end = start + (1 + random.Below(400)) * SECOND;
        const ULONGLONG duration = (1 + random.Below(60)) * SECOND;
        const DWORD numValues = random.Below(5);

        std::vector<double> expected;
        // The model is a plain filter with the start included and the end excluded. Duration and
        // value limit play no part in it, because they may change how values are split over
        // windows but not which ones arrive.
        for (const HostRecord& record : history)
            if (record.time >= start && record.time < end) expected.push_back(record.value);

        const DWORD id = Subscribe(OpcHdaTransactionType::ReadRawWithUpdate,
                                   RawPlayback(start, end, duration, numValues), {flow});
        std::vector<double> received;
        for (const Window& window : RunToEnd(id))
            received.insert(received.end(), window.values[0].begin(), window.values[0].end());
        ASSERT_FALSE(historian.IsPending(id)) << "seed " << seed << " round " << round << ": never ended";
        ASSERT_EQ(expected, received) << "seed " << seed << " round " << round << " duration " << duration / SECOND
                                      << " s, " << numValues << " values a window";
    }
}

// The advise makes callbacks of 30 s: at 75 s two of them are complete and come as one window [0,
// 60), then [60, 90) at 90 s. The playback uses 20 s callbacks, and its third is cut at 50 s,
// leaving the single interval at 40.
TEST_F(SubscriptionTest, ProcessedWindowsLieOnTheGridWithTheirIntervals)
{
    // Averages of 10 s intervals, three a callback.
    OpcHdaSubscriptionParameters advise;
    advise.start = BASE;
    advise.end = OPCHDA_TIME_OPEN_END;
    advise.step = 10 * SECOND;
    advise.intervalsPerWindow = 3;
    g_now = BASE + 75 * SECOND;
    const DWORD adviseId = Subscribe(OpcHdaTransactionType::AdviseProcessed, advise, {temp}, OPCHDA_AVERAGE);
    TickAt(BASE + 75 * SECOND, 1);
    TickAt(BASE + 89 * SECOND, 1);
    TickAt(BASE + 90 * SECOND, 2);
    EXPECT_TRUE(historian.CancelTransaction(adviseId));

    // Copied from the advise, so start and the 10 s step stay the same; only the end and the
    // intervals per callback differ.
    OpcHdaSubscriptionParameters playback = advise;
    playback.end = BASE + 50 * SECOND;
    playback.intervalsPerWindow = 2;
    g_now = BASE + HOUR;
    const DWORD id = Subscribe(OpcHdaTransactionType::ReadProcessedWithUpdate, playback, {temp}, OPCHDA_AVERAGE);
    // Takes the advise's two windows before the playback runs. RunToEnd returns the playback's own
    // three, which makes the five expected below.
    std::vector<Window> windows = relay.Windows();
    const std::vector<Window> played = RunToEnd(id);
    windows.insert(windows.end(), played.begin(), played.end());
    EXPECT_FALSE(historian.IsPending(id)) << "the processed playback ended at its end";
    ASSERT_EQ(5u, windows.size());
    struct Expected
    {
        ULONGLONG start, end;
        std::vector<ULONGLONG> intervals;
    };
    const Expected expected[] = {
        {0, 60, {0, 10, 20, 30, 40, 50}}, {60, 90, {60, 70, 80}}, {0, 20, {0, 10}}, {20, 40, {20, 30}}, {40, 50, {40}}};
    for (size_t w = 0; w < windows.size(); ++w)
    {
        EXPECT_EQ(BASE + expected[w].start * SECOND, windows[w].start) << w;
        EXPECT_EQ(BASE + expected[w].end * SECOND, windows[w].end) << w;
        EXPECT_EQ(expected[w].intervals, Seconds(windows[w].times[0])) << w;
        // Values at 0, 5 s: the average of [0, 10) is 2.5 s.
        ASSERT_FALSE(windows[w].values[0].empty());
        // An interval starting at t holds the values t and t + 5, so its average is t + 2.5. Only
        // the first interval of each window is compared.
        EXPECT_DOUBLE_EQ(static_cast<double>(expected[w].intervals[0]) + 2.5, windows[w].values[0][0]) << w;
    }
}

TEST_F(SubscriptionTest, OneWindowIsOnItsWayAtATime)
{
    relay.holdAfterCompletion = true;
    g_now = BASE + HOUR;
    const DWORD id = Subscribe(OpcHdaTransactionType::ReadRawWithUpdate,
                               RawPlayback(BASE, BASE + 50 * SECOND, 10 * SECOND, 0), {temp});
    historian.RunSubscriptionTick();
    ASSERT_TRUE(relay.WaitForEntries(1));
    // The client is still in its callback: ticks read nothing more.
    for (int i = 0; i < 5; ++i) historian.RunSubscriptionTick();
    ::Sleep(300);
    // Entered is checked rather than Delivered, since a held window counts as entered but not as
    // delivered.
    EXPECT_EQ(1, relay.Entered()) << "a second window while the first was in its callback";

    // The flag is cleared before the gate opens, so the windows after the held one do not stop
    // there.
    relay.holdAfterCompletion = false;
    relay.Open(5);
    const std::vector<Window> windows = RunToEnd(id);
    ASSERT_EQ(5u, windows.size());
    for (size_t w = 0; w < windows.size(); ++w)
    {
        EXPECT_EQ(COpcHdaHistorian::Completion::Deliver, windows[w].completion) << "no spurious cancel";
        EXPECT_EQ(BASE + w * 10 * SECOND, windows[w].start) << "in order, without overlap";
        EXPECT_EQ(Range(w * 10, w * 10 + 10, 5), Seconds(windows[w].times[0]));
    }
    EXPECT_FALSE(historian.IsPending(id));
}

// The three parts share one relay, so the totals run on: entries and deliveries 1, 2 and 3 belong
// to the first, second and third advise.
TEST_F(SubscriptionTest, CancelBetweenTicksBeforeAndDuringADelivery)
{
    g_now = BASE + HOUR;
    const OpcHdaSubscriptionParameters advise = RawAdvise(BASE, 10 * SECOND);

    // Between ticks: nothing more, no OnCancelComplete.
    const DWORD between = Subscribe(OpcHdaTransactionType::AdviseRaw, advise, {temp});
    TickAt(g_now, 1);
    EXPECT_TRUE(historian.CancelTransaction(between));
    EXPECT_FALSE(historian.CancelTransaction(between));
    g_now += HOUR;
    TickAt(g_now, 1);

    // Queued for its delivery, not completed yet: the delivery becomes OnCancelComplete.
    relay.holdBeforeCompletion = true;
    const DWORD before = Subscribe(OpcHdaTransactionType::AdviseRaw, advise, {temp});
    // The tick is run directly, because TickAt would wait for a delivery that the gate is holding
    // back.
    historian.RunSubscriptionTick();
    ASSERT_TRUE(relay.WaitForEntries(2));
    // The cancel succeeds although the window is already with the relay. The request stays pending
    // until CompleteTransaction answers Cancelled for it.
    EXPECT_TRUE(historian.CancelTransaction(before));
    EXPECT_TRUE(historian.IsPending(before)) << "its OnCancelComplete is still due";
    relay.Open();
    ASSERT_TRUE(relay.WaitForWindows(2));
    EXPECT_EQ(COpcHdaHistorian::Completion::Cancelled, relay.Windows()[1].completion);
    EXPECT_FALSE(historian.IsPending(before));

    // In the client's callback: it runs to its end, nothing follows.
    relay.holdBeforeCompletion = false;
    relay.holdAfterCompletion = true;
    const DWORD during = Subscribe(OpcHdaTransactionType::AdviseRaw, advise, {temp});
    historian.RunSubscriptionTick();
    ASSERT_TRUE(relay.WaitForEntries(3));
    ::Sleep(20);
    // An entry is counted before CompleteTransaction runs, so the pause above gives the callback
    // time to get past it. A cancel before that point would repeat the previous stage. Here the
    // request is no longer pending as soon as it is cancelled.
    EXPECT_TRUE(historian.CancelTransaction(during));
    EXPECT_FALSE(historian.IsPending(during));
    relay.Open();
    relay.holdAfterCompletion = false;
    g_now += HOUR;
    TickAt(g_now, 3);
    EXPECT_EQ(COpcHdaHistorian::Completion::Deliver, relay.Windows()[2].completion);
    EXPECT_EQ(3, relay.Delivered());
    EXPECT_EQ(0u, historian.GetPendingCount());
}

TEST_F(SubscriptionTest, ReleasedEntriesAreReadNoMoreAndClientHandleZeroStaysValid)
{
    g_now = BASE + 20 * SECOND;
    // Client handles 0 and 1 for temp (server handles 1, 2), 2 for flow (server handle 3).
    const DWORD id = Subscribe(OpcHdaTransactionType::AdviseRaw, RawAdvise(BASE, 10 * SECOND), {temp, temp, flow},
                               0, 0);
    TickAt(g_now, 1);
    EXPECT_EQ((std::vector<OPCHANDLE>{0, 1, 2}), relay.Windows()[0].clientHandles);
    EXPECT_EQ(4u, relay.Windows()[0].times[0].size()) << "client handle 0 is read as any other";

    // Entries are named by server handle, so 2 is the second use of temp, the one with client
    // handle 1. The other entry for the same item must go on.
    historian.DisableSubscriptionEntries(id, 2);
    // An id that belongs to no subscription must leave the running one untouched.
    historian.DisableSubscriptionEntries(id + 1000, 1);
    TickAt(BASE + 30 * SECOND, 2);
    EXPECT_EQ((std::vector<OPCHANDLE>{0, 2}), relay.Windows()[1].clientHandles);
    EXPECT_EQ(Range(20, 30, 5), Seconds(relay.Windows()[1].times[0]));

    // Flow released while its window is read: that window goes undelivered
    // and is read again without it, its values neither lost nor repeated.
    bool released = false;
    // Called while the host is reading values. The handle here is the host's, where 2 is flow,
    // while the 3 passed on is flow's server handle. The flag limits the release to one read. The
    // lambda refers to locals of this test, so it is taken out again below.
    host.duringValues = [&](DWORD handle) {
        if (handle != 2 || released) return;
        released = true;
        historian.DisableSubscriptionEntries(id, 3);
    };
    TickAt(BASE + 40 * SECOND, 3);
    // One more tick at the same time must add nothing: the window up to 40 s has been delivered,
    // so the total below stays 3.
    historian.RunSubscriptionTick();
    ::Sleep(50);
    host.duringValues = nullptr;
    EXPECT_TRUE(released);
    ASSERT_EQ(3u, relay.Windows().size());
    EXPECT_EQ((std::vector<OPCHANDLE>{0}), relay.Windows()[2].clientHandles);
    EXPECT_EQ(Range(30, 40, 5), Seconds(relay.Windows()[2].times[0]));

    // Every entry released: nothing is read, the request waits for its cancel.
    historian.DisableSubscriptionEntries(id, 1);
    // Counted before the tick, so that the comparison after it shows the host was not asked at
    // all, not merely that no window came.
    const size_t requests = host.valueRequests.size();
    TickAt(BASE + 50 * SECOND, 3);
    EXPECT_EQ(requests, host.valueRequests.size());
    // Returns true, so a subscription without any entries left is still pending and does not end
    // by itself.
    EXPECT_TRUE(historian.CancelTransaction(id));
}

// An advise, a playback and a processed advise run at once, and Stop comes while a delivery is
// held before its completion.
TEST_F(SubscriptionTest, StopEndsEverySubscriptionAndReleasesEverything)
{
    g_now = BASE + HOUR;
    relay.holdBeforeCompletion = true;
    Subscribe(OpcHdaTransactionType::AdviseRaw, RawAdvise(BASE, 10 * SECOND), {temp});
    Subscribe(OpcHdaTransactionType::ReadRawWithUpdate, RawPlayback(BASE, BASE + HOUR, 10 * SECOND, 0), {temp});
    OpcHdaSubscriptionParameters processed = RawAdvise(BASE, 10 * SECOND);
    Subscribe(OpcHdaTransactionType::AdviseProcessed, processed, {temp}, OPCHDA_AVERAGE);
    historian.RunSubscriptionTick();
    ASSERT_TRUE(relay.WaitForEntries(1));
    // The relay's own reference and the three subscriptions make 4, so a higher count means that a
    // window on its way holds one as well.
    EXPECT_GT(relay.References(), 4) << "subscriptions and their windows hold the relay";

    // The gate opens before Stop so that the held delivery can return while the historian shuts
    // down.
    relay.Open(1000);
    historian.Stop();
    EXPECT_EQ(1, relay.References());
    EXPECT_EQ(0u, historian.GetSubscriptionCount());
    EXPECT_EQ(0u, historian.GetPendingCount());
    EXPECT_TRUE(historian.GetTickThread().GetIds().empty());
}
