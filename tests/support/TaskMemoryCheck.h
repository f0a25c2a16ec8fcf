#pragma once

// Task-allocator tracking for tests. One IMallocSpy, registered for the whole
// process on first use and never revoked (blocks allocated under a spy keep it
// in use until they are freed), numbers every block it sees. A check covers
// the blocks allocated during its life: a test shows with it that a full
// call-and-free cycle, failures included, leaves nothing behind, and walks a
// call through every way in which memory can run out by refusing one
// allocation of the calling thread. Checks may nest; each sees its own blocks.

#include <objbase.h>

#include <cstddef>
#include <string>

class CTaskMemoryCheck
{
public:
    CTaskMemoryCheck();
    // Ends a refusal still pending, so no later allocation fails by surprise.
    ~CTaskMemoryCheck();

    CTaskMemoryCheck(const CTaskMemoryCheck&) = delete;
    CTaskMemoryCheck& operator=(const CTaskMemoryCheck&) = delete;

    // False when the process's spy could not be registered: nothing is tracked.
    bool IsRegistered() const;

    // Blocks allocated since this check began and still live.
    size_t Outstanding() const;
    // The outstanding blocks' sizes, for failure messages.
    std::string Describe() const;

    // Refuses the calling thread's allocation number n (0 is the next one;
    // requests for 0 bytes cannot be refused and do not count); StopRefusing
    // ends that and tells whether the refusal happened.
    void RefuseAllocation(size_t n);
    bool StopRefusing();

    // Runs call() with its first allocation refused, then with its second,
    // and so on, until a run needs no more allocations than it got; after each
    // run verify(result, refused) judges it, with every allocation allowed
    // again. Returns the number of allocations a complete call makes.
    template <class TCall, class TVerify>
    size_t RefuseEachAllocation(TCall call, TVerify verify)
    {
        const size_t limit = 10000;  // far beyond any single call under test
        for (size_t n = 0; n < limit; ++n)
        {
            RefuseAllocation(n);
            auto result = call();
            bool refused = StopRefusing();
            verify(result, refused);
            if (!refused) return n;
        }
        return limit;
    }

private:
    ULONGLONG m_firstSerial;  // the number the first block of this check gets
};
