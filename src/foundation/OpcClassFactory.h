#pragma once

#include "foundation/OpcClassEntry.h"
#include "foundation/OpcSynchObject.h"

#include <unknwn.h>

// The class object the module registers for one class-table entry. It lives
// while it is referenced or locked by LockServer, and creates objects through
// the entry's create function.
class COpcClassFactory final : public IClassFactory
{
public:
    // The entry belongs to the module's class table and outlives the factory.
    explicit COpcClassFactory(const OpcClassEntry& entry);

    COpcClassFactory(const COpcClassFactory&) = delete;
    COpcClassFactory& operator=(const COpcClassFactory&) = delete;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IClassFactory
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    STDMETHODIMP LockServer(BOOL lock) override;

private:
    ~COpcClassFactory() = default;

    COpcSynchObject m_lock;
    LONG m_references = 1;
    LONG m_serverLocks = 0;
    const OpcClassEntry& m_entry;
};
