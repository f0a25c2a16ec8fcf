/*
 * Hands out objects for one class-table row and deletes itself once nothing holds it. Interface
 * references and LockServer locks are counted apart, both under m_lock. Release and LockServer
 * each lower their own count and test the other in the same locked step, so the call that brings
 * the second one to zero does the delete. CreateInstance goes through the row's create function,
 * then asks the new object for the requested interface.
 */
#include "foundation/OpcClassFactory.h"

#include "foundation/OpcBoundaryGuard.h"
#include "foundation/OpcComPtr.h"

COpcClassFactory::COpcClassFactory(const OpcClassEntry& entry) : m_entry(entry) {}

STDMETHODIMP COpcClassFactory::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) COpcClassFactory::AddRef()
{
    COpcLock guard(m_lock);
    return static_cast<ULONG>(++m_references);
}

STDMETHODIMP_(ULONG) COpcClassFactory::Release()
{
    LONG remaining = 0;
    bool unused = false;
    {
        COpcLock guard(m_lock);
        remaining = --m_references;
        unused = remaining == 0 && m_serverLocks == 0;
    }
    // The decision is taken under the lock, but the delete waits until the guard is gone: m_lock
    // is a member of the object being destroyed.
    if (unused) delete this;
    return static_cast<ULONG>(remaining);
}

STDMETHODIMP COpcClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        if (m_entry.create == nullptr) return E_UNEXPECTED;

        COpcComPtr<IUnknown> created;
        HRESULT hr = m_entry.create(created.ReleaseAndGetAddressOf(), m_entry.clsid);
        if (FAILED(hr)) return hr;
        if (!created) return E_UNEXPECTED;
        // The creation reference goes when 'created' does; the caller keeps its own.
        return created->QueryInterface(iid, object);
    });
}

STDMETHODIMP COpcClassFactory::LockServer(BOOL lock)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        bool unused = false;
        {
            COpcLock guard(m_lock);
            // With 1 lock and 0 references, an unlock deletes the factory; with 1 reference still
            // held, the later Release does it.
            if (lock) {
                ++m_serverLocks;
            } else if (m_serverLocks > 0) {
                // An unlock without a lock is ignored: a negative count would keep
                // the factory alive for ever.
                unused = --m_serverLocks == 0 && m_references == 0;
            }
        }
        if (unused) delete this;
        return S_OK;
    });
}
