#include "foundation/OpcEnumString.h"

#include "foundation/OpcBoundaryGuard.h"
#include "foundation/OpcTextCopy.h"
#include "foundation/OpcComPtr.h"

#include <new>

COpcEnumString::COpcEnumString(ULONG count, LPWSTR*& strings, ULONG cursor)
    : COpcEnumerator(strings == nullptr ? 0 : count, cursor), m_strings(strings)
{
    strings = nullptr;
}

COpcEnumString::~COpcEnumString()
{
    OpcFreeTexts(m_strings, m_count);
}

HRESULT COpcEnumString::InternalQueryInterface(REFIID iid, void** out)
{
    static const OpcInterfaceEntry interfaces[] = {
        OpcInterfaceOf<COpcEnumString, IEnumString>(IID_IEnumString),
    };
    return QueryInterfaceFromTable(interfaces, iid, out);
}

STDMETHODIMP COpcEnumString::Next(ULONG requested, LPOLESTR* strings, ULONG* fetched)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (strings == nullptr || fetched == nullptr) return E_INVALIDARG;
        *fetched = 0;
        COpcLock lock(m_lock);
        if (m_cursor >= m_count) return S_FALSE;

        ULONG handed = Available(requested);
        // All or nothing: a failed copy leaves the caller owning no half result.
        OpcFillTextCopies(strings, handed, [this](size_t i) { return m_strings[m_cursor + i]; });
        m_cursor += handed;
        *fetched = handed;
        return handed == requested ? S_OK : S_FALSE;
    });
}

STDMETHODIMP COpcEnumString::Clone(IEnumString** clone)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (clone == nullptr) return E_INVALIDARG;
        *clone = nullptr;

        COpcLock lock(m_lock);
        LPWSTR* copies = OpcCopyTexts(m_count, [this](size_t i) { return m_strings[i]; });
        COpcComPtr<COpcEnumString> enumerator;
        enumerator.Attach(new (std::nothrow) COpcEnumString(m_count, copies, m_cursor));
        if (!enumerator) {
            OpcFreeTexts(copies, m_count);
            return E_OUTOFMEMORY;
        }
        return enumerator->QueryInterface(IID_IEnumString, reinterpret_cast<void**>(clone));
    });
}
