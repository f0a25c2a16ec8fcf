// The exports as a host sees them: this executable links opchda.dll through
// its import library and nothing else of the library. The process-wide state
// of the library cannot be reset, so the tests run in the order of a host's
// life: before initialisation, after it, then serving.
#include "OpcHdaServer.h"

#include "HostStatus.h"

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
int RunHost(const wchar_t* name, const wchar_t* arguments = L"")
{
    std::wstring command = L"\"" + ExecutableDirectory() + name + L"\" " + arguments;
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

// The small hosts serve under the test host's identity.
void WriteConfig(const wchar_t* hostName)
{
    const std::wstring directory = ExecutableDirectory();
    ASSERT_TRUE(CopyFileW((directory + L"test_host.config.xml").c_str(),
                          (directory + hostName + L".config.xml").c_str(), FALSE));
}

void RemoveConfig(const wchar_t* hostName)
{
    DeleteFileW((ExecutableDirectory() + hostName + L".config.xml").c_str());
}

OpcHdaRecord* OPCHDA_CALL NoValues(DWORD, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator, LONG*)
{
    return nullptr;
}

const DWORD kPatience = 30000;

// What a client of the host's server is told: this process serves and asks
// itself; a small host does the same and leaves the answer in a file.
HostStatus StatusSeenByClientsOf(const std::wstring& hostName)
{
    if (hostName == L"test_host")
    {
        HANDLE moduleThread = OpcHdaStartThreaded();
        EXPECT_NE(nullptr, moduleThread);
        if (moduleThread == nullptr) return HostStatus();
        const HostStatus status = QueryOwnServerStatus(kPatience);
        EXPECT_TRUE(EndOwnServer(moduleThread, kPatience));
        CloseHandle(moduleThread);
        return status;
    }

    WriteConfig(hostName.c_str());
    const std::wstring statusFile = ExecutableDirectory() + hostName + L".status";
    DeleteFileW(statusFile.c_str());
    HostStatus status;
    EXPECT_EQ(0, RunHost((hostName + L".exe").c_str(), L"status"));
    EXPECT_TRUE(LoadHostStatus(statusFile, status));
    DeleteFileW(statusFile.c_str());
    RemoveConfig(hostName.c_str());
    return status;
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

TEST(HostServing, ClientsSeeTheVersionResourceOfTheHostExecutable)
{
    // The version is the fixed file version with each part cut to 8 bits and
    // the revision folded into the build; the vendor is the FileDescription.
    struct Expected
    {
        const wchar_t* host;
        const wchar_t* version;
        const wchar_t* vendor;
    };
    const Expected hosts[] = {
        { L"test_host", L"2.5.703", L"Test host of the OPC HDA server library" },  // 2.5.7.3
        { L"host_versioned", L"1.0.4401", L"Versioned small host" },               // 1.0.300.1: 300 -> 44
        { L"host_plain", L"0.0.0", L"Unknown" },                                   // no version resource
    };
    for (const Expected& expected : hosts)
    {
        SCOPED_TRACE(testing::Message() << "host: " << expected.host);
        const HostStatus status = StatusSeenByClientsOf(expected.host);
        ASSERT_EQ(S_OK, status.result);
        EXPECT_EQ(OPCHDA_UP, status.state);
        EXPECT_EQ(std::wstring(expected.version), status.VersionText());
        EXPECT_TRUE(status.hasVendor);
        EXPECT_EQ(std::wstring(expected.vendor), status.vendor);
    }
}
