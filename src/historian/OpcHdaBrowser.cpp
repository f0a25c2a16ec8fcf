#include "historian/OpcHdaBrowser.h"

#include "com/OpcEnumString.h"
#include "com/OpcTextCopy.h"
#include "foundation/OpcComPtr.h"
#include "historian/OpcHdaHistorian.h"
#include "historian/OpcHdaHistorianUsers.h"

#include <new>
#include <vector>

namespace {

bool IsEmptyText(LPCWSTR text)
{
    return text == nullptr || text[0] == L'\0';
}

void FreeTexts(LPWSTR* texts, size_t count)
{
    for (size_t i = 0; i < count; ++i) CoTaskMemFree(texts[i]);
    CoTaskMemFree(texts);
}

// Task-allocator copies of the names for an enumerator; null when memory runs out.
LPWSTR* CopyNames(const std::vector<COpcSharedString>& names)
{
    auto texts = static_cast<LPWSTR*>(CoTaskMemAlloc((names.size() + 1) * sizeof(LPWSTR)));
    if (texts == nullptr) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        texts[i] = OpcCopyText(names[i]);
        if (texts[i] == nullptr) {
            FreeTexts(texts, i);
            return nullptr;
        }
    }
    return texts;
}

}  // namespace

COpcHdaBrowser::COpcHdaBrowser(COpcHdaBrowseFilterList filters)
    : m_filters(std::move(filters)), m_historian(AcquireHistorian() ? GetHistorian() : nullptr)
{
}

COpcHdaBrowser::~COpcHdaBrowser()
{
    // Every AcquireHistorian is balanced, also one whose start failed.
    ReleaseHistorian();
}

HRESULT COpcHdaBrowser::Create(COpcHdaBrowseFilterList filters, IOPCHDA_Browser** browser)
{
    if (browser == nullptr) return E_POINTER;
    *browser = nullptr;
    COpcComPtr<COpcHdaBrowser> created;
    created.Attach(new (std::nothrow) COpcHdaBrowser(std::move(filters)));
    if (!created) return E_OUTOFMEMORY;
    return created->QueryInterface(IID_IOPCHDA_Browser, reinterpret_cast<void**>(browser));
}

HRESULT COpcHdaBrowser::InternalQueryInterface(REFIID iid, void** out)
{
    static const OpcInterfaceEntry interfaces[] = {
        OpcInterfaceOf<COpcHdaBrowser, IOPCHDA_Browser>(IID_IOPCHDA_Browser),
    };
    return QueryInterfaceFromTable(interfaces, iid, out);
}

STDMETHODIMP COpcHdaBrowser::GetEnum(OPCHDA_BROWSETYPE type, LPENUMSTRING* enumerator)
{
    if (enumerator == nullptr) return E_INVALIDARG;
    *enumerator = nullptr;
    if (type < OPCHDA_BRANCH || type > OPCHDA_ITEMS) return E_INVALIDARG;

    COpcLock lock(m_lock);
    if (m_historian == nullptr) return E_FAIL;
    std::vector<COpcSharedString> names;
    try {
        if (!m_historian->Browse(m_position, type, m_filters, names)) return E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    LPWSTR* texts = CopyNames(names);
    if (texts == nullptr) return E_OUTOFMEMORY;
    ULONG count = static_cast<ULONG>(names.size());
    COpcComPtr<COpcEnumString> strings;
    strings.Attach(new (std::nothrow) COpcEnumString(count, texts));
    if (!strings) {
        FreeTexts(texts, count);
        return E_OUTOFMEMORY;
    }
    HRESULT hr = strings->QueryInterface(IID_IEnumString, reinterpret_cast<void**>(enumerator));
    if (FAILED(hr)) return hr;
    return names.empty() ? S_FALSE : S_OK;
}

STDMETHODIMP COpcHdaBrowser::ChangeBrowsePosition(OPCHDA_BROWSEDIRECTION direction, LPCWSTR path)
{
    COpcLock lock(m_lock);
    if (m_historian == nullptr) return E_FAIL;
    switch (direction) {
    case OPCHDA_BROWSE_UP: return BrowseUp();
    case OPCHDA_BROWSE_DOWN: return IsEmptyText(path) ? E_INVALIDARG : BrowseDown(path);
    case OPCHDA_BROWSE_DIRECT: return BrowseTo(IsEmptyText(path) ? COpcSharedString() : COpcSharedString(path));
    default: return E_INVALIDARG;
    }
}

HRESULT COpcHdaBrowser::BrowseUp()
{
    if (m_position.IsEmpty()) return E_FAIL;
    COpcSharedString parent;
    if (m_historian->BrowseUp(m_position, parent)) {
        m_position = parent;
        return S_OK;
    }
    // The position no longer names a node (its item went away): back to the root.
    m_position = nullptr;
    return E_FAIL;
}

HRESULT COpcHdaBrowser::BrowseDown(const COpcSharedString& path)
{
    COpcSharedString target;
    if (!m_historian->BrowseDown(m_position, path, target)) return E_INVALIDARG;
    m_position = target;
    return S_OK;
}

HRESULT COpcHdaBrowser::BrowseTo(const COpcSharedString& path)
{
    COpcSharedString target;
    if (!m_historian->BrowseTo(path, target)) return E_INVALIDARG;
    m_position = target;
    return S_OK;
}

STDMETHODIMP COpcHdaBrowser::GetItemID(LPCWSTR node, LPWSTR* itemId)
{
    if (itemId == nullptr) return E_FAIL;
    *itemId = nullptr;
    if (IsEmptyText(node)) return E_FAIL;

    COpcLock lock(m_lock);
    if (m_historian == nullptr) return E_FAIL;
    COpcSharedString id;
    if (!m_historian->GetBrowseItemID(m_position, node, id)) return E_INVALIDARG;
    if (id.IsEmpty()) return S_OK;
    *itemId = OpcDuplicateText(id);
    return *itemId != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP COpcHdaBrowser::GetBranchPosition(LPWSTR* position)
{
    if (position == nullptr) return E_INVALIDARG;
    COpcLock lock(m_lock);
    *position = OpcCopyText(m_position);
    return *position != nullptr ? S_OK : E_OUTOFMEMORY;
}
