// An interval's answer does not depend on the request around it: random
// histories (runs of equal timestamps, bad and uncertain stretches, gaps, values
// without a number), every aggregate, both directions, stepped or not, with and
// without a present time, read once over [a, b) and once over a wider range on
// the same grid. Each read gets the buffer the historian hands over: the values
// in its range plus, on each side, the neighbours up to the nearest good one.
// Every interval the two reads share agrees bit for bit.
//
// Reproducible: OPC_PROCESSED_MODEL_SEED in the environment replays another seed.
#include "processing/OpcHdaItemValues.h"
#include "support/RandomSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const unsigned DEFAULT_SEED = 20261218;
const int CASES = 20000;
const int MAX_REPORTED_FAILURES = 5;
const LONGLONG SECOND = 10000000LL;
const LONGLONG T0 = 133000000000000000LL;

using namespace RandomSamples;

struct Entry
{
    LONGLONG time;
    DWORD quality;
    Sample value;
};

// A history with stretches of one quality class, runs of equal timestamps and gaps.
std::vector<Entry> RandomHistory(Random& random)
{
    static const DWORD GOOD_QUALITIES[] = {0xC0, OPCHDA_RAW | 0xC0, 0xD8};
    static const DWORD OTHER_QUALITIES[] = {0x00, 0x04, 0x40, 0x58, 0x80, OPCHDA_RAW | 0x18};
    std::vector<Entry> history;
    const DWORD count = random.Below(40);
    LONGLONG time = T0 + static_cast<LONGLONG>(random.Below(200)) * SECOND;
    bool goodStretch = true;
    for (DWORD i = 0; i < count; ++i)
    {
        if (random.Chance(20)) goodStretch = !goodStretch;
        Entry entry;
        entry.time = time;
        entry.quality = goodStretch ? random.Of(GOOD_QUALITIES) : random.Of(OTHER_QUALITIES);
        entry.value = random.Chance(85) ? Sample::Real(static_cast<double>(random.Below(401)) / 4.0 - 50.0)
                                        : RandomSample(random);
        history.push_back(entry);
        // Runs of equal timestamps, ordinary steps, and now and then a long gap.
        const DWORD kind = random.Below(10);
        if (kind >= 2) time += static_cast<LONGLONG>(1 + random.Below(90)) * SECOND / (random.Chance(30) ? 3 : 1);
        if (kind == 9) time += static_cast<LONGLONG>(random.Below(600)) * SECOND;
    }
    return history;
}

// What the historian hands over for a request over [lo, hi].
std::vector<Entry> BufferFor(const std::vector<Entry>& history, LONGLONG lo, LONGLONG hi)
{
    const LONG n = static_cast<LONG>(history.size());
    LONG first = 0;
    while (first < n && history[first].time < lo) ++first;
    LONG last = first;
    while (last < n && history[last].time <= hi) ++last;
    // [first, last) lies in the range; widen to the nearest good neighbour each side.
    while (first > 0)
    {
        --first;
        if (IsGood(history[first].quality)) break;
    }
    while (last < n)
    {
        ++last;
        if (IsGood(history[last - 1].quality)) break;
    }
    return std::vector<Entry>(history.begin() + first, history.begin() + last);
}

struct Request
{
    LONGLONG start;
    LONGLONG end;
};

struct Interval
{
    LONGLONG nearBound;
    LONGLONG farBound;
};

struct Row
{
    Interval bounds;
    LONGLONG time;
    DWORD quality;
    VARTYPE vt;
    ULONGLONG bits;
};

struct Setting
{
    DWORD aggregate;
    LONGLONG interval;
    bool stepped;
    bool atEnd;
    LONGLONG present;
    std::vector<LONGLONG> annotations;
};

// Interval k of a request laid out on its grid.
Interval IntervalOf(const Request& request, LONGLONG interval, LONGLONG k)
{
    const bool forward = request.end >= request.start;
    const LONGLONG step = forward ? interval : -interval;
    const LONGLONG nearBound = request.start + k * step;
    LONGLONG farBound = nearBound + step;
    if (forward ? farBound > request.end : farBound < request.end) farBound = request.end;
    return Interval{nearBound, farBound};
}

std::vector<Row> Read(const std::vector<Entry>& history, const Request& request, const Setting& setting)
{
    const LONGLONG lo = std::min(request.start, request.end), hi = std::max(request.start, request.end);
    const std::vector<Entry> buffer = BufferFor(history, lo, hi);
    COpcHdaItemValues values(nullptr, static_cast<DWORD>(buffer.size()));
    for (const Entry& e : buffer)
    {
        VARIANT v = e.value.Make();
        values.Append(v, e.time, e.quality);
        VariantClear(&v);
    }
    values.SetStepped(setting.stepped);
    values.SetPresent(setting.present);
    std::vector<LONGLONG> annotations;
    for (LONGLONG t : setting.annotations)
    {
        if (t >= lo && t <= hi) annotations.push_back(t);
    }
    values.SetAnnotationTimes(annotations);

    OPCHDA_ITEM item = {};
    std::vector<Row> rows;
    if (FAILED(values.CalculateProcessed(static_cast<ULONGLONG>(request.start), static_cast<ULONGLONG>(request.end),
                                         setting.interval, setting.aggregate, item, setting.atEnd)))
    {
        return rows;
    }
    for (DWORD k = 0; k < item.dwCount; ++k)
    {
        Row row{IntervalOf(request, setting.interval, k), FileTimeToTicks(item.pftTimeStamps[k]),
                item.pdwQualities[k], item.pvDataValues[k].vt, 0};
        if (row.vt == VT_R8) memcpy(&row.bits, &item.pvDataValues[k].dblVal, sizeof row.bits);
        rows.push_back(row);
        VariantClear(&item.pvDataValues[k]);
    }
    CoTaskMemFree(item.pftTimeStamps);
    CoTaskMemFree(item.pdwQualities);
    CoTaskMemFree(item.pvDataValues);
    return rows;
}

std::string Describe(const std::vector<Entry>& history)
{
    std::ostringstream out;
    for (const Entry& e : history)
    {
        out << " " << (e.time - T0) / (SECOND / 10) << ":" << std::hex << e.quality << std::dec << ":"
            << e.value.Describe();
    }
    return out.str();
}

std::string Describe(const Row& row)
{
    std::ostringstream out;
    out << "[" << row.bounds.nearBound - T0 << ", " << row.bounds.farBound - T0 << "] at " << row.time - T0
        << " quality 0x" << std::hex << row.quality << " vt " << std::dec << row.vt << " bits 0x" << std::hex
        << row.bits;
    return out.str();
}

bool SameRow(const Row& a, const Row& b)
{
    return a.time == b.time && a.quality == b.quality && a.vt == b.vt && a.bits == b.bits;
}

} // namespace

TEST(ProcessedWindowModelTest, AnIntervalsAnswerDoesNotDependOnTheRequestAroundIt)
{
    const unsigned seed = SeedFrom("OPC_PROCESSED_MODEL_SEED", DEFAULT_SEED);
    Random random(seed);
    static const LONGLONG INTERVALS[] = {SECOND, 7 * SECOND, 30 * SECOND, 60 * SECOND, 37 * SECOND / 10, 1234567};
    int failures = 0;
    int compared = 0;
    for (int c = 0; c < CASES && failures < MAX_REPORTED_FAILURES; ++c)
    {
        const std::vector<Entry> history = RandomHistory(random);
        Setting setting;
        setting.aggregate = 1 + random.Below(24);
        setting.interval = random.Of(INTERVALS);
        setting.stepped = random.Chance(30);
        setting.atEnd = random.Chance(20);
        setting.present = random.Chance(30) ? T0 + static_cast<LONGLONG>(random.Below(2500)) * SECOND : 0;
        for (DWORD k = random.Below(6); k > 0; --k)
        {
            setting.annotations.push_back(T0 + static_cast<LONGLONG>(random.Below(2500)) * SECOND);
        }
        std::sort(setting.annotations.begin(), setting.annotations.end());

        // [a, b): a whole number of intervals, or a cut last one; the wider read
        // starts whole intervals earlier and ends at b, later on the grid, or anywhere later.
        const bool forward = random.Chance(50);
        const LONGLONG intervals = 1 + random.Below(12);
        const LONGLONG length = intervals * setting.interval - (random.Chance(40) ? random.Below(static_cast<DWORD>(setting.interval)) : 0);
        const LONGLONG a = T0 + static_cast<LONGLONG>(random.Below(2600)) * SECOND - 100 * SECOND;
        const LONGLONG earlier = random.Below(4) * setting.interval;
        const DWORD endKind = random.Below(3);
        const LONGLONG later = endKind == 0 ? 0
                             : endKind == 1 ? (1 + random.Below(3)) * setting.interval
                                            : static_cast<LONGLONG>(random.Below(200)) * SECOND;
        const LONGLONG step = forward ? 1 : -1;
        const Request narrow{a, a + step * length};
        const Request wide{a - step * earlier, a + step * (length + later)};

        const std::vector<Row> narrowRows = Read(history, narrow, setting);
        const std::vector<Row> wideRows = Read(history, wide, setting);
        for (const Row& n : narrowRows)
        {
            for (const Row& w : wideRows)
            {
                if (w.bounds.nearBound != n.bounds.nearBound || w.bounds.farBound != n.bounds.farBound) continue;
                ++compared;
                if (SameRow(n, w)) continue;
                ++failures;
                ADD_FAILURE() << "seed " << seed << " case " << c << ": aggregate " << setting.aggregate
                              << " interval " << setting.interval << (setting.stepped ? " stepped" : "")
                              << (setting.atEnd ? " at end" : "") << " present "
                              << (setting.present ? setting.present - T0 : 0) << "\n  narrow ["
                              << narrow.start - T0 << ", " << narrow.end - T0 << "]: " << Describe(n)
                              << "\n  wide   [" << wide.start - T0 << ", " << wide.end - T0 << "]: " << Describe(w)
                              << "\n  history (0.1 s):" << Describe(history);
            }
        }
    }
    // The draw must actually line intervals up.
    EXPECT_GT(compared, CASES);
}
