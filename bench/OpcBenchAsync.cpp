// The asynchronous path a client sees, out of process against the benchmark
// host (the library over prepared series):
//   async raw read   ReadRaw of 10^4 values through IOPCHDA_AsyncRead, from
//                    the request to its callback, against the synchronous
//                    ReadRaw of the same values
//   callbacks        one-value reads, 16 awaiting their callback per client,
//                    from one and from eight client processes: the time per
//                    callback against one client's synchronous reads of the
//                    same value, and eight clients against one
#include "OpcBenchAsync.h"
#include "OpcBenchAsyncShared.h"
#include "OpcBenchProcesses.h"

#include <algorithm>
#include <memory>

using namespace OpcBenchAsync;
using OpcTestProcess::CChildProcess;

namespace {

const ULONG kWindow = 16;

// The best time of each call, the two taking turns, so that both meet the same
// load of the machine.
template <class TSync, class TAsync>
void BestInTurns(int repetitions, TSync sync, TAsync async, double& bestSync, double& bestAsync)
{
    bestSync = bestAsync = 1e30;
    for (int i = 0; i < repetitions; ++i)
    {
        COpcBenchTimer timer;
        sync();
        bestSync = std::min(bestSync, timer.Seconds());
        timer.Restart();
        async();
        bestAsync = std::min(bestAsync, timer.Seconds());
    }
}

OpcBenchResult BenchAsyncRaw(CAsyncSession& session, OPCHANDLE handle, int repetitions)
{
    DWORD transaction = 0;
    ULONG callbacks = 0;
    ULONGLONG expectedValues = 0;
    bool answered = true;
    // One read of limit values both ways: the synchronous reply, or the request and its callback.
    auto readBothWays = [&](DWORD limit, double& synchronous, double& asynchronous) {
        const LONG values = limit == 0 ? kRawValues : static_cast<LONG>(limit);
        BestInTurns(
            repetitions, [&] { answered = session.ReadNow(handle, limit) == values && answered; },
            [&] {
                answered = session.Request(++transaction, handle, limit) && session.WaitForCallbacks(++callbacks) &&
                           answered;
                expectedValues += static_cast<ULONGLONG>(values);
            },
            synchronous, asynchronous);
    };
    double synchronous = 0, asynchronous = 0, oneSync = 0, oneAsync = 0;
    readBothWays(0, synchronous, asynchronous);
    readBothWays(1, oneSync, oneAsync);  // where the time goes: the path without the values
    if (!answered || session.ValuesReceived() != expectedValues)
        printf("async raw read: %llu values in %lu callbacks, %llu expected\n", session.ValuesReceived(), callbacks,
               expectedValues);
    printf("async raw read out of process: %.2f ms from the request to its callback, the synchronous read %.2f ms; "
           "one value %.2f ms and %.2f ms\n",
           asynchronous * 1e3, synchronous * 1e3, oneAsync * 1e3, oneSync * 1e3);
    return OpcBenchResult{"remote async raw read 10^4", asynchronous, synchronous, 1.5};
}

// Seconds for every client to have its reads answered, from the common start.
double RunClients(const wchar_t* mode, DWORD clients, ULONG requests)
{
    HANDLE ready = CreateSemaphoreW(nullptr, 0, static_cast<LONG>(clients), kAsyncReadyName);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, kAsyncGoName);
    std::vector<std::unique_ptr<CChildProcess>> processes;
    for (DWORD i = 0; i < clients; ++i)
    {
        const std::wstring arguments = std::wstring(mode) + L" " + std::to_wstring(i % kRawItems) + L" " +
                                       std::to_wstring(requests) + L" " + std::to_wstring(kWindow);
        processes.emplace_back(new CChildProcess(L"opc_bench_async_client", arguments));
    }
    for (DWORD i = 0; i < clients; ++i) WaitForSingleObject(ready, kPatience);
    COpcBenchTimer timer;
    SetEvent(go);
    DWORD failed = 0;
    for (const std::unique_ptr<CChildProcess>& process : processes) failed += process->Wait(300000) == 0 ? 0 : 1;
    const double seconds = timer.Seconds();
    if (failed != 0) printf("%lu of %lu %ls clients failed\n", failed, clients, mode);
    CloseHandle(go);
    CloseHandle(ready);
    return seconds;
}

void BenchCallbacks(std::vector<OpcBenchResult>& results, ULONG requests)
{
    // The best of two rounds of the three runs, taking turns.
    double syncRead = 1e30, one = 1e30, eight = 1e30;
    for (int round = 0; round < 2; ++round)
    {
        syncRead = std::min(syncRead, RunClients(L"sync", 1, requests) / requests);
        one = std::min(one, RunClients(L"async", 1, requests) / requests);
        eight = std::min(eight, RunClients(L"async", 8, requests) / (8.0 * requests));
    }
    printf("callbacks through the pool: 1 client %.0f/s, 8 clients %.0f/s (%.2fx); one client's synchronous reads "
           "of the same value %.0f/s\n",
           1.0 / one, 1.0 / eight, one / eight, 1.0 / syncRead);
    results.push_back(OpcBenchResult{"async callbacks, 1 client", one, syncRead, 1.5});
    // Eight clients get at least the callbacks a second of one.
    results.push_back(OpcBenchResult{"async callbacks, 8 clients vs 1", eight, one, 1.0});
}

} // namespace

void BenchAsync(std::vector<OpcBenchResult>& results, bool quick)
{
    {
        CAsyncSession session;
        OPCHANDLE handle = 0;
        if (OpcBenchRegisterHost(L"opc_bench_host") && SUCCEEDED(session.Connect()))
            handle = session.Handle(RawItem(0).c_str());
        if (handle == 0)
        {
            printf("async: the benchmark host could not be registered or reached, or refuses asynchronous reads\n");
            results.push_back(OpcBenchResult{"async: host unreachable", 1.0, 0.0, 1.0});
        }
        else
        {
            results.push_back(BenchAsyncRaw(session, handle, quick ? 5 : 20));
            BenchCallbacks(results, quick ? 300 : 1000);
        }
    }
    OpcBenchEndProcess(L"opc_bench_host.exe");  // a host outlives its clients
}
