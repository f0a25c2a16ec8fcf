#pragma once

#include "com/OpcComObject.h"
#include "foundation/OpcSynchObject.h"

// IEnumString over an owned array of texts (the array and every text come
// from the COM task allocator). Each Next hands out fresh copies. A client may
// share one enumerator between threads, so the cursor is kept under a lock.
class COpcEnumString : public COpcComClass<IEnumString>
{
public:
    // Takes ownership of the array and its texts; the caller's pointer is
    // cleared. A null array gives an empty enumerator.
    COpcEnumString(ULONG count, LPWSTR*& strings);
    ~COpcEnumString() override;

    HRESULT InternalQueryInterface(REFIID iid, void** out) override;

    // IEnumString
    STDMETHODIMP Next(ULONG requested, LPOLESTR* strings, ULONG* fetched) override;
    STDMETHODIMP Skip(ULONG count) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumString** clone) override;

private:
    COpcSynchObject m_lock;
    ULONG m_cursor = 0;
    ULONG m_count = 0;
    LPWSTR* m_strings = nullptr;
};
