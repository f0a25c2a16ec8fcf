// The historian's side of advise and playback subscriptions: registration on
// dispatch, the tick's window reads and their delivery, cancel and release.
#include "historian/OpcHdaHistorian.h"

#include "foundation/OpcBoundaryGuard.h"
#include "historian/OpcHdaSubscription.h"

void COpcHdaHistorian::SetClock(OpcHdaClock clock)
{
    COpcLock lock(*this);
    m_clock = clock;
}

ULONGLONG COpcHdaHistorian::GetSubscriptionTime() const
{
    OpcHdaClock clock = nullptr;
    {
        COpcLock lock(*this);
        clock = m_clock;
    }
    if (clock == nullptr) return CurrentHdaTime();
    SYSTEMTIME now;
    clock(&now);
    FILETIME time;
    return ::SystemTimeToFileTime(&now, &time) ? FileTimeToUInt64(time) : CurrentHdaTime();
}

bool COpcHdaHistorian::RegisterSubscription(std::unique_ptr<COpcHdaTransaction>& transaction)
{
    const DWORD id = transaction->GetId();
    // The entry first, so that a full memory leaves the request with the caller.
    CSubscription* entry = nullptr;
    try
    {
        auto entered = m_subscriptions.emplace(id, CSubscription());
        if (!entered.second) return false;
        entry = &entered.first->second;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    entry->request.reset(static_cast<COpcHdaSubscriptionTransaction*>(transaction.release()));
    m_tickThread.Add(*entry->request);
    return true;
}

void COpcHdaHistorian::ProcessSubscriptions(ULONGLONG, std::vector<DWORD>& ids)
{
    // The tick also shows the delivery pool its stalled threads, so that what
    // waits behind them is picked up within a tick, not at the next queueing.
    m_deliveryPool.CheckStalls();
    // Each subscription on its own: one that runs out of memory misses this
    // tick, the others are served.
    for (DWORD id : ids) OpcRunWorkItem([&] { ServeSubscription(id); });
    ids.clear();
}

void COpcHdaHistorian::RunSubscriptionTick()
{
    std::vector<DWORD> ids = m_tickThread.GetIds();
    ProcessSubscriptions(0, ids);
}

void COpcHdaHistorian::ServeSubscription(DWORD id)
{
    const ULONGLONG now = GetSubscriptionTime();
    std::unique_ptr<COpcHdaReadTransaction> window;
    {
        COpcLock lock(*this);
        auto found = m_subscriptions.find(id);
        if (m_state != OPCHDA_UP || found == m_subscriptions.end()) return;
        CSubscription& subscription = found->second;
        // One window on its way at a time: the next waits for its delivery.
        if (!subscription.windowOnItsWay.expired()) return;
        window = subscription.request->CutWindow(now);
        if (!window) return;
        std::shared_ptr<void> mark = std::make_shared<char>(0);
        subscription.windowOnItsWay = mark;
        subscription.windowEntriesVersion = subscription.request->GetEntriesVersion();
        window->HoldMark(std::move(mark));
    }

    ReadSubscriptionWindow(*window);

    std::unique_ptr<COpcHdaSubscriptionTransaction> ended;
    {
        COpcLock lock(*this);
        DeliverSubscriptionWindow(id, window, ended);
    }
    // Outside the lock: releasing the relay may end a server object.
    window.reset();
    ended.reset();
}

void COpcHdaHistorian::ReadSubscriptionWindow(COpcHdaReadTransaction& window)
{
    // Takes this lock for each host call only, as a one-shot read does.
    if (!OpcRunWorkItem([&] { window.ExecuteItems(*this); })) window.FailAll(E_FAIL);
}

void COpcHdaHistorian::DeliverSubscriptionWindow(DWORD id, std::unique_ptr<COpcHdaReadTransaction>& window,
                                                 std::unique_ptr<COpcHdaSubscriptionTransaction>& ended)
{
    auto found = m_subscriptions.find(id);
    // Cancelled, or the historian stopped, while the window was read.
    if (m_state != OPCHDA_UP || found == m_subscriptions.end()) return;

    CSubscription& subscription = found->second;
    // An entry released while the window was read is delivered no more: the
    // window goes, nothing moves on, and the next tick reads it again.
    if (subscription.request->GetEntriesVersion() != subscription.windowEntriesVersion) return;
    subscription.request->Advance(*window, GetSubscriptionTime());
    const bool last = subscription.request->IsFinished();
    subscription.awaitingCompletion = !last;
    if (last)
    {
        // The last window completes the request as a one-shot delivery does.
        ended = std::move(subscription.request);
        m_subscriptions.erase(found);
        m_tickThread.Remove(id);
    }

    std::unique_ptr<COpcMessage> refused = m_deliveryPool.Queue(std::move(window));
    if (!refused) return;
    // The pool does not run: what it refused goes back to the caller.
    window.reset(static_cast<COpcHdaReadTransaction*>(refused.release()));
    if (last)
    {
        m_pending.erase(id);
    }
    else
    {
        m_subscriptions[id].awaitingCompletion = false;
    }
}

std::unique_ptr<COpcHdaSubscriptionTransaction> COpcHdaHistorian::TakeCancelledSubscription(DWORD id)
{
    auto found = m_subscriptions.find(id);
    std::unique_ptr<COpcHdaSubscriptionTransaction> request = std::move(found->second.request);
    const bool awaitingCompletion = found->second.awaitingCompletion;
    m_subscriptions.erase(found);
    m_tickThread.Remove(id);

    auto pending = m_pending.find(id);
    if (pending == m_pending.end()) return request;
    // A window on its way that its delivery has not completed yet brings the
    // client OnCancelComplete; otherwise nothing of the request is left.
    if (awaitingCompletion)
        pending->second.cancelled = true;
    else
        m_pending.erase(pending);
    return request;
}

void COpcHdaHistorian::DisableSubscriptionEntries(DWORD messageId, OPCHANDLE serverHandle)
{
    COpcLock lock(*this);
    auto found = m_subscriptions.find(messageId);
    if (found != m_subscriptions.end()) found->second.request->DisableEntries(serverHandle);
}

size_t COpcHdaHistorian::GetSubscriptionCount() const
{
    COpcLock lock(*this);
    return m_subscriptions.size();
}

COpcIntegerMap<COpcHdaHistorian::CSubscription> COpcHdaHistorian::TakeSubscriptions()
{
    COpcIntegerMap<CSubscription> subscriptions;
    subscriptions.swap(m_subscriptions);
    return subscriptions;
}
