/*
 * Hands out a fixed list of connection points in order, from a cursor that Next advances and that
 * Skip and Reset in the base also move. The list is const, so m_lock has only the cursor to
 * protect. Clone reads the cursor under that lock, and the copy carries on from the same position.
 */
#include "foundation/OpcEnumCPs.h"

#include "foundation/OpcBoundaryGuard.h"

#include <new>

// The base is initialised before m_points, so size() is read before the move empties the list.
COpcEnumCPs::COpcEnumCPs(PointList points, ULONG cursor)
    : COpcEnumerator(static_cast<ULONG>(points.size()), cursor), m_points(std::move(points))
{
}

HRESULT COpcEnumCPs::InternalQueryInterface(REFIID iid, void** out)
{
    static const OpcInterfaceEntry interfaces[] = {
        OpcInterfaceOf<COpcEnumCPs, IEnumConnectionPoints>(IID_IEnumConnectionPoints),
    };
    return QueryInterfaceFromTable(interfaces, iid, out);
}

STDMETHODIMP COpcEnumCPs::Next(ULONG requested, IConnectionPoint** points, ULONG* fetched)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (fetched == nullptr) return E_INVALIDARG;
        *fetched = 0;
        if (requested == 0) return S_OK;
        if (points == nullptr) return E_INVALIDARG;

        COpcLock lock(m_lock);
        // With 2 points left, a request for 5 hands out 2, moves the cursor to the end and answers
        // S_FALSE.
        ULONG handed = Available(requested);
        for (ULONG i = 0; i < handed; ++i) m_points[m_cursor + i].CopyTo(&points[i]);
        m_cursor += handed;
        *fetched = handed;
        return handed == requested ? S_OK : S_FALSE;
    });
}

STDMETHODIMP COpcEnumCPs::Clone(IEnumConnectionPoints** clone)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (clone == nullptr) return E_POINTER;
        *clone = nullptr;
        COpcLock lock(m_lock);
        COpcComPtr<COpcEnumCPs> enumerator;
        enumerator.Attach(new COpcEnumCPs(m_points, m_cursor));
        return enumerator->QueryInterface(IID_IEnumConnectionPoints, reinterpret_cast<void**>(clone));
    });
}
