// The host interface of the DLL: the exports of OpcHdaServer.h. They report no
// errors; bad arguments (null strings, calls out of order) do nothing.

#define OPCHDA_EXPORTS
#include "OpcHdaServer.h"

#include "api/OpcHdaHostHandlers.h"
#include "com/OpcComModule.h"
#include "foundation/OpcSynchObject.h"
#include "historian/OpcHdaHistorian.h"
#include "historian/OpcHdaHistorianUsers.h"
#include "server/OpcHdaServerImpl.h"

#include <new>

namespace
{
    // Serialises the lifecycle exports, which a host may call from any thread.
    COpcSynchObject& LifecycleLock()
    {
        static COpcSynchObject lock;
        return lock;
    }

    bool g_initialised = false;
    bool g_started = false;

    // ---- the server process ----------------------------------------------------

    // The server class and its component category with the built-in identity;
    // the configuration file may give the class another CLSID and ProgID.
    const OpcClassEntry kServerClasses[] = {
        { &CLSID_OpcHdaServer, L"QuenbyOPCHDA", L"1", L"OPC Historical Data Access 1.20 Server",
          COpcHdaServerImpl::Create },
        { nullptr, nullptr, nullptr, nullptr, nullptr },
    };

    const OpcCategoryEntry kServerCategories[] = {
        { &CLSID_OpcHdaServer, &CATID_OPCHDAServer10, L"OPC History Data Access Servers Version 1.0" },
        { nullptr, nullptr, nullptr },
    };

    // Created by OpcHdaInitialize, destroyed when its run has ended.
    COpcComModule* g_module = nullptr;

    // The server object kept for the life of the process: it holds the
    // historian, so items can be declared before any client connects.
    IUnknown* g_keptServerObject = nullptr;

    // The exports never report errors, and an exception must not reach the
    // host: a call that runs out of memory does nothing (or returns null).
    template <class TResult, class TCall>
    TResult WithoutThrowing(TResult failed, TCall call) noexcept
    {
        try
        {
            return call();
        }
        catch (const std::bad_alloc&)
        {
            return failed;
        }
    }

    // The historian's last user is gone: the server process has nothing left to serve.
    HRESULT EndServerLoop(DWORD exitCode)
    {
        return COpcComModule::PostQuit(exitCode) ? S_OK : S_FALSE;
    }

    // No memory for the module leaves the library loaded but without a server.
    bool CreateModule()
    {
        g_module = new (std::nothrow) COpcComModule(L"UnknownVendor", L"UnknownApplication", L"Nondescript",
                                                    APPID_OpcHdaServer, kServerClasses, kServerCategories);
        if (g_module == nullptr) return false;
        g_module->Initialize(GetModuleHandleW(nullptr));
        SetEndServerLoop(EndServerLoop);
        return true;
    }

    void CreateKeptServerObject()
    {
        // Made as the class factory would, under the class the module serves.
        // A failed creation leaves no object and no historian behind.
        const OpcClassEntry& server = g_module->GetClasses()[0];
        server.create(&g_keptServerObject, server.clsid);
    }

    bool CanRunServer() { return g_module != nullptr; }

    // Runs the module to its end and destroys it; the library is finished then.
    DWORD RunServer()
    {
        DWORD exitCode = 0;
        {
            COpcRunningModule running(*g_module);
            exitCode = g_module->Run(GetModuleHandleW(nullptr), L"");
        }
        COpcComModule* finished = nullptr;
        {
            COpcLock lock(LifecycleLock());
            finished = g_module;
            g_module = nullptr;
        }
        delete finished;
        return exitCode;
    }

    void RegisterServer()
    {
        if (g_module != nullptr) g_module->RegisterServer(false);
    }

    void UnregisterServer()
    {
        if (g_module != nullptr) g_module->UnregisterServer();
    }

    DWORD WINAPI RunServerThread(LPVOID) { return RunServer(); }

    // Marks the one start the process gets; false when it is not allowed now.
    bool BeginStart()
    {
        COpcLock lock(LifecycleLock());
        if (!g_initialised || g_started || !CanRunServer()) return false;
        g_started = true;
        return true;
    }

    // The start did not happen after all (no thread): a later one may try.
    void AbandonStart()
    {
        COpcLock lock(LifecycleLock());
        g_started = false;
    }
}

extern "C" {

void OPCHDA_CALL OpcHdaInitialize(void)
{
    COpcLock lock(LifecycleLock());
    if (g_initialised) return;
    g_initialised = true;
    if (CreateModule()) CreateKeptServerObject();
}

void OPCHDA_CALL OpcHdaRegister(void)
{
    COpcLock lock(LifecycleLock());
    if (g_initialised) RegisterServer();
}

void OPCHDA_CALL OpcHdaUnregister(void)
{
    COpcLock lock(LifecycleLock());
    if (g_initialised) UnregisterServer();
}

void OPCHDA_CALL OpcHdaRegisterValuesHandler(OpcHdaValuesHandler handler)
{
    SetValuesHandler(handler);
}

void OPCHDA_CALL OpcHdaRegisterAttributesHandler(OpcHdaAttributesHandler handler)
{
    SetAttributesHandler(handler);
}

void OPCHDA_CALL OpcHdaRegisterUpdateHandler(OpcHdaUpdateHandler handler)
{
    SetUpdateHandler(handler);
}

void OPCHDA_CALL OpcHdaSetProcessedFixedMode(int flag)
{
    SetProcessedFixedMode(flag);
}

void OPCHDA_CALL OpcHdaCreateAttribute(DWORD attributeId, VARTYPE dataType, const WCHAR* name,
                                       const WCHAR* description)
{
    WithoutThrowing(false, [&] {
        COpcHdaHistorian::CreateAttribute(attributeId, dataType, name, description);
        return true;
    });
}

OpcHdaItemRef OPCHDA_CALL OpcHdaCreateItem(const WCHAR* itemId, DWORD hostItemHandle)
{
    COpcHdaHistorian* historian = GetHistorian();
    if (historian == nullptr || itemId == nullptr) return nullptr;
    return WithoutThrowing(OpcHdaItemRef(nullptr), [&] {
        return reinterpret_cast<OpcHdaItemRef>(historian->CreateItem(itemId, hostItemHandle));
    });
}

void OPCHDA_CALL OpcHdaDeleteItem(const WCHAR* itemId)
{
    COpcHdaHistorian* historian = GetHistorian();
    if (historian == nullptr || itemId == nullptr) return;
    WithoutThrowing(false, [&] {
        historian->DeleteItem(itemId);
        return true;
    });
}

void OPCHDA_CALL OpcHdaStart(void)
{
    if (BeginStart()) RunServer();
}

HANDLE OPCHDA_CALL OpcHdaStartThreaded(void)
{
    if (!BeginStart()) return nullptr;
    HANDLE thread = CreateThread(nullptr, 0, RunServerThread, nullptr, 0, nullptr);
    if (thread == nullptr) AbandonStart();
    return thread;
}

} // extern "C"
