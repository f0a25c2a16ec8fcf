// The host interface of the DLL: the exports of OpcHdaServer.h. Bad arguments
// (null strings, calls out of order) do nothing; a library that cannot serve
// says why on standard error once, and the lifecycle exports return the code
// the process should exit with.

#define OPCHDA_EXPORTS
#include "OpcHdaServer.h"

#include "api/OpcHdaHostHandlers.h"
#include "com/OpcComModule.h"
#include "com/OpcStartupReport.h"
#include "foundation/OpcBoundaryGuard.h"
#include "foundation/OpcComPtr.h"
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

    // What OpcHdaInitialize found: S_OK, or why the library cannot serve
    // (already reported), which every later lifecycle export returns.
    HRESULT g_initialiseResult = S_OK;

    // The host sees the same code the module's header names.
    static_assert(OPCHDA_E_CONFIGURATION == OPC_E_CONFIGURATION, "one configuration failure code");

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

    // No exception reaches the host: an export that fails returns its
    // documented failure value (a lifecycle code, a null item, or nothing).
    template <class TCall>
    void WithoutThrowing(TCall call) noexcept
    {
        OpcGuardedCall(false, false, [&] {
            call();
            return true;
        });
    }

    // The historian's last user is gone: the server process has nothing left to serve.
    HRESULT EndServerLoop(DWORD exitCode)
    {
        return COpcComModule::PostQuit(exitCode) ? S_OK : S_FALSE;
    }

    // A start that fails for another reason than the configuration file.
    void ReportFailure(const WCHAR* what, HRESULT hr)
    {
        COpcComModule::ReportStartFailure(DescribeStartFailure(what, hr).text, hr);
    }

    void DestroyModule()
    {
        delete g_module;
        g_module = nullptr;
    }

    // The module with its identity from the configuration file; a file that
    // cannot name the server leaves no module, only the reported failure.
    HRESULT CreateModule()
    {
        SetHistorianHost(&RegisteredHost());
        g_module = new (std::nothrow) COpcComModule(L"UnknownVendor", L"UnknownApplication", L"Nondescript",
                                                    APPID_OpcHdaServer, kServerClasses, kServerCategories);
        if (g_module == nullptr)
        {
            ReportFailure(L"not enough memory for the server module", E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
        g_module->Initialize(GetModuleHandleW(nullptr));
        if (!g_module->IsConfigured())
        {
            const HRESULT hr = g_module->ReportConfigurationFailure();
            DestroyModule();
            return hr;
        }
        SetEndServerLoop(EndServerLoop);
        return S_OK;
    }

    HRESULT CreateKeptServerObject()
    {
        // Made as the class factory would, under the class the module serves.
        // A failed creation leaves no object and no historian behind.
        const OpcClassEntry& server = g_module->GetClasses()[0];
        const HRESULT hr = server.create(&g_keptServerObject, server.clsid);
        if (SUCCEEDED(hr)) return S_OK;
        ReportFailure(L"the historian could not be started", hr);
        DestroyModule();
        return hr;
    }

    // One object of every kind a client is handed, kept with the server object
    // for the life of the process, so that the module keeps each interface of
    // theirs registered while it serves (see COpcComModule::KeepRegistered).
    // What cannot be made is left out: clients are served all the same.
    IOPCHDA_Browser* g_keptBrowser = nullptr;
    IEnumString* g_keptBrowseEnumerator = nullptr;
    IEnumConnectionPoints* g_keptPointEnumerator = nullptr;
    IConnectionPoint* g_keptPoint = nullptr;
    IEnumConnections* g_keptConnectionEnumerator = nullptr;

    void KeepClientInterfacesRegistered()
    {
        const IID* const serverInterfaces[] = {&IID_IOPCCommon,          &IID_IConnectionPointContainer,
                                               &IID_IOPCHDA_Server,      &IID_IOPCHDA_SyncRead,
                                               &IID_IOPCHDA_SyncUpdate,  &IID_IOPCHDA_SyncAnnotations};
        for (const IID* iid : serverInterfaces) g_module->KeepRegistered(g_keptServerObject, *iid);

        COpcComPtr<IOPCHDA_Server> server;
        COpcComPtr<IConnectionPointContainer> container;
        if (SUCCEEDED(COpcComPtr<IUnknown>(g_keptServerObject).As(IID_IOPCHDA_Server, server)))
        {
            HRESULT* errors = nullptr;
            if (SUCCEEDED(server->CreateBrowse(0, nullptr, nullptr, nullptr, &g_keptBrowser, &errors)))
            {
                CoTaskMemFree(errors);
                g_module->KeepRegistered(g_keptBrowser, IID_IOPCHDA_Browser);
                if (SUCCEEDED(g_keptBrowser->GetEnum(OPCHDA_FLAT, &g_keptBrowseEnumerator)))
                    g_module->KeepRegistered(g_keptBrowseEnumerator, IID_IEnumString);
            }
        }
        if (SUCCEEDED(COpcComPtr<IUnknown>(g_keptServerObject).As(IID_IConnectionPointContainer, container)))
        {
            if (SUCCEEDED(container->EnumConnectionPoints(&g_keptPointEnumerator)))
                g_module->KeepRegistered(g_keptPointEnumerator, IID_IEnumConnectionPoints);
            if (SUCCEEDED(container->FindConnectionPoint(IID_IOPCShutdown, &g_keptPoint)))
            {
                g_module->KeepRegistered(g_keptPoint, IID_IConnectionPoint);
                if (SUCCEEDED(g_keptPoint->EnumConnections(&g_keptConnectionEnumerator)))
                    g_module->KeepRegistered(g_keptConnectionEnumerator, IID_IEnumConnections);
            }
        }
    }

    HRESULT InitialiseLibrary()
    {
        HRESULT hr = CreateModule();
        if (SUCCEEDED(hr)) hr = CreateKeptServerObject();
        if (SUCCEEDED(hr)) KeepClientInterfacesRegistered();
        return hr;
    }

    // Why there is no module to use: the initialisation's failure, or a call
    // before OpcHdaInitialize or after the run has ended.
    HRESULT NoModuleResult()
    {
        return (g_initialised && FAILED(g_initialiseResult)) ? g_initialiseResult : E_UNEXPECTED;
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

    DWORD WINAPI RunServerThread(LPVOID)
    {
        return static_cast<DWORD>(OpcGuardedHResult([] { return static_cast<HRESULT>(RunServer()); }));
    }

    // Marks the one start the process gets; otherwise why it is not allowed now.
    HRESULT BeginStart()
    {
        COpcLock lock(LifecycleLock());
        if (!g_initialised || g_started || !CanRunServer()) return NoModuleResult();
        g_started = true;
        return S_OK;
    }

    // The start did not happen after all (no thread): a later one may try.
    void AbandonStart()
    {
        COpcLock lock(LifecycleLock());
        g_started = false;
    }
}

extern "C" {

int OPCHDA_CALL OpcHdaInitialize(void)
{
    return OpcGuardedHResult([] {
        COpcLock lock(LifecycleLock());
        if (!g_initialised)
        {
            g_initialised = true;
            g_initialiseResult = InitialiseLibrary();
        }
        return g_initialiseResult;
    });
}

HRESULT OPCHDA_CALL OpcHdaRegister(void)
{
    return OpcGuardedHResult([] {
        COpcLock lock(LifecycleLock());
        return CanRunServer() ? g_module->RegisterServer(false) : NoModuleResult();
    });
}

HRESULT OPCHDA_CALL OpcHdaUnregister(void)
{
    return OpcGuardedHResult([] {
        COpcLock lock(LifecycleLock());
        return CanRunServer() ? g_module->UnregisterServer() : NoModuleResult();
    });
}

void OPCHDA_CALL OpcHdaRegisterValuesHandler(OpcHdaValuesHandler handler)
{
    WithoutThrowing([&] { SetValuesHandler(handler); });
}

void OPCHDA_CALL OpcHdaRegisterAttributesHandler(OpcHdaAttributesHandler handler)
{
    WithoutThrowing([&] { SetAttributesHandler(handler); });
}

void OPCHDA_CALL OpcHdaRegisterUpdateHandler(OpcHdaUpdateHandler handler)
{
    WithoutThrowing([&] { SetUpdateHandler(handler); });
}

void OPCHDA_CALL OpcHdaRegisterAnnotationHandler(OpcHdaAnnotationHandler handler)
{
    WithoutThrowing([&] { SetAnnotationHandler(handler); });
}

void OPCHDA_CALL OpcHdaSetProcessedFixedMode(int flag)
{
    WithoutThrowing([&] { SetProcessedFixedMode(flag); });
}

void OPCHDA_CALL OpcHdaCreateAttribute(DWORD attributeId, VARTYPE dataType, const WCHAR* name,
                                       const WCHAR* description)
{
    WithoutThrowing([&] { COpcHdaHistorian::CreateAttribute(attributeId, dataType, name, description); });
}

OpcHdaItemRef OPCHDA_CALL OpcHdaCreateItem(const WCHAR* itemId, DWORD hostItemHandle)
{
    COpcHdaHistorian* historian = GetHistorian();
    if (historian == nullptr || itemId == nullptr) return nullptr;
    return OpcGuardedCall(OpcHdaItemRef(nullptr), OpcHdaItemRef(nullptr), [&] {
        return reinterpret_cast<OpcHdaItemRef>(historian->CreateItem(itemId, hostItemHandle));
    });
}

void OPCHDA_CALL OpcHdaDeleteItem(const WCHAR* itemId)
{
    COpcHdaHistorian* historian = GetHistorian();
    if (historian == nullptr || itemId == nullptr) return;
    WithoutThrowing([&] { historian->DeleteItem(itemId); });
}

int OPCHDA_CALL OpcHdaStart(void)
{
    return OpcGuardedHResult([] {
        const HRESULT refused = BeginStart();
        if (FAILED(refused)) return refused;
        return static_cast<HRESULT>(RunServer());
    });
}

HANDLE OPCHDA_CALL OpcHdaStartThreaded(void)
{
    return OpcGuardedCall(HANDLE(nullptr), HANDLE(nullptr), [] {
        if (FAILED(BeginStart())) return HANDLE(nullptr);
        HANDLE thread = CreateThread(nullptr, 0, RunServerThread, nullptr, 0, nullptr);
        if (thread == nullptr) AbandonStart();
        return thread;
    });
}

} // extern "C"
