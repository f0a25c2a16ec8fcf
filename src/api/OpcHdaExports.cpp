// The host interface of the DLL: the exports of OpcHdaServer.h. They report no
// errors; bad arguments (null strings, calls out of order) do nothing.

#define OPCHDA_EXPORTS
#include "OpcHdaServer.h"

#include "api/OpcHdaHostHandlers.h"
#include "foundation/OpcSynchObject.h"
#include "historian/OpcHdaHistorian.h"
#include "historian/OpcHdaHistorianUsers.h"
#include "server/OpcHdaServerImpl.h"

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

    // ---- seam to the server process ------------------------------------------
    // Until the COM module takes over there is no server process to run or
    // register.

    // The server object kept for the life of the process: it holds the
    // historian, so items can be declared before any client connects.
    IUnknown* g_keptServerObject = nullptr;

    void CreateKeptServerObject()
    {
        // A failed creation leaves no object and no historian behind.
        COpcHdaServerImpl::Create(&g_keptServerObject, nullptr);
    }

    bool CanRunServer() { return false; }

    DWORD RunServer() { return 0; }

    void RegisterServer() {}

    void UnregisterServer() {}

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
    CreateKeptServerObject();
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
    COpcHdaHistorian::CreateAttribute(attributeId, dataType, name, description);
}

OpcHdaItemRef OPCHDA_CALL OpcHdaCreateItem(const WCHAR* itemId, DWORD hostItemHandle)
{
    COpcHdaHistorian* historian = GetHistorian();
    if (historian == nullptr || itemId == nullptr) return nullptr;
    return reinterpret_cast<OpcHdaItemRef>(historian->CreateItem(itemId, hostItemHandle));
}

void OPCHDA_CALL OpcHdaDeleteItem(const WCHAR* itemId)
{
    COpcHdaHistorian* historian = GetHistorian();
    if (historian == nullptr || itemId == nullptr) return;
    historian->DeleteItem(itemId);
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
