/*
 * Measures how long a well-behaved client waits for a status answer while several hostile client
 * processes load the same demo host. The probe session connects first, the clients are then
 * started and given time to get going, and status calls are timed one after another until the
 * period is over. The clients and the host are ended before the waits are sorted and summed up,
 * and the longest one becomes the result.
 */
#include "OpcBenchHoldTime.h"
#include "OpcBenchProcesses.h"

#include "hostile/HostileSupport.h"
#include "support/ProcessSupport.h"

#include <algorithm>
#include <memory>

namespace
{

using OpcTestProcess::CChildProcess;

// One status call's duration in seconds; negative when it failed.
double ProbeOnce(OpcHostile::Session& probe)
{
    // The time is taken before the result is examined, and a negative value marks failure because
    // a real duration cannot be below zero.
    COpcBenchTimer timer;
    const HRESULT result = OpcHostile::ReadStatus(probe);
    const double seconds = timer.Seconds();
    return SUCCEEDED(result) ? seconds : -1.0;
}

} // namespace

bool BenchHostileHoldTime(std::vector<OpcBenchResult>& results, double seconds)
{
    OpcHostile::Session probe;
    // Registration has to come first, since connecting relies on it; the short circuit skips the
    // connection when it fails.
    if (!OpcBenchRegisterHost(L"opchda_demo") || FAILED(probe.Connect()))
    {
        printf("hold time: the demo host could not be registered or reached\n");
        return false;
    }

    // The hostile mix: malformed calls, the oversized read and the heaviest reads, at once.
    const wchar_t* mixes[] = {L"mix 1 1000000", L"mix 2 1000000", L"oversized 1000000", L"heavy 1000000"};
    std::vector<std::unique_ptr<CChildProcess>> clients;
    for (const wchar_t* mix : mixes) clients.emplace_back(new CChildProcess(L"hostile_client", mix));
    ::Sleep(2000);  // every client connected and calling

    std::vector<double> waits;
    int failed = 0;
    COpcBenchTimer elapsed;
    while (elapsed.Seconds() < seconds)
    {
        const double wait = ProbeOnce(probe);
        // Failed probes are counted apart, so they do not distort the percentiles.
        if (wait < 0) ++failed;
        else waits.push_back(wait);
        ::Sleep(1);
    }
    int running = 0;
    // Counted before the list is cleared, to show whether the load lasted through the whole
    // measurement.
    for (const std::unique_ptr<CChildProcess>& client : clients) running += client->IsRunning() ? 1 : 0;
    clients.clear();

    // The host lives on after its clients; end it with the benchmark.
    probe = OpcHostile::Session();
    // The probe lets go of its session before this, while the host can still answer the release.
    OpcBenchEndProcess(L"opchda_demo.exe");
    // Without a single successful probe there is no longest wait, and back() needs an element.
    if (waits.empty()) return false;

    std::sort(waits.begin(), waits.end());
    const double longest = waits.back();
    printf("hold time: %zu status probes in %.0f s beside %d of %zu hostile clients still calling at the end "
           "(%d probes failed): median %.2f ms, 99th percentile %.2f ms, longest %.2f ms (target below 100 ms)\n",
           waits.size(), seconds, running, sizeof(mixes) / sizeof(mixes[0]), failed, waits[waits.size() / 2] * 1e3,
           waits[waits.size() * 99 / 100] * 1e3, longest * 1e3);
    // The fixed 0.100 s stands as the floor, so with a target of 1.0 a longest wait of 42 ms gives
    // a ratio of 0.42 and passes.
    results.push_back(OpcBenchResult{"longest status wait, hostile mix", longest, 0.100, 1.0});
    return true;
}
