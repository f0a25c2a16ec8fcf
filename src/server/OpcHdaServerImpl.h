#pragma once

#include "foundation/OpcComObject.h"
#include "server/OpcHdaServer.h"

// COpcHdaServerImpl
//
// The COM object of one client's server object: the shared reference count
// and QueryInterface of COpcComObject around a COpcHdaServer. Creating it
// makes the client a historian user; its final release ends that use and
// hands the object's end to the relay, which deletes it once no request of
// the object is left.
class COpcHdaServerImpl final : public COpcComClass<COpcHdaServer>
{
public:
    // The create function of the server class (class table and
    // OpcHdaInitialize): a new object's IUnknown. The class pointer names the
    // CLSID the object is created under. E_FAIL when the historian cannot start.
    static HRESULT Create(IUnknown** object, const CLSID* clsid);

    HRESULT InternalQueryInterface(REFIID iid, void** out) override;

    // COpcComObject: acquire the historian, then Initialize.
    HRESULT OnCreate() override;

    // COpcComObject: Uninitialize, then release the historian. False once the
    // relay owns the object's end; true only when creation never got as far
    // as the relay, so that the shared Release deletes the object.
    bool OnFinalRelease() override;

    // The class pointer the object was created with.
    const CLSID* GetClass() const { return m_class; }

private:
    explicit COpcHdaServerImpl(const CLSID* clsid) : m_class(clsid) {}
    ~COpcHdaServerImpl() override = default;

    // Slots of COpcHdaServer, routed to the object's creation and final release.
    HRESULT Initialize() override { return OnCreate(); }
    bool Uninitialize() override { return OnFinalRelease(); }

    const CLSID* m_class;
    // A connection point a client still holds may revive the count after the
    // final release; the end of the object must still run only once.
    LONG volatile m_finalReleased = 0;
};
