/*
 * Builds and ends one client's server object. Create makes the object, runs OnCreate and hands out
 * its IUnknown; when either step fails, Release drops the last count and leads to OnFinalRelease.
 * The two hooks mirror each other: the historian comes first on the way up and last on the way
 * down.
 */
#include "server/OpcHdaServerImpl.h"

#include "foundation/OpcComPtr.h"
#include "historian/OpcHdaHistorianUsers.h"

#include <new>

HRESULT COpcHdaServerImpl::Create(IUnknown** object, const CLSID* clsid)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;

    COpcHdaServerImpl* server = new (std::nothrow) COpcHdaServerImpl(clsid);
    if (server == nullptr) return E_OUTOFMEMORY;

    HRESULT created = server->OnCreate();
    if (FAILED(created))
    {
        // Runs OnFinalRelease, which hands the historian use back.
        server->Release();
        return created;
    }

    // QueryInterface adds the caller's reference before Release drops the one from creation; the
    // other order would end the object before it is handed out.
    HRESULT found = server->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
    server->Release();
    return found;
}

HRESULT COpcHdaServerImpl::InternalQueryInterface(REFIID iid, void** out)
{
    // Compared in this order; the first row is the object's identity.
    static const OpcInterfaceEntry interfaces[] = {
        OpcInterfaceOf<COpcHdaServerImpl, IOPCCommon>(IID_IOPCCommon),
        OpcInterfaceOf<COpcHdaServerImpl, IConnectionPointContainer>(IID_IConnectionPointContainer),
        OpcInterfaceOf<COpcHdaServerImpl, IOPCHDA_Server>(IID_IOPCHDA_Server),
        OpcInterfaceOf<COpcHdaServerImpl, IOPCHDA_SyncRead>(IID_IOPCHDA_SyncRead),
        OpcInterfaceOf<COpcHdaServerImpl, IOPCHDA_SyncUpdate>(IID_IOPCHDA_SyncUpdate),
        OpcInterfaceOf<COpcHdaServerImpl, IOPCHDA_SyncAnnotations>(IID_IOPCHDA_SyncAnnotations),
        OpcInterfaceOf<COpcHdaServerImpl, IOPCHDA_AsyncRead>(IID_IOPCHDA_AsyncRead),
        OpcInterfaceOf<COpcHdaServerImpl, IOPCHDA_AsyncUpdate>(IID_IOPCHDA_AsyncUpdate),
        OpcInterfaceOf<COpcHdaServerImpl, IOPCHDA_AsyncAnnotations>(IID_IOPCHDA_AsyncAnnotations),
        OpcInterfaceOf<COpcHdaServerImpl, IOPCHDA_Playback>(IID_IOPCHDA_Playback),
    };
    return QueryInterfaceFromTable(interfaces, iid, out);
}

HRESULT COpcHdaServerImpl::OnCreate()
{
    if (!AcquireHistorian()) return E_FAIL;
    // Named with its class because this class overrides Initialize to call OnCreate: the
    // unqualified call would recurse without end.
    return COpcHdaServer::Initialize();
}

bool COpcHdaServerImpl::OnFinalRelease()
{
    // The exchange returns the old value: the first call reads 0 and goes on, a later one reads 1
    // and returns false.
    if (::InterlockedExchange(&m_finalReleased, 1) != 0) return false;

    // Nothing of the object may be touched once Uninitialize has returned false.
    const bool deleteNow = COpcHdaServer::Uninitialize();
    ReleaseHistorian();
    return deleteNow;
}
