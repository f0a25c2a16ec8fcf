/*
 * Serves a fixed list of connection points to COM clients through one cursor. Next, Skip and Reset
 * move that cursor under the lock, and Clone copies the list and cursor under the same lock, so
 * the new enumerator starts where this one stands. After construction the list stays unchanged.
 */
#include "com/OpcEnumCPs.h"

#include <new>

COpcEnumCPs::COpcEnumCPs(PointList points, size_t cursor) : m_points(std::move(points)), m_cursor(cursor)
{
    // Keeps the cursor within the list; past the end, the unsigned subtraction in Skip would wrap
    // to a huge remainder.
    if (m_cursor > m_points.size()) m_cursor = m_points.size();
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
    if (fetched == nullptr) return E_INVALIDARG;
    *fetched = 0;
    if (requested == 0) return S_OK;
    if (points == nullptr) return E_INVALIDARG;

    COpcLock lock(m_lock);
    ULONG handed = 0;
    // With 3 points, the cursor at 2 and 2 requested, one point is handed out and the result is
    // S_FALSE.
    while (handed < requested && m_cursor < m_points.size()) {
        m_points[m_cursor++].CopyTo(&points[handed++]);
    }
    *fetched = handed;
    return handed == requested ? S_OK : S_FALSE;
}

STDMETHODIMP COpcEnumCPs::Skip(ULONG count)
{
    COpcLock lock(m_lock);
    size_t remaining = m_points.size() - m_cursor;
    if (count > remaining) {
        m_cursor = m_points.size();
        return S_FALSE;
    }
    m_cursor += count;
    return S_OK;
}

STDMETHODIMP COpcEnumCPs::Reset()
{
    COpcLock lock(m_lock);
    m_cursor = 0;
    return S_OK;
}

STDMETHODIMP COpcEnumCPs::Clone(IEnumConnectionPoints** clone)
{
    if (clone == nullptr) return E_POINTER;
    *clone = nullptr;
    // Copying the list may throw, and no exception may cross a COM method.
    try {
        COpcLock lock(m_lock);
        COpcComPtr<COpcEnumCPs> enumerator;
        enumerator.Attach(new COpcEnumCPs(m_points, m_cursor));
        return enumerator->QueryInterface(IID_IEnumConnectionPoints, reinterpret_cast<void**>(clone));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
