// What the historian asks the host for: hosts that cap their answers, or give
// only the values inside the range or just one neighbour on each side, get the
// same answers as a host that hands over everything at once.
#include "HistorianTestHost.h"

#include "historian/OpcHdaBridge.h"

#include "OpcHdaDefs.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>

using namespace HistorianTest;

namespace
{

const DWORD GOOD = OPC_QUALITY_GOOD;
const DWORD BAD = OPC_QUALITY_BAD;
const DWORD UNCERTAIN = OPC_QUALITY_UNCERTAIN;

// One answer of a read, comparable as a whole.
struct Answer
{
    HRESULT hr = S_OK;
    std::vector<ULONGLONG> times;
    std::vector<DWORD> qualities;
    std::vector<std::string> values;

    bool operator==(const Answer& other) const
    {
        return hr == other.hr && times == other.times && qualities == other.qualities && values == other.values;
    }
};

std::ostream& operator<<(std::ostream& out, const Answer& a)
{
    out << "hr 0x" << std::hex << static_cast<unsigned long>(a.hr) << std::dec << ":";
    for (size_t i = 0; i < a.times.size(); ++i)
    {
        const LONGLONG offset = static_cast<LONGLONG>(a.times[i] - BASE);
        out << " " << offset / static_cast<LONGLONG>(SECOND) << "s/" << std::hex << a.qualities[i] << std::dec << "/"
            << a.values[i];
    }
    return out;
}

// Takes the result apart and frees it.
Answer Collect(HRESULT hr, OPCHDA_ITEM& item)
{
    Answer answer;
    answer.hr = hr;
    for (DWORD i = 0; i < item.dwCount; ++i)
    {
        answer.times.push_back(Ticks(item.pftTimeStamps[i]));
        answer.qualities.push_back(item.pdwQualities[i]);
        std::ostringstream value;
        const VARIANT& v = item.pvDataValues[i];
        if (v.vt == VT_R8) value.precision(17), value << v.dblVal;
        else value << "vt" << v.vt;
        answer.values.push_back(value.str());
        ::VariantClear(&item.pvDataValues[i]);
    }
    ::CoTaskMemFree(item.pftTimeStamps);
    ::CoTaskMemFree(item.pdwQualities);
    ::CoTaskMemFree(item.pvDataValues);
    return answer;
}

class HistorianPagingTest : public HistorianFixture
{
protected:
    void SetUp() override
    {
        HistorianFixture::SetUp();
        item = Declare(L"Tank/Level", 7);
    }

    Answer Raw(ULONGLONG start, ULONGLONG end, DWORD numValues, bool bounds)
    {
        OPCHDA_ITEM result = {};
        return Collect(historian.ReadRaw(start, end, numValues, bounds, 0, item, result), result);
    }

    Answer Processed(ULONGLONG start, ULONGLONG end, LONGLONG interval, DWORD aggregate)
    {
        OPCHDA_ITEM result = {};
        return Collect(historian.ReadProcessed(start, end, interval, aggregate, item, result), result);
    }

    Answer AtTime(const std::vector<ULONGLONG>& times)
    {
        std::vector<FILETIME> stamps;
        for (ULONGLONG t : times) stamps.push_back(ToFileTime(t));
        OPCHDA_ITEM result = {};
        return Collect(historian.ReadAtTime(static_cast<DWORD>(stamps.size()), stamps.data(), item, result), result);
    }

    struct Read
    {
        std::string name;
        std::function<Answer()> run;
    };

    // Raw reads both ways, with and without limits and bounds.
    std::vector<Read> RawReads(ULONGLONG lo, ULONGLONG hi)
    {
        return {
            {"raw forward with bounds", [=] { return Raw(lo, hi, 0, true); }},
            {"raw backward with bounds", [=] { return Raw(hi, lo, 0, true); }},
            {"raw forward, 5 values, no end", [=] { return Raw(lo, 0, 5, false); }},
            {"raw backward from the end only, 4 values", [=] { return Raw(0, hi, 4, true); }},
        };
    }

    // At-time reads and processed reads, both ways, of aggregates that look at
    // the edges of their intervals: what they compute from reaches past the range.
    std::vector<Read> ContextReads(ULONGLONG lo, ULONGLONG hi)
    {
        std::vector<Read> reads = {
            {"at time", [=] { return AtTime({lo - 90 * MINUTE, lo + MINUTE, lo + 3 * HOUR + 7 * MINUTE, hi + 2 * HOUR}); }},
        };
        const DWORD aggregates[] = {OPCHDA_TIMEAVERAGE, OPCHDA_AVERAGE,       OPCHDA_COUNT, OPCHDA_PERCENTGOOD,
                                    OPCHDA_DURATIONBAD, OPCHDA_INTERPOLATIVE, OPCHDA_START, OPCHDA_END};
        for (DWORD aggregate : aggregates)
        {
            reads.push_back({"processed " + std::to_string(aggregate),
                             [=] { return Processed(lo, hi, 45 * MINUTE, aggregate); }});
            reads.push_back({"processed backward " + std::to_string(aggregate),
                             [=] { return Processed(hi, lo, 45 * MINUTE, aggregate); }});
        }
        return reads;
    }

    // Each read against the answer it gave first.
    void ExpectSame(const std::vector<Read>& reads, const std::vector<Answer>& expected, const std::string& host)
    {
        for (size_t i = 0; i < reads.size(); ++i)
        {
            EXPECT_EQ(expected[i], reads[i].run()) << reads[i].name << ", " << host;
        }
    }

    std::vector<Answer> Run(const std::vector<Read>& reads)
    {
        std::vector<Answer> answers;
        for (const Read& read : reads) answers.push_back(read.run());
        return answers;
    }

    COpcHdaItem* item = nullptr;
};

// Every 10 minutes from BASE - 3 h to BASE + 6 h, with runs of two equal
// timestamps, stretches of bad and uncertain values and a gap of an hour.
std::vector<HostRecord> TankHistory()
{
    std::vector<HostRecord> records;
    for (LONGLONG k = -18; k <= 36; ++k)
    {
        const ULONGLONG t = BASE + k * 10 * MINUTE;
        if (k >= 20 && k < 26) continue;  // the gap
        const DWORD quality = (k >= -6 && k < 2) || (k >= 30 && k < 34) ? BAD : (k % 7 == 0 ? UNCERTAIN : GOOD);
        records.push_back({quality, t, static_cast<double>((k * 37) % 23)});
        if (k % 5 == 0) records.push_back({GOOD, t, static_cast<double>(k)});
    }
    return records;
}

} // namespace

TEST_F(HistorianPagingTest, CappedHostsAnswerAsHostsThatHandOverEverything)
{
    // Hosts that give the range and the values just outside it, as hosts are told to.
    host.values[7] = TankHistory();
    host.neighbours = true;
    std::vector<Read> reads = RawReads(BASE, BASE + 4 * HOUR);
    const std::vector<Read> context = ContextReads(BASE, BASE + 4 * HOUR);
    reads.insert(reads.end(), context.begin(), context.end());
    const std::vector<Answer> expected = Run(reads);

    // A cap must leave room for the neighbour, the longest run of equal
    // timestamps (two here) and one more.
    for (size_t cap : {4u, 7u, 100u})
    {
        host.cap = cap;
        ExpectSame(reads, expected, "cap " + std::to_string(cap));
    }
}

TEST_F(HistorianPagingTest, ValuesBeyondTheNeighboursAreFetchedUntilAGoodOne)
{
    // The range's neighbours are bad; the good values around lie hours away.
    const ULONGLONG lo = BASE, hi = BASE + 2 * HOUR;
    host.values[7] = {
        {GOOD, lo - 6 * HOUR, 11.0}, {GOOD, lo - 5 * HOUR, 10.0}, {BAD, lo - 4 * HOUR, 99.0},
        {BAD, lo - 10 * MINUTE, 98.0}, {GOOD, lo + 30 * MINUTE, 20.0}, {UNCERTAIN, lo + HOUR, 25.0},
        {BAD, hi + 10 * MINUTE, 97.0}, {BAD, hi + 9 * HOUR, 96.0}, {GOOD, hi + 30 * HOUR, 40.0},
        {GOOD, hi + 31 * HOUR, 41.0},
    };
    const std::vector<Read> reads = ContextReads(lo, hi);
    host.wholeHistory = true;
    const std::vector<Answer> expected = Run(reads);
    host.wholeHistory = false;
    ExpectSame(reads, expected, "range only");
    host.neighbours = true;
    ExpectSame(reads, expected, "one neighbour on each side");
    host.cap = 2;
    ExpectSame(reads, expected, "one neighbour, two values per call");

    // The value at lo is interpolated from the good value five hours before.
    const Answer atLo = AtTime({lo});
    ASSERT_EQ(1u, atLo.values.size());
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_INTERPOLATED | OPC_QUALITY_SUB_NORMAL), atLo.qualities[0]);
    EXPECT_NEAR(10.0 + 10.0 * 300.0 / 330.0, std::stod(atLo.values[0]), 1e-9);
}

TEST_F(HistorianPagingTest, AHostThatCapsBelowARunStillDeliversWhatFollowsIt)
{
    // Four values at one time; the host answers at most three per call.
    host.values[7] = {{GOOD, BASE, 1.0},          {GOOD, BASE + MINUTE, 2.0}, {GOOD, BASE + MINUTE, 3.0},
                      {GOOD, BASE + MINUTE, 4.0}, {GOOD, BASE + MINUTE, 5.0}, {GOOD, BASE + 2 * MINUTE, 6.0}};
    host.cap = 3;
    const Answer forward = Raw(BASE, BASE + 3 * MINUTE, 0, false);
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "4", "6"}), forward.values)
        << "the run's fourth value is given up, not the rest of the data";
    const Answer backward = Raw(BASE + 3 * MINUTE, BASE - MINUTE, 0, false);
    EXPECT_EQ((std::vector<std::string>{"6", "5", "4", "3", "1"}), backward.values);
}

TEST_F(HistorianPagingTest, OneReadAsksTheHostABoundedNumberOfTimes)
{
    // A host that brings one new value per call, however much it has.
    for (DWORD k = 0; k < 3000; ++k) host.values[7].push_back({BAD, BASE + k * SECOND, 1.0});
    host.cap = 1;
    const Answer raw = Raw(BASE, BASE + HOUR, 0, false);
    EXPECT_EQ(OPC_S_MOREDATA, raw.hr) << "the client goes on from the last value";
    EXPECT_GT(raw.times.size(), 0u);
    EXPECT_EQ(OpcHdaFetchLimits::MAX_CALLS_PER_READ, host.valueRequests.size());

    host.valueRequests.clear();
    EXPECT_EQ(OPC_E_MAXEXCEEDED, Processed(BASE, BASE + HOUR, 10 * MINUTE, OPCHDA_AVERAGE).hr)
        << "an aggregate of part of the history would pass for the whole";
    EXPECT_EQ(OpcHdaFetchLimits::MAX_CALLS_PER_READ, host.valueRequests.size());
    EXPECT_EQ(OPC_E_MAXEXCEEDED, AtTime({BASE + HOUR + 30 * MINUTE}).hr) << "all bad: the look back never ends well";
}

TEST_F(HistorianPagingTest, HandlerCallsHoldTheLockOnlyForThemselves)
{
    // Between two calls of one read another thread gets the historian.
    host.values[7] = TankHistory();
    host.cap = 3;
    static COpcHdaHistorian* s_historian = nullptr;
    static int s_callsWithoutTheLock = 0;
    s_historian = &historian;
    s_callsWithoutTheLock = 0;
    TestHost::SetValuesHandler([](DWORD handle, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocator,
                        LONG* count) -> OpcHdaRecord* {
        // The lock is held here (by the reading thread) and only once.
        DWORD levels = 0;
        while (s_historian->IsLockedByCurrentThread())
        {
            s_historian->Unlock();
            ++levels;
        }
        if (levels != 1) ++s_callsWithoutTheLock;
        for (DWORD i = 0; i < levels; ++i) s_historian->Lock();
        return FakeHost::Values(handle, start, end, allocator, count);
    });
    Processed(BASE, BASE + 4 * HOUR, HOUR, OPCHDA_TIMEAVERAGE);
    EXPECT_GT(host.valueRequests.size(), 10u);
    EXPECT_EQ(0, s_callsWithoutTheLock);
}

TEST_F(HistorianPagingTest, ALongReadOfADenseItemIsAskedForInBoundedPieces)
{
    // A value every second for ten hours, good and bad by turns of a minute.
    for (DWORD k = 0; k < 36000; ++k)
    {
        host.values[7].push_back({(k / 60) % 2 == 0 ? GOOD : BAD, BASE + k * SECOND, static_cast<double>(k % 97)});
    }
    const Answer whole = [&] {
        host.wholeHistory = true;
        Answer answer = Processed(BASE, BASE + 10 * HOUR, HOUR, OPCHDA_TIMEAVERAGE);
        host.wholeHistory = false;
        return answer;
    }();

    host.valueRequests.clear();
    EXPECT_EQ(whole, Processed(BASE, BASE + 10 * HOUR, HOUR, OPCHDA_TIMEAVERAGE));
    size_t largest = 0;
    for (const FakeHost::Request& r : host.valueRequests)
    {
        const ULONGLONG lo = std::min(r.start, r.end), hi = std::max(r.start, r.end);
        size_t records = 0;
        for (const HostRecord& record : host.values[7]) records += record.time >= lo && record.time <= hi ? 1 : 0;
        largest = std::max(largest, records);
    }
    EXPECT_LE(largest, 2 * OpcHdaFetchLimits::RECORDS_PER_CALL) << "no call is asked for much more than its share";
    EXPECT_LT(host.valueRequests.size(), 20u);
}

TEST_F(HistorianPagingTest, TimesPastTheLatestAskAsTheLatest)
{
    host.values[7] = TankHistory();
    const ULONGLONG latest = 0x7FFFFFFFFFFFFFFFull, beyond = ~0ull;
    struct Case
    {
        const char* name;
        std::function<Answer()> read;
    } cases[] = {
        {"raw forward to beyond", [&] { return Raw(BASE, beyond, 0, true); }},
        {"raw backward from beyond", [&] { return Raw(beyond, BASE, 0, true); }},
        {"processed up to beyond", [&] { return Processed(latest - HOUR, beyond, 30 * MINUTE, OPCHDA_AVERAGE); }},
        {"at time beyond", [&] { return AtTime({beyond, latest}); }},
    };
    for (const Case& c : cases)
    {
        host.valueRequests.clear();
        c.read();
        EXPECT_LT(host.valueRequests.size(), 40u) << c.name;
        for (const FakeHost::Request& r : host.valueRequests)
        {
            EXPECT_LE(r.start, latest) << c.name;
            EXPECT_LE(r.end, latest) << c.name;
        }
    }
}
