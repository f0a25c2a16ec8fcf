// Benchmarks against floors: the uncontended lock, the processing core (the raw read, every
// processed aggregate, the interpolating ones across one long bad run, filling
// the value buffer from host records), the file host, many items and
// annotations, the reads out of process and many clients, asynchronous reads
// and callbacks out of process, and the hold time of the historian lock under
// hostile clients.
//   opc_bench.exe [--json FILE] [--quick] [--only core|file|scale|remote|async|hold|subscriptions]
#include "OpcBenchAsync.h"
#include "OpcBenchHarness.h"
#include "OpcBenchHoldTime.h"
#include "OpcBenchRemote.h"
#include "OpcBenchScale.h"
#include "OpcBenchValues.h"

#include "foundation/OpcSynchObject.h"
#include "processing/OpcHdaAggregates.h"
#include "processing/OpcHdaItemValues.h"
#include "OpcHdaServer.h"

#include <cstring>
#include <memory>
#include <random>

namespace
{
    // FILETIME counts in steps of 100 nanoseconds, so one second is ten million ticks.
    const LONGLONG SECOND = 10000000LL;
    // The time of record 0; record i lies at T0 + i * SECOND. The floor's searches and the
    // aggregates' range start here too, so they must move together.
    const LONGLONG T0 = 133000000000000000LL;

    // How large a run is. intervals is used as a divisor and must not be zero, and values / 2 +
    // rawRead must stay below values, because the raw read starts at the middle: 500000 + 10000 of
    // 1000000, or 50000 + 10000 of 100000 with --quick.
    struct Sizes
    {
        // Also the number of lock and unlock pairs.
        LONG values;     // N
        LONG intervals;  // M
        LONG rawRead;    // values per raw read
        int repetitions;
    };

    // Host records, one a second: a noisy signal, about one in twenty bad.
    std::vector<OpcHdaRecord> MakeRecords(LONG count)
    {
        // The fixed seed gives every run of the same build the same records, so times can be
        // compared between runs.
        std::mt19937 random(42);
        std::uniform_real_distribution<double> noise(-1.0, 1.0);
        std::vector<OpcHdaRecord> records(static_cast<size_t>(count));
        double level = 50.0;
        for (LONG i = 0; i < count; ++i)
        {
            OpcHdaRecord& r = records[i];
            // The noise adds up, so the signal is a random walk from 50 and not scatter around it.
            level += noise(random);
            // 0xC0 is the OPC quality for good and 0x00 the one for bad.
            r.tag = (random() % 20 == 0) ? 0x00 : 0xC0;
            r.reserved = 0;
            r.timestamp = TicksToFileTime(T0 + i * SECOND);
            VariantInit(&r.value);
            // A VT_R8 variant owns no memory, which is why records can be copied as plain
            // structures and dropped without VariantClear.
            r.value.vt = VT_R8;
            r.value.dblVal = level;
        }
        return records;
    }

    // A signal that failed for a long while: good at both ends, bad in between, so
    // every interpolation inside has to reach across the whole run.
    std::vector<OpcHdaRecord> MakeBadRunRecords(LONG count)
    {
        // The same seed gives the same times and levels as the ordinary records; only the tags
        // differ. count must be at least 1, as front() and back() need an element.
        std::vector<OpcHdaRecord> records = MakeRecords(count);
        for (OpcHdaRecord& r : records) r.tag = 0x00;
        records.front().tag = 0xC0;
        records.back().tag = 0xC0;
        return records;
    }

    // Times Fill against one allocation and a plain copy of the same records.
    OpcBenchResult BenchFill(const std::vector<OpcHdaRecord>& records, const Sizes& sizes)
    {
        std::unique_ptr<COpcHdaItemValues> values;
        // values is null whenever the timed part starts, because the untimed finish resets it;
        // otherwise the assignment would also time the destruction of the previous buffer.
        double fill = OpcBenchBest(sizes.repetitions, [] {}, [&] { values = Fill(records); }, [&] { values.reset(); });

        OpcHdaRecord* copy = nullptr;
        double floor = OpcBenchBest(
            sizes.repetitions, [] {},
            [&] {
                // The allocation is timed on purpose, as a filled buffer needs its memory too.
                copy = static_cast<OpcHdaRecord*>(CoTaskMemAlloc(records.size() * sizeof(OpcHdaRecord)));
                for (size_t i = 0; i < records.size(); ++i) copy[i] = records[i];
            },
            [&] { CoTaskMemFree(copy); });
        return OpcBenchResult{"buffer fill " + std::to_string(records.size()), fill, floor, 3.0};
    }

    // Taking and leaving the lock nobody else wants, as every call does many
    // times, against a bare critical section.
    OpcBenchResult BenchUncontendedLock(const Sizes& sizes)
    {
        const LONG pairs = sizes.values;
        COpcSynchObject object;
        double locked = OpcBenchBest(
            sizes.repetitions, [] {},
            [&] {
                // The lock's scope is a single turn of the loop, so it is constructed and
                // destroyed once per pair.
                for (LONG i = 0; i < pairs; ++i) COpcLock lock(object);
            },
            [] {});
        CRITICAL_SECTION section;
        InitializeCriticalSection(&section);
        double floor = OpcBenchBest(
            sizes.repetitions, [] {},
            [&] {
                for (LONG i = 0; i < pairs; ++i)
                {
                    EnterCriticalSection(&section);
                    LeaveCriticalSection(&section);
                }
            },
            [] {});
        DeleteCriticalSection(&section);
        return OpcBenchResult{"lock and unlock " + std::to_string(pairs), locked, floor, 4.0};
    }

    // Reads rawRead values from the middle of the buffer and compares that with allocating an
    // array and copying the same variants one by one.
    OpcBenchResult BenchRawRead(COpcHdaItemValues& values, const Sizes& sizes)
    {
        const LONG first = values.GetCount() / 2;
        const ULONGLONG start = static_cast<ULONGLONG>(values.TimeAt(first));
        // The time of the value rawRead places further on, so index first + rawRead must exist.
        const ULONGLONG end = static_cast<ULONGLONG>(values.TimeAt(first + sizes.rawRead));
        OPCHDA_ITEM item = {};
        HRESULT hr = S_OK;
        double read = OpcBenchBest(
            sizes.repetitions, [] {}, [&] { hr = values.ReadRaw(start, end, 0, false, 0, item); },
            [&] { FreeItem(item); });
        // Success codes other than S_OK, such as S_FALSE, are printed as well. hr holds the result
        // of the last repetition.
        if (hr != S_OK) printf("raw read returned 0x%08lX\n", static_cast<unsigned long>(hr));

        VARIANT* copies = nullptr;
        double floor = OpcBenchBest(
            sizes.repetitions, [] {},
            [&] {
                copies = static_cast<VARIANT*>(CoTaskMemAlloc(sizes.rawRead * sizeof(VARIANT)));
                for (LONG i = 0; i < sizes.rawRead; ++i)
                {
                    VariantInit(&copies[i]);
                    // VariantCopy clears its destination first, so the fresh memory has to go
                    // through VariantInit before it.
                    VariantCopy(&copies[i], const_cast<VARIANT*>(&values.ValueAt(first + i)));
                }
            },
            [&] {
                // Each variant is cleared before the block goes, since CoTaskMemFree knows nothing
                // of what a variant may own.
                for (LONG i = 0; i < sizes.rawRead; ++i) VariantClear(&copies[i]);
                CoTaskMemFree(copies);
            });
        return OpcBenchResult{"raw read " + std::to_string(sizes.rawRead) + " of " +
                                  std::to_string(values.GetCount()),
                              read, floor, 3.0};
    }

    // One pass reading every value as a double plus one binary search per interval.
    // Reads the stored array directly: no calculation.
    double ProcessedFloor(COpcHdaItemValues& values, const Sizes& sizes, LONGLONG interval)
    {
        const COpcHdaValueBuffer& buffer = *values.GetBuffer();
        // Writing the totals to a volatile keeps the compiler from dropping loops whose results
        // nobody reads.
        volatile double sink = 0;
        return OpcBenchBest(
            sizes.repetitions, [] {},
            [&] {
                double sum = 0;
                const LONG count = static_cast<LONG>(buffer.GetCount());
                for (LONG i = 0; i < count; ++i)
                {
                    double number = 0.0;
                    COpcHdaItemValues::NumericValue(buffer[i].value, number);
                    sum += number;
                }
                LONG found = 0;
                // Looks up the start of each interval, from T0 to T0 + (intervals - 1) * interval.
                for (LONG k = 0; k < sizes.intervals; ++k) found += buffer.FindAtOrAfter(T0 + k * interval);
                sink = sum + found;
            },
            [] {});
    }

    // Each aggregate of ids over all the records, against the same floor.
    std::vector<OpcBenchResult> BenchProcessed(const std::vector<OpcHdaRecord>& records, const Sizes& sizes,
                                               const std::vector<DWORD>& ids, const char* label, double target)
    {
        // n records a second apart span n - 1 seconds.
        const LONGLONG span = static_cast<LONGLONG>(records.size() - 1) * SECOND;
        // Rounded up, because a remainder would otherwise add one more interval: a span of 10 in 3
        // parts gives 4, hence 4 + 4 + 2, where 3 would need a fourth part.
        const LONGLONG interval = span / sizes.intervals + (span % sizes.intervals ? 1 : 0);
        std::unique_ptr<COpcHdaItemValues> reference = Fill(records);
        const double floor = ProcessedFloor(*reference, sizes, interval);
        // Released before the loop, so that the reference does not sit in memory beside the
        // buffers being measured.
        reference.reset();

        std::vector<OpcBenchResult> results;
        for (DWORD id : ids)
        {
            std::unique_ptr<COpcHdaItemValues> values;
            OPCHDA_ITEM item = {};
            // Every repetition gets a freshly filled buffer, untimed, so no run can profit from
            // what an earlier calculation left in it.
            double time = OpcBenchBest(
                sizes.repetitions, [&] { values = Fill(records); },
                [&] { values->CalculateProcessed(T0, T0 + span, interval, id, item, false); },
                [&] {
                    // A different count means the work was not the one the floor stands for; it is
                    // printed, and the time is still reported.
                    if (item.dwCount != static_cast<DWORD>(sizes.intervals))
                    {
                        printf("aggregate %lu: %lu intervals\n", static_cast<unsigned long>(id),
                               static_cast<unsigned long>(item.dwCount));
                    }
                    FreeItem(item);
                    values.reset();
                });
            char name[96];
            // Find's result is used unchecked, so ids may hold only known aggregates.
            snprintf(name, sizeof(name), "%s %2lu %ls", label, static_cast<unsigned long>(id),
                     COpcHdaAggregates::Find(id)->name);
            results.push_back(OpcBenchResult{name, time, floor, target});
        }
        return results;
    }
}

// Whether a group of cases runs: every one unless --only names one.
bool Runs(const char* only, const char* group) { return only == nullptr || strcmp(only, group) == 0; }

// The file host's raw read from a history file (OpcBenchFileRead.cpp).
std::vector<OpcBenchResult> BenchFileRead(bool quick);

// The subscriptions' tick (OpcBenchSubscriptions.cpp).
void BenchSubscriptions(std::vector<OpcBenchResult>& results);

// Runs the chosen groups, prints the table and the JSON, and returns 0 only when every result is
// within its target, so a script can test the exit code.
int main(int argc, char** argv)
{
    const char* jsonPath = nullptr;
    Sizes sizes{1000000, 10000, 10000, 5};
    bool quick = false;
    const char* only = nullptr;
    for (int i = 1; i < argc; ++i)
    {
        // --json and --only take the next argument as their value; as the last argument they are
        // ignored, like unknown ones.
        if (strcmp(argv[i], "--json") == 0 && i + 1 < argc) jsonPath = argv[++i];
        else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
        else if (strcmp(argv[i], "--quick") == 0) sizes = Sizes{100000, 1000, 10000, 2}, quick = true;
    }
    // In the multithreaded apartment, incoming COM calls such as callbacks need no message loop in
    // this thread.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    std::vector<OpcBenchResult> results;
    if (Runs(only, "core"))
    {
        std::vector<OpcHdaRecord> records = MakeRecords(sizes.values);
        results.push_back(BenchUncontendedLock(sizes));
        results.push_back(BenchFill(records, sizes));
        {
            // The inner block frees this buffer before the processed cases fill their own.
            std::unique_ptr<COpcHdaItemValues> values = Fill(records);
            results.push_back(BenchRawRead(*values, sizes));
        }
        Sizes processedSizes = sizes;
        // Each repetition here refills the buffer for every aggregate, so fewer are made: 3
        // instead of 5, and still 2 with --quick.
        processedSizes.repetitions = std::max(2, sizes.repetitions - 2);
        std::vector<DWORD> everyAggregate;
        // Aggregate ids are taken to run from 1 without gaps up to the count.
        for (DWORD id = 1; id <= COpcHdaAggregates::GetCount(); ++id) everyAggregate.push_back(id);
        for (OpcBenchResult& r : BenchProcessed(records, processedSizes, everyAggregate, "processed", 2.5))
            results.push_back(r);
        records = MakeBadRunRecords(sizes.values);
        const std::vector<DWORD> interpolating = {OPCHDA_INTERPOLATIVE, OPCHDA_TIMEAVERAGE, OPCHDA_TOTAL};
        for (OpcBenchResult& r : BenchProcessed(records, processedSizes, interpolating, "bad run", 3.0))
            results.push_back(r);
    }
    if (Runs(only, "file"))
    {
        for (OpcBenchResult& r : BenchFileRead(quick)) results.push_back(r);
    }
    if (Runs(only, "scale")) BenchScale(results);
    if (Runs(only, "remote")) BenchRemote(results, quick);
    if (Runs(only, "async")) BenchAsync(results, quick);
    if (Runs(only, "hold")) BenchHostileHoldTime(results, sizes.values >= 1000000 ? 20.0 : 8.0);
    if (Runs(only, "subscriptions")) BenchSubscriptions(results);

    OpcBenchPrintTable(results);
    printf("\n");
    // The JSON goes to the console even without --json; a file that cannot be opened does not
    // change the exit code.
    OpcBenchWriteJson(stdout, results);
    if (jsonPath != nullptr)
    {
        FILE* out = fopen(jsonPath, "w");
        if (out != nullptr)
        {
            OpcBenchWriteJson(out, results);
            fclose(out);
        }
    }
    bool within = true;
    for (const OpcBenchResult& r : results) within = within && r.Within();
    CoUninitialize();
    return within ? 0 : 1;
}
