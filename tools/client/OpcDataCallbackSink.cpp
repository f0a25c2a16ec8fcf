/*
 * Collects a server's history callbacks as COM delivers them and makes them available to threads
 * waiting for answers. Each callback method runs inside Guarded and passes Receive its arguments
 * plus a function that copies its arrays. Receive builds the record without the lock, numbers and
 * stores it under the lock, wakes the waiters and runs the behaviour last. One mutex covers the
 * records, the timeline and the behaviour. Take removes records only, so the timeline keeps the
 * full history.
 */
#include "OpcDataCallbackSink.h"

#include "OpcCallbackCopies.h"
#include "OpcHdaDefs.h"

#include <chrono>
#include <new>

namespace
{
    using Kind = COpcCallbackSummary::Kind;

    ULONGLONG NowTicks()
    {
        FILETIME now = {};
        ::GetSystemTimeAsFileTime(&now);
        // The cast has to come before the shift, since shifting a 32-bit DWORD by 32 is undefined.
        // High half 1 and low half 5 give 4294967301.
        return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    }
}

const char* COpcCallbackSummary::Name(Kind kind)
{
    switch (kind)
    {
    case Kind::DataChange:            return "OnDataChange";
    case Kind::ReadComplete:          return "OnReadComplete";
    case Kind::ReadModifiedComplete:  return "OnReadModifiedComplete";
    case Kind::ReadAttributeComplete: return "OnReadAttributeComplete";
    case Kind::ReadAnnotations:       return "OnReadAnnotations";
    case Kind::InsertAnnotations:     return "OnInsertAnnotations";
    case Kind::Playback:              return "OnPlayback";
    case Kind::UpdateComplete:        return "OnUpdateComplete";
    case Kind::CancelComplete:        return "OnCancelComplete";
    }
    // Reached only by a value outside the enumeration, as every enumerator returns above.
    return "?";
}

bool COpcCallbackSummary::EndsRequest() const
{
    switch (kind)
    {
    case Kind::DataChange:
    case Kind::Playback:
        return false;  // subscriptions go on until they are cancelled
    // A read may be answered in several chunks. With errors { S_OK, OPC_S_MOREDATA } Receive sets
    // moreData, so this returns false and a waiter goes on to the next chunk.
    case Kind::ReadComplete:
    case Kind::ReadModifiedComplete:
        return !moreData;
    default:
        return true;
    }
}

// Constructor and destructor are private, so a sink exists only on the heap, which the delete in
// Release depends on.
COpcComPtr<COpcDataCallbackSink> COpcDataCallbackSink::Create(bool keepResults)
{
    COpcComPtr<COpcDataCallbackSink> sink;
    sink.Attach(new COpcDataCallbackSink(keepResults));  // born with the one reference Attach takes over
    return sink;
}

// Takes effect for callbacks that have not yet copied the behaviour in Receive; one already past
// that point still runs the old one. An empty function makes callbacks answer S_OK.
void COpcDataCallbackSink::SetBehaviour(Behaviour behaviour)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_behaviour = std::move(behaviour);
}

// The condition is tested before the first wait, so callbacks that came in before the call count
// too. As done runs with m_lock held, it must not call the sink's locking methods: the mutex is
// not recursive.
bool COpcDataCallbackSink::WaitUntil(const std::function<bool(const Records&)>& done, DWORD milliseconds) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_arrived.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return done(m_records); });
}

// References to records must not be kept after inspect returns, because a later Take may hand
// those records to another owner. As in WaitUntil, inspect must not call back into the sink's
// locking methods.
void COpcDataCallbackSink::Inspect(const std::function<void(const Records&)>& inspect) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    inspect(m_records);
}

// Splits the records in one pass and keeps the order on both sides: with ids 5, 7, 5, Take(5)
// returns the first and third and leaves 7. Cancellations are stored under id 0, so Take(0)
// includes them.
COpcDataCallbackSink::Records COpcDataCallbackSink::Take(DWORD transactionId)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Records taken;
    Records kept;
    for (std::unique_ptr<COpcCallbackRecord>& record : m_records)
        (record->summary.transactionId == transactionId ? taken : kept).push_back(std::move(record));
    m_records.swap(kept);
    return taken;
}

std::vector<COpcCallbackSummary> COpcDataCallbackSink::Timeline() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_timeline;
}

ULONG COpcDataCallbackSink::Count() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Counts the timeline rather than m_records, so taken records are still included.
    return static_cast<ULONG>(m_timeline.size());
}

bool COpcDataCallbackSink::HasMoreData(const HRESULT* errors, DWORD count)
{
    for (DWORD i = 0; errors != nullptr && i < count; ++i)
        if (errors[i] == OPC_S_MOREDATA) return true;
    return false;
}

template <class T>
DWORD COpcDataCallbackSink::ValueCount(const T* items, DWORD count)
{
    DWORD values = 0;
    // A null array adds nothing; items with dwCount 3, 0 and 2 give 5.
    for (DWORD i = 0; items != nullptr && i < count; ++i) values += items[i].dwCount;
    return values;
}

HRESULT COpcDataCallbackSink::Receive(Kind kind, DWORD transactionId, HRESULT status, DWORD count,
                                      const HRESULT* errors, const std::function<void(COpcCallbackRecord&)>& fill,
                                      OPCHANDLE clientHandle, DWORD cancelId, DWORD values)
{
    auto record = std::make_unique<COpcCallbackRecord>();
    COpcCallbackSummary& summary = record->summary;
    summary.kind = kind;
    summary.arrived = NowTicks();
    summary.transactionId = transactionId;
    summary.status = status;
    summary.count = count;
    summary.clientHandle = clientHandle;
    summary.cancelId = cancelId;
    summary.values = values;
    // Other kinds leave moreData false even if an error entry holds OPC_S_MOREDATA; EndsRequest
    // consults the flag for these two kinds only.
    summary.moreData = (kind == Kind::ReadComplete || kind == Kind::ReadModifiedComplete) && HasMoreData(errors, count);
    // Copying happens before the lock is taken, so a large answer does not hold up other callbacks
    // or waiters. It must also finish before this call returns, while the server's arrays are
    // still valid.
    if (m_keepResults)
    {
        try
        {
            fill(*record);
            OpcCallbackCopies::Copy(record->errors, errors, count);
        }
        catch (const std::bad_alloc&)
        {
            // The waiter learns that the answer arrived but could not be kept.
            summary.resultsLost = true;
        }
    }

    Behaviour behaviour;
    // summary refers into the record, which another thread may take and destroy as soon as the
    // lock is released. The behaviour therefore gets this separate copy.
    COpcCallbackSummary kept;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Numbering and appending share one lock, so sequence n is entry n - 1 of the timeline.
        // Take never shrinks the timeline, so numbers are not reused.
        summary.sequence = static_cast<ULONG>(m_timeline.size() + 1);
        kept = summary;
        m_timeline.push_back(summary);
        m_records.push_back(std::move(record));
        behaviour = m_behaviour;
    }
    // Waiters can have different conditions, so all are woken and each tests its own.
    m_arrived.notify_all();
    // With the lock released, the behaviour may use the sink's own methods, and a slow one delays
    // only the answer to its own callback.
    return behaviour ? behaviour(kept) : S_OK;
}

// Every callback method ends here: nothing it throws reaches the server.
template <class TReceive>
static HRESULT Guarded(TReceive receive)
{
    try
    {
        return receive();
    }
    catch (const std::bad_alloc&)
    {
        // Failed array copies are already absorbed in Receive; this covers other allocations, such
        // as the record itself or its entry in the lists.
        return E_OUTOFMEMORY;
    }
    catch (...)
    {
        return E_FAIL;
    }
}

STDMETHODIMP COpcDataCallbackSink::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IOPCHDA_DataCallback) return E_NOINTERFACE;
    *object = static_cast<IOPCHDA_DataCallback*>(this);
    // The pointer handed out carries its own reference, which the caller gives back through
    // Release.
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) COpcDataCallbackSink::AddRef()
{
    return static_cast<ULONG>(::InterlockedIncrement(&m_references));
}

STDMETHODIMP_(ULONG) COpcDataCallbackSink::Release()
{
    // Decide on the returned count, not on m_references: after the decrement another thread may
    // already have deleted the object.
    const LONG left = ::InterlockedDecrement(&m_references);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

STDMETHODIMP COpcDataCallbackSink::OnDataChange(DWORD transactionId, HRESULT status, DWORD count, OPCHDA_ITEM* items,
                                                HRESULT* errors)
{
    return Guarded([&] {
        // The two zeros fill clientHandle and cancelId, which this callback lacks, because values
        // comes after them in the parameter list.
        return Receive(Kind::DataChange, transactionId, status, count, errors,
                       [&](COpcCallbackRecord& record) { OpcCallbackCopies::Copy(record.items, items, count); }, 0, 0,
                       ValueCount(items, count));
    });
}

STDMETHODIMP COpcDataCallbackSink::OnReadComplete(DWORD transactionId, HRESULT status, DWORD count, OPCHDA_ITEM* items,
                                                  HRESULT* errors)
{
    return Guarded([&] {
        return Receive(Kind::ReadComplete, transactionId, status, count, errors,
                       [&](COpcCallbackRecord& record) { OpcCallbackCopies::Copy(record.items, items, count); }, 0, 0,
                       ValueCount(items, count));
    });
}

STDMETHODIMP COpcDataCallbackSink::OnReadModifiedComplete(DWORD transactionId, HRESULT status, DWORD count,
                                                          OPCHDA_MODIFIEDITEM* items, HRESULT* errors)
{
    return Guarded([&] {
        return Receive(Kind::ReadModifiedComplete, transactionId, status, count, errors,
                       [&](COpcCallbackRecord& record) { OpcCallbackCopies::Copy(record.modified, items, count); }, 0,
                       0, ValueCount(items, count));
    });
}

STDMETHODIMP COpcDataCallbackSink::OnReadAttributeComplete(DWORD transactionId, HRESULT status, OPCHANDLE clientHandle,
                                                           DWORD count, OPCHDA_ATTRIBUTE* attributes, HRESULT* errors)
{
    return Guarded([&] {
        // Here count is the number of attributes, all belonging to the one item named by
        // clientHandle. The summary's values stays 0.
        return Receive(Kind::ReadAttributeComplete, transactionId, status, count, errors,
                       [&](COpcCallbackRecord& record) { OpcCallbackCopies::Copy(record.attributes, attributes, count); },
                       clientHandle);
    });
}

STDMETHODIMP COpcDataCallbackSink::OnReadAnnotations(DWORD transactionId, HRESULT status, DWORD count,
                                                     OPCHDA_ANNOTATION* annotations, HRESULT* errors)
{
    return Guarded([&] {
        return Receive(Kind::ReadAnnotations, transactionId, status, count, errors,
                       [&](COpcCallbackRecord& record) { OpcCallbackCopies::Copy(record.annotations, annotations, count); });
    });
}

STDMETHODIMP COpcDataCallbackSink::OnInsertAnnotations(DWORD transactionId, HRESULT status, DWORD count,
                                                       OPCHANDLE* clientHandles, HRESULT* errors)
{
    return Guarded([&] {
        return Receive(Kind::InsertAnnotations, transactionId, status, count, errors,
                       [&](COpcCallbackRecord& record) { OpcCallbackCopies::Copy(record.clientHandles, clientHandles, count); });
    });
}

STDMETHODIMP COpcDataCallbackSink::OnPlayback(DWORD transactionId, HRESULT status, DWORD count, OPCHDA_ITEM** items,
                                              HRESULT* errors)
{
    return Guarded([&] {
        // No value count is passed, so values stays 0 for playback even when the items carry data.
        return Receive(Kind::Playback, transactionId, status, count, errors, [&](COpcCallbackRecord& record) {
            // One pointer per item: the items are copied side by side.
            COpcTaskArray<OPCHDA_ITEM> copies(count);
            for (DWORD i = 0; items != nullptr && i < count; ++i)
                if (items[i] != nullptr) OpcCallbackCopies::CopyInto(copies[i], *items[i]);
            *record.items.Out() = copies.Detach();
            // Out() receives only the pointer, so the length is set separately. A null entry
            // copies nothing but keeps its slot, so items and errors still match by index.
            record.items.SetCount(count);
        });
    });
}

STDMETHODIMP COpcDataCallbackSink::OnUpdateComplete(DWORD transactionId, HRESULT status, DWORD count,
                                                    OPCHANDLE* clientHandles, HRESULT* errors)
{
    return Guarded([&] {
        return Receive(Kind::UpdateComplete, transactionId, status, count, errors,
                       [&](COpcCallbackRecord& record) { OpcCallbackCopies::Copy(record.clientHandles, clientHandles, count); });
    });
}

STDMETHODIMP COpcDataCallbackSink::OnCancelComplete(DWORD cancelId)
{
    return Guarded([&] {
        // A cancellation carries no transaction id, so a waiter has to recognise it by kind and
        // cancelId.
        return Receive(Kind::CancelComplete, 0, S_OK, 0, nullptr, [](COpcCallbackRecord&) {}, 0, cancelId);
    });
}
