// The historian's side of the asynchronous requests: queueing, dispatch on
// the message thread, execution, completion and cancellation.
#include "historian/OpcHdaHistorian.h"

#include "foundation/OpcBoundaryGuard.h"
#include "historian/OpcHdaSubscription.h"

std::unique_ptr<COpcHdaTransaction> COpcHdaHistorian::QueueTransaction(
    std::unique_ptr<COpcHdaTransaction> transaction, bool continuation)
{
    if (!transaction) return transaction;
    const DWORD id = transaction->GetId();

    COpcLock lock(*this);
    if (m_state != OPCHDA_UP) return transaction;

    auto found = m_pending.find(id);
    if (continuation)
    {
        // Only a request on its way continues, and only while it is not cancelled.
        if (found == m_pending.end() || found->second.waiting || found->second.cancelled) return transaction;
    }
    else
    {
        if (found != m_pending.end()) return transaction;
        try
        {
            found = m_pending.emplace(id, CPendingRequest()).first;
        }
        catch (const std::bad_alloc&)
        {
            return transaction;
        }
    }

    const UINT code = transaction->GetType();
    found->second.waiting = std::move(transaction);
    if (m_messageThread.Post(code, id)) return nullptr;

    // Nothing would ever run it: the caller gets it back and the id is gone.
    transaction = std::move(found->second.waiting);
    m_pending.erase(found);
    return transaction;
}

void COpcHdaHistorian::OnThreadMessage(const MSG& message)
{
    if (!IsTransactionType(message.message)) return;
    const DWORD id = static_cast<DWORD>(message.wParam);

    std::unique_ptr<COpcHdaTransaction> transaction;
    {
        COpcLock lock(*this);
        auto found = m_pending.find(id);
        // Cancelled while it waited, or the historian stopped: nothing to do.
        if (found == m_pending.end() || !found->second.waiting) return;
        transaction = std::move(found->second.waiting);
        if (IsSubscriptionType(message.message))
        {
            if (RegisterSubscription(transaction)) return;
            // No room for it: it ends as a refused request does.
            m_pending.erase(found);
        }
    }
    if (!transaction || IsSubscriptionType(message.message)) return;
    ExecuteTransaction(std::move(transaction));
}

void COpcHdaHistorian::ExecuteTransaction(std::unique_ptr<COpcHdaTransaction> transaction)
{
    // The execution takes this lock for each host call only, so that other
    // requests, synchronous ones and cancels get their turn in between.
    if (!OpcRunWorkItem([&] { transaction->ExecuteItems(*this); })) transaction->FailAll(E_FAIL);

    std::unique_ptr<COpcMessage> undelivered;
    {
        COpcLock lock(*this);
        auto found = m_pending.find(transaction->GetId());
        if (m_state != OPCHDA_UP || found == m_pending.end())
        {
            undelivered = std::move(transaction);
        }
        else
        {
            // A request cancelled while it ran is delivered all the same: its
            // delivery sends the OnCancelComplete the cancel promised.
            undelivered = m_deliveryPool.Queue(std::move(transaction));
            if (undelivered) m_pending.erase(found);
        }
    }
    // Outside the lock: releasing the relay may end a server object.
    undelivered.reset();
}

COpcHdaHistorian::Completion COpcHdaHistorian::CompleteTransaction(DWORD messageId, bool keep)
{
    COpcLock lock(*this);
    if (m_state != OPCHDA_UP) return Completion::Unknown;
    auto found = m_pending.find(messageId);
    if (found == m_pending.end() || found->second.waiting) return Completion::Unknown;

    if (found->second.cancelled)
    {
        m_pending.erase(found);
        return Completion::Cancelled;
    }
    // A window of a running subscription: the id stays pending for the next.
    auto subscription = m_subscriptions.find(messageId);
    if (subscription != m_subscriptions.end())
    {
        subscription->second.awaitingCompletion = false;
        return Completion::Deliver;
    }
    if (!keep) m_pending.erase(found);
    return Completion::Deliver;
}

bool COpcHdaHistorian::CancelTransaction(DWORD messageId)
{
    std::unique_ptr<COpcHdaTransaction> waiting;
    std::unique_ptr<COpcHdaSubscriptionTransaction> subscription;
    {
        COpcLock lock(*this);
        if (m_state != OPCHDA_UP) return false;
        auto found = m_pending.find(messageId);
        if (found == m_pending.end() || found->second.cancelled) return false;

        if (m_subscriptions.count(messageId) != 0)
        {
            subscription = TakeCancelledSubscription(messageId);
        }
        else if (!found->second.waiting)
        {
            found->second.cancelled = true;
            return true;
        }
        else
        {
            // Its thread message finds nothing when it comes.
            waiting = std::move(found->second.waiting);
            m_pending.erase(found);
        }
    }
    // Outside the lock: releasing the relay may end a server object.
    waiting.reset();
    subscription.reset();
    return true;
}

size_t COpcHdaHistorian::GetPendingCount() const
{
    COpcLock lock(*this);
    return m_pending.size();
}

bool COpcHdaHistorian::IsPending(DWORD messageId) const
{
    COpcLock lock(*this);
    return m_pending.count(messageId) != 0;
}

COpcIntegerMap<COpcHdaHistorian::CPendingRequest> COpcHdaHistorian::TakePendingRequests()
{
    // A swap allocates nothing, so a stop cannot fail here.
    COpcIntegerMap<CPendingRequest> pending;
    pending.swap(m_pending);
    return pending;
}
