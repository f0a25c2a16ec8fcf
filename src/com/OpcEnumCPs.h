#pragma once

#include "com/OpcComObject.h"
#include "foundation/OpcComPtr.h"
#include "foundation/OpcSynchObject.h"

#include <ocidl.h>

#include <vector>

// IEnumConnectionPoints over its own list of points, each held by one
// reference. The cursor is kept under a lock for clients that share it.
class COpcEnumCPs : public COpcComClass<IEnumConnectionPoints>
{
public:
    typedef std::vector<COpcComPtr<IConnectionPoint>> PointList;

    explicit COpcEnumCPs(PointList points, size_t cursor = 0);

    HRESULT InternalQueryInterface(REFIID iid, void** out) override;

    // IEnumConnectionPoints
    STDMETHODIMP Next(ULONG requested, IConnectionPoint** points, ULONG* fetched) override;
    STDMETHODIMP Skip(ULONG count) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumConnectionPoints** clone) override;

private:
    COpcSynchObject m_lock;
    PointList m_points;
    size_t m_cursor;
};
