#include "historian/OpcHdaBridge.h"

#include "foundation/OpcVariant.h"
#include "historian/OpcHdaPagedFetch.h"
#include "historian/OpcHdaRecordSeries.h"
#include "historian/OpcHdaHistorian.h"
#include "historian/OpcHdaHost.h"
#include "historian/OpcHdaItem.h"
#include "processing/OpcHdaAttributeValues.h"
#include "processing/OpcHdaItemValues.h"
#include "processing/OpcHdaTime.h"

#include "OpcHdaDefs.h"

#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace
{
    // The count variable's value before the handler allocated anything.
    constexpr LONG NOTHING_ALLOCATED = -1;

    // What the bridge knows about one handler call. The count variable is the
    // host's to write, so the array and its true size are kept here: whatever
    // the handler claims, nothing past the allocation is ever read.
    struct HandlerCall
    {
        LONG* countVariable;
        OpcHdaRecord* records;
        LONG allocated;
        bool outOfMemory;
        HandlerCall* outer;
    };

    // The call in progress on this thread (handlers run on the reading thread).
    thread_local HandlerCall* t_currentCall = nullptr;

    // Makes a handler call current on this thread for the lifetime of the scope
    // and frees the array it allocated, whatever the handler returned.
    class CHandlerCallScope
    {
    public:
        CHandlerCallScope()
        {
            m_call.countVariable = &m_count;
            m_call.records = nullptr;
            m_call.allocated = 0;
            m_call.outOfMemory = false;
            m_call.outer = t_currentCall;
            t_currentCall = &m_call;
        }

        ~CHandlerCallScope()
        {
            t_currentCall = m_call.outer;
            // The VARIANTs inside stay the host's: only the array is released.
            CoTaskMemFree(m_call.records);
        }

        CHandlerCallScope(const CHandlerCallScope&) = delete;
        CHandlerCallScope& operator=(const CHandlerCallScope&) = delete;

        LONG* CountVariable() { return &m_count; }

        // The records the handler delivered: only the array allocated in this
        // call counts, and never more of it than was allocated.
        LONG DeliveredCount(const OpcHdaRecord* returned) const
        {
            if (returned == nullptr || returned != m_call.records) return 0;
            if (m_count <= 0) return 0;
            return (m_count < m_call.allocated) ? m_count : m_call.allocated;
        }

        const OpcHdaRecord* Records() const { return m_call.records; }

        // The allocator found no memory for what the handler asked.
        bool RanOutOfMemory() const { return m_call.outOfMemory; }

    private:
        LONG m_count = NOTHING_ALLOCATED;
        HandlerCall m_call;
    };

    // A record stamped beyond the latest representable time would sort before
    // every other one as a signed tick count: such a record is dropped.
    bool IsRepresentable(const FILETIME& timestamp)
    {
        return (timestamp.dwHighDateTime & 0x80000000u) == 0;
    }

    // Passes one host VARIANT to append: by-reference values are resolved
    // into a value of their own, so the container never points into host
    // memory. A record whose reference leads nowhere is dropped.
    template <class TAppend>
    void AppendHostValue(const VARIANT& hostValue, const TAppend& append)
    {
        if ((V_VT(&hostValue) & VT_BYREF) == 0)
        {
            append(hostValue);
            return;
        }
        COpcScopedVariant resolved;
        if (SUCCEEDED(CopyVariantValue(&resolved.Get(), &hostValue))) append(resolved.Get());
    }

    // One call of a handler of either kind; returns the number of usable
    // records, which stay valid while the scope lives.
    template <class THandler>
    LONG CallHandler(THandler handler, DWORD hostHandle, ULONGLONG start, ULONGLONG end,
                     CHandlerCallScope& call)
    {
        const OpcHdaRecord* returned = handler(hostHandle, start, end, OpcHdaAllocateRecords, call.CountVariable());
        return call.DeliveredCount(returned);
    }

    // Holds the item's historian lock for one handler call: calls never
    // overlap, and other reads get their turn between the calls of a long one.
    class CHostCallLock
    {
    public:
        explicit CHostCallLock(COpcHdaItem& item) : m_historian(item.GetHistorian())
        {
            if (m_historian != nullptr) m_historian->Lock();
        }
        ~CHostCallLock()
        {
            if (m_historian != nullptr) m_historian->Unlock();
        }
        CHostCallLock(const CHostCallLock&) = delete;
        CHostCallLock& operator=(const CHostCallLock&) = delete;

    private:
        COpcHdaHistorian* m_historian;
    };

    // One handler call, its usable records added in array order to page.
    // Records earlier than an accepted one are dropped, as the protocol says;
    // a record lost for lack of memory throws std::bad_alloc, so a read never
    // answers with records silently missing.
    template <class THandler>
    void CallPage(THandler handler, COpcHdaItem& item, ULONGLONG start, ULONGLONG end, COpcHdaRecordPage& page)
    {
        CHostCallLock lock(item);
        CHandlerCallScope call;
        const LONG count = CallHandler(handler, item.GetHostHandle(), start, end, call);
        // Records the host could not hand over for lack of memory are not the
        // end of its data: the read fails instead of answering from part of it.
        if (call.RanOutOfMemory()) throw std::bad_alloc();
        const OpcHdaRecord* records = call.Records();
        for (LONG i = 0; i < count; ++i)
        {
            if (!IsRepresentable(records[i].timestamp)) continue;
            const LONGLONG t = FileTimeToTicks(records[i].timestamp);
            if (!page.IsEmpty() && t < page.LastTime()) continue;
            AppendHostValue(records[i].value,
                            [&](const VARIANT& value) { page.Add(t, records[i].tag, value); });
        }
    }

    bool IsGoodTag(DWORD quality) { return (quality & OPC_QUALITY_GOOD) == OPC_QUALITY_GOOD; }

    // The conversation for one read, its records gathered into series; a host
    // that does not answer this call is not asked.
    template <class THandler>
    bool Converse(bool answered, THandler handler, COpcHdaItem& item, const OpcHdaFetchRequest& request,
                  COpcHdaRecordSeries& series)
    {
        if (!answered) return false;
        COpcHdaPagedFetch fetch(
            [&](ULONGLONG start, ULONGLONG end, COpcHdaRecordPage& page) { CallPage(handler, item, start, end, page); },
            IsGoodTag, series);
        fetch.ReadRange(request.start, request.end, request.wanted, request.inSpans);
        if (request.withContext && request.start != 0 && request.end != 0)
        {
            // A time past the latest representable one stands for the latest.
            const ULONGLONG latest = OPCHDA_TIME_OPEN_END;
            const LONGLONG lo = static_cast<LONGLONG>(std::min(std::min(request.start, request.end), latest));
            const LONGLONG hi = static_cast<LONGLONG>(std::min(std::max(request.start, request.end), latest));
            fetch.CompleteBefore(lo);
            fetch.CompleteAfter(hi);
            fetch.TrimContext(lo, hi);
        }
        return fetch.WasCut();
    }

    // The series in time order into a new container for the item
    // (append(container, record) knows what the tag means).
    template <class TContainer, class TAppend>
    TContainer* Build(COpcHdaItem& item, COpcHdaRecordSeries& series, const TAppend& append)
    {
        std::unique_ptr<TContainer> container(new TContainer(&item, static_cast<DWORD>(series.GetCount())));
        for (size_t i = 0; i < series.GetCount(); ++i)
        {
            // The series is in time order: only a container past the most records
            // it can address refuses one, and the read fails as for want of memory.
            if (!append(*container, series[i])) throw std::bad_alloc();
        }
        return container.release();
    }
}

OpcHdaRecord* OPCHDA_CALL OpcHdaAllocateRecords(LONG count, LONG* countVariable)
{
    HandlerCall* call = t_currentCall;
    if (call == nullptr || countVariable != call->countVariable) return nullptr;
    if (count < 0 || call->records != nullptr || *countVariable != NOTHING_ALLOCATED) return nullptr;
    // One call never holds the lock for more than this many records.
    if (count > OpcHdaFetchLimits::MAX_RECORDS_PER_CALL) return nullptr;

    // Zero-filled, so records the handler leaves unfilled read as empty values;
    // an empty request still gets a valid array.
    const SIZE_T bytes = static_cast<SIZE_T>(count) * sizeof(OpcHdaRecord);
    void* memory = CoTaskMemAlloc(bytes != 0 ? bytes : sizeof(OpcHdaRecord));
    if (memory == nullptr)
    {
        call->outOfMemory = true;
        return nullptr;
    }
    std::memset(memory, 0, bytes);

    call->records = static_cast<OpcHdaRecord*>(memory);
    call->allocated = count;
    *countVariable = count;
    return call->records;
}

COpcHdaItemValues* FetchItemValues(IOpcHdaHost& host, COpcHdaItem& item, const OpcHdaFetchRequest& request,
                                   OpcHdaFetchOutcome* outcome)
{
    COpcHdaRecordSeries series;
    const bool cut = Converse(host.Answers(OpcHdaHostCall::Values),
                              [&](DWORD handle, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocator,
                                  LONG* countVariable) {
                                  return host.ReadValues(handle, start, end, allocator, countVariable);
                              },
                              item, request, series);
    if (outcome != nullptr) outcome->cut = cut;
    // The values move from the series into the container: a record is copied
    // once, when it leaves the host's array.
    return Build<COpcHdaItemValues>(item, series, [](COpcHdaItemValues& values, OpcHdaSeriesRecord& record) {
        return values.AppendTaking(record.value, record.time, record.tag);
    });
}

COpcHdaItemValues* FetchItemValues(IOpcHdaHost& host, COpcHdaItem& item, ULONGLONG start, ULONGLONG end)
{
    OpcHdaFetchRequest request;
    request.start = start;
    request.end = end;
    return FetchItemValues(host, item, request);
}

COpcHdaAttributeValues* FetchItemAttributes(IOpcHdaHost& host, COpcHdaItem& item, ULONGLONG start, ULONGLONG end)
{
    OpcHdaFetchRequest request;
    request.start = start;
    request.end = end;
    request.inSpans = false;
    COpcHdaRecordSeries series;
    Converse(host.Answers(OpcHdaHostCall::Attributes),
             [&](DWORD handle, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocator, LONG* countVariable) {
                 return host.ReadAttributes(handle, start, end, allocator, countVariable);
             },
             item, request, series);
    return Build<COpcHdaAttributeValues>(item, series,
                                         [](COpcHdaAttributeValues& values, OpcHdaSeriesRecord& record) {
                                             return values.Append(record.tag, record.value, record.time);
                                         });
}
