/*
 * Enumerates an array of texts that the object owns and frees in its destructor. Next hands out
 * copies, so clients never hold pointers into the array. Clone duplicates the whole array, giving
 * each enumerator its own texts and cursor. The cursor never exceeds the count, which keeps the
 * unsigned subtractions in Next and Skip from wrapping.
 */
#include "com/OpcEnumString.h"

#include "com/OpcTextCopy.h"
#include "foundation/OpcComPtr.h"

#include <new>

namespace {

// Frees the texts but not the array holding them, so it also serves caller-owned arrays and partly
// filled ones.
void FreeTexts(LPWSTR* texts, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) CoTaskMemFree(texts[i]);
}

// A task-allocator copy of the whole array, or null when memory runs out.
LPWSTR* DuplicateArray(LPWSTR const* strings, ULONG count)
{
    // An empty list still allocates one byte, so that null can only mean failure.
    auto copy = static_cast<LPWSTR*>(CoTaskMemAlloc(count == 0 ? 1 : count * sizeof(LPWSTR)));
    if (copy == nullptr) return nullptr;
    for (ULONG i = 0; i < count; ++i) {
        copy[i] = OpcCopyText(strings[i]);
        if (copy[i] == nullptr) {
            FreeTexts(copy, i);
            CoTaskMemFree(copy);
            return nullptr;
        }
    }
    return copy;
}

}  // namespace

// A null array forces the count to 0, whatever was passed, so no method indexes it.
COpcEnumString::COpcEnumString(ULONG count, LPWSTR*& strings)
    : m_count(strings == nullptr ? 0 : count), m_strings(strings)
{
    strings = nullptr;
}

COpcEnumString::~COpcEnumString()
{
    if (m_strings == nullptr) return;
    FreeTexts(m_strings, m_count);
    CoTaskMemFree(m_strings);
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
    if (strings == nullptr || fetched == nullptr) return E_INVALIDARG;
    *fetched = 0;
    COpcLock lock(m_lock);
    if (m_cursor >= m_count) return S_FALSE;

    ULONG available = m_count - m_cursor;
    ULONG handed = requested < available ? requested : available;
    for (ULONG i = 0; i < handed; ++i) {
        strings[i] = OpcCopyText(m_strings[m_cursor + i]);
        if (strings[i] == nullptr) {
            // Nothing handed out on failure: the caller owns no half result.
            FreeTexts(strings, i);
            for (ULONG j = 0; j < i; ++j) strings[j] = nullptr;
            return E_OUTOFMEMORY;
        }
    }
    // Moves only once every copy has succeeded, so a failed Next can be repeated from the same
    // text.
    m_cursor += handed;
    *fetched = handed;
    return handed == requested ? S_OK : S_FALSE;
}

STDMETHODIMP COpcEnumString::Skip(ULONG count)
{
    COpcLock lock(m_lock);
    // Compares with the remainder because a sum could overflow: cursor 3 plus 0xFFFFFFFF wraps to
    // 2.
    if (count > m_count - m_cursor) {
        m_cursor = m_count;
        return S_FALSE;
    }
    m_cursor += count;
    return S_OK;
}

STDMETHODIMP COpcEnumString::Reset()
{
    COpcLock lock(m_lock);
    m_cursor = 0;
    return S_OK;
}

STDMETHODIMP COpcEnumString::Clone(IEnumString** clone)
{
    if (clone == nullptr) return E_INVALIDARG;
    *clone = nullptr;

    COpcLock lock(m_lock);
    LPWSTR* copies = DuplicateArray(m_strings, m_count);
    if (copies == nullptr) return E_OUTOFMEMORY;
    COpcComPtr<COpcEnumString> enumerator;
    enumerator.Attach(new (std::nothrow) COpcEnumString(m_count, copies));
    // The constructor never ran, so the copies still belong to this method.
    if (!enumerator) {
        FreeTexts(copies, m_count);
        CoTaskMemFree(copies);
        return E_OUTOFMEMORY;
    }
    enumerator->m_cursor = m_cursor;
    return enumerator->QueryInterface(IID_IEnumString, reinterpret_cast<void**>(clone));
}
