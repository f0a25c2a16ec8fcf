// The server object's side of the asynchronous requests: queueing, delivery
// to the client's data callback, continuation and cancellation. Lock order:
// this object's lock, then the historian's; neither is held while the client
// is called.
#include "server/OpcHdaServer.h"

#include "foundation/OpcBoundaryGuard.h"
#include "historian/OpcHdaHistorian.h"
#include "server/OpcHdaReplyBound.h"

#include <algorithm>

namespace
{

// The client behind a sink has gone: its process died, or it disconnected
// the sink. Another call would only fail again, maybe after a long wait.
bool IsClientGone(HRESULT result)
{
    return result == RPC_E_DISCONNECTED || result == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
}

// Calls the client. A callback that throws (an in-process client breaking
// the rules of COM) is a failed call like any other, so that its request
// still ends, or goes on, as it should.
template <class TCall>
HRESULT CallClient(TCall call)
{
    return OpcGuardedHResult(call);
}

// The reply budget of the synchronous reads, as the bound of one callback.
class COpcHdaCallbackBound final : public IOpcHdaReplyBound
{
public:
    DWORD RawLimit(DWORD requested, DWORD maxPerItem) const override
    {
        return m_budget.RawLimit(requested, maxPerItem);
    }
    bool IsSpent() const override { return m_budget.IsSpent(); }
    bool Overflowed() const override { return m_budget.Overflowed(); }
    bool Keep(OPCHDA_ITEM& entry) override { return m_budget.Keep(entry); }
    bool Keep(OPCHDA_MODIFIEDITEM& entry) override { return m_budget.Keep(entry); }
    bool Keep(OPCHDA_ATTRIBUTE& entry) override { return m_budget.Keep(entry); }
    bool Keep(OPCHDA_ANNOTATION& entry) override { return m_budget.Keep(entry); }

private:
    COpcHdaReplyBudget m_budget;
};

} // namespace

std::unique_ptr<IOpcHdaReplyBound> COpcHdaServer::MakeCallbackBound()
{
    return std::unique_ptr<IOpcHdaReplyBound>(new COpcHdaCallbackBound());
}

HRESULT COpcHdaServer::SubmitTransaction(std::unique_ptr<COpcHdaTransaction> transaction, DWORD* cancelId)
{
    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    const DWORD id = transaction->GetId();
    transaction->SetReplyBound(&MakeCallbackBound);

    // Listed first, so that a full memory leaves nothing queued; no delivery
    // can look at the list before this object's lock is left.
    m_cancelIds.push_back(id);
    if (historian->QueueTransaction(std::move(transaction), false) != nullptr)
    {
        m_cancelIds.pop_back();
        return E_FAIL;
    }
    *cancelId = id;
    return S_OK;
}

void COpcHdaServer::ForgetCancelId(DWORD id)
{
    auto listed = std::find(m_cancelIds.begin(), m_cancelIds.end(), id);
    if (listed != m_cancelIds.end()) m_cancelIds.erase(listed);
}

void COpcHdaServer::CancelOutstandingRequests()
{
    COpcHdaHistorian* historian = Historian();
    for (DWORD id : m_cancelIds)
    {
        if (historian != nullptr) historian->CancelTransaction(id);
    }
    m_cancelIds.clear();
}

STDMETHODIMP COpcHdaServer::Cancel(DWORD cancelId)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        // Only this object's own requests: another object's id is unknown here.
        auto listed = std::find(m_cancelIds.begin(), m_cancelIds.end(), cancelId);
        if (listed == m_cancelIds.end()) return E_FAIL;
        m_cancelIds.erase(listed);
        COpcHdaHistorian* historian = Historian();
        return historian != nullptr && historian->CancelTransaction(cancelId) ? S_OK : E_FAIL;
    });
}

void COpcHdaServer::OnMessage(COpcMessage& message)
{
    COpcHdaTransaction* transaction = dynamic_cast<COpcHdaTransaction*>(&message);
    if (transaction == nullptr) return;
    const DWORD id = transaction->GetId();

    // The sink is looked up before the lock: asking a client's sink for its
    // interface may be a call into the client.
    COpcComPtr<IOPCHDA_DataCallback> sink;
    GetCallback(IID_IOPCHDA_DataCallback, sink);

    COpcHdaHistorian::Completion completion = COpcHdaHistorian::Completion::Unknown;
    bool more = false;
    {
        COpcLock lock(*this);
        COpcHdaHistorian* historian = Historian();
        if (historian == nullptr) return;
        const bool deliverable = m_relay != nullptr && sink;
        more = deliverable && transaction->HasMoreData();
        completion = historian->CompleteTransaction(id, more);
        // Listed as long as the historian can still complete or cancel it: a
        // continued read, or a subscription between its windows.
        if (!historian->IsPending(id)) ForgetCancelId(id);
        // Without a callback to take it, a request ends with nothing delivered.
        if (!deliverable) return;
    }

    HRESULT called = S_OK;
    switch (completion)
    {
    case COpcHdaHistorian::Completion::Cancelled:
        called = CallClient([&] { return sink->OnCancelComplete(id); });
        break;
    case COpcHdaHistorian::Completion::Deliver:
        called = CallClient([&] { return transaction->Deliver(*sink.Get()); });
        break;
    default:
        return;
    }

    if (IsClientGone(called))
    {
        DropDeadClient(sink.Get(), more ? id : 0);
        return;
    }
    // Only once the callback has returned: the callbacks of one request never overlap.
    if (completion == COpcHdaHistorian::Completion::Deliver && more) ContinueRead(*transaction, *sink.Get());
}

void COpcHdaServer::ContinueRead(const COpcHdaTransaction& delivered, IOPCHDA_DataCallback& callback)
{
    const DWORD id = delivered.GetId();
    std::unique_ptr<COpcHdaTransaction> next;
    // A continuation that cannot be made for lack of memory ends the request
    // as a refused one does.
    OpcRunWorkItem([&] { next = delivered.CreateContinuation(); });

    COpcHdaHistorian::Completion ended = COpcHdaHistorian::Completion::Unknown;
    {
        COpcLock lock(*this);
        COpcHdaHistorian* historian = Historian();
        if (historian == nullptr) return;
        // An object that ended during the callback queues nothing more.
        if (m_relay != nullptr && next)
        {
            next = historian->QueueTransaction(std::move(next), true);
            if (!next) return;
        }
        ended = historian->CompleteTransaction(id, false);
        ForgetCancelId(id);
        if (m_relay == nullptr) return;
    }
    HRESULT called = S_OK;
    if (ended == COpcHdaHistorian::Completion::Cancelled)
    {
        called = CallClient([&] { return callback.OnCancelComplete(id); });
    }
    else if (next)
    {
        // Refused for another reason (the historian stopped, its thread took
        // no message): the rest can never come, so the client is told that
        // the read ended instead of waiting for it.
        next->FailAll(E_FAIL);
        called = CallClient([&] { return next->Deliver(callback); });
    }
    if (IsClientGone(called)) DropDeadClient(&callback, 0);
}

void COpcHdaServer::DropDeadClient(IOPCHDA_DataCallback* sink, DWORD deliveredId)
{
    // The point's cookie is the advised sink's pointer: a sink advised since
    // then stays. Outside the lock, as every release of a client's sink.
    COpcComPtr<IConnectionPoint> point;
    if (SUCCEEDED(FindConnectionPoint(IID_IOPCHDA_DataCallback, point.ReleaseAndGetAddressOf())))
    {
        point->Unadvise(static_cast<DWORD>(reinterpret_cast<DWORD_PTR>(sink)));
    }

    COpcLock lock(*this);
    CancelOutstandingRequests();
    // The delivery that found the client gone kept its id for a continuation
    // that will not come.
    COpcHdaHistorian* historian = Historian();
    if (deliveredId != 0 && historian != nullptr) historian->CompleteTransaction(deliveredId, false);
}
