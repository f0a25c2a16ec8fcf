#pragma once

// A callback sink advised on a server object's IOPCHDA_DataCallback
// connection point, and unadvised when the connection goes.

#include "foundation/OpcComPtr.h"

#include <ocidl.h>

class COpcCallbackConnection
{
public:
    COpcCallbackConnection() = default;
    ~COpcCallbackConnection() { Unadvise(); }
    COpcCallbackConnection(const COpcCallbackConnection&) = delete;
    COpcCallbackConnection& operator=(const COpcCallbackConnection&) = delete;

    // Finds the server's connection point and advises the sink on it (an
    // earlier advice of this connection is taken back first).
    HRESULT Advise(IUnknown* server, IUnknown* sink);
    // S_OK, or what the server answered; nothing to do when not advised.
    HRESULT Unadvise();
    bool IsAdvised() const { return m_cookie != 0; }

private:
    COpcComPtr<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
};
