#pragma once

#include "foundation/OpcEnumerator.h"

// IEnumString over an owned array of texts (the array and every text come
// from the COM task allocator). Each Next hands out fresh copies.
class COpcEnumString : public COpcEnumerator<IEnumString>
{
public:
    // Takes ownership of the array and its texts; the caller's pointer is
    // cleared. A null array gives an empty enumerator.
    COpcEnumString(ULONG count, LPWSTR*& strings, ULONG cursor = 0);
    ~COpcEnumString() override;

    HRESULT InternalQueryInterface(REFIID iid, void** out) override;

    // IEnumString (Skip and Reset come from the base)
    STDMETHODIMP Next(ULONG requested, LPOLESTR* strings, ULONG* fetched) override;
    STDMETHODIMP Clone(IEnumString** clone) override;

private:
    LPWSTR* m_strings;
};
