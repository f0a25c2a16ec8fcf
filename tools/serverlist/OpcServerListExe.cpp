// The OPC server list stand-in as a local server: "-regserver" and
// "-unregserver" register it; started by COM it serves until its last object
// is gone, or gives up after a while so that it never outlives a test run.
#include "OpcServerListClass.h"

#include <shellapi.h>

#include <cwchar>

namespace
{

// Measured once from the start of the wait, not from the last call: two minutes in total, even
// with clients connected.
const DWORD kIdleTimeoutMs = 120000;

HANDLE g_lastUserGone = nullptr;
LONG g_users = 0;

void Acquire() { CoAddRefServerProcess(); InterlockedIncrement(&g_users); }

void Release()
{
    InterlockedDecrement(&g_users);
    // At zero COM also suspends the class objects, so no new activation slips in before the
    // revoke.
    if (CoReleaseServerProcess() == 0) SetEvent(g_lastUserGone);
}

bool HasSwitch(const WCHAR* name)
{
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    bool found = false;
    // Starts at 1 to skip the program name; "-regserver" and "/REGSERVER" both match "regserver".
    for (int index = 1; arguments != nullptr && index < count; ++index)
    {
        const WCHAR* argument = arguments[index];
        if ((argument[0] == L'-' || argument[0] == L'/') && _wcsicmp(argument + 1, name) == 0) found = true;
    }
    LocalFree(arguments);
    return found;
}

int Serve()
{
    // Manual reset, so a signal set before the wait begins is not lost. The event comes before the
    // hooks because Release signals it.
    g_lastUserGone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OpcServerListStandIn::SetModuleHooks({ Acquire, Release });
    IClassFactory* factory = OpcServerListStandIn::CreateFactory();
    if (g_lastUserGone == nullptr || factory == nullptr) return 2;
    DWORD cookie = 0;
    // Registered suspended, so no client gets in until CoResumeClassObjects.
    const HRESULT hr = CoRegisterClassObject(CLSID_OpcServerList, factory, CLSCTX_LOCAL_SERVER,
                                             REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    // COM keeps its own reference until the revoke.
    factory->Release();
    if (FAILED(hr)) return 3;
    CoResumeClassObjects();
    WaitForSingleObject(g_lastUserGone, kIdleTimeoutMs);
    CoRevokeClassObject(cookie);
    CloseHandle(g_lastUserGone);
    return 0;
}

} // namespace

int main()
{
    // Multithreaded, so calls arrive on other threads while this one blocks in Serve without a
    // message loop.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    int exitCode = 0;
    WCHAR path[MAX_PATH] = {};
    if (HasSwitch(L"regserver"))
        exitCode = OpcServerListStandIn::GetModulePath(nullptr, path) &&
                           SUCCEEDED(OpcServerListStandIn::Register(L"LocalServer32", path))
                       ? 0
                       : 1;
    else if (HasSwitch(L"unregserver"))
        exitCode = SUCCEEDED(OpcServerListStandIn::Unregister(L"LocalServer32")) ? 0 : 1;
    else
        exitCode = Serve();
    CoUninitialize();
    return exitCode;
}
