#pragma once

#include <windows.h>

#include <new>
#include <stdexcept>

// Where the library hands control back to someone else (a COM client, the
// host calling an export, the system starting a worker thread) no exception
// may pass: it would end the host's process. Every such boundary runs its
// body through OpcGuardedCall, so that a lack of memory and any other failure
// each become the one value that boundary reports for them.
template <class TResult, class TCall>
TResult OpcGuardedCall(TResult outOfMemory, TResult failed, TCall&& call) noexcept
{
    try
    {
        return call();
    }
    catch (const std::bad_alloc&)
    {
        return outOfMemory;
    }
    catch (const std::length_error&)
    {
        // A container asked for more than it can ever hold.
        return outOfMemory;
    }
    catch (...)
    {
        return failed;
    }
}

// The boundary of a COM method: E_OUTOFMEMORY when memory ran out, E_FAIL for
// anything else thrown, otherwise the body's own result.
template <class TCall>
HRESULT OpcGuardedHResult(TCall&& call) noexcept
{
    return OpcGuardedCall(E_OUTOFMEMORY, E_FAIL, static_cast<TCall&&>(call));
}

// Runs one piece of a worker thread's work (a delivery, a dispatched request,
// a tick) and tells whether it completed. An exception escaping a worker
// thread would end the host's process: it ends only that piece of work.
template <class TWork>
bool OpcRunWorkItem(TWork work) noexcept
{
    return OpcGuardedCall(false, false, [&] {
        work();
        return true;
    });
}
