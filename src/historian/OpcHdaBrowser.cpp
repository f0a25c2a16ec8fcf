/*
 * Implements a client's walk through the historian's item tree. The object keeps the current
 * position as text and lets the historian resolve each move, listing or item ID against it.
 * ChangeBrowsePosition alters the position, and the other calls read it, under the same lock. The
 * historian is acquired in the constructor and released in the destructor, so it is held for the
 * browser's whole life.
 */
#include "historian/OpcHdaBrowser.h"

#include "foundation/OpcBoundaryGuard.h"
#include "foundation/OpcEnumString.h"
#include "foundation/OpcTextCopy.h"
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

}  // namespace

// A failed acquisition leaves m_historian null instead of throwing; Create checks for that once
// the object exists.
COpcHdaBrowser::COpcHdaBrowser(COpcHdaBrowseFilterList filters)
    : m_filters(std::move(filters)), m_historian(AcquireHistorian() ? GetHistorian() : nullptr)
{
}

COpcHdaBrowser::~COpcHdaBrowser()
{
    // Every AcquireHistorian is balanced, also one whose start failed.
    ReleaseHistorian();
}

// The local pointer holds the new object's first reference and QueryInterface adds the client's.
// Every early return therefore destroys the browser, which also gives the historian back.
HRESULT COpcHdaBrowser::Create(COpcHdaBrowseFilterList filters, IOPCHDA_Browser** browser)
{
    if (browser == nullptr) return E_POINTER;
    *browser = nullptr;
    COpcComPtr<COpcHdaBrowser> created;
    created.Attach(new (std::nothrow) COpcHdaBrowser(std::move(filters)));
    if (!created) return E_OUTOFMEMORY;
    // A browser without a historian could only fail: none is handed out.
    if (created->m_historian == nullptr) return E_FAIL;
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
    return OpcGuardedHResult([&]() -> HRESULT {
        if (enumerator == nullptr) return E_INVALIDARG;
        *enumerator = nullptr;
        // The range check relies on the browse types being numbered consecutively from
        // OPCHDA_BRANCH to OPCHDA_ITEMS.
        if (type < OPCHDA_BRANCH || type > OPCHDA_ITEMS) return E_INVALIDARG;

        // Held through the listing, so that a ChangeBrowsePosition on another thread can't change
        // the position halfway.
        COpcLock lock(m_lock);
        if (m_historian == nullptr) return E_FAIL;
        std::vector<COpcSharedString> names;
        if (!m_historian->Browse(m_position, type, m_filters, names)) return E_FAIL;

        // Must be read before the names are moved into the enumerator. With no names the client
        // still gets an enumerator, but the result is S_FALSE.
        const bool none = names.empty();
        // The enumerator shares the names: each is copied once, when handed out.
        COpcComPtr<COpcEnumString> strings;
        strings.Attach(new COpcEnumString(std::move(names)));
        HRESULT hr = strings->QueryInterface(IID_IEnumString, reinterpret_cast<void**>(enumerator));
        if (FAILED(hr)) return hr;
        return none ? S_FALSE : S_OK;
    });
}

STDMETHODIMP COpcHdaBrowser::ChangeBrowsePosition(OPCHDA_BROWSEDIRECTION direction, LPCWSTR path)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        // Copied before the lock; if memory runs out here, the position has not changed. Browsing
        // up ignores the path.
        const COpcSharedString target(path);

        COpcLock lock(m_lock);
        if (m_historian == nullptr) return E_FAIL;
        switch (direction) {
        case OPCHDA_BROWSE_UP: return BrowseUp();
        case OPCHDA_BROWSE_DOWN: {
            if (target.IsEmpty()) return E_INVALIDARG;
            COpcSharedString reached;
            // BrowseDown fills reached while the arguments are evaluated; MoveTo takes it by
            // reference and so sees the result.
            return MoveTo(m_historian->BrowseDown(m_position, target, reached), reached);
        }
        // Unlike a move down, an empty path is not refused here but passed on for BrowseTo to
        // decide.
        case OPCHDA_BROWSE_DIRECT: {
            COpcSharedString reached;
            return MoveTo(m_historian->BrowseTo(target, reached), reached);
        }
        default: return E_INVALIDARG;
        }
    });
}

// Expects the caller to hold m_lock and to have checked m_historian. An empty position is the
// root, which has no parent, so the call fails there.
HRESULT COpcHdaBrowser::BrowseUp()
{
    if (m_position.IsEmpty()) return E_FAIL;
    COpcSharedString parent;
    // A lack of memory leaves the position where it was, so the client may try again.
    if (m_historian->BrowseUp(m_position, parent)) {
        m_position = parent;
        return S_OK;
    }
    // The position no longer names a node (its item went away): back to the root.
    m_position = nullptr;
    return E_FAIL;
}

// The position changes only when the target was found; after a failed move the client stays where
// it was.
HRESULT COpcHdaBrowser::MoveTo(bool found, const COpcSharedString& reached)
{
    if (!found) return E_INVALIDARG;
    m_position = reached;
    return S_OK;
}

STDMETHODIMP COpcHdaBrowser::GetItemID(LPCWSTR node, LPWSTR* itemId)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (itemId == nullptr) return E_FAIL;
        *itemId = nullptr;
        // A missing node name gives E_FAIL without asking the historian, while a name it can't
        // resolve from the current position gives E_INVALIDARG.
        if (IsEmptyText(node)) return E_FAIL;
        const COpcSharedString relativePath(node);

        COpcLock lock(m_lock);
        if (m_historian == nullptr) return E_FAIL;
        COpcSharedString id;
        if (!m_historian->GetBrowseItemID(m_position, relativePath, id)) return E_INVALIDARG;
        *itemId = OpcDuplicateText(id);
        return S_OK;
    });
}

STDMETHODIMP COpcHdaBrowser::GetBranchPosition(LPWSTR* position)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (position == nullptr) return E_INVALIDARG;
        // The historian isn't needed here, since the position is the browser's own; the lock keeps
        // it from changing during the copy.
        COpcLock lock(m_lock);
        *position = OpcCopyText(m_position);
        return S_OK;
    });
}
