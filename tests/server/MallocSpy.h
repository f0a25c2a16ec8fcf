#pragma once

// A CoTaskMem allocation tracker for tests: an IMallocSpy registered once for
// the whole process. Between Start and the count, every task-allocator block
// allocated and not yet freed is outstanding; blocks from before Start are
// ignored, also when they are freed.

#include <objidl.h>

#include <cstddef>
#include <string>
#include <unordered_map>

class CMallocSpy final : public IMallocSpy
{
public:
    // The process's spy, registered with CoRegisterMallocSpy on first use.
    static CMallocSpy& Instance();

    // Forgets what was tracked and tracks from now on.
    void Start();
    // Stops tracking; the outstanding blocks stay counted.
    void Stop();

    // Blocks allocated while tracking that are still allocated, and their bytes.
    std::size_t Outstanding() const;
    std::size_t OutstandingBytes() const;

    // The sizes of the outstanding blocks, for failure messages.
    std::string Describe() const;

    bool IsRegistered() const { return m_registered; }

    // IUnknown: the spy is static and never goes away.
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // IMallocSpy
    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T requested) override;
    STDMETHODIMP_(void*) PostAlloc(void* actual) override;
    STDMETHODIMP_(void*) PreFree(void* request, BOOL spyed) override;
    STDMETHODIMP_(void) PostFree(BOOL) override {}
    STDMETHODIMP_(SIZE_T) PreRealloc(void* request, SIZE_T requested, void** newRequest, BOOL spyed) override;
    STDMETHODIMP_(void*) PostRealloc(void* actual, BOOL spyed) override;
    STDMETHODIMP_(void*) PreGetSize(void* request, BOOL) override { return request; }
    STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T actual, BOOL) override { return actual; }
    STDMETHODIMP_(void*) PreDidAlloc(void* request, BOOL) override { return request; }
    STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int actual) override { return actual; }
    STDMETHODIMP_(void) PreHeapMinimize() override {}
    STDMETHODIMP_(void) PostHeapMinimize() override {}

private:
    CMallocSpy();
    ~CMallocSpy();

    CMallocSpy(const CMallocSpy&) = delete;
    CMallocSpy& operator=(const CMallocSpy&) = delete;

    // The allocation in flight on the calling thread, between a Pre and Post call.
    struct Pending
    {
        void* previous;
        SIZE_T size;
    };
    static Pending& ThreadPending();

    mutable CRITICAL_SECTION m_lock;
    bool m_registered = false;
    bool m_tracking = false;
    std::unordered_map<void*, SIZE_T> m_blocks;
};

// Tracks task-allocator blocks for a scope: Start at construction, Stop at the end.
class CMallocSpyScope
{
public:
    CMallocSpyScope() { CMallocSpy::Instance().Start(); }
    ~CMallocSpyScope() { CMallocSpy::Instance().Stop(); }

    CMallocSpyScope(const CMallocSpyScope&) = delete;
    CMallocSpyScope& operator=(const CMallocSpyScope&) = delete;

    std::size_t Outstanding() const { return CMallocSpy::Instance().Outstanding(); }
    std::string Describe() const { return CMallocSpy::Instance().Describe(); }
};
