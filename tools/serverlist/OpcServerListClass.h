#pragma once

// The OPC server list class of the stand-in: IOPCServerList answered from
// the system's component categories manager, and its class factory. The
// process that serves it (a DLL or an executable) counts its objects
// through the two hooks it sets.

#include <windows.h>

#include "opccomn.h"
#include "opcenum.h"

namespace OpcServerListStandIn
{

// Called when an object or a server lock comes and goes.
struct ModuleHooks
{
    void (*acquire)();
    void (*release)();
};
void SetModuleHooks(const ModuleHooks& hooks);

// A new class factory (reference count 1), null without memory.
IClassFactory* CreateFactory();

// The registry entries of the class: the server key ("InprocServer32" with
// a path as it is, "LocalServer32" quoted) and the ProgID.
HRESULT Register(const WCHAR* serverKey, const WCHAR* modulePath);
// Removes the server key; the class and the ProgID go with the last one.
HRESULT Unregister(const WCHAR* serverKey);

// The full path of a module of this process.
bool GetModulePath(HMODULE module, WCHAR (&path)[MAX_PATH]);

} // namespace OpcServerListStandIn
