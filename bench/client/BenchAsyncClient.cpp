// One client process of the asynchronous callback benchmark:
//   opc_bench_async_client.exe async|sync <raw item index> <requests> <window>
// connects to the benchmark host, tells the benchmark it is ready, waits for
// the start signal and makes its one-value raw reads: asynchronously with at
// most <window> of them awaiting their callback, or synchronously one after
// the other (the floor). Exit code 0 when every read was answered.
#include "OpcBenchAsyncShared.h"

#include <cstdlib>
#include <cstring>

using namespace OpcBenchAsync;

namespace {

bool RunAsync(CAsyncSession& session, OPCHANDLE handle, ULONG requests, ULONG window)
{
    for (ULONG made = 0; made < requests; ++made)
    {
        // Keep the window full: wait for a callback before going past it.
        if (made >= window && !session.WaitForCallbacks(made - window + 1)) return false;
        if (!session.Request(made + 1, handle, 1)) return false;
    }
    return session.WaitForCallbacks(requests) && session.ValuesReceived() == requests;
}

bool RunSync(CAsyncSession& session, OPCHANDLE handle, ULONG requests)
{
    for (ULONG made = 0; made < requests; ++made)
        if (session.ReadNow(handle, 1) != 1) return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) return 2;
    const bool async = strcmp(argv[1], "async") == 0;
    const DWORD item = static_cast<DWORD>(atoi(argv[2]));
    const ULONG requests = static_cast<ULONG>(atoi(argv[3]));
    const ULONG window = static_cast<ULONG>(atoi(argv[4]));
    HANDLE ready = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, kAsyncReadyName);
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, kAsyncGoName);
    if (ready == nullptr || go == nullptr || window == 0) return 3;

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool answered = false;
    {
        CAsyncSession session;
        const OPCHANDLE handle = SUCCEEDED(session.Connect()) ? session.Handle(RawItem(item).c_str()) : 0;
        ReleaseSemaphore(ready, 1, nullptr);  // the benchmark waits for every client, connected or not
        WaitForSingleObject(go, kPatience);
        if (handle != 0) answered = async ? RunAsync(session, handle, requests, window) : RunSync(session, handle, requests);
    }
    CoUninitialize();
    CloseHandle(ready);
    CloseHandle(go);
    return answered ? 0 : 1;
}
