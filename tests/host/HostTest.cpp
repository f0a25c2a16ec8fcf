// The exports as a host sees them: this executable links opchda.dll through
// its import library and nothing else of the library. The process-wide state
// of the library cannot be reset, so the tests run in the order of a host's
// life: before initialisation, then after it.
#include "OpcHdaServer.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring ExecutableDirectory()
{
    WCHAR path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L"\\/") + 1);
}

// Runs a program of this directory to its end; its exit code, or -1.
int RunHost(const wchar_t* name)
{
    std::wstring command = L"\"" + ExecutableDirectory() + name + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    DWORD exitCode = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &exitCode);
    else TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(exitCode);
}

void WriteConfig(const wchar_t* hostName)
{
    const std::wstring path = ExecutableDirectory() + hostName + L".config.xml";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    const char text[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Configuration/>\n";
    DWORD written = 0;
    WriteFile(file, text, sizeof(text) - 1, &written, nullptr);
    CloseHandle(file);
}

void RemoveConfig(const wchar_t* hostName)
{
    DeleteFileW((ExecutableDirectory() + hostName + L".config.xml").c_str());
}

OpcHdaRecord* OPCHDA_CALL NoValues(DWORD, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator, LONG*)
{
    return nullptr;
}

HRESULT OPCHDA_CALL RefuseUpdates(DWORD, DWORD, ULONGLONG, ULONGLONG, const VARIANT*, DWORD)
{
    return E_NOTIMPL;
}

} // namespace

TEST(HostBeforeInitialize, OnlyDeclarationsAndHandlersTakeEffect)
{
    // Nothing to hold items yet: no item, and a deletion is ignored.
    EXPECT_EQ(nullptr, OpcHdaCreateItem(L"Plant.Early", 1));
    OpcHdaDeleteItem(L"Plant.Early");

    // Attributes may be declared already, also with missing texts.
    OpcHdaCreateAttribute(1, VT_BSTR, L"Data Type", L"Data type of the item");
    OpcHdaCreateAttribute(0x80000001, VT_R8, nullptr, nullptr);

    OpcHdaRegisterValuesHandler(NoValues);
    OpcHdaRegisterAttributesHandler(nullptr);
    OpcHdaRegisterUpdateHandler(RefuseUpdates);
    OpcHdaSetProcessedFixedMode(256);

    // No server to start or register: harmless no-ops.
    OpcHdaRegister();
    OpcHdaUnregister();
    OpcHdaStart();
    EXPECT_EQ(nullptr, OpcHdaStartThreaded());
}

TEST(HostAfterInitialize, ItemsAreDeclaredAndWithdrawn)
{
    OpcHdaInitialize();
    OpcHdaInitialize();   // changes nothing

    OpcHdaItemRef a = OpcHdaCreateItem(L"Plant.Boiler.Temperature", 10);
    OpcHdaItemRef ab = OpcHdaCreateItem(L"Plant.Boiler.Temperature.Setpoint", 11);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, ab);

    // A repeated ID gives a new item; the earlier one stays valid for the host.
    OpcHdaItemRef again = OpcHdaCreateItem(L"Plant.Boiler.Temperature", 12);
    EXPECT_NE(nullptr, again);
    EXPECT_NE(a, again);

    EXPECT_EQ(nullptr, OpcHdaCreateItem(nullptr, 13));
    EXPECT_EQ(nullptr, OpcHdaCreateItem(L"", 14));

    OpcHdaDeleteItem(L"Plant.Boiler.Temperature");
    OpcHdaDeleteItem(L"Plant.Unknown");
    OpcHdaDeleteItem(nullptr);
    OpcHdaDeleteItem(L"");

    // Declaring after a withdrawal works as before.
    EXPECT_NE(nullptr, OpcHdaCreateItem(L"Plant.Boiler.Pressure", 15));
}

TEST(SmallHosts, RunWithAndWithoutAVersionResource)
{
    for (const wchar_t* host : {L"host_versioned", L"host_plain"})
    {
        WriteConfig(host);
        EXPECT_EQ(0, RunHost((std::wstring(host) + L".exe").c_str())) << "with configuration: " << host;

        // Without its configuration file the historian cannot start: the host
        // survives initialisation and simply has nowhere to declare items.
        RemoveConfig(host);
        EXPECT_EQ(1, RunHost((std::wstring(host) + L".exe").c_str())) << "without configuration: " << host;
    }
}
