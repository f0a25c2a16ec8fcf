#pragma once

#include "foundation/OpcEnumerator.h"
#include "foundation/OpcSharedString.h"

#include <vector>

// IEnumString over texts of its own. Each Next hands out fresh copies.
class COpcEnumString : public COpcEnumerator<IEnumString>
{
public:
    // Takes ownership of the array and its texts (both from the COM task
    // allocator); the caller's pointer is cleared. A null array gives an empty
    // enumerator. Throws std::bad_alloc when the texts cannot be kept (the
    // array is freed all the same).
    COpcEnumString(ULONG count, LPWSTR*& strings, ULONG cursor = 0);

    // The texts as they are: nothing is copied until a Next hands them out.
    explicit COpcEnumString(std::vector<COpcSharedString> strings, ULONG cursor = 0);

    HRESULT InternalQueryInterface(REFIID iid, void** out) override;

    // IEnumString (Skip and Reset come from the base)
    STDMETHODIMP Next(ULONG requested, LPOLESTR* strings, ULONG* fetched) override;
    STDMETHODIMP Clone(IEnumString** clone) override;

private:
    const std::vector<COpcSharedString> m_strings;
};
