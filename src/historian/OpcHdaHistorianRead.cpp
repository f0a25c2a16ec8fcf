// The historian's per-item read and update operations.
#include "historian/OpcHdaHistorian.h"

#include "historian/OpcHdaBridge.h"
#include "historian/OpcHdaItem.h"
#include "foundation/OpcTaskArray.h"
#include "foundation/OpcVariant.h"
#include "processing/OpcHdaAggregates.h"
#include "processing/OpcHdaAttributeValues.h"
#include "processing/OpcHdaItemValues.h"
#include "processing/OpcHdaTime.h"

#include "OpcHdaDefs.h"

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

namespace
{

const ULONGLONG LATEST_TIME = OPCHDA_TIME_OPEN_END;

// Requested at-time timestamps this close to each other share one fetch; the
// answers do not depend on it, only the number of host calls does.
const ULONGLONG AT_TIME_CLUSTER_GAP = 36000000000ull; // one hour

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

// The values around [lo, hi] that processed and at-time reads compute from: the
// range and, on each side, the values up to the nearest good one, read as the
// item's values are read now: nothing after now is measured, and a stepped
// item holds each value until the next. Null when the read's bounds were
// reached first: a value computed from part of the history would pass for the
// true one.
std::unique_ptr<COpcHdaItemValues> FetchWithContext(COpcHdaItem& item, ULONGLONG start, ULONGLONG end, bool stepped)
{
    OpcHdaFetchRequest request;
    request.start = start;
    request.end = end;
    request.withContext = true;
    OpcHdaFetchOutcome outcome;
    std::unique_ptr<COpcHdaItemValues> values(FetchItemValues(item.Host(), item, request, &outcome));
    if (outcome.cut)
    {
        values.reset();
        return values;
    }
    values->SetPresent(static_cast<LONGLONG>(CurrentHdaTime()));
    values->SetStepped(stepped);
    return values;
}

// Whether the item reads as steps: its Stepped value in force now, the same
// for every read whatever range or times it asks for.
bool IsSteppedNow(COpcHdaItem& item)
{
    return item.IsSteppedAt(static_cast<LONGLONG>(CurrentHdaTime()));
}

// Records a raw read over its range needs: the values a continuation skips,
// its own limit (never more than the most one answer carries) and two more,
// to tell whether more follow and to bound it.
size_t RawRecordsWanted(DWORD numValues, DWORD delivered)
{
    const ULONGLONG share = numValues != 0 ? std::min<ULONGLONG>(numValues, COpcHdaHistorian::MAX_RETURN_VALUES)
                                           : COpcHdaHistorian::MAX_RETURN_VALUES;
    return static_cast<size_t>(share + delivered + 2);
}

// The indices of timestamps with a time to answer, in time order, cut into
// runs whose neighbours lie at most AT_TIME_CLUSTER_GAP apart.
std::vector<std::vector<DWORD>> ClusterTimes(DWORD count, const FILETIME* timestamps)
{
    std::vector<DWORD> order;
    for (DWORD i = 0; i < count; ++i)
    {
        const ULONGLONG t = FileTimeToUInt64(timestamps[i]);
        if (t != 0 && t <= LATEST_TIME) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](DWORD a, DWORD b) {
        return FileTimeToUInt64(timestamps[a]) < FileTimeToUInt64(timestamps[b]);
    });

    std::vector<std::vector<DWORD>> clusters;
    ULONGLONG previous = 0;
    for (DWORD i : order)
    {
        const ULONGLONG t = FileTimeToUInt64(timestamps[i]);
        if (clusters.empty() || t - previous > AT_TIME_CLUSTER_GAP) clusters.emplace_back();
        clusters.back().push_back(i);
        previous = t;
    }
    return clusters;
}

// The answers for one cluster of at-time timestamps from one fetch around it:
// S_OK when any has a value, S_FALSE when none has, a failure when the
// history could not be read whole or a value could not be copied.
HRESULT AnswerAtTimes(COpcHdaItem& item, bool stepped, const FILETIME* timestamps, const std::vector<DWORD>& cluster,
                      VARIANT* values, DWORD* qualities)
{
    std::unique_ptr<COpcHdaItemValues> raw = FetchWithContext(
        item, FileTimeToUInt64(timestamps[cluster.front()]), FileTimeToUInt64(timestamps[cluster.back()]), stepped);
    if (raw == nullptr)
    {
        return OPC_E_MAXEXCEEDED;
    }
    // A current summary bounds every interpolation's walk to a good value.
    raw->UpdateSummary();
    bool anyValue = false;
    for (DWORD i : cluster)
    {
        const HRESULT found =
            ValueAt(*raw, static_cast<LONGLONG>(FileTimeToUInt64(timestamps[i])), values[i], qualities[i]);
        if (FAILED(found)) return found;
        anyValue = anyValue || found == S_OK;
    }
    return anyValue ? S_OK : S_FALSE;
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
    if (item == nullptr)
    {
        return OPC_E_INVALIDHANDLE;
    }
    // The bridge takes the lock for each host call; the selection works on the read's own copy.
    OpcHdaFetchRequest request;
    request.start = start;
    request.end = end;
    request.wanted = RawRecordsWanted(numValues, delivered);
    OpcHdaFetchOutcome outcome;
    std::unique_ptr<COpcHdaItemValues> values(FetchItemValues(m_host, *item, request, &outcome));
    const HRESULT selected = values->ReadRaw(start, end, numValues, bounds, delivered, result);
    // A host that gave too little per call for the read's bounds: the client continues from the last value.
    return (outcome.cut && selected == S_OK) ? OPC_S_MOREDATA : selected;
}

HRESULT COpcHdaHistorian::ReadProcessed(ULONGLONG start, ULONGLONG end, LONGLONG resampleInterval, DWORD aggregate,
                                        COpcHdaItem* item, OPCHDA_ITEM& result)
{
    HRESULT code = S_OK;
    const HRESULT read = ReadProcessed(start, end, resampleInterval, 1, &item, &aggregate, &result, &code);
    return FAILED(read) ? read : code;
}

HRESULT COpcHdaHistorian::ReadProcessed(ULONGLONG start, ULONGLONG end, LONGLONG resampleInterval, DWORD count,
                                        COpcHdaItem* const* items, const DWORD* aggregates, OPCHDA_ITEM* results,
                                        HRESULT* errors)
{
    // The entries of each distinct item, in order of first appearance.
    std::vector<std::vector<DWORD>> groups;
    try
    {
        std::unordered_map<COpcHdaItem*, size_t> groupOf;
        for (DWORD i = 0; i < count; ++i)
        {
            errors[i] = S_OK;
            if (items[i] == nullptr)
            {
                errors[i] = OPC_E_INVALIDHANDLE;
                continue;
            }
            // The catalogue is all this server computes: no made-up values for other ids.
            if (COpcHdaAggregates::Find(aggregates[i]) == nullptr)
            {
                errors[i] = OPC_E_INVALIDAGGREGATE;
                continue;
            }
            auto found = groupOf.emplace(items[i], groups.size());
            if (found.second) groups.emplace_back();
            groups[found.first->second].push_back(i);
        }
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }

    for (const std::vector<DWORD>& group : groups)
    {
        // One fetch serves every aggregate asked of the item; an item that runs
        // out of memory fails alone.
        size_t done = 0;
        try
        {
            COpcHdaItem& item = *items[group.front()];
            std::unique_ptr<COpcHdaItemValues> values = FetchWithContext(item, start, end, IsSteppedNow(item));
            // The Annotations aggregate counts the item's annotations over the read.
            const LONGLONG lo = static_cast<LONGLONG>(std::min(start, end));
            const LONGLONG hi = static_cast<LONGLONG>(std::min(std::max(start, end), LATEST_TIME));
            if (values != nullptr) values->SetAnnotationTimes(item.GetAnnotationTimes(lo, hi));
            for (; done < group.size(); ++done)
            {
                const DWORD i = group[done];
                errors[i] = values == nullptr ? OPC_E_MAXEXCEEDED
                                              : values->CalculateProcessed(start, end, resampleInterval, aggregates[i],
                                                                           results[i], false);
            }
        }
        catch (const std::bad_alloc&)
        {
            for (; done < group.size(); ++done) errors[group[done]] = E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

HRESULT COpcHdaHistorian::ReadAtTime(DWORD count, const FILETIME* timestamps, COpcHdaItem* item,
                                     OPCHDA_ITEM& result)
{
    if (item == nullptr)
    {
        return OPC_E_INVALIDHANDLE;
    }
    if (count == 0 || timestamps == nullptr)
    {
        return OPC_S_NODATA;
    }

    // The result arrays first: a count no memory can hold is refused before
    // any timestamp is read. A failed read leaves them, values included, to
    // their owners.
    COpcTaskArray<FILETIME> times(count);
    COpcTaskArray<DWORD> qualities(count);
    COpcTaskArray<VARIANT> values(count);
    for (DWORD i = 0; i < count; ++i)
    {
        times[i] = timestamps[i];
        qualities[i] = OPCHDA_NODATA;
    }
    // Each answer comes from the history around its own time, wherever the
    // other requested times lie: every cluster's fetch reaches the nearest good
    // values on both sides of it.
    bool anyValue = false;
    try
    {
        const std::vector<std::vector<DWORD>> clusters = ClusterTimes(count, timestamps);
        const bool stepped = !clusters.empty() && IsSteppedNow(*item);
        for (const std::vector<DWORD>& cluster : clusters)
        {
            const HRESULT answered = AnswerAtTimes(*item, stepped, timestamps, cluster, values.Get(), qualities.Get());
            if (FAILED(answered)) return answered;
            anyValue = anyValue || answered == S_OK;
        }
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }

    result.haAggregate = 0;
    result.dwCount = count;
    result.pftTimeStamps = times.Detach();
    result.pdwQualities = qualities.Detach();
    result.pvDataValues = values.Detach();
    return anyValue ? S_OK : OPC_S_NODATA;
}

HRESULT COpcHdaHistorian::ReadModified(ULONGLONG start, ULONGLONG end, DWORD numValues, COpcHdaItem* item,
                                       OPCHDA_MODIFIEDITEM& result, DWORD delivered)
{
    COpcLock lock(*this);
    if (item == nullptr)
    {
        return OPC_E_INVALIDHANDLE;
    }
    return item->ReadModified(start, end, numValues, delivered, result);
}

HRESULT COpcHdaHistorian::ReadAttribute(ULONGLONG start, ULONGLONG end, COpcHdaItem* item, DWORD attributeId,
                                        OPCHDA_ATTRIBUTE& result, const COpcHdaAttributeValues* history)
{
    if (item == nullptr)
    {
        return OPC_E_INVALIDHANDLE;
    }
    return item->ReadAttribute(start, end, attributeId, result, history);
}

std::unique_ptr<COpcHdaAttributeValues> COpcHdaHistorian::FetchAttributeHistory(ULONGLONG start, ULONGLONG end,
                                                                                 COpcHdaItem* item)
{
    if (item == nullptr) return nullptr;
    return item->FetchAttributeHistory(start, end);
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
        return InsertAnnotations(FileTimeToUInt64(timestamps[i]), annotations[i], &item);
    });
}

HRESULT COpcHdaHistorian::InsertAnnotations(ULONGLONG timestamp, const OPCHDA_ANNOTATION& annotation,
                                            COpcHdaItem* item)
{
    COpcLock lock(*this);
    if (item == nullptr)
    {
        return OPC_E_INVALIDHANDLE;
    }
    return item->InsertAnnotations(timestamp, annotation);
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
        return UpdateValue(kind, FileTimeToUInt64(timestamps[i]), deletes ? nullptr : &values[i],
                           deletes ? 0 : qualities[i], &item);
    });
}

HRESULT COpcHdaHistorian::UpdateValue(DWORD kind, ULONGLONG timestamp, const VARIANT* value, DWORD quality,
                                      COpcHdaItem* item)
{
    COpcLock lock(*this);
    if (item == nullptr)
    {
        return OPC_E_INVALIDHANDLE;
    }
    COpcScopedVariant resolved;
    if (value != nullptr && (V_VT(value) & VT_BYREF) != 0)
    {
        // The host gets the value a reference names, never the reference: one
        // that leads nowhere would have it read through a broken pointer.
        const HRESULT copied = CopyVariantValue(&resolved.Get(), value);
        if (FAILED(copied)) return copied;
        value = &resolved.Get();
    }
    return item->UpdateValue(kind, timestamp, value != nullptr ? *value : resolved.Get(), quality);
}
