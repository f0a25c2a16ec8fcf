// One client process of the many-clients benchmark:
//   opc_bench_client.exe host|floor <raw item index> <reads>
// connects, reads once, tells the benchmark it is ready, waits for the start
// signal and makes its raw reads of 10^4 values. Exit code 0 when every read
// returned them all.
#include "remote/OpcBenchRemoteShared.h"

#include <cstdlib>
#include <cstring>

using namespace OpcBenchRemote;

int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    const bool floor = strcmp(argv[1], "floor") == 0;
    const DWORD item = static_cast<DWORD>(atoi(argv[2]));
    const int reads = atoi(argv[3]);
    HANDLE ready = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, kReadyName);
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, kGoName);
    if (ready == nullptr || go == nullptr) return 3;

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int failures = 0;
    {
        CSession session;
        OPCHANDLE handle = 0;
        if (SUCCEEDED(session.Connect(floor ? CLSID_BenchFloor : CLSID_BenchHost)))
            handle = session.Handle(RawItem(item).c_str());
        const bool connected = handle != 0 && session.ReadRaw(handle) == kRawValues;
        ReleaseSemaphore(ready, 1, nullptr);  // the benchmark waits for every client, connected or not
        if (!connected) failures = reads;
        WaitForSingleObject(go, 120000);
        for (int i = 0; connected && i < reads; ++i) failures += session.ReadRaw(handle) == kRawValues ? 0 : 1;
    }
    CoUninitialize();
    CloseHandle(ready);
    CloseHandle(go);
    return failures == 0 ? 0 : 1;
}
