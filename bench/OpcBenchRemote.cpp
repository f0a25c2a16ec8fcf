// The whole path a client sees, out of process: the library's benchmark host
// against the floor server that answers the same calls with prepared values.
//   raw read      ReadRaw of 10^4 values of one item
//   processed     4 x 10^5 values into 10^4 Time Average intervals, against the
//                 in-process processed read plus the floor's 10^4 values
//   many clients  1, 2, 4 and 8 client processes reading raw data of
//                 different items at once, against the time per read of one
#include "OpcBenchRemote.h"
#include "OpcBenchHistorian.h"
#include "OpcBenchProcesses.h"
#include "OpcBenchValues.h"

#include "remote/OpcBenchSeriesHandler.h"
#include "api/OpcHdaHostHandlers.h"
#include "historian/OpcHdaHistorianUsers.h"
#include "processing/OpcHdaTime.h"

#include <memory>

using namespace OpcBenchRemote;
using OpcTestProcess::CChildProcess;

namespace {

const WCHAR kFloorKey[] = L"CLSID\\{0071F0DA-B6CD-4579-8091-64BE721835AC}\\LocalServer32";

bool RegisterFloorServer()
{
    const std::wstring command = L"\"" + OpcTestProcess::BinaryPath(L"opc_bench_floor") + L"\"";
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, kFloorKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const LONG set = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                    static_cast<DWORD>((command.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return set == ERROR_SUCCESS;
}

// Both servers connected, with the handles of their items; they stay up while this lives.
struct Servers
{
    CSession host;
    CSession floor;
    std::vector<OPCHANDLE> hostRaw;
    OPCHANDLE hostDense = 0;
    OPCHANDLE floorRaw = 0;

    bool Connect()
    {
        if (!OpcBenchRegisterHost(L"opc_bench_host") || !RegisterFloorServer()) return false;
        if (FAILED(host.Connect(CLSID_BenchHost)) || FAILED(floor.Connect(CLSID_BenchFloor))) return false;
        for (DWORD i = 0; i < kRawItems; ++i) hostRaw.push_back(host.Handle(RawItem(i).c_str()));
        hostDense = host.Handle(DenseItem());
        floorRaw = floor.Handle(RawItem(0).c_str());
        return hostRaw[0] != 0 && hostDense != 0 && floorRaw != 0;
    }

    ~Servers()
    {
        host.Reset();
        floor.Reset();
        OpcBenchEndProcess(L"opc_bench_host.exe");  // a host outlives its clients
    }
};

// Best of the repetitions of one remote call; reports a call that did not answer in full.
template <class TCall>
double BestCall(int repetitions, LONG expected, const char* what, TCall call)
{
    LONG answered = expected;
    const double best = OpcBenchBest(repetitions, [] {}, [&] { answered = call(); }, [] {});
    if (answered != expected) printf("%s: %ld answered, %ld expected\n", what, answered, expected);
    return best;
}

std::vector<OpcHdaRecord> SeriesRecords(LONG first, LONG count)
{
    std::vector<OpcHdaRecord> records(static_cast<size_t>(count));
    for (LONG i = 0; i < count; ++i)
    {
        OpcHdaRecord& r = records[i];
        r.tag = QualityAt(first + i);
        r.reserved = 0;
        r.timestamp = TicksToFileTime(static_cast<LONGLONG>(kStart + static_cast<ULONGLONG>(first + i) * kSecond));
        VariantInit(&r.value);
        r.value.vt = VT_R8;
        r.value.dblVal = ValueAt(first + i);
    }
    return records;
}

OpcBenchResult BenchRemoteRaw(Servers& servers, int repetitions)
{
    const double library = BestCall(repetitions, kRawValues, "raw read, library",
                                    [&] { return servers.host.ReadRaw(servers.hostRaw[0]); });
    const double floor = BestCall(repetitions, kRawValues, "raw read, floor",
                                  [&] { return servers.floor.ReadRaw(servers.floorRaw); });

    // Where the time goes: the floor is the proxy, marshalling and copy; the
    // library's own selection and copy are measured in process.
    std::unique_ptr<COpcHdaItemValues> values = Fill(SeriesRecords(0, kRawSeries));
    OPCHDA_ITEM item = {};
    const ULONGLONG start = kStart + kSecond, end = kStart + (kRawValues + 1) * kSecond;
    const double selection = OpcBenchBest(
        repetitions, [] {}, [&] { values->ReadRaw(start, end, 0, false, 0, item); }, [&] { FreeItem(item); });
    printf("raw read out of process: %.2f ms = marshalling and copy (floor) %.2f ms + selection and copy %.2f ms "
           "+ host call, bridge and lock %.2f ms\n",
           library * 1e3, floor * 1e3, selection * 1e3, (library - floor - selection) * 1e3);
    return OpcBenchResult{"remote raw read 10^4", library, floor, 1.5};
}

// The same processed read through a server object in this process, over the
// benchmark host's handler: the library's whole path without COM.
double ServerObjectProcessed(int repetitions)
{
    SetHistorianHost(&RegisteredHost());
    CInProcessServers inProcess;
    IUnknown* object = nullptr;
    if (FAILED(inProcess.Factory().CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object))))
        return 0.0;
    SetValuesHandler(SeriesValues);
    GetHistorian()->CreateItem(DenseItem(), kDenseHandle);
    double best = 0.0;
    {
        CSession session;
        const OPCHANDLE handle = SUCCEEDED(session.Attach(object)) ? session.Handle(DenseItem()) : 0;
        best = BestCall(repetitions, kIntervals, "processed read, server object",
                        [&] { return session.ReadTimeAverage(handle); });
    }
    object->Release();
    SetValuesHandler(nullptr);
    return best;
}

OpcBenchResult BenchRemoteProcessed(Servers& servers, int repetitions)
{
    const double library = BestCall(repetitions, kIntervals, "processed read, library",
                                    [&] { return servers.host.ReadTimeAverage(servers.hostDense); });
    const double marshalling = BestCall(repetitions, kIntervals, "processed read, floor",
                                        [&] { return servers.floor.ReadTimeAverage(servers.floorRaw); });

    const std::vector<OpcHdaRecord> records = SeriesRecords(0, kDenseValues);
    const ULONGLONG span = static_cast<ULONGLONG>(kDenseValues) * kSecond;
    std::unique_ptr<COpcHdaItemValues> values;
    OPCHDA_ITEM item = {};
    double fill = 0;
    const double inProcess = OpcBenchBest(
        repetitions, [] {},
        [&] {
            COpcBenchTimer filling;
            values = Fill(records);
            fill = filling.Seconds();
            values->CalculateProcessed(kStart, kStart + span, static_cast<LONGLONG>(span / kIntervals),
                                       OPCHDA_TIMEAVERAGE, item, false);
        },
        [&] {
            FreeItem(item);
            values.reset();
        });
    const double serverObject = ServerObjectProcessed(repetitions);
    printf("processed read out of process: %.1f ms; in process %.1f ms (buffer fill %.1f ms, calculation %.1f ms) "
           "+ marshalling floor %.1f ms. Through a server object in process %.1f ms: host calls, paging and "
           "copies %.1f ms; COM and marshalling %.1f ms\n",
           library * 1e3, inProcess * 1e3, fill * 1e3, (inProcess - fill) * 1e3, marshalling * 1e3,
           serverObject * 1e3, (serverObject - inProcess) * 1e3, (library - serverObject) * 1e3);
    return OpcBenchResult{"remote processed 4x10^5 -> 10^4", library, inProcess + marshalling, 1.3};
}

// Seconds for every one of the clients to make its reads, from the common start.
double RunClients(const wchar_t* server, DWORD clients, int reads)
{
    HANDLE ready = CreateSemaphoreW(nullptr, 0, static_cast<LONG>(clients), kReadyName);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, kGoName);
    std::vector<std::unique_ptr<CChildProcess>> processes;
    for (DWORD i = 0; i < clients; ++i)
    {
        const std::wstring arguments = std::wstring(server) + L" " + std::to_wstring(i % kRawItems) + L" " +
                                       std::to_wstring(reads);
        processes.emplace_back(new CChildProcess(L"opc_bench_client", arguments));
    }
    for (DWORD i = 0; i < clients; ++i) WaitForSingleObject(ready, 60000);
    COpcBenchTimer timer;
    SetEvent(go);
    DWORD failed = 0;
    for (const std::unique_ptr<CChildProcess>& process : processes) failed += process->Wait(300000) == 0 ? 0 : 1;
    const double seconds = timer.Seconds();
    if (failed != 0) printf("%lu of %lu %ls clients failed\n", failed, clients, server);
    CloseHandle(go);
    CloseHandle(ready);
    return seconds;
}

void BenchManyClients(std::vector<OpcBenchResult>& results, int reads)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    printf("many clients: %lu cores; other work may load the machine while this runs\n", system.dwNumberOfProcessors);
    printf("%8s %16s %16s %12s %12s\n", "clients", "library reads/s", "floor reads/s", "library x1", "floor x1");
    double single = 0, singleFloor = 0;
    for (DWORD clients : {1u, 2u, 4u, 8u})
    {
        const double perRead = RunClients(L"host", clients, reads) / (clients * reads);
        const double perReadFloor = RunClients(L"floor", clients, reads) / (clients * reads);
        if (clients == 1) single = perRead, singleFloor = perReadFloor;
        printf("%8lu %16.1f %16.1f %12.2f %12.2f\n", clients, 1.0 / perRead, 1.0 / perReadFloor, single / perRead,
               singleFloor / perReadFloor);
        if (clients == 8)
        {
            // 8 clients at least 3x the throughput of one: their time per read a third of one's.
            results.push_back(OpcBenchResult{"remote 8 clients, time per read", perRead, single, 1.0 / 3.0});
        }
    }
}

} // namespace

void BenchRemote(std::vector<OpcBenchResult>& results, bool quick)
{
    Servers servers;
    if (!servers.Connect())
    {
        printf("remote: the benchmark host or the floor server could not be registered or reached\n");
        results.push_back(OpcBenchResult{"remote: servers unreachable", 1.0, 0.0, 1.0});
        return;
    }
    const int repetitions = quick ? 3 : 10;
    results.push_back(BenchRemoteRaw(servers, repetitions));
    results.push_back(BenchRemoteProcessed(servers, quick ? 3 : 8));  // best of several: the floor swings with the load
    BenchManyClients(results, quick ? 10 : 40);
}
