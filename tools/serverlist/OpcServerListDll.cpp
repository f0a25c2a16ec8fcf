// The OPC server list stand-in as an in-process server.
#include "OpcServerListClass.h"

namespace
{

HMODULE g_module = nullptr;
LONG g_users = 0;  // objects and server locks

void Acquire() { InterlockedIncrement(&g_users); }
void Release() { InterlockedDecrement(&g_users); }

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        g_module = instance;
        DisableThreadLibraryCalls(instance);
        // Set at attach, before COM can ask for a factory, so each acquire has its matching
        // release.
        OpcServerListStandIn::SetModuleHooks({ Acquire, Release });
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_OpcServerList)) return CLASS_E_CLASSNOTAVAILABLE;
    IClassFactory* factory = OpcServerListStandIn::CreateFactory();
    if (factory == nullptr) return E_OUTOFMEMORY;
    // The new factory holds one reference; QueryInterface adds the caller's and Release drops the
    // local one, so an unsupported iid leaves no reference behind.
    const HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}

// S_FALSE keeps the DLL loaded while an object or server lock still counts.
STDAPI DllCanUnloadNow() { return g_users == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer()
{
    WCHAR path[MAX_PATH] = {};
    // Needs the handle saved at attach: a null module would name the host executable instead.
    if (!OpcServerListStandIn::GetModulePath(g_module, path)) return E_UNEXPECTED;
    return OpcServerListStandIn::Register(L"InprocServer32", path);
}

STDAPI DllUnregisterServer() { return OpcServerListStandIn::Unregister(L"InprocServer32"); }
