/*
 * Keeps the one count behind an object's interfaces and resolves IIDs through a table of rows. The
 * creator's reference makes the count start at 1; the release that reaches 0 lets OnFinalRelease
 * choose between deletion and keeping the object.
 */
#include "foundation/OpcComObject.h"

#include "foundation/OpcCPContainer.h"

ULONG COpcComObject::InternalAddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_references));
}

ULONG COpcComObject::InternalRelease()
{
    LONG remaining = InterlockedDecrement(&m_references);
    if (remaining != 0) return static_cast<ULONG>(remaining);
    if (OnFinalRelease()) delete this;
    return 0;
}

bool COpcComObject::InternalTryAddRef()
{
    // The exchange succeeds only if the count is still the value read. If 2 was read but another
    // thread made it 3, the loop retries from 3; on 0 it gives up.
    LONG current = m_references;
    while (current > 0) {
        LONG seen = InterlockedCompareExchange(&m_references, current + 1, current);
        if (seen == current) return true;
        current = seen;
    }
    return false;
}

void OpcBindContainerOwner(COpcCPContainer* container, COpcComObject* owner)
{
    container->m_owner = owner;
}

HRESULT COpcComObject::QueryInterfaceFromTable(const OpcInterfaceEntry* table, std::size_t count, REFIID iid,
                                               void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (count == 0) return E_NOINTERFACE;

    const OpcInterfaceEntry* match = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) {
        // Row 0 answers IUnknown each time, so clients comparing identities get the same pointer.
        match = &table[0];
    } else {
        for (std::size_t i = 0; i < count && match == nullptr; ++i) {
            if (IsEqualIID(iid, *table[i].iid)) match = &table[i];
        }
    }
    if (match == nullptr) return E_NOINTERFACE;

    IUnknown* found = match->resolve(this);
    found->AddRef();
    *out = found;
    return S_OK;
}
