// A host as a customer writes one, run by the integration tests as a real COM
// local server. It links opchda.dll through its import library only.
//
// integration_host (OpcHdaStartThreaded): keeps its own thread, which waits
// for the module's thread to end by itself (a switch, a failed service start)
// or for the test's stop event, on which it ends the module's message loop.
// The process exit code is the module's run result.
//
// integration_host_blocking (OpcHdaStart): hands its thread to the library.
//
// "ExportRegister" or "ExportUnregister" on the command line registers or
// unregisters through the exports instead of starting.
//
// Both write "<process id> <1|0>" to <exe>.pid on start, the second number
// telling whether OpcHdaStartThreaded returned while the module was running.
#include "OpcHdaServer.h"

#include <cstdio>
#include <string>
#include <utility>

namespace {

const WCHAR kStopEventName[] = L"OpcHdaIntegrationHost.Stop";

// Three good values spread over the requested range.
OpcHdaRecord* OPCHDA_CALL Values(DWORD item, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocate,
                                 LONG* count)
{
    if (end < start) std::swap(start, end);
    OpcHdaRecord* records = allocate(3, count);
    if (records == nullptr) return nullptr;
    for (LONG i = 0; i < 3; ++i)
    {
        const ULONGLONG time = start + (end - start) / 2 * static_cast<ULONGLONG>(i);
        records[i].tag = 0xC0;
        records[i].timestamp.dwLowDateTime = static_cast<DWORD>(time);
        records[i].timestamp.dwHighDateTime = static_cast<DWORD>(time >> 32);
        V_VT(&records[i].value) = VT_R8;
        V_R8(&records[i].value) = item * 100.0 + i;
    }
    return records;
}

std::wstring PidFilePath()
{
    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path);
    return text.substr(0, text.find_last_of(L'.')) + L".pid";
}

void WritePidFile(bool runningAfterStart)
{
    char line[64];
    const int length = std::snprintf(line, sizeof(line), "%lu %d", GetCurrentProcessId(), runningAfterStart ? 1 : 0);
    HANDLE file = CreateFileW(PidFilePath().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(file);
}

void Declare()
{
    OpcHdaCreateAttribute(1, VT_BSTR, L"Data Type", L"Data type of the item");
    OpcHdaRegisterValuesHandler(Values);
    OpcHdaInitialize();
    OpcHdaCreateItem(L"Plant.Flow", 1);
    OpcHdaCreateItem(L"Plant.Level", 2);
}

#ifndef OPC_BLOCKING_START
// The module's thread runs its message loop once its queue exists.
bool EndMessageLoop(HANDLE thread)
{
    const DWORD threadId = GetThreadId(thread);
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        if (PostThreadMessageW(threadId, WM_QUIT, 0, 0)) return true;
        if (WaitForSingleObject(thread, 10) == WAIT_OBJECT_0) return true;
    }
    return false;
}
#endif

// "ExportRegister" / "ExportUnregister" anywhere on the command line: the
// installer's way, through the exports, without starting the server.
bool RunInstallerExport()
{
    const std::wstring commandLine = GetCommandLineW();
    if (commandLine.find(L"ExportRegister") != std::wstring::npos) OpcHdaRegister();
    else if (commandLine.find(L"ExportUnregister") != std::wstring::npos) OpcHdaUnregister();
    else return false;
    return true;
}

} // namespace

int main()
{
    Declare();
    if (RunInstallerExport()) return 0;

#ifdef OPC_BLOCKING_START
    WritePidFile(false);
    OpcHdaStart();
    return 0;
#else
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, kStopEventName);
    HANDLE thread = OpcHdaStartThreaded();
    if (thread == nullptr) return 90;
    WritePidFile(WaitForSingleObject(thread, 0) == WAIT_TIMEOUT);

    HANDLE waits[] = { thread, stop };
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, 120000);
    if (woken == WAIT_OBJECT_0 + 1 && !EndMessageLoop(thread)) return 91;
    if (WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0) return 92;

    DWORD exitCode = 93;
    GetExitCodeThread(thread, &exitCode);
    CloseHandle(thread);
    CloseHandle(stop);
    return static_cast<int>(exitCode);
#endif
}
