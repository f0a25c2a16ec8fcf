#include "foundation/OpcEnumString.h"

#include "foundation/OpcBoundaryGuard.h"
#include "foundation/OpcTextCopy.h"
#include "foundation/OpcComPtr.h"


namespace {

// The texts of a task-allocator array as shared strings; the array is freed
// whatever happens.
std::vector<COpcSharedString> TakeTexts(ULONG count, LPWSTR*& strings)
{
    LPWSTR* taken = strings;
    strings = nullptr;
    if (taken == nullptr) return {};
    struct FreeOnExit {
        LPWSTR* texts;
        ULONG count;
        ~FreeOnExit() { OpcFreeTexts(texts, count); }
    } release{taken, count};
    return std::vector<COpcSharedString>(taken, taken + count);
}

}  // namespace

COpcEnumString::COpcEnumString(ULONG count, LPWSTR*& strings, ULONG cursor)
    : COpcEnumString(TakeTexts(count, strings), cursor)
{
}

COpcEnumString::COpcEnumString(std::vector<COpcSharedString> strings, ULONG cursor)
    : COpcEnumerator(static_cast<ULONG>(strings.size()), cursor), m_strings(std::move(strings))
{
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
        OpcFillTextCopies(strings, handed, [this](size_t i) { return m_strings[m_cursor + i].GetText(); });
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
        COpcComPtr<COpcEnumString> enumerator;
        enumerator.Attach(new COpcEnumString(m_strings, m_cursor));
        return enumerator->QueryInterface(IID_IEnumString, reinterpret_cast<void**>(clone));
    });
}
