#pragma once

#include <windows.h>

// COpcRefCounted
//
// Base of objects that several threads share and the last user frees: a
// worker's per-run state outlives the worker object while one of its threads
// is still finishing.
class COpcRefCounted
{
public:
    COpcRefCounted(const COpcRefCounted&) = delete;
    COpcRefCounted& operator=(const COpcRefCounted&) = delete;

    void AddRef() { InterlockedIncrement(&m_references); }

    void Release()
    {
        if (InterlockedDecrement(&m_references) == 0) delete this;
    }

protected:
    COpcRefCounted() = default;
    virtual ~COpcRefCounted() = default;

private:
    LONG volatile m_references = 1;
};
