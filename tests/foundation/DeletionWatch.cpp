/*
 * Replaces the global operator new and delete with versions built on malloc and free, so that
 * every plain delete can be compared with the address a CDeletionWatch has registered.
 */
#include "DeletionWatch.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// One watched address at a time is enough for these tests.
std::atomic<const void*> g_watched{ nullptr };
std::atomic<bool> g_deleted{ false };

}  // namespace

CDeletionWatch::CDeletionWatch(const void* object)
{
    // Cleared before the new address is set, so an earlier watch's result cannot carry over.
    g_deleted = false;
    g_watched = object;
}

CDeletionWatch::~CDeletionWatch()
{
    g_watched = nullptr;
}

bool CDeletionWatch::Deleted() const
{
    return g_deleted;
}

void* operator new(std::size_t size)
{
    // malloc(0) may return null, which would look like exhausted memory.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void operator delete(void* block) noexcept
{
    if (block != nullptr && block == g_watched.load()) g_deleted = true;
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    operator delete(block);
}
