#pragma once

#include "foundation/OpcComObject.h"
#include "foundation/OpcSharedString.h"
#include "foundation/OpcSynchObject.h"
#include "historian/OpcHdaBrowseFilter.h"

#include "opchda.h"

class COpcHdaHistorian;

// COpcHdaBrowser
//
// IOPCHDA_Browser: one client's walk through the historian's browse tree, with
// its own position (a browse path, empty at the root) and its own filters.
// Every tree operation runs through the historian, which takes its lock inside
// the browser's. A browser is a user of the historian for its whole life, so it
// may outlive the server object that created it.
class COpcHdaBrowser : public COpcComClass<IOPCHDA_Browser>
{
public:
    // Starts at the root with the filters (taken over).
    explicit COpcHdaBrowser(COpcHdaBrowseFilterList filters);
    ~COpcHdaBrowser() override;

    // Creates a browser and hands out its IOPCHDA_Browser; the caller holds
    // the only reference.
    static HRESULT Create(COpcHdaBrowseFilterList filters, IOPCHDA_Browser** browser);

    HRESULT InternalQueryInterface(REFIID iid, void** out) override;

    // IOPCHDA_Browser
    STDMETHODIMP GetEnum(OPCHDA_BROWSETYPE type, LPENUMSTRING* enumerator) override;
    STDMETHODIMP ChangeBrowsePosition(OPCHDA_BROWSEDIRECTION direction, LPCWSTR path) override;
    STDMETHODIMP GetItemID(LPCWSTR node, LPWSTR* itemId) override;
    STDMETHODIMP GetBranchPosition(LPWSTR* position) override;

private:
    HRESULT BrowseUp();
    // Takes the position a historian move reached; E_INVALIDARG when it found none.
    HRESULT MoveTo(bool found, const COpcSharedString& reached);

    COpcSynchObject m_lock;
    COpcSharedString m_position;
    COpcHdaBrowseFilterList m_filters;
    COpcHdaHistorian* m_historian;  // valid while this browser is a historian user
};
