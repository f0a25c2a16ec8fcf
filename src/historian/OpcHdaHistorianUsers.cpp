#include "historian/OpcHdaHistorianUsers.h"

#include "foundation/OpcSynchObject.h"
#include "historian/OpcHdaHistorian.h"

#include <atomic>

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

    COpcHdaHistorian* historian = new COpcHdaHistorian();
    g_historian = historian;
    if (historian->Start())
    {
        return true;
    }

    historian->Stop();
    g_historian = nullptr;
    delete historian;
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
