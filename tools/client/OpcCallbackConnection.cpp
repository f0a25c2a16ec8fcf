/*
 * Connects a sink to a server's data callback point and holds point and cookie as a pair, a
 * nonzero cookie meaning advised.
 */
#include "OpcCallbackConnection.h"

#include "opchda.h"

HRESULT COpcCallbackConnection::Advise(IUnknown* server, IUnknown* sink)
{
    Unadvise();
    if (server == nullptr || sink == nullptr) return E_POINTER;
    COpcComPtr<IConnectionPointContainer> container;
    HRESULT result = server->QueryInterface(IID_IConnectionPointContainer,
                                            reinterpret_cast<void**>(container.ReleaseAndGetAddressOf()));
    if (SUCCEEDED(result)) result = container->FindConnectionPoint(IID_IOPCHDA_DataCallback, m_point.ReleaseAndGetAddressOf());
    if (SUCCEEDED(result)) result = m_point->Advise(sink, &m_cookie);
    if (FAILED(result))
    {
        // The point may have been found before the advice failed, so it is released too.
        m_point.Reset();
        m_cookie = 0;
    }
    return result;
}

HRESULT COpcCallbackConnection::Unadvise()
{
    if (m_cookie == 0) return S_OK;
    const HRESULT result = m_point->Unadvise(m_cookie);
    // Cleared whatever the server answered, so a second call does nothing.
    m_cookie = 0;
    m_point.Reset();
    return result;
}
