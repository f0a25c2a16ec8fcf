#pragma once

#include "foundation/OpcComObject.h"
#include "foundation/OpcComPtr.h"
#include "foundation/OpcSynchObject.h"

#include <ocidl.h>
#include <olectl.h>

class COpcCPContainer;

// IConnectionPoint accepting one client sink for one callback interface.
// The cookie is the sink pointer's value while a sink is advised, else 0.
class COpcConnectionPoint : public COpcComClass<IConnectionPoint>
{
public:
    // The container is not counted: it owns the point and detaches itself
    // before it goes away.
    COpcConnectionPoint(REFIID iid, COpcCPContainer* container);

    HRESULT InternalQueryInterface(REFIID iid, void** out) override;

    REFIID GetInterfaceId() const { return m_iid; }

    // A new reference on the advised sink, or null without one.
    COpcComPtr<IUnknown> GetSink();

    // Called by the container as it is destroyed; later calls find no container.
    void DetachContainer();

    // IConnectionPoint
    STDMETHODIMP GetConnectionInterface(IID* iid) override;
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) override;
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumConnections(IEnumConnections** connections) override;

private:
    COpcComPtr<COpcCPContainer> HoldContainer();

    COpcSynchObject m_lock;
    const IID m_iid;
    COpcCPContainer* m_container;
    COpcComPtr<IUnknown> m_sink;
    DWORD m_cookie = 0;
};
