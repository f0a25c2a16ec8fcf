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
// Items: Plant.Flow (1), Plant.Level (2), Line_Pump_Speed (3), Line_Pump_Power
// (4), Line_Tank (5), all serving one fixed series; item 3 also has an
// attribute history. No update handler: every edit fails with E_NOTIMPL.
//
// Both write "<process id> <1|0>" to <exe>.pid on start, the second number
// telling whether OpcHdaStartThreaded returned while the module was running.
#include "OpcHdaServer.h"

#include <cstdio>
#include <string>

namespace {

const WCHAR kStopEventName[] = L"OpcHdaIntegrationHost.Stop";

// The host's history, the same for every request so clients can assert it
// exactly: five values ten seconds apart from 2020-01-01 00:00:00 UTC, item
// handle * 100 + index, with good, uncertain and bad qualities. The whole
// series is served whatever the range; the library selects from it.
const ULONGLONG kSeriesStart = 132223104000000000ULL;
const ULONGLONG kTenSeconds = 100000000ULL;
const DWORD kSeriesQualities[] = { 0xC0, 0xC0, 0x40, 0x00, 0xC0 };
const LONG kSeriesLength = 5;

void SetRecordTime(OpcHdaRecord& record, ULONGLONG time)
{
    record.timestamp.dwLowDateTime = static_cast<DWORD>(time);
    record.timestamp.dwHighDateTime = static_cast<DWORD>(time >> 32);
}

OpcHdaRecord* OPCHDA_CALL Values(DWORD item, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator allocate, LONG* count)
{
    OpcHdaRecord* records = allocate(kSeriesLength, count);
    if (records == nullptr) return nullptr;
    for (LONG i = 0; i < kSeriesLength; ++i)
    {
        records[i].tag = kSeriesQualities[i];
        SetRecordTime(records[i], kSeriesStart + kTenSeconds * static_cast<ULONGLONG>(i));
        V_VT(&records[i].value) = VT_R8;
        V_R8(&records[i].value) = item * 100.0 + i;
    }
    return records;
}

// A little attribute history for item 3 only: its description an hour before
// the series and again 15 s into it, and its data type an hour before.
const DWORD kAttributeDataType = 1;
const DWORD kAttributeDescription = 2;
const DWORD kAttributeItemId = 13;
const DWORD kItemWithHistory = 3;

// The texts stay alive for the process: the library copies the VARIANTs but
// never clears them (they stay the host's).
BSTR DescriptionText(int index)
{
    static BSTR texts[] = { SysAllocString(L"Speed of the pump"), SysAllocString(L"Pump speed (rpm)") };
    return texts[index];
}

OpcHdaRecord* OPCHDA_CALL Attributes(DWORD item, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator allocate, LONG* count)
{
    if (item != kItemWithHistory) return allocate(0, count);
    OpcHdaRecord* records = allocate(3, count);
    if (records == nullptr) return nullptr;
    const ULONGLONG anHourBefore = kSeriesStart - 36000000000ULL;
    records[0].tag = kAttributeDataType;
    SetRecordTime(records[0], anHourBefore);
    V_VT(&records[0].value) = VT_I2;
    V_I2(&records[0].value) = VT_R8;
    records[1].tag = kAttributeDescription;
    SetRecordTime(records[1], anHourBefore);
    V_VT(&records[1].value) = VT_BSTR;
    V_BSTR(&records[1].value) = DescriptionText(0);
    records[2].tag = kAttributeDescription;
    SetRecordTime(records[2], kSeriesStart + kTenSeconds * 3 / 2);
    V_VT(&records[2].value) = VT_BSTR;
    V_BSTR(&records[2].value) = DescriptionText(1);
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
    OpcHdaCreateAttribute(kAttributeDataType, VT_I2, L"Data Type", L"Data type of the item");
    OpcHdaCreateAttribute(kAttributeDescription, VT_BSTR, L"Description", L"What the item measures");
    OpcHdaCreateAttribute(kAttributeItemId, VT_BSTR, L"ItemID", L"The item's ID");
    OpcHdaRegisterValuesHandler(Values);
    OpcHdaRegisterAttributesHandler(Attributes);
    OpcHdaInitialize();
    OpcHdaCreateItem(L"Plant.Flow", 1);
    OpcHdaCreateItem(L"Plant.Level", 2);
    OpcHdaCreateItem(L"Line_Pump_Speed", 3);
    OpcHdaCreateItem(L"Line_Pump_Power", 4);
    OpcHdaCreateItem(L"Line_Tank", 5);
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
