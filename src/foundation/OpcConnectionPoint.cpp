/*
 * Connects one client sink to one callback interface and tells the container when that changes.
 * Advise and Unadvise alter m_sink and m_cookie together under m_lock, but call the client and the
 * container's hooks after leaving it. The container is reached through an uncounted pointer, which
 * HoldContainer turns into a real reference for the length of a call.
 */
#include "foundation/OpcConnectionPoint.h"

#include "foundation/OpcBoundaryGuard.h"
#include "foundation/OpcCPContainer.h"

COpcConnectionPoint::COpcConnectionPoint(REFIID iid, COpcCPContainer* container)
    : m_iid(iid), m_container(container)
{
}

HRESULT COpcConnectionPoint::InternalQueryInterface(REFIID iid, void** out)
{
    static const OpcInterfaceEntry interfaces[] = {
        OpcInterfaceOf<COpcConnectionPoint, IConnectionPoint>(IID_IConnectionPoint),
    };
    return QueryInterfaceFromTable(interfaces, iid, out);
}

COpcComPtr<IUnknown> COpcConnectionPoint::GetSink()
{
    COpcLock guard(m_lock);
    // The copy takes its reference while the lock is held, so the caller can go on using the sink
    // even if Unadvise drops the point's own reference meanwhile.
    return m_sink;
}

void COpcConnectionPoint::DetachContainer()
{
    COpcLock guard(m_lock);
    m_container = nullptr;
}

COpcComPtr<COpcCPContainer> COpcConnectionPoint::HoldContainer()
{
    // Under the lock: the container detaches itself under it before it goes.
    COpcLock guard(m_lock);
    // TryHold gives null once the container's count has reached 0, even if DetachContainer has not
    // run yet.
    return m_container != nullptr ? m_container->TryHold() : COpcComPtr<COpcCPContainer>();
}

STDMETHODIMP COpcConnectionPoint::GetConnectionInterface(IID* iid)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (iid == nullptr) return E_INVALIDARG;
        *iid = m_iid;
        return S_OK;
    });
}

STDMETHODIMP COpcConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (container == nullptr) return E_INVALIDARG;
        *container = nullptr;
        COpcComPtr<COpcCPContainer> held = HoldContainer();
        if (!held) return E_FAIL;
        return held->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container));
    });
}

STDMETHODIMP COpcConnectionPoint::Advise(IUnknown* sink, DWORD* cookie)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (sink == nullptr || cookie == nullptr) return E_POINTER;
        *cookie = 0;
        {
            COpcLock guard(m_lock);
            // An early refusal that spares the call to the client; the check under the second lock
            // is the one that decides.
            if (m_sink) return CONNECT_E_ADVISELIMIT;
        }

        // The client's QueryInterface may be a remote call: make it outside the
        // lock, then check again that no other sink came first.
        COpcComPtr<IUnknown> advised;
        HRESULT hr = sink->QueryInterface(m_iid, reinterpret_cast<void**>(advised.ReleaseAndGetAddressOf()));
        if (FAILED(hr)) return hr;
        if (!advised) return E_NOINTERFACE;

        // Declared outside the locked block so that its release comes after the unlock. If it held
        // the last reference, the container would be destroyed there, and would call back into
        // DetachContainer.
        COpcComPtr<COpcCPContainer> container;
        DWORD newCookie = 0;
        {
            COpcLock guard(m_lock);
            if (m_sink) return CONNECT_E_ADVISELIMIT;
            // The cast keeps the low 32 bits of the pointer: in a 64-bit process
            // 0x000001A2B3C4D5E0 gives the cookie 0xB3C4D5E0.
            newCookie = static_cast<DWORD>(reinterpret_cast<DWORD_PTR>(advised.Get()));
            m_sink = std::move(advised);
            m_cookie = newCookie;
            // HoldContainer takes m_lock again on this thread, here and in Unadvise, so the lock
            // has to stay re-entrant.
            container = HoldContainer();
        }
        *cookie = newCookie;
        if (container) container->OnAdvise(m_iid, newCookie);
        return S_OK;
    });
}

STDMETHODIMP COpcConnectionPoint::Unadvise(DWORD cookie)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcComPtr<IUnknown> released;
        COpcComPtr<COpcCPContainer> container;
        {
            COpcLock guard(m_lock);
            // The sink is tested as well as the cookie: with nothing advised m_cookie is 0, and a
            // call with cookie 0 would otherwise match.
            if (!m_sink || cookie != m_cookie) return CONNECT_E_NOCONNECTION;
            released = std::move(m_sink);
            m_cookie = 0;
            container = HoldContainer();
        }
        // The sink's last release may be a remote call: made here, outside the lock.
        released.Reset();
        if (container) container->OnUnadvise(m_iid, cookie);
        return S_OK;
    });
}

STDMETHODIMP COpcConnectionPoint::EnumConnections(IEnumConnections** connections)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (connections == nullptr) return E_POINTER;
        *connections = nullptr;
        return E_NOINTERFACE;
    });
}
