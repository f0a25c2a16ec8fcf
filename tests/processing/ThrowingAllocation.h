#pragma once

#include <cstddef>

// The test program's operator new can be made to throw std::bad_alloc on one
// chosen allocation of the calling thread, so that a test walks code through
// every point where the standard library's containers can run out of memory.
namespace ThrowingAllocation
{
    // The calling thread's allocation number n (0 is the next one) throws.
    void Arm(size_t n);
    // Ends it; true when the throw happened.
    bool Disarm();
}
