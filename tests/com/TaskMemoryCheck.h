#pragma once

#include <objbase.h>

#include <set>

// Counts the task-allocator blocks allocated and not yet freed while it is
// registered (an IMallocSpy), so a test can show that a full call-and-free
// cycle, failures included, leaves nothing behind. It can also refuse one
// allocation of the calling thread, to walk a call through every way in which
// memory can run out.
class CTaskMemoryCheck : public IMallocSpy
{
public:
    CTaskMemoryCheck();
    ~CTaskMemoryCheck();

    CTaskMemoryCheck(const CTaskMemoryCheck&) = delete;
    CTaskMemoryCheck& operator=(const CTaskMemoryCheck&) = delete;

    bool IsRegistered() const { return m_registered; }

    // Blocks allocated since registration and still live.
    size_t Outstanding();

    // Refuses the calling thread's allocation number n (0 is the next one);
    // StopRefusing ends that and tells whether the refusal happened.
    void RefuseAllocation(size_t n);
    bool StopRefusing();

    // Runs call() with its first allocation refused, then with its second,
    // and so on, until a run needs no more allocations than it got; after each
    // run verify(result, refused) judges it, with every allocation allowed
    // again. Returns the number of allocations a complete call makes.
    template <class TCall, class TVerify>
    size_t RefuseEachAllocation(TCall call, TVerify verify)
    {
        const size_t limit = 10000;  // far beyond any single call here
        for (size_t n = 0; n < limit; ++n) {
            RefuseAllocation(n);
            auto result = call();
            bool refused = StopRefusing();
            verify(result, refused);
            if (!refused) return n;
        }
        return limit;
    }

    // IUnknown (the object lives on the test's stack)
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // IMallocSpy: pass every request through unchanged, tracking the blocks.
    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T size) override;
    STDMETHODIMP_(void*) PostAlloc(void* actual) override;
    STDMETHODIMP_(void*) PreFree(void* request, BOOL spied) override;
    STDMETHODIMP_(void) PostFree(BOOL) override {}
    STDMETHODIMP_(SIZE_T) PreRealloc(void* request, SIZE_T size, void** newRequest, BOOL spied) override;
    STDMETHODIMP_(void*) PostRealloc(void* actual, BOOL spied) override;
    STDMETHODIMP_(void*) PreGetSize(void* request, BOOL) override { return request; }
    STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T size, BOOL) override { return size; }
    STDMETHODIMP_(void*) PreDidAlloc(void* request, BOOL) override { return request; }
    STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int actual) override { return actual; }
    STDMETHODIMP_(void) PreHeapMinimize() override {}
    STDMETHODIMP_(void) PostHeapMinimize() override {}

private:
    CRITICAL_SECTION m_section;
    std::set<void*> m_live;
    bool m_registered = false;
    DWORD m_refusingThread = 0;  // 0: refuse nothing
    size_t m_allocationsUntilRefusal = 0;
    bool m_refused = false;
};
