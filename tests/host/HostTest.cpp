// The exports as a host sees them: this executable links opchda.dll through
// its import library and nothing else of the library. The process-wide state
// of the library cannot be reset, so the tests run in the order of a host's
// life: before initialisation, after it, then serving.
#include "OpcHdaServer.h"

#include "HostStatus.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::wstring ExecutableDirectory()
{
    WCHAR path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L"\\/") + 1);
}

struct CloseHandleRef
{
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
typedef std::unique_ptr<void, CloseHandleRef> HandleRef;

// The file's bytes; "(missing)" when it cannot be read.
std::string ReadBytes(const std::wstring& path)
{
    HandleRef file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return "(missing)";
    std::string bytes(GetFileSize(file.get(), nullptr), '\0');
    DWORD read = 0;
    if (!bytes.empty()) ReadFile(file.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr);
    bytes.resize(read);
    return bytes;
}

// The file's UTF-8 as UTF-16.
std::wstring ReadUtf8File(const std::wstring& path)
{
    const std::string bytes = ReadBytes(path);
    std::wstring text(bytes.size(), L'\0');
    text.resize(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0],
                                    static_cast<int>(text.size())));
    return text;
}

// Runs a program of this directory to its end; its exit code, or -1. With
// errors, what it wrote on standard error.
int RunHost(const wchar_t* name, const wchar_t* arguments = L"", std::wstring* errors = nullptr)
{
    std::wstring command = L"\"" + ExecutableDirectory() + name + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    const std::wstring errorPath = ExecutableDirectory() + name + L".stderr";
    HandleRef errorFile;
    if (errors != nullptr)
    {
        SECURITY_ATTRIBUTES inherited = { sizeof(inherited), nullptr, TRUE };
        errorFile.reset(CreateFileW(errorPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (errorFile.get() == INVALID_HANDLE_VALUE) return -1;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = errorFile.get();
    }
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, errors != nullptr, 0, nullptr, nullptr, &startup,
                        &process))
        return -1;
    DWORD exitCode = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &exitCode);
    else TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (errors != nullptr)
    {
        errorFile.reset();
        *errors = ReadUtf8File(errorPath);
        DeleteFileW(errorPath.c_str());
    }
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

    // No server to start or register: nothing happens, and the host is told.
    EXPECT_EQ(E_UNEXPECTED, OpcHdaRegister());
    EXPECT_EQ(E_UNEXPECTED, OpcHdaUnregister());
    EXPECT_EQ(E_UNEXPECTED, OpcHdaStart());
    EXPECT_EQ(nullptr, OpcHdaStartThreaded());
}

TEST(HostAfterInitialize, ItemsAreDeclaredAndWithdrawn)
{
    EXPECT_EQ(0, OpcHdaInitialize());
    EXPECT_EQ(0, OpcHdaInitialize());   // changes nothing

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

        // Without its configuration file the library cannot serve: the host
        // is told so by OpcHdaInitialize and exits with its code.
        RemoveConfig(host);
        EXPECT_EQ(OPCHDA_E_CONFIGURATION, RunHost((std::wstring(host) + L".exe").c_str()))
            << "without configuration: " << host;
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

// ---- configuration files that cannot name the server ----------------------------

namespace {

const wchar_t kTestClass[] = L"{2DD85240-5C47-41A5-BB1F-1F19719330D7}";  // test_host.config.xml
const wchar_t kTestAppId[] = L"{DFCAE933-CB7A-41AC-9DD5-9D40E2EF1446}";
const wchar_t kForeignClass[] = L"{6E0A1C52-7B19-4F7C-9E3A-5D2B8C4F1A07}";  // only in the refused files
const wchar_t kBuiltInClass[] = L"{5182A8A0-39C2-4E2F-967A-6CA87D353519}";

std::wstring ReadRegistryText(const std::wstring& key, const wchar_t* value = nullptr)
{
    wchar_t text[512] = {};
    DWORD size = sizeof(text) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return L"(missing)";
    return text;
}

bool KeyExists(const std::wstring& key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}

bool WriteBytes(const std::wstring& path, const std::string& bytes)
{
    HandleRef file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    return file.get() != INVALID_HANDLE_VALUE &&
           WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// A SelfRegInfo section with the required fields, less the one named.
std::string Section(const char* without = "")
{
    const char* fields[][2] = {
        { "VendorName", "Acme" },
        { "ApplicationName", "AcmeHistorian" },
        { "AppID", "{6E0A1C52-7B19-4F7C-9E3A-5D2B8C4F1A08}" },
        { "ClassName", "Historian" },
        { "CLSID", "{6E0A1C52-7B19-4F7C-9E3A-5D2B8C4F1A07}" },
    };
    std::string text = "<SelfRegInfo>\n";
    for (const auto& field : fields)
        if (std::string(field[0]) != without)
            text += std::string("    <") + field[0] + ">" + field[1] + "</" + field[0] + ">\n";
    return text + "  </SelfRegInfo>";
}

std::string Configuration(const std::string& content)
{
    return "<?xml version=\"1.0\"?>\n<Configuration>\n  " + content + "\n</Configuration>\n";
}

// The test host's registration, as the good file made it.
void ExpectTestHostRegistered(const std::wstring& context)
{
    const std::wstring classKey = std::wstring(L"CLSID\\") + kTestClass;
    EXPECT_EQ(L"\"" + ExecutableDirectory() + L"host_plain.exe\"", ReadRegistryText(classKey + L"\\LocalServer32"))
        << context;
    EXPECT_EQ(kTestClass, ReadRegistryText(L"OpcHdaTest.Host\\CLSID")) << context;
    EXPECT_EQ(kTestAppId, ReadRegistryText(L"AppID\\host_plain.exe")) << context;
    EXPECT_EQ(kTestAppId, ReadRegistryText(L"AppID\\host_plain.exe", L"AppID")) << context;
    EXPECT_TRUE(KeyExists(std::wstring(L"AppID\\") + kTestAppId)) << context;
}

// Nothing of the identities a refused file might have lent the host.
void ExpectNothingElseRegistered(const std::wstring& context)
{
    EXPECT_FALSE(KeyExists(std::wstring(L"CLSID\\") + kForeignClass)) << context;
    EXPECT_FALSE(KeyExists(L"Acme.Historian")) << context;
    EXPECT_EQ(std::wstring::npos,
              ReadRegistryText(std::wstring(L"CLSID\\") + kBuiltInClass + L"\\LocalServer32").find(L"host_plain"))
        << context;
}

} // namespace

// Installer and server starts with a file that cannot name the server: each
// exits with OPCHDA_E_CONFIGURATION, names the file and what is wrong with it
// on standard error, registers and unregisters nothing, and leaves the file
// byte for byte as it was.
TEST(HostConfiguration, ABrokenFileStopsEveryStartWithItsReason)
{
    const std::wstring configPath = ExecutableDirectory() + L"host_plain.config.xml";
    // A good registration first: a broken file must not remove it either.
    WriteConfig(L"host_plain");
    ASSERT_EQ(S_OK, RunHost(L"host_plain.exe", L"-regserver"));
    ExpectTestHostRegistered(L"registered");

    struct Case { const char* name; const char* file; std::string text; const wchar_t* problem; };
    const Case cases[] = {
        { "missing", nullptr, "", L"does not exist" },
        { "not well-formed", "", Configuration(Section()).substr(0, 80), L"is not well-formed XML" },
        { "foreign root", "", "<Settings>" + Section() + "</Settings>",
          L"its root element is <Settings>, where <Configuration> is expected" },
        { "empty foreign root", "", "<?xml version=\"1.0\"?>\n<Settings/>\n", L"its root element is <Settings>" },
        { "no section", "", Configuration("<Plant/>"), L"has no SelfRegInfo section" },
        { "no VendorName", "", Configuration(Section("VendorName")), L"VendorName is missing" },
        { "no AppID", "", Configuration(Section("AppID")), L"AppID is missing" },
        { "no ClassName", "", Configuration(Section("ClassName")), L"ClassName is missing" },
        { "no CLSID", "", Configuration(Section("CLSID")), L"CLSID is missing" },
    };
    for (const Case& c : cases)
    {
        for (const wchar_t* command : { L"-regserver", L"-unregserver", L"start" })
        {
            const std::wstring context = std::wstring(c.name, c.name + strlen(c.name)) + L", " + command;
            if (c.file == nullptr) DeleteFileW(configPath.c_str());
            else ASSERT_TRUE(WriteBytes(configPath, c.text));

            std::wstring errors;
            EXPECT_EQ(OPCHDA_E_CONFIGURATION, RunHost(L"host_plain.exe", command, &errors)) << context;
            EXPECT_NE(std::wstring::npos, errors.find(L"\"" + configPath + L"\"")) << context << L": " << errors;
            EXPECT_NE(std::wstring::npos, errors.find(c.problem)) << context << L": " << errors;
            EXPECT_EQ(c.file == nullptr ? std::string("(missing)") : c.text, ReadBytes(configPath)) << context;
            ExpectTestHostRegistered(context);
            ExpectNothingElseRegistered(context);
        }
    }

    // With its file back, the host unregisters all of its own.
    WriteConfig(L"host_plain");
    EXPECT_EQ(S_OK, RunHost(L"host_plain.exe", L"-unregserver"));
    for (const std::wstring& key : { std::wstring(L"CLSID\\") + kTestClass, std::wstring(L"OpcHdaTest.Host"),
                                     std::wstring(L"AppID\\host_plain.exe"), std::wstring(L"AppID\\") + kTestAppId })
        EXPECT_FALSE(KeyExists(key)) << key;
    RemoveConfig(L"host_plain");
}

namespace {

struct CloseServiceRef
{
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
typedef std::unique_ptr<SC_HANDLE__, CloseServiceRef> ServiceRef;

} // namespace

// Started by the service control manager, a host whose file cannot name the
// server tells the manager why it stopped: the failure is the service's exit
// code (the message goes to the Application event log as well).
TEST(HostConfiguration, AServiceWithABrokenFileStopsWithTheFailure)
{
    const wchar_t kService[] = L"OpcHdaBrokenConfigurationTest";
    RemoveConfig(L"host_plain");
    ServiceRef manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager);
    const std::wstring binary = L"\"" + ExecutableDirectory() + L"host_plain.exe\"";
    ServiceRef service(CreateServiceW(manager.get(), kService, kService, SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                      binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service);

    StartServiceW(service.get(), 0, nullptr);  // may report the early stop as a failure of its own
    SERVICE_STATUS status = {};
    for (int attempt = 0; attempt < 300; ++attempt)
    {
        if (QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_STOPPED &&
            status.dwWin32ExitCode != 0)
            break;
        Sleep(50);
    }
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status.dwCurrentState);
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_CONFIGURATION), status.dwWin32ExitCode);
    DeleteService(service.get());
}
