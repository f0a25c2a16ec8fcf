#include "support/TaskMemoryCheck.h"

#include <unordered_map>

namespace
{

class CSectionLock
{
public:
    explicit CSectionLock(CRITICAL_SECTION& section) : m_section(section) { ::EnterCriticalSection(&m_section); }
    ~CSectionLock() { ::LeaveCriticalSection(&m_section); }

    CSectionLock(const CSectionLock&) = delete;
    CSectionLock& operator=(const CSectionLock&) = delete;

private:
    CRITICAL_SECTION& m_section;
};

// The process's spy. Every live block it saw carries the serial number of its
// allocation, so a check counts exactly the blocks younger than itself.
class CTaskMemorySpy final : public IMallocSpy
{
public:
    static CTaskMemorySpy& Instance()
    {
        static CTaskMemorySpy* spy = [] {
            CTaskMemorySpy* created = new CTaskMemorySpy();
            created->m_registered = SUCCEEDED(::CoRegisterMallocSpy(created));
            return created;
        }();
        return *spy;
    }

    bool IsRegistered() const { return m_registered; }

    ULONGLONG NextSerial()
    {
        CSectionLock lock(m_section);
        return m_nextSerial;
    }

    // Calls visit(size) for every live block numbered first or later.
    template <class TVisit>
    void ForEachBlockSince(ULONGLONG first, TVisit visit)
    {
        CSectionLock lock(m_section);
        for (const auto& block : m_blocks)
        {
            if (block.second.serial >= first) visit(block.second.size);
        }
    }

    void RefuseAllocation(size_t n)
    {
        CSectionLock lock(m_section);
        m_refusingThread = ::GetCurrentThreadId();
        m_allocationsUntilRefusal = n;
        m_refused = false;
    }

    bool StopRefusing()
    {
        CSectionLock lock(m_section);
        m_refusingThread = 0;
        return m_refused;
    }

    // IUnknown: the spy lives as long as the process.
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IMallocSpy)) return E_NOINTERFACE;
        *out = static_cast<IMallocSpy*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // IMallocSpy: every request passes unchanged, unless it is the one to refuse.
    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T size) override
    {
        CSectionLock lock(m_section);
        if (IsRefused(size)) return 0;  // a zero size makes the allocator fail the request
        Pending() = PendingRequest{nullptr, size};
        return size;
    }

    STDMETHODIMP_(void*) PostAlloc(void* actual) override
    {
        CSectionLock lock(m_section);
        if (actual != nullptr) m_blocks[actual] = Block{m_nextSerial++, Pending().size};
        return actual;
    }

    STDMETHODIMP_(void*) PreFree(void* request, BOOL) override
    {
        CSectionLock lock(m_section);
        if (request != nullptr) m_blocks.erase(request);
        return request;
    }
    STDMETHODIMP_(void) PostFree(BOOL) override {}

    STDMETHODIMP_(SIZE_T) PreRealloc(void* request, SIZE_T size, void** newRequest, BOOL) override
    {
        CSectionLock lock(m_section);
        Pending() = PendingRequest{request, size};
        *newRequest = request;
        return size;
    }

    STDMETHODIMP_(void*) PostRealloc(void* actual, BOOL) override
    {
        CSectionLock lock(m_section);
        const PendingRequest pending = Pending();
        // A failed growth keeps the old block; a shrink to 0 bytes frees it.
        if (actual == nullptr && pending.size != 0) return actual;
        // A moved block keeps its age: growing an old block makes no new one.
        auto previous = m_blocks.find(pending.previous);
        const bool known = previous != m_blocks.end();
        const ULONGLONG serial = known ? previous->second.serial : m_nextSerial++;
        if (known) m_blocks.erase(previous);
        if (actual != nullptr) m_blocks[actual] = Block{serial, pending.size};
        return actual;
    }

    STDMETHODIMP_(void*) PreGetSize(void* request, BOOL) override { return request; }
    STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T size, BOOL) override { return size; }
    STDMETHODIMP_(void*) PreDidAlloc(void* request, BOOL) override { return request; }
    STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int actual) override { return actual; }
    STDMETHODIMP_(void) PreHeapMinimize() override {}
    STDMETHODIMP_(void) PostHeapMinimize() override {}

private:
    struct Block
    {
        ULONGLONG serial;
        SIZE_T size;
    };

    // The request in flight on the calling thread, between its Pre and Post call.
    struct PendingRequest
    {
        void* previous;
        SIZE_T size;
    };

    // Made once by Instance and never destroyed: it stays registered for good.
    CTaskMemorySpy() { ::InitializeCriticalSection(&m_section); }

    static PendingRequest& Pending()
    {
        thread_local PendingRequest pending{nullptr, 0};
        return pending;
    }

    // Counts the calling thread's allocations down to the one to refuse.
    bool IsRefused(SIZE_T size)
    {
        if (m_refusingThread != ::GetCurrentThreadId() || size == 0) return false;
        if (m_allocationsUntilRefusal-- != 0) return false;
        m_refusingThread = 0;
        m_refused = true;
        return true;
    }

    CRITICAL_SECTION m_section;
    bool m_registered = false;
    ULONGLONG m_nextSerial = 0;
    std::unordered_map<void*, Block> m_blocks;
    DWORD m_refusingThread = 0;  // 0: refuse nothing
    size_t m_allocationsUntilRefusal = 0;
    bool m_refused = false;
};

} // namespace

CTaskMemoryCheck::CTaskMemoryCheck() : m_firstSerial(CTaskMemorySpy::Instance().NextSerial())
{
}

CTaskMemoryCheck::~CTaskMemoryCheck()
{
    StopRefusing();
}

bool CTaskMemoryCheck::IsRegistered() const
{
    return CTaskMemorySpy::Instance().IsRegistered();
}

size_t CTaskMemoryCheck::Outstanding() const
{
    size_t blocks = 0;
    CTaskMemorySpy::Instance().ForEachBlockSince(m_firstSerial, [&blocks](SIZE_T) { ++blocks; });
    return blocks;
}

std::string CTaskMemoryCheck::Describe() const
{
    std::string sizes;
    size_t blocks = 0;
    CTaskMemorySpy::Instance().ForEachBlockSince(m_firstSerial, [&](SIZE_T size) {
        ++blocks;
        sizes += " " + std::to_string(size);
    });
    return std::to_string(blocks) + " blocks outstanding, bytes:" + sizes;
}

void CTaskMemoryCheck::RefuseAllocation(size_t n)
{
    CTaskMemorySpy::Instance().RefuseAllocation(n);
}

bool CTaskMemoryCheck::StopRefusing()
{
    return CTaskMemorySpy::Instance().StopRefusing();
}
