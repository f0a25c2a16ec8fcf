/*
 * Keeps a set of live COM task-allocator blocks by hooking the allocator, and can make one
 * allocation of a chosen thread fail. Blocks enter the set after an allocation or reallocation and
 * leave it before a free or reallocation. PreAlloc counts down to the refusal that
 * RefuseAllocation arms. One critical section guards the set and the refusal state, since the
 * hooks run on whichever thread allocates.
 */
#include "TaskMemoryCheck.h"

namespace {

class CSectionLock
{
public:
    explicit CSectionLock(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
    ~CSectionLock() { LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION& m_section;
};

}  // namespace

CTaskMemoryCheck::CTaskMemoryCheck()
{
    // The section must exist before registration, because hooks can arrive right after it. The
    // destructor goes the opposite way for the same reason.
    InitializeCriticalSection(&m_section);
    m_registered = SUCCEEDED(CoRegisterMallocSpy(this));
}

CTaskMemoryCheck::~CTaskMemoryCheck()
{
    if (m_registered) CoRevokeMallocSpy();
    DeleteCriticalSection(&m_section);
}

size_t CTaskMemoryCheck::Outstanding()
{
    CSectionLock lock(m_section);
    return m_live.size();
}

void CTaskMemoryCheck::RefuseAllocation(size_t n)
{
    CSectionLock lock(m_section);
    m_refusingThread = GetCurrentThreadId();
    m_allocationsUntilRefusal = n;
    m_refused = false;
}

bool CTaskMemoryCheck::StopRefusing()
{
    CSectionLock lock(m_section);
    m_refusingThread = 0;
    return m_refused;
}

STDMETHODIMP_(SIZE_T) CTaskMemoryCheck::PreAlloc(SIZE_T size)
{
    CSectionLock lock(m_section);
    if (m_refusingThread == 0 || m_refusingThread != GetCurrentThreadId()) return size;
    // With n = 2, two requests pass while the counter reads 2 and 1, and the third finds 0 and is
    // refused. Refusing is then switched off, so later requests succeed.
    if (m_allocationsUntilRefusal-- != 0) return size;
    // A zero size makes the task allocator fail this request.
    m_refusingThread = 0;
    m_refused = true;
    return 0;
}

STDMETHODIMP CTaskMemoryCheck::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IMallocSpy)) return E_NOINTERFACE;
    *out = static_cast<IMallocSpy*>(this);
    return S_OK;
}

STDMETHODIMP_(void*) CTaskMemoryCheck::PostAlloc(void* actual)
{
    if (actual != nullptr) {
        CSectionLock lock(m_section);
        m_live.insert(actual);
    }
    return actual;
}

STDMETHODIMP_(void*) CTaskMemoryCheck::PreFree(void* request, BOOL spied)
{
    // Blocks allocated before the spy was registered arrive with spied false and were not counted.
    if (spied && request != nullptr) {
        CSectionLock lock(m_section);
        m_live.erase(request);
    }
    return request;
}

STDMETHODIMP_(SIZE_T) CTaskMemoryCheck::PreRealloc(void* request, SIZE_T size, void** newRequest, BOOL spied)
{
    if (spied && request != nullptr) {
        CSectionLock lock(m_section);
        m_live.erase(request);
    }
    *newRequest = request;
    return size;
}

STDMETHODIMP_(void*) CTaskMemoryCheck::PostRealloc(void* actual, BOOL spied)
{
    if (spied && actual != nullptr) {
        CSectionLock lock(m_section);
        m_live.insert(actual);
    }
    return actual;
}
