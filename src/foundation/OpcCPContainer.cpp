/*
 * Holds an object's connection points, one per AddConnectionPoint call, and looks them up by
 * interface ID. Clients reach them through FindConnectionPoint and EnumConnectionPoints, the
 * object itself reaches a client's sink through GetCallback. Each point gets a pointer back to the
 * container, which the destructor cuts because points can outlive it.
 */
#include "foundation/OpcCPContainer.h"

#include "foundation/OpcBoundaryGuard.h"
#include "foundation/OpcComObject.h"
#include "foundation/OpcConnectionPoint.h"
#include "foundation/OpcEnumCPs.h"

#include <new>

COpcCPContainer::COpcCPContainer() = default;

COpcCPContainer::~COpcCPContainer()
{
    // A client may still hold a point: it must not reach this container again.
    for (auto& point : m_points) point->DetachContainer();
}

void COpcCPContainer::OnAdvise(REFIID, DWORD) {}

void COpcCPContainer::OnUnadvise(REFIID, DWORD) {}

COpcComPtr<COpcCPContainer> COpcCPContainer::TryHold()
{
    COpcComPtr<COpcCPContainer> held;
    if (m_owner == nullptr) {
        held = COpcComPtr<COpcCPContainer>(this);
    } else if (m_owner->InternalTryAddRef()) {
        held.Attach(this);
    }
    // Empty when the owner refuses another reference, so callers must test the result before using
    // it.
    return held;
}

HRESULT COpcCPContainer::AddConnectionPoint(REFIID iid)
{
    try {
        // Room is made first, so that push_back needs no allocation once the point exists.
        m_points.reserve(m_points.size() + 1);
        COpcComPtr<COpcConnectionPoint> point;
        point.Attach(new COpcConnectionPoint(iid, this));
        m_points.push_back(std::move(point));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COpcCPContainer::GetCallback(REFIID iid, void** callback)
{
    if (callback == nullptr) return E_POINTER;
    *callback = nullptr;
    for (auto& point : m_points) {
        if (!IsEqualIID(point->GetInterfaceId(), iid)) continue;
        COpcComPtr<IUnknown> sink = point->GetSink();
        // The local pointer holds the sink during the query; the caller receives a reference of
        // its own to release. A matching point without a sink is passed over, which ends in E_FAIL
        // if no other matches.
        if (sink) return sink->QueryInterface(iid, callback);
    }
    return E_FAIL;
}

STDMETHODIMP COpcCPContainer::FindConnectionPoint(REFIID iid, IConnectionPoint** point)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (point == nullptr) return E_POINTER;
        *point = nullptr;
        for (auto& candidate : m_points) {
            if (IsEqualIID(candidate->GetInterfaceId(), iid)) {
                return candidate->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(point));
            }
        }
        return CONNECT_E_NOCONNECTION;
    });
}

STDMETHODIMP COpcCPContainer::EnumConnectionPoints(IEnumConnectionPoints** points)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (points == nullptr) return E_POINTER;
        *points = nullptr;
        COpcEnumCPs::PointList copy;
        copy.reserve(m_points.size());
        // The enumerator walks its own list, so points added later do not disturb an enumeration
        // under way.
        for (auto& point : m_points) copy.emplace_back(point.Get());
        COpcComPtr<COpcEnumCPs> enumerator;
        enumerator.Attach(new COpcEnumCPs(std::move(copy)));
        // The query gives the client its own reference; the local one goes at the return, and with
        // it the enumerator if the query failed.
        return enumerator->QueryInterface(IID_IEnumConnectionPoints, reinterpret_cast<void**>(points));
    });
}
