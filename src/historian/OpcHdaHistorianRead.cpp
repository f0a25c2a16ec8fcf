// The historian's per-item read and update operations.
#include "historian/OpcHdaHistorian.h"

#include "api/OpcHdaBridge.h"
#include "historian/OpcHdaItem.h"
#include "historian/OpcHdaTaskArray.h"
#include "processing/OpcHdaItemValues.h"
#include "processing/OpcHdaTime.h"

#include "OpcHdaDefs.h"

#include <memory>
#include <new>

namespace
{

// At-time reads ask the host for this much beyond the requested timestamps, so
// that the values in force at the first one and after the last one are seen.
const ULONGLONG AT_TIME_MARGIN = 36000000000ull; // one hour
const ULONGLONG LATEST_TIME = OPCHDA_TIME_OPEN_END;

// The value the item had at t: the raw value stamped t (the first good one of
// the run, else the first of the run), else the interpolated value, else none
// (OPCHDA_NODATA). S_OK when there is a value, S_FALSE when there is none, a
// failure when the value could not be copied.
HRESULT ValueAt(const COpcHdaItemValues& values, LONGLONG t, VARIANT& value, DWORD& quality)
{
    ::VariantInit(&value);
    quality = OPCHDA_NODATA;
    if (t <= 0)
    {
        return S_FALSE;
    }

    // A value recorded at t answers with its own quality, bad or uncertain too:
    // interpolating across it would replace what the host recorded then.
    const LONG first = values.FindExact(t);
    if (first >= 0)
    {
        LONG chosen = first;
        for (LONG i = first; i < values.GetCount() && values.TimeAt(i) == t; ++i)
        {
            if (values.IsGoodAt(i))
            {
                chosen = i;
                break;
            }
        }
        return values.GetValue(chosen, value, quality);
    }

    DWORD interpolatedQuality = OPCHDA_NODATA;
    double interpolated = values.Interpolate(t, interpolatedQuality);
    if ((interpolatedQuality & OPCHDA_NODATA) != 0)
    {
        return S_FALSE;
    }
    value.vt = VT_R8;
    value.dblVal = interpolated;
    quality = interpolatedQuality;
    return S_OK;
}

// Runs one item operation per index into a fresh error array.
template <class TOperation>
HRESULT RunBatch(DWORD count, COpcHdaItem* const* items, HRESULT** errors, TOperation operation)
{
    if (errors == nullptr)
    {
        return E_INVALIDARG;
    }
    *errors = nullptr;
    if (count == 0 || items == nullptr)
    {
        return E_INVALIDARG;
    }

    // Owned until handed out, so an operation that throws leaks nothing.
    COpcTaskArray<HRESULT> codes(count);
    if (!codes.IsValid())
    {
        return E_OUTOFMEMORY;
    }

    // Earlier items may already have reached the host, so an item that runs
    // out of memory fails alone instead of failing the whole call.
    bool anyFailed = false;
    for (DWORD i = 0; i < count; ++i)
    {
        try
        {
            codes[i] = items[i] != nullptr ? operation(*items[i], i) : OPC_E_INVALIDHANDLE;
        }
        catch (const std::bad_alloc&)
        {
            codes[i] = E_OUTOFMEMORY;
        }
        anyFailed = anyFailed || FAILED(codes[i]);
    }
    *errors = codes.Detach();
    return anyFailed ? S_FALSE : S_OK;
}

} // namespace

HRESULT COpcHdaHistorian::ReadRaw(ULONGLONG start, ULONGLONG end, DWORD numValues, bool bounds, DWORD delivered,
                                  COpcHdaItem* item, OPCHDA_ITEM& result)
{
    COpcLock lock(*this);
    if (item == nullptr)
    {
        return OPC_E_INVALIDHANDLE;
    }
    std::unique_ptr<COpcHdaItemValues> values(FetchItemValues(*item, start, end));
    return values->ReadRaw(start, end, numValues, bounds, delivered, result);
}

HRESULT COpcHdaHistorian::ReadProcessed(ULONGLONG start, ULONGLONG end, LONGLONG resampleInterval, DWORD aggregate,
                                        COpcHdaItem* item, OPCHDA_ITEM& result)
{
    COpcLock lock(*this);
    if (item == nullptr)
    {
        return OPC_E_INVALIDHANDLE;
    }
    std::unique_ptr<COpcHdaItemValues> values(FetchItemValues(*item, start, end));
    return values->CalculateProcessed(start, end, resampleInterval, aggregate, result, false);
}

HRESULT COpcHdaHistorian::ReadAtTime(DWORD count, const FILETIME* timestamps, COpcHdaItem* item,
                                     OPCHDA_ITEM& result)
{
    COpcLock lock(*this);
    if (item == nullptr)
    {
        return OPC_E_INVALIDHANDLE;
    }
    if (count == 0 || timestamps == nullptr)
    {
        return OPC_S_NODATA;
    }

    // The result arrays first: a count no memory can hold is refused before
    // any timestamp is read.
    COpcTaskArray<FILETIME> times(count);
    COpcTaskArray<DWORD> qualities(count);
    COpcTaskArray<VARIANT> values(count);
    if (!times.IsValid() || !qualities.IsValid() || !values.IsValid())
    {
        return E_OUTOFMEMORY;
    }

    // One fetch over the span of the given timestamps, widened on both sides.
    ULONGLONG earliest = LATEST_TIME;
    ULONGLONG latest = 0;
    for (DWORD i = 0; i < count; ++i)
    {
        ULONGLONG t = FileTimeToUInt64(timestamps[i]);
        if (t == 0 || t > LATEST_TIME) continue;
        earliest = t < earliest ? t : earliest;
        latest = t > latest ? t : latest;
    }

    std::unique_ptr<COpcHdaItemValues> raw;
    if (latest != 0)
    {
        ULONGLONG from = earliest > AT_TIME_MARGIN ? earliest - AT_TIME_MARGIN : 1;
        ULONGLONG to = latest < LATEST_TIME - AT_TIME_MARGIN ? latest + AT_TIME_MARGIN : LATEST_TIME;
        raw.reset(FetchItemValues(*item, from, to));
        // A current summary bounds every interpolation's walk to a good value.
        raw->UpdateSummary();
    }

    bool anyValue = false;
    for (DWORD i = 0; i < count; ++i)
    {
        times[i] = timestamps[i];
        ULONGLONG t = FileTimeToUInt64(timestamps[i]);
        if (raw != nullptr && t <= LATEST_TIME)
        {
            HRESULT found = ValueAt(*raw, static_cast<LONGLONG>(t), values[i], qualities[i]);
            if (FAILED(found))
            {
                // A value that cannot be copied fails the item, as in raw reads.
                for (DWORD copied = 0; copied < i; ++copied) ::VariantClear(&values[copied]);
                return found;
            }
            anyValue = anyValue || found == S_OK;
        }
        else
        {
            qualities[i] = OPCHDA_NODATA;
        }
    }

    result.haAggregate = 0;
    result.dwCount = count;
    result.pftTimeStamps = times.Detach();
    result.pdwQualities = qualities.Detach();
    result.pvDataValues = values.Detach();
    return anyValue ? S_OK : OPC_S_NODATA;
}

HRESULT COpcHdaHistorian::ReadModified(ULONGLONG start, ULONGLONG end, DWORD numValues, COpcHdaItem* item,
                                       OPCHDA_MODIFIEDITEM& result)
{
    COpcLock lock(*this);
    if (item == nullptr)
    {
        return OPC_E_INVALIDHANDLE;
    }
    return item->ReadModified(start, end, numValues, 0, result);
}

HRESULT COpcHdaHistorian::ReadAttribute(ULONGLONG start, ULONGLONG end, COpcHdaItem* item, DWORD attributeId,
                                        OPCHDA_ATTRIBUTE& result)
{
    COpcLock lock(*this);
    if (item == nullptr)
    {
        return OPC_E_INVALIDHANDLE;
    }
    return item->ReadAttribute(start, end, attributeId, result);
}

HRESULT COpcHdaHistorian::ReadAnnotations(ULONGLONG start, ULONGLONG end, COpcHdaItem* item,
                                          OPCHDA_ANNOTATION& result)
{
    COpcLock lock(*this);
    if (item == nullptr)
    {
        return OPC_E_INVALIDHANDLE;
    }
    return item->ReadAnnotations(start, end, result);
}

HRESULT COpcHdaHistorian::DeleteRaw(ULONGLONG start, ULONGLONG end, COpcHdaItem* item)
{
    COpcLock lock(*this);
    if (item == nullptr)
    {
        return OPC_E_INVALIDHANDLE;
    }
    return item->DeleteRaw(start, end);
}

HRESULT COpcHdaHistorian::InsertAnnotations(DWORD count, COpcHdaItem* const* items, const FILETIME* timestamps,
                                            const OPCHDA_ANNOTATION* annotations, HRESULT** errors)
{
    if (timestamps == nullptr || annotations == nullptr)
    {
        if (errors != nullptr) *errors = nullptr;
        return E_INVALIDARG;
    }

    COpcLock lock(*this);
    return RunBatch(count, items, errors, [&](COpcHdaItem& item, DWORD i) {
        return item.InsertAnnotations(FileTimeToUInt64(timestamps[i]), annotations[i]);
    });
}

HRESULT COpcHdaHistorian::UpdateValues(DWORD kind, DWORD count, COpcHdaItem* const* items,
                                       const FILETIME* timestamps, const VARIANT* values, const DWORD* qualities,
                                       HRESULT** errors)
{
    const bool deletes = kind == OPCHDA_DELETE;
    if (timestamps == nullptr || (!deletes && (values == nullptr || qualities == nullptr)))
    {
        if (errors != nullptr) *errors = nullptr;
        return E_INVALIDARG;
    }

    COpcLock lock(*this);
    return RunBatch(count, items, errors, [&](COpcHdaItem& item, DWORD i) {
        if (deletes)
        {
            VARIANT empty;
            ::VariantInit(&empty);
            return item.UpdateValue(kind, FileTimeToUInt64(timestamps[i]), empty, 0);
        }
        return item.UpdateValue(kind, FileTimeToUInt64(timestamps[i]), values[i], qualities[i]);
    });
}
