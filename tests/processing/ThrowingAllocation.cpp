/*
 * Replaces the global operator new and delete with versions over malloc and free, so that one
 * chosen allocation can fail. Arm sets the shared countdown and thread, and RefuseThisOne consults
 * them on every allocation. Disarm resets them and reports whether the refusal came.
 */
#include "ThrowingAllocation.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
    std::atomic<DWORD> g_thread{0};
    std::atomic<long> g_countdown{-1};
    std::atomic<bool> g_thrown{false};

    bool RefuseThisOne()
    {
        if (g_thread.load() != ::GetCurrentThreadId()) return false;
        // fetch_sub yields the old count: after Arm(2) it gives 2, 1, then 0, which refuses.
        if (g_countdown.fetch_sub(1) != 0) return false;
        g_thread = 0;
        g_thrown = true;
        return true;
    }

    void* Allocate(std::size_t size)
    {
        if (RefuseThisOne()) throw std::bad_alloc();
        // malloc(0) may return null, which here would wrongly count as out of memory.
        void* block = std::malloc(size != 0 ? size : 1);
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }

    void* AllocateOrNull(std::size_t size) noexcept
    {
        if (RefuseThisOne()) return nullptr;
        return std::malloc(size != 0 ? size : 1);
    }
}

void ThrowingAllocation::Arm(size_t n)
{
    g_thrown = false;
    g_countdown = static_cast<long>(n);
    // Set last, because a matching thread id is what starts the count.
    g_thread = ::GetCurrentThreadId();
}

bool ThrowingAllocation::Disarm()
{
    g_thread = 0;
    g_countdown = -1;
    return g_thrown.exchange(false);
}

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
