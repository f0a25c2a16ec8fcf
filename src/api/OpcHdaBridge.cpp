#include "api/OpcHdaBridge.h"

#include "api/OpcHdaHostHandlers.h"
#include "historian/OpcHdaItem.h"
#include "processing/OpcHdaAttributeValues.h"
#include "processing/OpcHdaItemValues.h"
#include "processing/OpcHdaTime.h"

#include <objbase.h>
#include <oleauto.h>

#include <cstring>
#include <memory>
#include <new>

namespace
{
    // The count variable's value before the handler allocated anything.
    constexpr LONG NOTHING_ALLOCATED = -1;

    // 2^27 records of 32 bytes have no 32-bit byte size.
    constexpr LONG MAX_RECORDS = 0x8000000;

    // What the bridge knows about one handler call. The count variable is the
    // host's to write, so the array and its true size are kept here: whatever
    // the handler claims, nothing past the allocation is ever read.
    struct HandlerCall
    {
        LONG* countVariable;
        OpcHdaRecord* records;
        LONG allocated;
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

    // How many VT_BYREF | VT_VARIANT links a host value may pass through.
    constexpr int MAX_REFERENCE_DEPTH = 4;

    // The value behind a by-reference host VARIANT, as a value of its own.
    // E_INVALIDARG for a reference that leads nowhere: a null pointer, or a
    // chain of variant references that does not end (OLE Automation would
    // follow either blindly).
    HRESULT ResolveReference(const VARIANT& reference, VARIANT& resolved)
    {
        const VARIANT* value = &reference;
        for (int depth = 0; V_VT(value) == (VT_BYREF | VT_VARIANT); ++depth)
        {
            if (V_VARIANTREF(value) == nullptr || depth == MAX_REFERENCE_DEPTH) return E_INVALIDARG;
            value = V_VARIANTREF(value);
        }
        if ((V_VT(value) & VT_BYREF) != 0 && V_BYREF(value) == nullptr) return E_INVALIDARG;
        return VariantCopyInd(&resolved, const_cast<VARIANT*>(value));
    }

    // Passes one host VARIANT to append and returns its result: by-reference
    // values are resolved into a value of their own, so the container never
    // points into host memory. A record whose reference leads nowhere is
    // dropped (true: nothing was lost); false when memory ran out.
    template <class TAppend>
    bool AppendHostValue(const VARIANT& hostValue, const TAppend& append)
    {
        if ((V_VT(&hostValue) & VT_BYREF) == 0)
        {
            return append(hostValue);
        }
        VARIANT resolved;
        VariantInit(&resolved);
        const HRESULT hr = ResolveReference(hostValue, resolved);
        const bool kept = SUCCEEDED(hr) ? append(resolved) : hr != E_OUTOFMEMORY;
        VariantClear(&resolved);
        return kept;
    }

    // One call of a handler of either kind; returns the number of usable
    // records, which stay valid while the scope lives.
    template <class THandler>
    LONG CallHandler(THandler handler, DWORD hostHandle, ULONGLONG start, ULONGLONG end,
                     CHandlerCallScope& call)
    {
        if (handler == nullptr) return 0;
        const OpcHdaRecord* returned = handler(hostHandle, start, end, OpcHdaAllocateRecords, call.CountVariable());
        return call.DeliveredCount(returned);
    }

    // One handler call, its records appended in array order to a new container
    // for the item (append(container, record, value) knows what the tag means
    // and returns the container's verdict). A record the container cannot take
    // for lack of memory throws std::bad_alloc, as the container's own
    // allocation does: a read never answers with records silently missing.
    template <class TContainer, class THandler, class TAppend>
    TContainer* Fetch(THandler handler, COpcHdaItem& item, ULONGLONG start, ULONGLONG end, const TAppend& append)
    {
        CHandlerCallScope call;
        const LONG count = CallHandler(handler, item.GetHostHandle(), start, end, call);

        std::unique_ptr<TContainer> container(new TContainer(&item, static_cast<DWORD>(count)));
        const OpcHdaRecord* records = call.Records();
        bool anyAccepted = false;
        LONGLONG latest = 0;
        for (LONG i = 0; i < count; ++i)
        {
            if (!IsRepresentable(records[i].timestamp)) continue;
            // Records earlier than an accepted one are dropped, as the protocol says.
            const LONGLONG t = FileTimeToTicks(records[i].timestamp);
            if (anyAccepted && t < latest) continue;
            bool appended = false;
            const bool kept = AppendHostValue(records[i].value, [&](const VARIANT& value) {
                appended = append(*container, records[i], value);
                return appended;
            });
            if (!kept) throw std::bad_alloc();
            if (appended)
            {
                anyAccepted = true;
                latest = t;
            }
        }
        return container.release();
    }
}

OpcHdaRecord* OPCHDA_CALL OpcHdaAllocateRecords(LONG count, LONG* countVariable)
{
    HandlerCall* call = t_currentCall;
    if (call == nullptr || countVariable != call->countVariable) return nullptr;
    if (count < 0 || call->records != nullptr || *countVariable != NOTHING_ALLOCATED) return nullptr;
    if (count >= MAX_RECORDS) return nullptr;

    // Zero-filled, so records the handler leaves unfilled read as empty values;
    // an empty request still gets a valid array.
    const SIZE_T bytes = static_cast<SIZE_T>(count) * sizeof(OpcHdaRecord);
    void* memory = CoTaskMemAlloc(bytes != 0 ? bytes : sizeof(OpcHdaRecord));
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, bytes);

    call->records = static_cast<OpcHdaRecord*>(memory);
    call->allocated = count;
    *countVariable = count;
    return call->records;
}

COpcHdaItemValues* FetchItemValues(COpcHdaItem& item, ULONGLONG start, ULONGLONG end)
{
    return Fetch<COpcHdaItemValues>(GetValuesHandler(), item, start, end,
                                    [](COpcHdaItemValues& values, const OpcHdaRecord& record, const VARIANT& value) {
                                        return values.Append(value, record.timestamp, record.tag);
                                    });
}

COpcHdaAttributeValues* FetchItemAttributes(COpcHdaItem& item, ULONGLONG start, ULONGLONG end)
{
    return Fetch<COpcHdaAttributeValues>(
        GetAttributesHandler(), item, start, end,
        [](COpcHdaAttributeValues& values, const OpcHdaRecord& record, const VARIANT& value) {
            return values.Append(record.tag, value, record.timestamp);
        });
}
