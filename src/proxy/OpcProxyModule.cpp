// Entry points of opchda_ps.dll, the proxy/stub DLL of the OPC HDA and OPC
// Common interfaces. Class objects and unload checks come from the generated
// dlldata code (prefixed Prx); registration is our own, see COpcProxyRegistrar.
// rpcproxy.h describes the generated tables with C vtable structs only.
#define CINTERFACE
#include <windows.h>
#include <ole2.h>
#include <rpcproxy.h>

#include "proxy/OpcProxyRegistrar.h"

extern "C" {

// From the generated dlldata.c.
extern HINSTANCE hProxyDll;
void RPC_ENTRY GetProxyDllInfo(const ProxyFileInfo*** info, const CLSID** clsid);
BOOL WINAPI PrxDllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    return PrxDllMain(instance, reason, reserved);
}

} // extern "C"

namespace {

// Every interface of every generated proxy file, in table order.
std::vector<COpcProxyRegistrar::Interface> ListInterfaces(const ProxyFileInfo** files)
{
    std::vector<COpcProxyRegistrar::Interface> interfaces;
    for (; *files != nullptr; ++files)
    {
        const ProxyFileInfo& info = **files;
        for (unsigned short i = 0; i < info.TableSize; ++i)
        {
            const CInterfaceStubHeader& stub = info.pStubVtblList[i]->header;
            interfaces.push_back({ *stub.piid, info.pNamesArray[i], stub.DispatchTableCount });
        }
    }
    return interfaces;
}

COpcProxyRegistrar MakeRegistrar()
{
    const ProxyFileInfo** files = nullptr;
    const CLSID* clsid = nullptr;
    GetProxyDllInfo(&files, &clsid);
    return COpcProxyRegistrar(hProxyDll, ListInterfaces(files), *clsid);
}

} // namespace

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer()
{
    return MakeRegistrar().Register();
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    return MakeRegistrar().Unregister();
}
