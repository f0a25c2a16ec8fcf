#pragma once

#include "foundation/OpcComPtr.h"

#include <ocidl.h>
#include <olectl.h>

#include <vector>

class COpcComObject;
class COpcConnectionPoint;

// IConnectionPointContainer over the points a derived object adds before it
// is handed out; the list does not change afterwards, so it needs no lock.
// The IUnknown slots come from the derived class.
class COpcCPContainer : public IConnectionPointContainer
{
public:
    // IConnectionPointContainer
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override;
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    // Hooks run by a point after a client advised or unadvised, outside the
    // point's lock and with a reference on this container held for the call.
    virtual void OnAdvise(REFIID iid, DWORD cookie);
    virtual void OnUnadvise(REFIID iid, DWORD cookie);

    // Adds a point for one callback interface.
    HRESULT AddConnectionPoint(REFIID iid);

    // A new reference, typed as iid, on the sink advised for iid; E_FAIL
    // when no client has advised one.
    HRESULT GetCallback(REFIID iid, void** callback);

    template <class T>
    HRESULT GetCallback(REFIID iid, COpcComPtr<T>& callback)
    {
        return GetCallback(iid, reinterpret_cast<void**>(callback.ReleaseAndGetAddressOf()));
    }

    // A reference on this container for a point, which reaches it through a
    // pointer that does not count; null once the object's last reference has
    // gone (it may then be on its way out on another thread).
    COpcComPtr<COpcCPContainer> TryHold();

protected:
    COpcCPContainer();
    virtual ~COpcCPContainer();

    COpcCPContainer(const COpcCPContainer&) = delete;
    COpcCPContainer& operator=(const COpcCPContainer&) = delete;

private:
    friend void OpcBindContainerOwner(COpcCPContainer* container, COpcComObject* owner);

    std::vector<COpcComPtr<COpcConnectionPoint>> m_points;
    COpcComObject* m_owner = nullptr;  // the object whose count is ours, when known
};
