#pragma once

#include <windows.h>

#include <new>

// For code whose callers learn of a lack of memory by std::bad_alloc (browse
// listings, item attribute copies): E_OUTOFMEMORY becomes that exception,
// any other result passes through for the caller to judge.
inline HRESULT OpcRequireMemory(HRESULT hr)
{
    if (hr == E_OUTOFMEMORY)
    {
        throw std::bad_alloc();
    }
    return hr;
}
