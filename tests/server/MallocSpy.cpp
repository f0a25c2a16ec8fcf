/*
 * Counts the process's COM task-allocator blocks by keeping a map from address to requested size.
 * The size is known before an allocation and the address only after it, so the Pre call leaves the
 * size in a slot of the calling thread and the matching Post call joins the two. The map and the
 * tracking flag are shared by all threads and guarded by m_lock; the slot is per thread and needs
 * no lock. Stop ends recording, yet frees still remove blocks.
 */
#include "server/MallocSpy.h"

namespace
{

class CSpyLock
{
public:
    explicit CSpyLock(CRITICAL_SECTION& section) : m_section(section) { ::EnterCriticalSection(&m_section); }
    ~CSpyLock() { ::LeaveCriticalSection(&m_section); }

    CSpyLock(const CSpyLock&) = delete;
    CSpyLock& operator=(const CSpyLock&) = delete;

private:
    CRITICAL_SECTION& m_section;
};

} // namespace

CMallocSpy& CMallocSpy::Instance()
{
    // Never revoked: blocks allocated under a spy keep it in use until freed.
    static CMallocSpy* spy = [] {
        CMallocSpy* created = new CMallocSpy();
        created->m_registered = SUCCEEDED(::CoRegisterMallocSpy(created));
        return created;
    }();
    return *spy;
}

CMallocSpy::CMallocSpy()
{
    ::InitializeCriticalSection(&m_lock);
}

CMallocSpy::~CMallocSpy()
{
    ::DeleteCriticalSection(&m_lock);
}

CMallocSpy::Pending& CMallocSpy::ThreadPending()
{
    thread_local Pending pending{nullptr, 0};
    return pending;
}

void CMallocSpy::Start()
{
    CSpyLock lock(m_lock);
    m_blocks.clear();
    m_tracking = true;
}

void CMallocSpy::Stop()
{
    CSpyLock lock(m_lock);
    m_tracking = false;
}

std::size_t CMallocSpy::Outstanding() const
{
    CSpyLock lock(m_lock);
    return m_blocks.size();
}

std::size_t CMallocSpy::OutstandingBytes() const
{
    CSpyLock lock(m_lock);
    std::size_t bytes = 0;
    for (const auto& block : m_blocks) bytes += block.second;
    return bytes;
}

std::string CMallocSpy::Describe() const
{
    CSpyLock lock(m_lock);
    std::string text = std::to_string(m_blocks.size()) + " blocks outstanding, bytes:";
    for (const auto& block : m_blocks) text += " " + std::to_string(block.second);
    return text;
}

STDMETHODIMP CMallocSpy::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMallocSpy))
    {
        *out = static_cast<IMallocSpy*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(SIZE_T) CMallocSpy::PreAlloc(SIZE_T requested)
{
    ThreadPending() = Pending{nullptr, requested};
    return requested;
}

STDMETHODIMP_(void*) CMallocSpy::PostAlloc(void* actual)
{
    CSpyLock lock(m_lock);
    // A null address means the allocation failed, so nothing is recorded.
    if (m_tracking && actual != nullptr) m_blocks[actual] = ThreadPending().size;
    return actual;
}

STDMETHODIMP_(void*) CMallocSpy::PreFree(void* request, BOOL)
{
    CSpyLock lock(m_lock);
    // Runs with tracking off too, so a block freed after Stop leaves the count; an address from
    // before Start is not in the map and the erase does nothing.
    if (request != nullptr) m_blocks.erase(request);
    return request;
}

STDMETHODIMP_(SIZE_T) CMallocSpy::PreRealloc(void* request, SIZE_T requested, void** newRequest, BOOL)
{
    ThreadPending() = Pending{request, requested};
    *newRequest = request;
    return requested;
}

STDMETHODIMP_(void*) CMallocSpy::PostRealloc(void* actual, BOOL)
{
    const Pending pending = ThreadPending();
    CSpyLock lock(m_lock);
    // A failed growth keeps the old block; a shrink to 0 frees it.
    if (actual == nullptr && pending.size != 0) return actual;
    // The old address must go first: a block grown in place from 16 to 40 bytes keeps its address,
    // and erasing afterwards would drop the new entry.
    if (pending.previous != nullptr) m_blocks.erase(pending.previous);
    if (m_tracking && actual != nullptr) m_blocks[actual] = pending.size;
    return actual;
}
