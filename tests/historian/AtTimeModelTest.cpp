// Random at-time reads through the historian compared with a literal model of
// the whole history: each requested time, in the requested order, gets the raw
// value stamped exactly then (the first good one of a run, else the first of
// the run), else the value interpolated between the nearest good values around
// it, wherever they lie, else no data. The host serves values of several types
// and every quality class, with runs, only inside the range it is asked for.
//
// Reproducible: OPC_AT_TIME_MODEL_SEED in the environment replays another seed.
#include "HistorianTestHost.h"
#include "support/RandomSamples.h"

#include <algorithm>
#include <climits>
#include <sstream>
#include <string>
#include <vector>

using namespace HistorianTest;
using namespace RandomSamples;

namespace
{

const unsigned DEFAULT_SEED = 20261218;
const int CASES = 20000;
const int MAX_REPORTED_FAILURES = 5;

const DWORD INTERPOLATED_GOOD = OPCHDA_INTERPOLATED | OPC_QUALITY_GOOD;
const DWORD INTERPOLATED_SUBNORMAL = OPCHDA_INTERPOLATED | OPC_QUALITY_SUB_NORMAL;

struct Entry
{
    ULONGLONG time;
    DWORD quality;
    Sample value;
};

using Row = AnswerRow<ULONGLONG>;
using Answer = ModelAnswer<ULONGLONG>;

// Times near the data as ticks from BASE, others as they are.
std::string DescribeTime(ULONGLONG t)
{
    std::ostringstream out;
    if (t >= BASE - HOUR && t <= BASE + HOUR) out << "BASE" << (t >= BASE ? "+" : "-") << (t >= BASE ? t - BASE : BASE - t);
    else out << t;
    return out.str();
}

std::string Describe(const std::vector<Entry>& entries)
{
    std::ostringstream out;
    for (const Entry& e : entries)
    {
        out << " " << DescribeTime(e.time) << ":" << std::hex << e.quality << std::dec << ":" << e.value.Describe();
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
        out << " " << DescribeTime(r.time) << ":" << std::hex << r.quality << std::dec << ":" << r.value.Describe();
    }
    return out.str();
}

// ---- the model ----------------------------------------------------------------------

class AtTimeModel
{
public:
    // The buffer keeps a record unless it is earlier than the last one kept.
    void Append(const Entry& entry)
    {
        if (m_entries.empty() || entry.time >= m_entries.back().time) m_entries.push_back(entry);
    }

    Answer Read(const std::vector<ULONGLONG>& times) const
    {
        Answer answer{OPC_S_NODATA, {}};
        for (ULONGLONG t : times)
        {
            Row row{t, OPCHDA_NODATA, Sample{}};
            if (ValueAt(t, row)) answer.hr = S_OK;
            answer.rows.push_back(row);
        }
        return answer;
    }

private:
    LONG Count() const { return static_cast<LONG>(m_entries.size()); }
    bool Good(LONG i) const { return IsGood(m_entries[i].quality); }

    // The numeric reading interpolation uses: a true boolean is -1; strings and empty values have none.
    bool Number(LONG i, double& number) const
    {
        const Sample& s = m_entries[i].value;
        switch (s.vt)
        {
        case VT_R8: case VT_I4: number = s.number; return true;
        case VT_BOOL: number = s.number != 0.0 ? -1.0 : 0.0; return true;
        default: return false;
        }
    }

    bool Raw(LONG i, Row& row) const
    {
        row.quality = m_entries[i].quality;
        row.value = m_entries[i].value;
        return true;
    }

    bool ValueAt(ULONGLONG t, Row& row) const
    {
        // A time of 0 was not given; one past the signed range stamps nothing.
        if (t == 0 || t > static_cast<ULONGLONG>(LLONG_MAX)) return false;

        LONG firstOfRun = -1;
        for (LONG i = 0; i < Count(); ++i)
        {
            if (m_entries[i].time != t) continue;
            if (Good(i)) return Raw(i, row);
            if (firstOfRun < 0) firstOfRun = i;
        }
        if (firstOfRun >= 0) return Raw(firstOfRun, row);

        // No value stamped t: interpolate between the nearest good values around it.
        LONG before = -1, after = -1;
        for (LONG i = 0; i < Count(); ++i)
        {
            if (m_entries[i].time < t) before = i;
            if (m_entries[i].time > t && after < 0) after = i;
        }
        LONG left = before;
        while (left >= 0 && !Good(left)) --left;
        double leftValue = 0.0, rightValue = 0.0;
        if (left < 0 || !Number(left, leftValue)) return false;

        LONG right = after;
        while (right >= 0 && right < Count() && !Good(right)) ++right;
        if (right < 0 || right >= Count() || !Number(right, rightValue))
        {
            // Without a numeric good value after it the last good value is held, up to the last value.
            if (t > m_entries[Count() - 1].time) return false;
            row.quality = INTERPOLATED_SUBNORMAL;
            row.value = Sample::Real(leftValue);
            return true;
        }
        const ULONGLONG leftTime = m_entries[left].time;
        row.quality = (left != before || right != after) ? INTERPOLATED_SUBNORMAL : INTERPOLATED_GOOD;
        row.value = Sample::Real(leftValue + static_cast<double>(t - leftTime) * (rightValue - leftValue) /
                                                 static_cast<double>(m_entries[right].time - leftTime));
        return true;
    }

    std::vector<Entry> m_entries;
};

// ---- the host -------------------------------------------------------------------------

// Serves the current case's records inside the requested range, with values of
// their own types; the VARIANTs handed out stay the host's until the next case.
class SampleHost
{
public:
    static SampleHost*& Current()
    {
        static SampleHost* current = nullptr;
        return current;
    }

    ~SampleHost() { Release(); }

    void Serve(const std::vector<Entry>& records)
    {
        Release();
        m_records = records;
    }

    static OpcHdaRecord* OPCHDA_CALL Values(DWORD, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocator,
                                            LONG* count)
    {
        SampleHost* host = Current();
        const ULONGLONG lo = std::min(start, end), hi = std::max(start, end);
        std::vector<const Entry*> inRange;
        for (const Entry& e : host->m_records)
        {
            if (e.time >= lo && e.time <= hi) inRange.push_back(&e);
        }
        OpcHdaRecord* array = allocator(static_cast<LONG>(inRange.size()), count);
        for (size_t i = 0; array != nullptr && i < inRange.size(); ++i)
        {
            array[i].tag = inRange[i]->quality;
            array[i].reserved = 0;
            array[i].timestamp = ToFileTime(inRange[i]->time);
            array[i].value = inRange[i]->value.Make();
            host->m_handedOut.push_back(array[i].value);
        }
        return array;
    }

private:
    void Release()
    {
        for (VARIANT& v : m_handedOut) ::VariantClear(&v);
        m_handedOut.clear();
    }

    std::vector<Entry> m_records;
    std::vector<VARIANT> m_handedOut;
};

// ---- random cases -------------------------------------------------------------------

// Records lie within SPAN_STEPS steps of a case's step: ten seconds, so that
// one fetch sees them all, or ten minutes, so that the requested times lie in
// separate fetches and the values around them far outside each.
const ULONGLONG STEPS[] = {10 * SECOND, 10 * MINUTE};
const DWORD SPAN_STEPS = 240;

// Steps with runs, within the span. (A host that delivers
// records out of order loses some of them, and which ones depends on the ranges
// it is asked for: the bridge tests cover that.)
std::vector<Entry> RandomRecords(Random& random, ULONGLONG step)
{
    const DWORD roll = random.Below(100);
    const DWORD n = roll < 8 ? 0 : (roll < 18 ? 1 : 2 + random.Below(30));
    std::vector<Entry> records;
    DWORD k = random.Below(10);
    for (DWORD i = 0; i < n && k < SPAN_STEPS; ++i)
    {
        if (i > 0)
        {
            if (random.Below(100) >= 25) k += 1 + random.Below(12);
        }
        records.push_back(Entry{BASE + k * step, random.Of(QUALITIES), RandomSample(random)});
    }
    return records;
}

// Requested times: a record's own, any tick within the span and a little around
// it, not given (0), or past the latest representable time.
std::vector<ULONGLONG> RandomTimes(Random& random, ULONGLONG step, const std::vector<Entry>& records)
{
    const DWORD count = random.Chance(3) ? 0 : 1 + random.Below(10);
    std::vector<ULONGLONG> times;
    for (DWORD i = 0; i < count; ++i)
    {
        const DWORD roll = random.Below(100);
        if (roll < 5) times.push_back(0);
        else if (roll < 8) times.push_back(random.Chance(50) ? 0x8000000000000000ull : ~0ull);
        else if (roll < 55 && !records.empty()) times.push_back(records[random.Below(records.size())].time);
        else times.push_back(BASE - 30 * step + random.Below(300) * step + random.Below(3) * random.Below(step));
    }
    return times;
}

class AtTimeModelTest : public HistorianFixture
{
protected:
    void SetUp() override
    {
        HistorianFixture::SetUp();
        SampleHost::Current() = &sampleHost;
        TestHost::SetValuesHandler(&SampleHost::Values);
    }

    void TearDown() override
    {
        TestHost::SetValuesHandler(nullptr);
        SampleHost::Current() = nullptr;
        HistorianFixture::TearDown();
    }

    Answer Read(COpcHdaItem* item, const std::vector<ULONGLONG>& times, std::string& fault)
    {
        std::vector<FILETIME> stamps;
        for (ULONGLONG t : times) stamps.push_back(ToFileTime(t));
        OPCHDA_ITEM result;
        memset(&result, 0, sizeof(result));
        Answer answer{historian.ReadAtTime(static_cast<DWORD>(stamps.size()), stamps.data(), item, result), {}};
        for (DWORD i = 0; i < result.dwCount; ++i)
        {
            Row row{Ticks(result.pftTimeStamps[i]), result.pdwQualities[i], Sample{}};
            if (!Sample::From(result.pvDataValues[i], row.value)) fault = "a value no record holds";
            ::VariantClear(&result.pvDataValues[i]);
            answer.rows.push_back(row);
        }
        ::CoTaskMemFree(result.pftTimeStamps);
        ::CoTaskMemFree(result.pdwQualities);
        ::CoTaskMemFree(result.pvDataValues);
        return answer;
    }

    SampleHost sampleHost;
};

} // namespace

TEST_F(AtTimeModelTest, RandomReadsAnswerAsTheModel)
{
    const unsigned seed = SeedFrom("OPC_AT_TIME_MODEL_SEED", DEFAULT_SEED);
    std::printf("at-time model: seed %u, %d cases\n", seed, CASES);
    Random random(seed);
    COpcHdaItem* item = Declare(L"Signal", 1);
    ASSERT_NE(nullptr, item);
    int failures = 0;
    for (int c = 0; c < CASES && failures < MAX_REPORTED_FAILURES; ++c)
    {
        const ULONGLONG step = random.Of(STEPS);
        const std::vector<Entry> records = RandomRecords(random, step);
        sampleHost.Serve(records);
        AtTimeModel model;
        for (const Entry& e : records) model.Append(e);

        const std::vector<ULONGLONG> times = RandomTimes(random, step, records);
        const Answer expected = model.Read(times);
        std::string fault;
        const Answer actual = Read(item, times, fault);
        // Each time asked alone answers as it does among the others.
        std::string alone;
        for (size_t i = 0; i < times.size() && i < actual.rows.size() && alone.empty(); ++i)
        {
            const Answer single = Read(item, {times[i]}, fault);
            if (single.rows.size() != 1 || !SameAnswer(Answer{S_OK, {single.rows[0]}}, Answer{S_OK, {actual.rows[i]}}))
            {
                alone = "\nalone, " + DescribeTime(times[i]) + " gives " + Describe(single);
            }
        }
        if (!fault.empty() || !alone.empty() || !SameAnswer(expected, actual))
        {
            ++failures;
            std::ostringstream request;
            for (ULONGLONG t : times) request << " " << DescribeTime(t);
            ADD_FAILURE() << "seed " << seed << ", case " << c << ": times" << request.str() << "\nrecords:"
                          << Describe(records) << "\nexpected " << Describe(expected) << "\nactual   "
                          << Describe(actual) << " " << fault << alone;
        }
    }
}
