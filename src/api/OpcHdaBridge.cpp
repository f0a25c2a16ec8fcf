#include "api/OpcHdaBridge.h"

#include "api/OpcHdaHostHandlers.h"
#include "historian/OpcHdaItem.h"
#include "processing/OpcHdaAttributeValues.h"
#include "processing/OpcHdaItemValues.h"

#include <objbase.h>
#include <oleauto.h>

#include <cstring>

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

    // Passes one host VARIANT to append: by-reference values are resolved into
    // a value of their own, so the container never points into host memory.
    template <class TAppend>
    void AppendHostValue(const VARIANT& hostValue, const TAppend& append)
    {
        if ((V_VT(&hostValue) & VT_BYREF) == 0)
        {
            append(hostValue);
            return;
        }
        VARIANT resolved;
        VariantInit(&resolved);
        if (SUCCEEDED(VariantCopyInd(&resolved, const_cast<VARIANT*>(&hostValue)))) append(resolved);
        VariantClear(&resolved);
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
    CHandlerCallScope call;
    const LONG count = CallHandler(GetValuesHandler(), item.GetHostHandle(), start, end, call);

    COpcHdaItemValues* values = new COpcHdaItemValues(&item, static_cast<DWORD>(count));
    const OpcHdaRecord* records = call.Records();
    for (LONG i = 0; i < count; ++i)
    {
        // Out-of-order records are dropped by the append itself.
        AppendHostValue(records[i].value, [&](const VARIANT& value) {
            values->Append(value, records[i].timestamp, records[i].tag);
        });
    }
    return values;
}

COpcHdaAttributeValues* FetchItemAttributes(COpcHdaItem& item, ULONGLONG start, ULONGLONG end)
{
    CHandlerCallScope call;
    const LONG count = CallHandler(GetAttributesHandler(), item.GetHostHandle(), start, end, call);

    COpcHdaAttributeValues* values = new COpcHdaAttributeValues(&item, static_cast<DWORD>(count));
    const OpcHdaRecord* records = call.Records();
    for (LONG i = 0; i < count; ++i)
    {
        AppendHostValue(records[i].value, [&](const VARIANT& value) {
            values->Append(records[i].tag, value, records[i].timestamp);
        });
    }
    return values;
}
