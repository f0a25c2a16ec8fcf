// The server process as clients and installers meet it: the test hosts register
// and unregister themselves by command line, COM launches them as local servers
// for clients of this process, and the configuration file beside them decides
// their identity from the second start on.
#include "com/OpcComModule.h"
#include "com/OpcRegistry.h"
#include "foundation/OpcComPtr.h"
#include "foundation/OpcSelfRegInfo.h"
#include "foundation/OpcXmlDocument.h"

#include "IntegrationSupport.h"
#include "ModuleTestSupport.h"
#include "OpcHdaDefs.h"
#include "opchda.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace OpcIntegrationTest;
using namespace OpcModuleTest;

namespace {

// Identity the host falls back on when its configuration names none. It has to be the text form of
// CLSID_OpcHdaServer: one test resolves the registered ProgID and compares the result with that
// constant.
const WCHAR kBuiltInClsid[] = L"{5182A8A0-39C2-4E2F-967A-6CA87D353519}";
const WCHAR kBuiltInAppId[] = L"{291A76EB-0025-4AEC-95DF-DF1B59FE16B5}";
// Category key expected below the class's "Implemented Categories", whichever identity the class
// is registered under.
const WCHAR kHdaCategory[] = L"{7DE5B060-E089-11D2-A5E6-000086339399}";

// The identity a configuration file gives the host from its second start on.
const WCHAR kCustomClsid[] = L"{C4D5E6F7-1111-4A2B-8C3D-4E5F60718293}";
const WCHAR kCustomAppId[] = L"{C4D5E6F7-2222-4A2B-8C3D-4E5F60718293}";

// Joins the section as plain text without XML escaping, so the arguments must hold no markup
// characters such as & or <. Vendor, class name and version become the ProgID:
// "IntegrationVendor", "IntegrationHistorian" and "7" register as
// IntegrationVendor.IntegrationHistorian.7.
std::string SelfRegSection(const char* vendor, const char* className, const char* version, const WCHAR* appId,
                           const WCHAR* clsid)
{
    // Cuts each wide character down to one char, which keeps the text only if it is ASCII, as GUID
    // texts are.
    auto narrow = [](const WCHAR* text) { return std::string(text, text + wcslen(text)); };
    return std::string("<SelfRegInfo>") + "<VendorName>" + vendor + "</VendorName>" +
           "<ApplicationName>IntegrationApp</ApplicationName>" +
           "<ApplicationDescription>Integration test historian</ApplicationDescription>" + "<AppID>" +
           narrow(appId) + "</AppID>" + "<ClassName>" + className + "</ClassName>" +
           "<ClassDescription>Integration historian class</ClassDescription>" + "<ClassVersion>" + version +
           "</ClassVersion>" + "<CLSID>" + narrow(clsid) + "</CLSID>" + "</SelfRegInfo>";
}

// The host's answer to a client: a status and a handle for a declared item.
void ExpectServing(IOPCHDA_Server* server)
{
    // Starts at a value other than the expected one, so OPCHDA_UP can only come from the server's
    // answer.
    OPCHDA_SERVERSTATUS status = OPCHDA_INDETERMINATE;
    FILETIME* now = nullptr;
    FILETIME* started = nullptr;
    WORD major = 0, minor = 0, build = 0;
    DWORD maxValues = 0;
    LPWSTR statusText = nullptr;
    LPWSTR vendor = nullptr;
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_EQ(S_OK, server->GetHistorianStatus(&status, &now, &started, &major, &minor, &build, &maxValues,
                                               &statusText, &vendor));
    EXPECT_EQ(OPCHDA_UP, status);
    // Out buffers belong to the caller. CoTaskMemFree ignores null, so a string the server left
    // out needs no check.
    CoTaskMemFree(now);
    CoTaskMemFree(started);
    CoTaskMemFree(statusText);
    CoTaskMemFree(vendor);

    // One item the host declares and one it does not: the call as a whole then gives S_FALSE, and
    // the errors array tells the two apart by position.
    LPWSTR ids[] = { const_cast<LPWSTR>(L"Plant.Flow"), const_cast<LPWSTR>(L"Plant.Unknown") };
    OPCHANDLE clients[] = { 1, 2 };
    OPCHANDLE* handles = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, server->GetItemHandles(2, ids, clients, &handles, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_NE(0u, handles[0]);
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, errors[1]);
    CoTaskMemFree(handles);
    CoTaskMemFree(errors);
}

// CLSCTX_LOCAL_SERVER alone rules out an in-process object, so a success means the calls really
// cross into another process. An interface already held in server is released first.
HRESULT CreateServer(const CLSID& clsid, COpcComPtr<IOPCHDA_Server>& server)
{
    return CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCHDA_Server,
                            reinterpret_cast<void**>(server.ReleaseAndGetAddressOf()));
}

// The text must be a well-formed GUID in braces, as the outcome of the parse is not passed on to
// the caller.
CLSID ClsidOf(const WCHAR* text)
{
    CLSID clsid = GUID_NULL;
    COpcSharedString(text).ParseGuid(clsid);
    return clsid;
}

// Gives each test a registered proxy, configuration files without an identity and an unset stop
// event, and afterwards ends a leftover host and unregisters both programs. The tests share the
// registry, the files beside the hosts and a named event, so they must not run at the same time as
// each other.
class ServerProcessTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // A failed load leaves null here, which SetUp then reports as a failure of each test.
        s_proxy = LoadLibraryW((BinaryDirectory() + L"opchda_ps.dll").c_str());
    }

    static void TearDownTestSuite()
    {
        if (s_proxy != nullptr) FreeLibrary(s_proxy);
    }

    void SetUp() override
    {
        // The proxy/stub DLL carries the OPC HDA interfaces across the process boundary.
        ASSERT_NE(nullptr, s_proxy);
        using Entry = HRESULT(STDAPICALLTYPE*)();
        // DllRegisterServer takes no arguments and returns an HRESULT; the STDAPICALLTYPE in the
        // alias has to match the export's calling convention.
        auto registerProxy = reinterpret_cast<Entry>(GetProcAddress(s_proxy, "DllRegisterServer"));
        ASSERT_NE(nullptr, registerProxy);
        ASSERT_EQ(S_OK, registerProxy());

        // A pid file left by an earlier run would name a process of that run instead of the one
        // this test launches.
        DeleteFileW(PidPath(L"integration_host").c_str());
        // Manual reset, initially unset: once set it stays set, so a host that starts waiting late
        // still sees the request. The host creates the event by name as well and gets this same
        // object while the handle here is open.
        m_stop = CreateEventW(nullptr, TRUE, FALSE, kStopEventName);
        ASSERT_NE(nullptr, m_stop);
        // Without a SelfRegInfo section the host starts with its built-in identity and writes the
        // section itself. Skipping this reset would carry one test's identity into the next, for
        // example the custom CLSID.
        ASSERT_TRUE(WriteFileText(ConfigPath(L"integration_host"), "<?xml version=\"1.0\"?>\n<Configuration/>\n"));
        ASSERT_TRUE(
            WriteFileText(ConfigPath(L"integration_host_blocking"), "<?xml version=\"1.0\"?>\n<Configuration/>\n"));
    }

    void TearDown() override
    {
        // A host that a failed test left serving ends now, by request or by force.
        if (m_stop != nullptr)
        {
            // Setting the event before looking for the host also reaches one that has not written
            // its pid file yet.
            SetEvent(m_stop);
            CLaunchedHost leftOver(L"integration_host");
            if (leftOver.Found()) leftOver.Stop(m_stop);
        }
        // Runs after the leftover host has ended and while the test's configuration file is still
        // in place, because that file decides which identity is unregistered. The results are not
        // checked: a test that passed has often unregistered already.
        RunHost(L"integration_host", L"-unregserver");
        RunHost(L"integration_host_blocking", L"-unregserver");
        CloseHandle(m_stop);
    }

    // Covers the keys both host programs have in common. The AppID key named after the executable
    // differs between them, so the tests check it themselves.
    static void ExpectBuiltInRegistrationGone()
    {
        for (const std::wstring& key :
             { std::wstring(L"CLSID\\") + kBuiltInClsid, std::wstring(L"AppID\\") + kBuiltInAppId,
               std::wstring(L"UnknownVendor.QuenbyOPCHDA"),
               std::wstring(L"UnknownVendor.QuenbyOPCHDA.1") })
            EXPECT_FALSE(KeyExists(key)) << key;
    }

    // Stays null if SetUp fails before creating the event; TearDown runs even then, hence its null
    // check.
    HANDLE m_stop = nullptr;
    static HMODULE s_proxy;
};

HMODULE ServerProcessTest::s_proxy = nullptr;

} // namespace

// The switches are spelled "-RegServer" here and "/unregserver" below, unlike in the other tests,
// so that both prefixes and mixed case are covered.
TEST_F(ServerProcessTest, RegserverWritesTheRegistryKeyByKeyAndUnregserverRemovesIt)
{
    // The process exit code is the module's run result, so the unsigned code is cast back to an
    // HRESULT before comparing.
    ASSERT_EQ(S_OK, static_cast<HRESULT>(RunHost(L"integration_host", L"-RegServer")));

    const std::wstring classKey = std::wstring(L"CLSID\\") + kBuiltInClsid;
    const std::wstring appKey = std::wstring(L"AppID\\") + kBuiltInAppId;
    // Each row is a key, a value name with null for the key's default value, and the expected
    // text. The server path is expected in quotes, which keeps a path with spaces in one piece.
    ExpectRegistryRows({
        { L"AppID\\integration_host.exe", nullptr, kBuiltInAppId },
        { appKey, nullptr, L"Nondescript" },
        { classKey, nullptr, L"OPC Historical Data Access 1.20 Server" },
        { classKey, L"AppID", kBuiltInAppId },
        { classKey + L"\\ProgID", nullptr, L"UnknownVendor.QuenbyOPCHDA.1" },
        { classKey + L"\\VersionIndependentProgID", nullptr, L"UnknownVendor.QuenbyOPCHDA" },
        { classKey + L"\\LocalServer32", nullptr, L"\"" + HostPath(L"integration_host") + L"\"" },
        { classKey + L"\\LocalServer32", L"ThreadingModel", L"Free" },
        { L"UnknownVendor.QuenbyOPCHDA.1", nullptr, L"OPC Historical Data Access 1.20 Server" },
        { L"UnknownVendor.QuenbyOPCHDA.1\\CLSID", nullptr, kBuiltInClsid },
        { L"UnknownVendor.QuenbyOPCHDA", nullptr, L"OPC Historical Data Access 1.20 Server" },
        { L"UnknownVendor.QuenbyOPCHDA\\CLSID", nullptr, kBuiltInClsid },
        { L"UnknownVendor.QuenbyOPCHDA\\CurVer", nullptr, L"UnknownVendor.QuenbyOPCHDA.1" },
    });
    EXPECT_TRUE(KeyExists(classKey + L"\\Implemented Categories\\" + kHdaCategory));
    // No LocalService value means COM launches the program itself instead of starting a service.
    // AuthenticationLevel is absent too, as this configuration does not set AllowEveryoneAccess;
    // the test with a custom identity sets it and expects RPC_C_AUTHN_LEVEL_NONE.
    EXPECT_EQ(L"(missing)", Read(appKey, L"LocalService"));
    EXPECT_EQ(0xFFFFFFFFu, ReadDword(appKey, L"AuthenticationLevel"));

    // The first start wrote the self-registration section with the built-in identity.
    COpcXmlDocument document;
    ASSERT_TRUE(document.Load(COpcSharedString(ConfigPath(L"integration_host").c_str())));
    COpcSelfRegInfo written;
    ASSERT_TRUE(written.Read(COpcSelfRegInfo::FindSection(document.GetRoot())));
    EXPECT_EQ(COpcSharedString(L"UnknownVendor"), written.vendorName);
    EXPECT_EQ(COpcSharedString(L"QuenbyOPCHDA"), written.className);
    EXPECT_EQ(COpcSharedString(L"1"), written.classVersion);
    EXPECT_EQ(COpcSharedString(kBuiltInClsid), COpcSharedString(written.clsid));

    // This second start reads the section written by the first, so it also shows that the written
    // identity leads back to the same keys.
    EXPECT_EQ(S_OK, static_cast<HRESULT>(RunHost(L"integration_host", L"/unregserver")));
    ExpectBuiltInRegistrationGone();
    EXPECT_FALSE(KeyExists(std::wstring(L"AppID\\integration_host.exe")));
}

TEST_F(ServerProcessTest, ClientsActivateTheLocalServerByClsidAndProgId)
{
    ASSERT_EQ(S_OK, static_cast<HRESULT>(RunHost(L"integration_host", L"-regserver")));

    COpcComPtr<IOPCHDA_Server> byClsid;
    ASSERT_EQ(S_OK, CreateServer(CLSID_OpcHdaServer, byClsid));
    // Goes through the version-independent ProgID, whose CLSID key has to lead to the same class
    // as the constant.
    CLSID fromProgId = GUID_NULL;
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"UnknownVendor.QuenbyOPCHDA", &fromProgId));
    EXPECT_TRUE(IsEqualGUID(CLSID_OpcHdaServer, fromProgId));
    COpcComPtr<IOPCHDA_Server> byProgId;
    ASSERT_EQ(S_OK, CreateServer(fromProgId, byProgId));

    // Both clients and the host's kept server object share the one historian.
    ExpectServing(byClsid.Get());
    ExpectServing(byProgId.Get());
    // Letting go of one client must not take the server away from the other.
    byClsid.Reset();
    ExpectServing(byProgId.Get());
    byProgId.Reset();

    CLaunchedHost host(L"integration_host");
    ASSERT_TRUE(host.Found());
    // The host writes 1 to its pid file only if the module's thread was still running when
    // OpcHdaStartThreaded had returned.
    EXPECT_TRUE(host.RunningAfterStart()) << "OpcHdaStartThreaded returns while the module runs";
    // Gives a host that would quit on its last client's release the time to do so; checked at
    // once, it would still look alive.
    Sleep(200);
    EXPECT_TRUE(host.IsAlive()) << "the kept server object keeps the server up without clients";

    // The module's thread ends with its loop, and the host with it.
    EXPECT_EQ(0u, host.Stop(m_stop));
}

TEST_F(ServerProcessTest, TheConfigurationFileNamesTheServerFromTheNextStartOn)
{
    // Has to be written before the registration run, since the host reads its identity when it
    // starts.
    ASSERT_TRUE(WriteFileText(ConfigPath(L"integration_host"),
                  "<Configuration AllowEveryoneAccess=\"TRUE\">" +
                      SelfRegSection("IntegrationVendor", "IntegrationHistorian", "7", kCustomAppId, kCustomClsid) +
                      "</Configuration>"));
    ASSERT_EQ(S_OK, static_cast<HRESULT>(RunHost(L"integration_host", L"-regserver")));

    const std::wstring classKey = std::wstring(L"CLSID\\") + kCustomClsid;
    const std::wstring appKey = std::wstring(L"AppID\\") + kCustomAppId;
    // The class description becomes the default value of the CLSID key, the application
    // description that of the AppID key.
    EXPECT_EQ(L"Integration historian class", Read(classKey));
    EXPECT_EQ(kCustomAppId, Read(classKey, L"AppID"));
    EXPECT_EQ(L"Integration test historian", Read(appKey));
    EXPECT_EQ(kCustomAppId, Read(L"AppID\\integration_host.exe"));
    EXPECT_EQ(kCustomClsid, Read(L"IntegrationVendor.IntegrationHistorian.7\\CLSID"));
    EXPECT_EQ(L"IntegrationVendor.IntegrationHistorian.7", Read(L"IntegrationVendor.IntegrationHistorian\\CurVer"));
    EXPECT_TRUE(KeyExists(classKey + L"\\Implemented Categories\\" + kHdaCategory));
    EXPECT_EQ(static_cast<DWORD>(RPC_C_AUTHN_LEVEL_NONE), ReadDword(appKey, L"AuthenticationLevel"));
    // The configured identity must replace the built-in one, not be registered beside it.
    ExpectBuiltInRegistrationGone();

    // COM launches the host for the configured class, which it now serves.
    DeleteFileW(PidPath(L"integration_host").c_str());
    // The registration run left a pid file of its own. With that deleted above, the host found
    // below is the one COM launches here.
    CLSID fromProgId = GUID_NULL;
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"IntegrationVendor.IntegrationHistorian", &fromProgId));
    EXPECT_TRUE(IsEqualGUID(ClsidOf(kCustomClsid), fromProgId));
    COpcComPtr<IOPCHDA_Server> server;
    ASSERT_EQ(S_OK, CreateServer(fromProgId, server));
    ExpectServing(server.Get());
    // Released while the host still runs, as the proxy's last call has to reach a living process.
    server.Reset();
    CLaunchedHost host(L"integration_host");
    ASSERT_TRUE(host.Found());
    EXPECT_EQ(0u, host.Stop(m_stop));

    EXPECT_EQ(S_OK, static_cast<HRESULT>(RunHost(L"integration_host", L"-unregserver")));
    for (const std::wstring& key : { classKey, appKey, std::wstring(L"IntegrationVendor.IntegrationHistorian"),
                                     std::wstring(L"IntegrationVendor.IntegrationHistorian.7") })
        EXPECT_FALSE(KeyExists(key)) << key;
    EXPECT_FALSE(KeyExists(std::wstring(L"AppID\\integration_host.exe")));
}

TEST_F(ServerProcessTest, ServiceSwitchRegistersTheServiceAndAPlainStartThenNeedsTheServiceManager)
{
    ASSERT_EQ(S_OK, static_cast<HRESULT>(RunHost(L"integration_host", L"-service")));
    const std::wstring appKey = std::wstring(L"AppID\\") + kBuiltInAppId;
    // LocalService makes COM start the named service for an activation, and ServiceParameters is
    // the command line it passes along.
    EXPECT_EQ(L"UnknownApplication", Read(appKey, L"LocalService"));
    EXPECT_EQ(L"-Service", Read(appKey, L"ServiceParameters"));
    std::wstring binaryPath;
    ASSERT_TRUE(ServiceExists(L"UnknownApplication", &binaryPath));
    EXPECT_EQ(L"\"" + HostPath(L"integration_host") + L"\"", binaryPath);

    // Not started by the service control manager: the dispatcher fails and the run returns -1.
    EXPECT_EQ(0xFFFFFFFFu, RunHost(L"integration_host", L""));

    EXPECT_EQ(S_OK, static_cast<HRESULT>(RunHost(L"integration_host", L"-unregserver")));
    // The service must be gone as well as the keys; an entry left behind would make the next
    // registration meet an existing service.
    EXPECT_FALSE(ServiceExists(L"UnknownApplication", &binaryPath));
    ExpectBuiltInRegistrationGone();
    EXPECT_FALSE(KeyExists(std::wstring(L"AppID\\integration_host.exe")));
}

TEST_F(ServerProcessTest, TheBlockingStartRegistersAndReturns)
{
    // This host returns 0 after OpcHdaStart whatever happened inside, so the registry reads below
    // are the real check.
    EXPECT_EQ(0u, RunHost(L"integration_host_blocking", L"-regserver"));
    EXPECT_EQ(L"\"" + HostPath(L"integration_host_blocking") + L"\"",
              Read(std::wstring(L"CLSID\\") + kBuiltInClsid + L"\\LocalServer32"));
    EXPECT_EQ(kBuiltInAppId, Read(L"AppID\\integration_host_blocking.exe"));

    EXPECT_EQ(0u, RunHost(L"integration_host_blocking", L"-unregserver"));
    EXPECT_FALSE(KeyExists(std::wstring(L"CLSID\\") + kBuiltInClsid));
}

TEST_F(ServerProcessTest, InstallersRegisterAndUnregisterThroughTheExports)
{
    // The argument is no switch: the host finds the word anywhere on its command line, calls the
    // export and exits without starting the server. It returns 0 in any case, so again the
    // registry has to tell.
    EXPECT_EQ(0u, RunHost(L"integration_host_blocking", L"ExportRegister"));
    EXPECT_EQ(L"UnknownVendor.QuenbyOPCHDA.1", Read(std::wstring(L"CLSID\\") + kBuiltInClsid + L"\\ProgID"));
    EXPECT_EQ(kBuiltInAppId, Read(L"AppID\\integration_host_blocking.exe"));
    EXPECT_EQ(L"(missing)", Read(std::wstring(L"AppID\\") + kBuiltInAppId, L"LocalService")) << "never as a service";

    EXPECT_EQ(0u, RunHost(L"integration_host_blocking", L"ExportUnregister"));
    ExpectBuiltInRegistrationGone();
    EXPECT_FALSE(KeyExists(L"AppID\\integration_host_blocking.exe"));
}

namespace {

// Polls the service until it reports the state; false after the timeout.
bool WaitForServiceState(SC_HANDLE service, DWORD state, DWORD timeoutMs)
{
    // Counts only the sleeps: a timeout of 30000 allows 600 queries 50 ms apart, plus the time the
    // queries take. A failed query counts as a state not reached yet.
    for (DWORD waited = 0; waited < timeoutMs; waited += 50)
    {
        SERVICE_STATUS status = {};
        if (QueryServiceStatus(service, &status) && status.dwCurrentState == state) return true;
        Sleep(50);
    }
    return false;
}

} // namespace

TEST_F(ServerProcessTest, TheServiceControlManagerStartsServesAndStopsTheServer)
{
    ASSERT_EQ(S_OK, static_cast<HRESULT>(RunHost(L"integration_host", L"-service")));
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(nullptr, manager);
    // Asks for just the rights used below: start, stop and query status.
    SC_HANDLE service =
        OpenServiceW(manager, L"UnknownApplication", SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(nullptr, service);

    // From here on the checks are EXPECTs, so a failure still reaches the code that stops the
    // service and closes the handles.
    EXPECT_TRUE(StartServiceW(service, 0, nullptr));
    EXPECT_TRUE(WaitForServiceState(service, SERVICE_RUNNING, 30000));

    // The service's process serves clients like a local server.
    COpcComPtr<IOPCHDA_Server> server;
    // The AppID names the service, so COM connects to its running process rather than launching
    // the program a second time.
    EXPECT_EQ(S_OK, CreateServer(CLSID_OpcHdaServer, server));
    if (server)
    {
        ExpectServing(server.Get());
    }
    server.Reset();

    // Looked up before the stop request, while the process is sure to exist, so that its exit code
    // can still be read afterwards.
    CLaunchedHost host(L"integration_host");
    EXPECT_TRUE(host.Found());
    SERVICE_STATUS status = {};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(WaitForServiceState(service, SERVICE_STOPPED, 30000));
    if (host.Found())
    {
        EXPECT_EQ(0u, host.Stop(m_stop)) << "the run ends with the service";
    }

    // Windows keeps a deleted service until its last handle is closed, so these must go before
    // TearDown unregisters it.
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}
