#pragma once

#include <windows.h>

#include <new>

// For a call of the system that reports a lack of memory as a result (OLE
// Automation's copies and conversions): E_OUTOFMEMORY becomes std::bad_alloc,
// as every copy of the library reports it; any other result passes through
// for the caller to judge.
inline HRESULT OpcRequireMemory(HRESULT hr)
{
    if (hr == E_OUTOFMEMORY)
    {
        throw std::bad_alloc();
    }
    return hr;
}
