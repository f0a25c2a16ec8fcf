#pragma once

#include "foundation/OpcEnumerator.h"
#include "foundation/OpcComPtr.h"

#include <ocidl.h>

#include <vector>

// IEnumConnectionPoints over its own list of points, each held by one
// reference.
class COpcEnumCPs : public COpcEnumerator<IEnumConnectionPoints>
{
public:
    typedef std::vector<COpcComPtr<IConnectionPoint>> PointList;

    explicit COpcEnumCPs(PointList points, ULONG cursor = 0);

    HRESULT InternalQueryInterface(REFIID iid, void** out) override;

    // IEnumConnectionPoints (Skip and Reset come from the base)
    STDMETHODIMP Next(ULONG requested, IConnectionPoint** points, ULONG* fetched) override;
    STDMETHODIMP Clone(IEnumConnectionPoints** clone) override;

private:
    const PointList m_points;
};
