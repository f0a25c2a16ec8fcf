// Random raw reads compared with a literal model of the selection: buffers with
// runs of equal timestamps, zero stamps, dropped out-of-order records, qualities
// of every class and strings; requests in both directions, with open ends,
// limits, bounds and continuations. The model searches by linear scans and
// follows the rules step by step, so that it is plainly right, not fast.
//
// Reproducible: OPC_RAW_MODEL_SEED in the environment replays another seed.
#include "processing/OpcHdaItemValues.h"
#include "support/RandomSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Checks COpcHdaItemValues::ReadRaw against RawModel, a second, independent selection. Each case
// feeds the same random records to both, in the same order, then sends up to four requests to both
// and compares the answers. RawModel::Read works out a limit, lets Select choose the direction,
// and turns the entry indexes that Forward or Backward put in m_list into rows. ReadImplementation
// brings the real answer into the same Answer form and releases its memory. The sequence of random
// draws decides every record and request, so one more or one fewer draw changes all that follow it
// for a given seed.
const unsigned DEFAULT_SEED = 20261218;
const int CASES = 40000;
const int MAX_REPORTED_FAILURES = 5;
// The most rows one answer may hold. RandomRecords and RandomRequest write the same 10000 as a
// literal, so these have to change together.
const LONGLONG MAX_VALUES = 10000;

using namespace RandomSamples;

struct Entry
{
    LONGLONG time;
    DWORD quality;
    Sample value;
};

using Row = AnswerRow<LONGLONG>;
using Answer = ModelAnswer<LONGLONG>;

std::string Describe(const std::vector<Entry>& entries)
{
    std::ostringstream out;
    for (const Entry& e : entries)
    {
        out << " " << e.time << ":" << std::hex << e.quality << std::dec << ":" << e.value.Describe();
    }
    return out.str();
}

std::string Describe(const Answer& answer)
{
    std::ostringstream out;
    out << "hr 0x" << std::hex << static_cast<unsigned long>(answer.hr) << std::dec << ", " << answer.rows.size()
        << " rows:";
    for (const Row& r : answer.rows)
    {
        out << " " << r.time << ":" << std::hex << r.quality << std::dec << ":" << r.value.Describe();
    }
    return out.str();
}

// ---- the model ----------------------------------------------------------------------

// The raw selection over a plain vector of entries, rule by rule.
class RawModel
{
public:
    // Records go in as the host delivers them; an earlier one than the last kept is dropped.
    void Append(const Entry& entry)
    {
        if (m_entries.empty() || entry.time >= m_entries.back().time) m_entries.push_back(entry);
    }

    const std::vector<Entry>& Entries() const { return m_entries; }

    // Selection always restarts at the request's start, so m_list also holds the positions that
    // earlier answers gave, and only those from skip on become rows. With entries 10, 20, 30, 40,
    // a read from 10 to 50 with numValues 2 and skip 2 has limit 4, lists 0 to 3 and returns 30
    // and 40.
    Answer Read(ULONGLONG startTime, ULONGLONG endTime, DWORD numValues, bool bounds, DWORD skip)
    {
        const LONGLONG start = Ticks(startTime), end = Ticks(endTime);
        // The cap is on one answer; a continuation first skips what it already has.
        LONGLONG share = numValues != 0 ? numValues : ImplicitLimit(start, end);
        if (share > MAX_VALUES) share = MAX_VALUES;
        // Widened before adding, so that a large skip cannot wrap a DWORD. share is at least 1, as
        // ImplicitLimit gives 2 even with no entries, so there is room for a new row after the
        // skipped ones.
        m_limit = static_cast<LONGLONG>(skip) + share;

        m_list.clear();
        m_complete = true;
        m_start = start;
        m_end = end;
        Select(bounds);

        Answer answer{S_OK, {}};
        // Tests the whole list, not the rows after skip: a continuation that skips past the last
        // position gets S_OK with no rows, not OPC_S_NODATA.
        if (m_list.empty())
        {
            answer.hr = OPC_S_NODATA;
            return answer;
        }
        for (size_t p = skip; p < m_list.size(); ++p)
        {
            const LONG index = m_list[p];
            if (index < 0)
            {
                // A missing bound has no entry to take a time from, so it gets the request's own:
                // the start at position 0, the end at the last position. p counts skipped
                // positions too, so a continuation still stamps its closing bound correctly.
                LONGLONG stamp = p == 0 ? m_start : (p == m_list.size() - 1 ? m_end : 0);
                answer.rows.push_back(Row{stamp, OPCHDA_NOBOUND, Sample{}});
            }
            else
            {
                const Entry& e = m_entries[index];
                answer.rows.push_back(Row{e.time, e.quality, e.value});
            }
        }
        answer.hr = m_complete ? S_OK : OPC_S_MOREDATA;
        return answer;
    }

private:
    // Times past the signed range become LLONG_MAX, so 0x8000000000000000 and ~0 are one instant,
    // and a request between them has equal ends.
    static LONGLONG Ticks(ULONGLONG time) { return time > LLONG_MAX ? LLONG_MAX : static_cast<LONGLONG>(time); }

    LONG Count() const { return static_cast<LONG>(m_entries.size()); }
    LONGLONG TimeOf(LONG i) const { return m_entries[i].time; }

    // Index of the oldest entry at exactly t, or -1. The other searches share that -1, which in
    // m_list stands for a missing bound.
    LONG FirstAt(LONGLONG t) const
    {
        for (LONG i = 0; i < Count(); ++i)
            if (TimeOf(i) == t) return i;
        return -1;
    }
    LONG LastAt(LONGLONG t) const
    {
        for (LONG i = Count() - 1; i >= 0; --i)
            if (TimeOf(i) == t) return i;
        return -1;
    }
    LONG LastBefore(LONGLONG t) const
    {
        for (LONG i = Count() - 1; i >= 0; --i)
            if (TimeOf(i) < t) return i;
        return -1;
    }
    LONG FirstAfter(LONGLONG t) const
    {
        for (LONG i = 0; i < Count(); ++i)
            if (TimeOf(i) > t) return i;
        return -1;
    }
    // In a run of equal times this takes the newest entry and AtOrAfter the oldest: with 10, 20,
    // 20, 30, a search for 20 gives 2 here and 1 there. Each walk thus enters a run at the end
    // from which it can deliver all of it.
    LONG AtOrBefore(LONGLONG t) const { return LastAt(t) >= 0 ? LastAt(t) : LastBefore(t); }
    LONG AtOrAfter(LONGLONG t) const { return FirstAt(t) >= 0 ? FirstAt(t) : FirstAfter(t); }

    // Entries between the request's ends, bounds included. A forward read with an
    // open end reaches to the latest entry, so its span ends there.
    LONGLONG ImplicitLimit(LONGLONG start, LONGLONG end) const
    {
        if (end == 0 && start != 0) end = LLONG_MAX;
        const LONGLONG lo = start < end ? start : end;
        const LONGLONG hi = start < end ? end : start;
        LONG upper = LastAt(hi);
        if (upper < 0) upper = FirstAfter(hi);
        if (upper < 0) upper = Count() - 1;
        LONG lower = FirstAt(lo);
        if (lower < 0) lower = LastBefore(lo);
        if (lower < 0) lower = 0;
        // An inclusive span counts one more than the difference, and two more places are for
        // missing bounds. With 10, 20, 30 and a read from 15 to 25, upper is 2 and lower 0, giving
        // 5. Without numValues, only the cap can therefore cut a read short.
        return static_cast<LONGLONG>(upper) - lower + 3;
    }

    bool Full() const { return static_cast<LONGLONG>(m_list.size()) >= m_limit; }
    void Incomplete() { m_complete = false; }

    void Select(bool bounds)
    {
        // One instant yields at most the first entry of its run, without bounds. Two open ends
        // also land here and find a zero stamp if there is one, so this test must come before the
        // one for an open end.
        if (m_start == m_end)
        {
            if (FirstAt(m_start) >= 0) m_list.push_back(FirstAt(m_start));
            return;
        }
        if (m_end == 0)
        {
            Forward(bounds);
        }
        else if (m_start == 0)
        {
            // Swapped in the members, so that Read stamps a missing opening bound with the time
            // that was given.
            m_start = m_end;
            m_end = 0;
            Backward(bounds);
        }
        else if (m_start < m_end)
        {
            Forward(bounds);
        }
        else
        {
            Backward(bounds);
        }
    }

    // [start, end); an open end gets no ending bound.
    void Forward(bool bounds)
    {
        // With 10, 20, 20, 30, a read from 15 to 30 with bounds lists 0 as opening bound, then 1
        // and 2, then 3 as closing bound; without bounds only 1 and 2.
        const bool endGiven = m_end != 0;
        LONG u = FirstAt(m_start);
        if (u < 0)
        {
            if (bounds)
            {
                m_list.push_back(AtOrBefore(m_start));
                if (Full()) return Incomplete();
            }
            u = AtOrAfter(m_start);
            if (u < 0)
            {
                if (bounds && endGiven)
                {
                    if (Full()) return Incomplete();
                    m_list.push_back(-1);
                }
                return;
            }
        }
        if (endGiven && TimeOf(u) >= m_end)
        {
            if (bounds)
            {
                if (Full()) return Incomplete();
                m_list.push_back(u);
            }
            return;
        }
        LONG i = u;
        bool ranOut = false;
        for (;;)
        {
            // Tested before anything else, so that i stays on the first entry not taken; the
            // choice of a closing bound or OPC_S_MOREDATA after the loop rests on that.
            if (Full()) break;
            if (i >= Count() || TimeOf(i) == 0)
            {
                ranOut = true;
                break;
            }
            if (endGiven && TimeOf(i) >= m_end) break;
            m_list.push_back(i);
            ++i;
        }
        if (!Full())
        {
            if (bounds && endGiven) m_list.push_back(ranOut ? -1 : i);
            return;
        }
        // An open-ended walk that fills its limit counts as complete, even with entries left.
        if (!endGiven) return;
        // The closing bound is still owed, so the read is incomplete whatever comes next. With 10,
        // 20, 30, a read from 10 to 30 with numValues 2 gives OPC_S_MOREDATA with bounds and S_OK
        // without.
        if (bounds) return Incomplete();
        const bool nextBeforeEnd = i < Count() && TimeOf(i) < m_end;
        if (nextBeforeEnd) Incomplete();
    }

    // (end, start], newest first; a run at start is delivered from its newest entry.
    void Backward(bool bounds)
    {
        // With 10, 20, 20, 30, a read from 25 back to 10 with bounds lists 3, 2, 1, 0: the opening
        // bound is the next later entry, the closing one the newest at or before the end.
        const bool endGiven = m_end != 0;
        if (FirstAt(m_start) < 0 && bounds)
        {
            m_list.push_back(AtOrAfter(m_start));
            if (Full()) return Incomplete();
        }
        const LONG g = AtOrBefore(m_start);
        if (g < 0 || (endGiven && TimeOf(g) <= m_end))
        {
            if (bounds && endGiven)
            {
                if (Full()) return Incomplete();
                m_list.push_back(g);
            }
            return;
        }
        LONG i = g;
        bool ranOut = false;
        for (;;)
        {
            if (Full()) break;
            // Times ascend from 0, so zero stamps lie at the front and stepping back onto one ends
            // the data. A closing bound is then -1, not that entry.
            if (i < 0 || TimeOf(i) == 0)
            {
                ranOut = true;
                break;
            }
            if (endGiven && TimeOf(i) <= m_end) break;
            m_list.push_back(i);
            --i;
        }
        if (!Full())
        {
            if (bounds && endGiven) m_list.push_back(ranOut ? -1 : i);
            return;
        }
        if (!endGiven) return;
        if (bounds) return Incomplete();
        const bool nothingLeft = i < 0 || TimeOf(i) <= m_end;
        if (!nothingLeft) Incomplete();
    }

    std::vector<Entry> m_entries;
    // One read's working state.
    std::vector<LONG> m_list;
    bool m_complete = true;
    LONGLONG m_start = 0, m_end = 0, m_limit = 0;
};

// ---- the implementation's answer ----------------------------------------------------

Answer ReadImplementation(COpcHdaItemValues& values, ULONGLONG start, ULONGLONG end, DWORD numValues, bool bounds,
                          DWORD skip, std::string& fault)
{
    OPCHDA_ITEM item;
    // Filled with garbage, so that a field ReadRaw leaves unset shows up as a wrong count or a
    // stray pointer instead of passing as zero.
    memset(&item, 0xCD, sizeof(item));
    Answer answer{values.ReadRaw(start, end, numValues, bounds, skip, item), {}};
    if (item.dwCount == 0 && (item.pftTimeStamps || item.pdwQualities || item.pvDataValues))
    {
        fault = "an empty answer carries arrays";
    }
    for (DWORD i = 0; i < item.dwCount; ++i)
    {
        Row row{FileTimeToTicks(item.pftTimeStamps[i]), item.pdwQualities[i], Sample{}};
        if (!Sample::From(item.pvDataValues[i], row.value)) fault = "a value no entry holds";
        ::VariantClear(&item.pvDataValues[i]);
        answer.rows.push_back(row);
    }
    // The caller owns the three arrays and the values. Each VARIANT is cleared in the loop above,
    // because it lives in pvDataValues and its string would be lost with the array.
    if (item.dwCount != 0)
    {
        ::CoTaskMemFree(item.pftTimeStamps);
        ::CoTaskMemFree(item.pdwQualities);
        ::CoTaskMemFree(item.pvDataValues);
    }
    return answer;
}

// ---- random cases -------------------------------------------------------------------

// Host records: mostly ascending in steps of ten ticks, with runs, some zero
// stamps in front, and now and then one out of order (the buffer drops it).
std::vector<Entry> RandomRecords(Random& random)
{
    const DWORD roll = random.Below(1000);
    DWORD n = 0;
    if (roll < 80) n = 0;
    else if (roll < 180) n = 1;
    else if (roll < 800) n = 2 + random.Below(15);
    else if (roll < 999) n = 17 + random.Below(44);
    else n = 10000 + random.Below(12);  // past one answer's cap

    std::vector<Entry> records;
    const bool dense = n >= 10000;
    LONGLONG t = random.Chance(10) ? 0 : 10 * (1 + random.Below(4));
    for (DWORD k = 0; k < n; ++k)
    {
        if (k > 0)
        {
            // A step back carries over: after 50, the times 30 and 40 are both dropped, and
            // records are kept again once t is back at 50. It needs t above 20, so time never
            // falls to 0 and zero stamps stay in front.
            const DWORD step = random.Below(100);
            if (dense) t += 1;
            else if (step < 25) t += 0;
            else if (step < 92) t += 10 * (1 + random.Below(3));
            else t = t > 20 ? t - 10 * (1 + random.Below(2)) : t;  // out of order, or repeated
        }
        Sample value = dense ? Sample{VT_I4, static_cast<double>(k), {}} : RandomSample(random);
        records.push_back(Entry{t, random.Of(QUALITIES), value});
    }
    return records;
}

// A request time: not given, beyond the signed range, an entry's own time, or any
// time around the data (between entries, before and after them).
ULONGLONG RandomTime(Random& random, const std::vector<Entry>& entries)
{
    const DWORD roll = random.Below(100);
    if (roll < 15) return 0;
    if (roll < 18)
    {
        static const ULONGLONG huge[] = {static_cast<ULONGLONG>(LLONG_MAX), 0x8000000000000000ull, ~0ull};
        return random.Of(huge);
    }
    const LONGLONG last = entries.empty() ? 100 : entries.back().time;
    if (roll < 65 && !entries.empty()) return static_cast<ULONGLONG>(entries[random.Below(entries.size())].time);
    return 1 + random.Below(static_cast<DWORD>(last + 40));
}

struct Request
{
    ULONGLONG start;
    ULONGLONG end;
    DWORD numValues;
    bool bounds;
    DWORD skip;

    std::string Describe() const
    {
        std::ostringstream out;
        out << "start " << start << ", end " << end << ", numValues " << numValues << ", bounds " << bounds
            << ", skip " << skip;
        return out.str();
    }
};

Request RandomRequest(Random& random, const std::vector<Entry>& entries)
{
    Request r;
    r.start = RandomTime(random, entries);
    r.end = random.Chance(8) ? r.start : RandomTime(random, entries);
    if (entries.size() >= MAX_VALUES && random.Chance(60))
    {
        // The whole span, either way round, so that one answer's cap is reached.
        r.start = 1;
        r.end = static_cast<ULONGLONG>(entries.back().time) + 1 + random.Below(3);
        if (random.Chance(40)) std::swap(r.start, r.end);
        // Done after the swap, so a swapped request can start past the latest entry with an open
        // end and find at most its opening bound.
        if (random.Chance(20)) r.end = 0;
    }
    const DWORD count = static_cast<DWORD>(entries.size());
    // Limits from none to beyond the cap. With 10 entries the third range is 4 to 14, and the
    // fourth, 15 to 24, exceeds all entries and both bounds together.
    const DWORD roll = random.Below(100);
    if (roll < 30) r.numValues = 0;
    else if (roll < 60) r.numValues = 1 + random.Below(3);
    else if (roll < 85) r.numValues = 4 + random.Below(count + 1);
    else if (roll < 93) r.numValues = count + 5 + random.Below(10);
    else if (roll < 97) r.numValues = 10000;
    else r.numValues = 10001 + random.Below(100000);
    r.bounds = random.Chance(50);
    // Up to count + 4 goes past every entry and both bounds, so some continuations have nothing
    // left to return.
    r.skip = random.Chance(70) ? 0 : (random.Chance(10) ? 10000 : 1 + random.Below(count + 4));
    return r;
}

} // namespace

TEST(RawSelectionModelTest, RandomReadsAnswerAsTheModel)
{
    const unsigned seed = SeedFrom("OPC_RAW_MODEL_SEED", DEFAULT_SEED);
    std::printf("raw selection model: seed %u, %d cases\n", seed, CASES);
    Random random(seed);
    int failures = 0;
    for (int c = 0; c < CASES && failures < MAX_REPORTED_FAILURES; ++c)
    {
        const std::vector<Entry> records = RandomRecords(random);
        RawModel model;
        COpcHdaItemValues values(nullptr, static_cast<DWORD>(records.size() / 2));
        for (const Entry& e : records)
        {
            model.Append(e);
            VARIANT v = e.value.Make();
            values.Append(v, e.time, e.quality);
            ::VariantClear(&v);
        }
        // A different count means the two dropped different records. No read could be compared
        // after that, so the whole test stops.
        ASSERT_EQ(model.Entries().size(), static_cast<size_t>(values.GetCount())) << "seed " << seed << ", case " << c;

        // Several requests over each buffer: one is often the continuation of the one before.
        Request request = RandomRequest(random, model.Entries());
        for (int r = 0; r < 4 && failures < MAX_REPORTED_FAILURES; ++r)
        {
            const Answer expected = model.Read(request.start, request.end, request.numValues, request.bounds,
                                               request.skip);
            std::string fault;
            const Answer actual = ReadImplementation(values, request.start, request.end, request.numValues,
                                                     request.bounds, request.skip, fault);
            if (!fault.empty() || !SameAnswer(expected, actual))
            {
                ++failures;
                ADD_FAILURE() << "seed " << seed << ", case " << c << "." << r << ": " << request.Describe() << "\n"
                              << "buffer:" << (records.size() > 80 ? " (" + std::to_string(records.size()) + " entries)"
                                                                   : Describe(model.Entries()))
                              << "\nexpected " << Describe(expected) << "\nactual   " << Describe(actual) << " "
                              << fault;
            }
            if (expected.hr == OPC_S_MOREDATA && random.Chance(80))
            {
                // skip counts positions from the request's start, bounds included. An answer with
                // OPC_S_MOREDATA has at least one row, so the continuation always moves on.
                request.skip += static_cast<DWORD>(expected.rows.size());
            }
            else
            {
                request = RandomRequest(random, model.Entries());
            }
        }
    }
}
