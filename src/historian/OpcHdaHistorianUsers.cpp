#include "historian/OpcHdaHistorianUsers.h"

#include "foundation/OpcSynchObject.h"
#include "historian/OpcHdaHistorian.h"
#include "historian/OpcHdaHost.h"

#include <atomic>
#include <memory>
#include <new>

namespace
{

COpcSynchObject& UsersLock()
{
    static COpcSynchObject lock;
    return lock;
}

LONG g_users = 0;
std::atomic<COpcHdaHistorian*> g_historian{nullptr};
std::atomic<OpcHdaEndServerLoop> g_endServerLoop{nullptr};
// Null (constant-initialised, so a host installed early stays): no host.
std::atomic<IOpcHdaHost*> g_host{nullptr};

} // namespace

bool AcquireHistorian()
{
    // The user is counted either way: a failed creation is undone by the
    // matching ReleaseHistorian. A user arriving after a failed start tries again.
    COpcLock lock(UsersLock());
    ++g_users;
    if (g_historian != nullptr)
    {
        return true;
    }

    // No memory for the historian is a failed start like any other: the
    // callers count on a result, not an exception, to balance their release.
    std::unique_ptr<COpcHdaHistorian> historian;
    try
    {
        IOpcHdaHost* host = g_host;
        historian.reset(new COpcHdaHistorian(host != nullptr ? *host : OpcHdaAbsentHost()));
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    g_historian = historian.get();
    if (historian->Start())
    {
        historian.release();
        return true;
    }
    g_historian = nullptr;
    return false;
}

HRESULT ReleaseHistorian()
{
    {
        COpcLock lock(UsersLock());
        if (g_users == 0 || --g_users > 0)
        {
            return S_OK;
        }

        COpcHdaHistorian* historian = g_historian.exchange(nullptr);
        if (historian != nullptr)
        {
            historian->Stop();
            delete historian;
        }
    }

    OpcHdaEndServerLoop endLoop = g_endServerLoop;
    return endLoop != nullptr ? endLoop(0) : S_OK;
}

COpcHdaHistorian* GetHistorian()
{
    return g_historian;
}

void SetEndServerLoop(OpcHdaEndServerLoop endLoop)
{
    g_endServerLoop = endLoop;
}

void SetHistorianHost(IOpcHdaHost* host)
{
    g_host = host;
}
