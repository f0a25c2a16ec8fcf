#include "historian/OpcHdaItem.h"

#include "foundation/OpcRequireMemory.h"

#include "historian/OpcHdaAnnotationBridge.h"
#include "historian/OpcHdaBridge.h"
#include "historian/OpcHdaHost.h"
#include "historian/OpcHdaAnnotationJournal.h"
#include "historian/OpcHdaHistorian.h"
#include "historian/OpcHdaReadRange.h"
#include "foundation/OpcTaskArray.h"
#include "foundation/OpcVariant.h"
#include "historian/OpcHdaText.h"
#include "processing/OpcHdaAttributeValues.h"
#include "processing/OpcHdaTime.h"

#include "OpcHdaDefs.h"

#include <cfloat>
#include <new>
#include <memory>

namespace
{

// Times are in FILETIME ticks of 100 ns, so 10,000,000 of them make a second and the window below
// is 100,000,000 ticks.
const LONGLONG ONE_SECOND = 10000000;
const LONGLONG CURRENT_VALUE_WINDOW = 10 * ONE_SECOND;

// The text after the last "/", or the whole ID when it has none.
COpcSharedString IdAttributeOf(const COpcSharedString& itemId)
{
    const WCHAR* text = OpcTextOf(itemId);
    // The last slash decides: "Plant/Area/Level" gives "Level", and an ID that ends in a slash
    // gives an empty text.
    const WCHAR* slash = wcsrchr(text, L'/');
    return slash != nullptr ? COpcSharedString(slash + 1) : itemId;
}

// A read without an end that starts less than the window before now, or later,
// asks for the current value only.
bool IsFromNow(ULONGLONG start, ULONGLONG now)
{
    // The first test must come first: the times are unsigned, so for a start later than now the
    // subtraction would wrap to a huge number. The bound is strict: a start 9 seconds ago asks for
    // the current value, one exactly 10 seconds ago does not.
    return start >= now || now - start < static_cast<ULONGLONG>(CURRENT_VALUE_WINDOW);
}

// Holds the historian's lock for the scope when the item has an owner.
class COpcItemLock
{
public:
    // The lock has to be re-entrant: PlaceCurrentValue, for one, holds it while GetAttributeValue
    // takes it again on the same thread.
    explicit COpcItemLock(COpcHdaHistorian* historian) : m_historian(historian)
    {
        if (m_historian != nullptr) m_historian->Lock();
    }
    ~COpcItemLock()
    {
        if (m_historian != nullptr) m_historian->Unlock();
    }
    // A copy would unlock the historian a second time when it went out of scope.
    COpcItemLock(const COpcItemLock&) = delete;
    COpcItemLock& operator=(const COpcItemLock&) = delete;

private:
    COpcHdaHistorian* m_historian;
};

// Annotations held by every item of the process: the store's total.
LONG volatile g_storedAnnotations = 0;

// True when a text of the client's is within its bound; a null text is empty.
bool IsWithin(const WCHAR* text, DWORD maxCharacters)
{
    // The scan stops one character past the bound, which is enough to tell that a text is too long
    // without reading the rest. With a bound of 1024, a longer text measures 1025 and is refused.
    return text == nullptr || wcsnlen(text, maxCharacters + 1) <= maxCharacters;
}

} // namespace

// Takes count places in the store for a whole call, or none when they do not fit.
bool COpcHdaItem::ClaimStorePlaces(DWORD count)
{
    // Items of different historians share the total but not a lock, so it is changed by
    // compare-and-exchange. When another thread alters it between the read and the exchange, the
    // loop starts over with the new total.
    for (;;)
    {
        const LONG present = g_storedAnnotations;
        // Comparing with the places left, instead of adding count first, keeps a huge count from
        // overflowing. With 9,990 stored, 10 places are left: a count of 10 fits and 11 is
        // refused.
        if (count > static_cast<DWORD>(OPCHDA_MAX_ANNOTATIONS_STORED - present)) return false;
        const LONG claimed = present + static_cast<LONG>(count);
        if (::InterlockedCompareExchange(&g_storedAnnotations, claimed, present) == present) return true;
    }
}

// Every successful claim has to be matched by one return of the same size, from a failed insert or
// from ReleaseAnnotations; otherwise the total drifts and the store's bound no longer fits what is
// held.
void COpcHdaItem::ReturnStorePlaces(DWORD count)
{
    ::InterlockedExchangeAdd(&g_storedAnnotations, -static_cast<LONG>(count));
}

// ---- annotation records -------------------------------------------------------

void COpcHdaItem::Annotation::Fresh(Annotation& entry)
{
    // Null pointers make a fresh entry valid to release, since CoTaskMemFree ignores null.
    entry.text = nullptr;
    entry.annotationTime = FILETIME{0, 0};
    entry.user = nullptr;
}

bool COpcHdaItem::Annotation::Copy(Annotation& to, const Annotation& from)
{
    to.annotationTime = from.annotationTime;
    to.text = OpcDuplicateText(from.text);
    to.user = OpcDuplicateText(from.user);
    return true;
}

void COpcHdaItem::Annotation::Release(Annotation& entry)
{
    ::CoTaskMemFree(entry.text);
    ::CoTaskMemFree(entry.user);
    // Clearing the freed pointers means a second release of the same entry frees nothing.
    Fresh(entry);
}

// ---- lifecycle ---------------------------------------------------------------

COpcHdaItem::COpcHdaItem(const COpcSharedString& itemId, DWORD hostHandle, COpcHdaHistorian* historian)
    : m_historian(historian), m_itemId(itemId), m_hostHandle(hostHandle)
{
    // Runs after the member initialisers because the ID attribute is derived from m_itemId.
    Init();
}

COpcHdaItem::~COpcHdaItem()
{
    // Destroying an item must also give its annotations' places back to the process-wide total,
    // which outlives it.
    Clear();
}

namespace
{
    // The default texts of every item, made once: each item shares them.
    struct DefaultTexts
    {
        COpcSharedString description{L"A description of an item."};
        COpcSharedString engineeringUnits{L"Units"};
        COpcSharedString deriveEquation{L"Direct"};
        COpcSharedString nodeName{L"Localhost"};
        COpcSharedString processName{L"Internal"};
    };

    const DefaultTexts& Defaults()
    {
        static const DefaultTexts texts;
        return texts;
    }
}

void COpcHdaItem::Init()
{
    const DefaultTexts& defaults = Defaults();
    m_idAttribute = IdAttributeOf(m_itemId);
    m_description = defaults.description;
    m_engineeringUnits = defaults.engineeringUnits;
    m_deriveEquation = defaults.deriveEquation;
    m_nodeName = defaults.nodeName;
    m_processName = defaults.processName;
    m_normalMaximum = 1000.0;
    m_normalMinimum = 0.0;
    m_maxTimeInterval = ONE_SECOND;
    m_minTimeInterval = ONE_SECOND;
    m_exceptionDeviation = 0.0;
    m_exceptionDeviationType = 0;
    m_lowEntryLimit = DBL_MIN;
    m_highEntryLimit = DBL_MAX;
    m_extraAttributes.clear();
}

void COpcHdaItem::Clear()
{
    ReleaseAnnotations();
    Init();
}

void COpcHdaItem::ReleaseAnnotations()
{
    // The count has to be read before the array is emptied, as it says how many places to return.
    ReturnStorePlaces(m_annotations.GetCount());
    m_annotations.Reserve(0);
}

bool COpcHdaItem::Read(COpcXmlElement&)
{
    Clear();
    return true;
}

bool COpcHdaItem::Write(COpcXmlElement&)
{
    return false;
}

bool COpcHdaItem::AddToBrowseTree()
{
    return m_historian != nullptr && m_historian->AddItemToBrowseTree(m_itemId);
}

bool COpcHdaItem::RemoveFromBrowseTree()
{
    return m_historian != nullptr && m_historian->RemoveItemFromBrowseTree(m_itemId);
}

// ---- attribute values -----------------------------------------------------------

bool COpcHdaItem::GetAttributeValue(DWORD attributeId, COpcTypedValue& value) const
{
    COpcItemLock lock(m_historian);
    switch (attributeId)
    {
    case OPCHDA_DESCRIPTION: value.SetString(m_description); return true;
    case OPCHDA_ENG_UNITS: value.SetString(m_engineeringUnits); return true;
    case OPCHDA_DERIVE_EQUATION: value.SetString(m_deriveEquation); return true;
    case OPCHDA_NODE_NAME: value.SetString(m_nodeName); return true;
    case OPCHDA_PROCESS_NAME: value.SetString(m_processName); return true;
    case OPCHDA_NORMAL_MAXIMUM: value.SetR8(m_normalMaximum); return true;
    case OPCHDA_NORMAL_MINIMUM: value.SetR8(m_normalMinimum); return true;
    case OPCHDA_ITEMID: value.SetString(m_idAttribute); return true;
    case OPCHDA_MAX_TIME_INT: value.SetCy(m_maxTimeInterval); return true;
    case OPCHDA_MIN_TIME_INT: value.SetCy(m_minTimeInterval); return true;
    case OPCHDA_EXCEPTION_DEV: value.SetR8(m_exceptionDeviation); return true;
    case OPCHDA_EXCEPTION_DEV_TYPE: value.SetI2(m_exceptionDeviationType); return true;
    case OPCHDA_HIGH_ENTRY_LIMIT: value.SetR8(m_highEntryLimit); return true;
    case OPCHDA_LOW_ENTRY_LIMIT: value.SetR8(m_lowEntryLimit); return true;
    default: break;
    }

    auto extra = m_extraAttributes.find(attributeId);
    if (extra == m_extraAttributes.end())
    {
        value.Clear();
        return false;
    }
    value.CopyFrom(extra->second);
    return true;
}

HRESULT COpcHdaItem::CurrentValueInto(DWORD attributeId, VARIANT& value) const
{
    ::VariantInit(&value);
    COpcTypedValue typed;
    // S_FALSE is a success code, so callers that need a value compare with S_OK instead of using
    // SUCCEEDED.
    if (!GetAttributeValue(attributeId, typed))
    {
        return S_FALSE;
    }
    if (FAILED(typed.ToVariant(value)))
    {
        ::VariantClear(&value);
        return E_FAIL;
    }
    return S_OK;
}

bool COpcHdaItem::GetAttributeVariant(DWORD attributeId, VARIANT& value) const
{
    return CurrentValueInto(attributeId, value) == S_OK;
}

void COpcHdaItem::SetExtraAttributeValue(DWORD attributeId, const COpcTypedValue& value)
{
    COpcItemLock lock(m_historian);
    COpcTypedValue& stored = m_extraAttributes[attributeId];
    try
    {
        stored.CopyFrom(value);
    }
    catch (...)
    {
        // No empty value left behind for the ID.
        m_extraAttributes.erase(attributeId);
        throw;
    }
}

HRESULT COpcHdaItem::ReadCurrentAttribute(OPCHDA_ATTRIBUTE& result)
{
    // Without host records CurrentValueFrom treats the attribute as not served and falls back to
    // the item's own value.
    return PlaceCurrentValue(result, nullptr);
}

HRESULT COpcHdaItem::CurrentValueFrom(const COpcHdaAttributeValues* history, DWORD attributeId, VARIANT& value) const
{
    ::VariantInit(&value);
    // Three outcomes: an index gives the host's value, NOT_SERVED the item's own, and NOT_YET no
    // value at all. The item's own value must not stand in for an attribute the host does serve.
    const LONG latest = history != nullptr ? LatestHostValue(*history, attributeId) : NOT_SERVED;
    if (latest == NOT_SERVED)
    {
        return CurrentValueInto(attributeId, value);
    }
    if (latest < 0)
    {
        return S_FALSE;  // the host's values all lie ahead of now
    }
    return OpcHdaCopyVariant(value, history->GetBuffer()[latest].value);
}

LONG COpcHdaItem::LatestHostValue(const COpcHdaAttributeValues& history, DWORD attributeId)
{
    const COpcHdaAttributeValues::Buffer& records = history.GetBuffer();
    const LONGLONG now = static_cast<LONGLONG>(CurrentHdaTime());
    LONG latest = NOT_SERVED;
    // Walks from the newest record to the oldest, so the first match at or before now is the
    // latest one. With now at 100 and matches at 80 and 120, the one at 120 sets NOT_YET and the
    // one at 80 is returned; with 120 alone, NOT_YET remains.
    for (LONG i = static_cast<LONG>(records.GetCount()) - 1; i >= 0; --i)
    {
        if (records[i].attributeId != attributeId) continue;
        if (records.Timestamp(i) <= now) return i;
        latest = NOT_YET;
    }
    return latest;
}

HRESULT COpcHdaItem::PlaceCurrentValue(OPCHDA_ATTRIBUTE& result, const COpcHdaAttributeValues* history)
{
    COpcItemLock lock(m_historian);
    result.dwNumValues = 0;
    result.ftTimeStamps = nullptr;
    result.vAttributeValues = nullptr;

    COpcScopedVariant current;
    const HRESULT converted = CurrentValueFrom(history, result.dwAttributeID, current.Get());
    if (converted == S_FALSE)
    {
        return history != nullptr && LatestHostValue(*history, result.dwAttributeID) == NOT_YET
                   ? OPC_S_NODATA
                   : OPC_E_INVALIDATTRID;
    }
    COpcTaskArray<FILETIME> timestamps(1);
    COpcTaskArray<VARIANT> values(1);

    // A value that cannot be converted still gives its (empty) entry, with E_FAIL.
    timestamps[0] = UInt64ToFileTime(CurrentHdaTime());
    values[0] = current.Detach();  // moves into the client's array
    result.dwNumValues = 1;
    result.ftTimeStamps = timestamps.Detach();
    result.vAttributeValues = values.Detach();
    return SUCCEEDED(converted) ? S_OK : E_FAIL;
}

bool COpcHdaItem::IsSteppedAt(LONGLONG t)
{
    // The host's records of the attribute up to t, the latest of them in force.
    std::unique_ptr<COpcHdaAttributeValues> history(FetchItemAttributes(Host(), *this, static_cast<ULONGLONG>(t),
                                                                        static_cast<ULONGLONG>(t)));
    const COpcHdaAttributeValues::Buffer& records = history->GetBuffer();
    VARIANT stepped;
    ::VariantInit(&stepped);
    for (LONG i = records.FindAtOrBefore(t); i >= 0; --i)
    {
        if (records[i].attributeId != OPCHDA_STEPPED) continue;
        OpcHdaCopyVariant(stepped, records[i].value);
        break;
    }
    if (stepped.vt == VT_EMPTY && CurrentValueInto(OPCHDA_STEPPED, stepped) != S_OK) return false;

    // Any value that reads as a boolean counts; one that does not means linear.
    const bool isStepped = SUCCEEDED(::VariantChangeType(&stepped, &stepped, 0, VT_BOOL)) &&
                           stepped.vt == VT_BOOL && stepped.boolVal != VARIANT_FALSE;
    ::VariantClear(&stepped);
    return isStepped;
}

std::unique_ptr<COpcHdaAttributeValues> COpcHdaItem::FetchAttributeHistory(ULONGLONG start, ULONGLONG end)
{
    return std::unique_ptr<COpcHdaAttributeValues>(FetchItemAttributes(Host(), *this, start, end));
}

HRESULT COpcHdaItem::ReadAttribute(ULONGLONG start, ULONGLONG end, DWORD attributeId, OPCHDA_ATTRIBUTE& result,
                                   const COpcHdaAttributeValues* given)
{
    OPCHANDLE client = result.hClient;
    memset(&result, 0, sizeof(result));
    result.hClient = client;
    result.dwAttributeID = attributeId;

    // The host is asked first, under the lock of each of its calls: its latest
    // value is the current one of every attribute it serves.
    std::unique_ptr<COpcHdaAttributeValues> fetched;
    if (given == nullptr) fetched = FetchAttributeHistory(start, end);
    const COpcHdaAttributeValues* history = given != nullptr ? given : fetched.get();
    const COpcHdaAttributeValues::Buffer& records = history->GetBuffer();

    const ULONGLONG now = CurrentHdaTime();
    if (end == 0 && IsFromNow(start, now))
    {
        return PlaceCurrentValue(result, history);
    }

    // The current value stands in when the host knows nothing about the range.
    auto currentInstead = [this, &result, history]() {
        HRESULT hr = PlaceCurrentValue(result, history);
        return SUCCEEDED(hr) ? OPC_S_CURRENTVALUE : hr;
    };

    COpcHdaReadRange range(start, end);
    range.OpenAtOrAfter(now);
    const LONGLONG lo = static_cast<LONGLONG>(range.Low());
    const LONGLONG hi = static_cast<LONGLONG>(range.High());

    LONG first = records.FindAtOrAfter(lo);
    LONG last = records.FindAtOrBefore(hi);
    bool allBeforeLow = false;
    if (first == -1)
    {
        if (last == -1)
        {
            return currentInstead();
        }
        // Every record lies before lo: the one in force there opens the answer.
        first = last;
        allBeforeLow = true;
    }
    else if (last == -1)
    {
        return OPC_S_NODATA;
    }

    // The matching records in range, preceded by the one in force at lo unless
    // the earliest of them already holds there. Counted first, so the read
    // allocates nothing but the client's arrays.
    DWORD matching = 0;
    LONG earliest = -1;
    for (LONG i = first; i <= last; ++i)
    {
        if (records[i].attributeId != attributeId) continue;
        if (earliest < 0) earliest = i;
        ++matching;
    }
    LONG inForce = -1;
    if (earliest < 0 || records.Timestamp(earliest) > lo)
    {
        for (LONG i = first - 1; i >= 0 && inForce < 0; --i)
        {
            if (records[i].attributeId == attributeId) inForce = i;
        }
    }

    const DWORD historyCount = matching + (inForce >= 0 ? 1 : 0);
    const LONG hostLatest = LatestHostValue(*history, attributeId);
    const bool withCurrent = range.IsOpenEnded() && hostLatest != NOT_YET;
    const DWORD count = historyCount + (withCurrent ? 1 : 0);
    if (historyCount == 0)
    {
        return allBeforeLow ? currentInstead() : OPC_S_NODATA;
    }

    COpcTaskArray<FILETIME> timestamps(count);
    COpcTaskArray<VARIANT> values(count);

    // Newest first when backward; the current value is the newest of all.
    const bool backward = range.IsBackward();
    const DWORD historyFrom = (withCurrent && backward) ? 1 : 0;
    // A value that cannot be copied must not arrive as an empty one: the item fails.
    HRESULT copied = S_OK;
    DWORD placed = 0;
    auto place = [&](LONG index) {
        const DWORD position = backward ? historyFrom + historyCount - 1 - placed : placed;
        const LONGLONG time = records.Timestamp(index);
        timestamps[position] = TicksToFileTime(time < lo ? lo : time);
        copied = OpcHdaCopyVariant(values[position], records[index].value);
        ++placed;
    };
    if (inForce >= 0) place(inForce);
    for (LONG i = earliest; i >= 0 && i <= last && SUCCEEDED(copied); ++i)
    {
        if (records[i].attributeId == attributeId) place(i);
    }
    if (withCurrent && SUCCEEDED(copied))
    {
        const DWORD currentAt = backward ? 0 : count - 1;
        timestamps[currentAt] = UInt64ToFileTime(now);
        copied = CurrentValueFrom(history, attributeId, values[currentAt]);
    }
    if (FAILED(copied))
    {
        return copied;
    }

    result.dwNumValues = count;
    result.ftTimeStamps = timestamps.Detach();
    result.vAttributeValues = values.Detach();
    return S_OK;
}

// ---- annotations -------------------------------------------------------------

DWORD COpcHdaItem::GetAnnotationCount() const
{
    COpcItemLock lock(m_historian);
    // Counts the item's own store; annotations kept by the host are not included.
    return m_annotations.GetCount();
}

LONG COpcHdaItem::GetStoredAnnotationCount()
{
    return g_storedAnnotations;
}

std::vector<LONGLONG> COpcHdaItem::GetAnnotationTimes(LONGLONG lo, LONGLONG hi) const
{
    COpcItemLock lock(m_historian);
    std::vector<LONGLONG> times;
    if (HostKeepsAnnotations(Host()))
    {
        std::vector<OpcHdaAnnotationRecord> records;
        if (SUCCEEDED(FetchHostAnnotations(Host(), m_hostHandle, static_cast<ULONGLONG>(lo), static_cast<ULONGLONG>(hi),
                                           records)))
        {
            for (const OpcHdaAnnotationRecord& record : records) times.push_back(static_cast<LONGLONG>(record.timestamp));
        }
        return times;
    }
    const LONG first = m_annotations.FindAtOrAfter(lo);
    const LONG last = m_annotations.FindAtOrBefore(hi);
    // The test of first guards against a start at -1. A missing last, or one before first, ends
    // the loop at once.
    for (LONG i = first; first >= 0 && i <= last; ++i) times.push_back(m_annotations.Timestamp(i));
    return times;
}

HRESULT COpcHdaItem::CheckAnnotationInsert(ULONGLONG timestamp, const OPCHDA_ANNOTATION& annotation,
                                           DWORD present) const
{
    const DWORD count = annotation.dwNumValues;
    // A call without values needs no arrays and passes this check.
    if (count > 0 && (annotation.szAnnotation == nullptr || annotation.ftAnnotationTime == nullptr))
    {
        return E_INVALIDARG;
    }
    // Beyond the latest time a record would sort before every other and no read could reach it.
    if (timestamp > COpcHdaReadRange::MAX_TIME)
    {
        return E_INVALIDARG;
    }

    // The count first: the client's arrays are read no further than the item may hold.
    if (count > OPCHDA_MAX_ANNOTATIONS_PER_ITEM - present)
    {
        return OPC_E_MAXEXCEEDED;
    }
    for (DWORD j = 0; j < count; ++j)
    {
        // User names are optional: the whole array may be null, and so may any entry of it.
        if (!IsWithin(annotation.szAnnotation[j], OPCHDA_MAX_ANNOTATION_TEXT) ||
            (annotation.szUser != nullptr && !IsWithin(annotation.szUser[j], OPCHDA_MAX_ANNOTATION_USER)))
        {
            return OPC_E_MAXEXCEEDED;
        }
    }
    return S_OK;
}

std::vector<OpcHdaAnnotationRecord> COpcHdaItem::RecordsOf(ULONGLONG timestamp,
                                                           const OPCHDA_ANNOTATION& annotation) const
{
    // CheckAnnotationInsert must have passed before, since the text and time arrays are read here
    // without a test. Null texts and user names become empty strings.
    std::vector<OpcHdaAnnotationRecord> records(annotation.dwNumValues);
    for (DWORD j = 0; j < annotation.dwNumValues; ++j)
    {
        OpcHdaAnnotationRecord& record = records[j];
        record.itemId = OpcTextOf(m_itemId);
        record.timestamp = timestamp;
        record.annotationTime = annotation.ftAnnotationTime[j];
        if (annotation.szAnnotation[j] != nullptr) record.text = annotation.szAnnotation[j];
        if (annotation.szUser != nullptr && annotation.szUser[j] != nullptr) record.user = annotation.szUser[j];
    }
    return records;
}

HRESULT COpcHdaItem::InsertAnnotations(ULONGLONG timestamp, const OPCHDA_ANNOTATION& annotation)
{
    COpcItemLock lock(m_historian);
    // Building the records can throw, and the client is to get a result code instead of an
    // exception.
    try
    {
        if (HostKeepsAnnotations(Host()))
        {
            // The host's own store has its own bounds; ours guard what we pass on.
            const HRESULT checked = CheckAnnotationInsert(timestamp, annotation, 0);
            if (FAILED(checked)) return checked;
            return PassAnnotationsToHost(Host(), m_hostHandle, RecordsOf(timestamp, annotation));
        }
        return InsertIntoStore(timestamp, annotation);
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

HRESULT COpcHdaItem::InsertIntoStore(ULONGLONG timestamp, const OPCHDA_ANNOTATION& annotation)
{
    const DWORD present = m_annotations.GetCount();
    const HRESULT checked = CheckAnnotationInsert(timestamp, annotation, present);
    if (FAILED(checked)) return checked;
    const DWORD count = annotation.dwNumValues;

    // Room for the whole call first, in the store and in the item, so that it
    // stores all values or none; room that memory cannot give throws, and the
    // pending insert gives the store's places back.
    if (!ClaimStorePlaces(count))
    {
        return OPC_E_MAXEXCEEDED;
    }
    CPendingInsert pending(*this, count);
    if (!m_annotations.EnsureRoomFor(count))
    {
        return OPC_E_MAXEXCEEDED;
    }

    // The records of one call follow each other after those already at the
    // timestamp. The room is there and a record's copy never refuses, so only
    // a copy that runs out of memory can fail, and that one throws.
    for (DWORD j = 0; j < count; ++j)
    {
        // A view of the client's texts; Insert stores copies.
        Annotation record;
        record.text = annotation.szAnnotation[j];
        record.annotationTime = annotation.ftAnnotationTime[j];
        record.user = annotation.szUser != nullptr ? annotation.szUser[j] : nullptr;
        pending.Inserted(m_annotations.Insert(static_cast<LONGLONG>(timestamp), record));
    }

    // Kept only once it is on disk: an insert the journal cannot take is lost
    // at the next start, so the client hears it failed now.
    COpcHdaAnnotationJournal* journal = m_historian != nullptr ? m_historian->GetAnnotationJournal() : nullptr;
    if (journal != nullptr && count > 0)
    {
        const HRESULT journalled = journal->Append(RecordsOf(timestamp, annotation));
        if (FAILED(journalled)) return journalled;
    }
    pending.Keep();
    return S_OK;
}

COpcHdaItem::CPendingInsert::~CPendingInsert()
{
    if (m_claimed == 0) return;
    if (m_inserted > 0) m_item.m_annotations.Remove(static_cast<DWORD>(m_first), m_inserted);
    ReturnStorePlaces(m_claimed);
}

void COpcHdaItem::CPendingInsert::Inserted(LONG index)
{
    if (m_inserted == 0) m_first = index;
    ++m_inserted;
}

void COpcHdaItem::RestoreAnnotations(const std::vector<OpcHdaAnnotationRecord>& records)
{
    COpcItemLock lock(m_historian);
    const DWORD count = static_cast<DWORD>(records.size());
    if (count == 0) return;
    const DWORD needed = m_annotations.GetCount() + count;
    DWORD j = 0;
    try
    {
        if (needed > m_annotations.GetCapacity()) m_annotations.Reserve(needed);
        for (; j < count; ++j)
        {
            Annotation record;
            record.text = const_cast<LPWSTR>(records[j].text.c_str());
            record.annotationTime = records[j].annotationTime;
            record.user = const_cast<LPWSTR>(records[j].user.c_str());
            // The room is there, so only a copy can fail, and that one throws.
            m_annotations.Insert(static_cast<LONGLONG>(records[j].timestamp), record);
        }
    }
    catch (...)
    {
        // The item held none before: give back what went in and the rest.
        ReleaseAnnotations();
        ReturnStorePlaces(count - j);
        throw;
    }
}

std::vector<OpcHdaAnnotationRecord> COpcHdaItem::StoredAnnotations(ULONGLONG lo, ULONGLONG hi) const
{
    std::vector<OpcHdaAnnotationRecord> records;
    const LONG first = m_annotations.FindAtOrAfter(static_cast<LONGLONG>(lo));
    const LONG last = m_annotations.FindAtOrBefore(static_cast<LONGLONG>(hi));
    // Besides finding nothing on one side, first can lie after last when the range falls between
    // two records. Without this test the size computed below would be wrong.
    if (first < 0 || last < 0 || first > last) return records;
    records.resize(static_cast<size_t>(last - first + 1));
    for (LONG index = first; index <= last; ++index)
    {
        const Annotation& stored = m_annotations[index];
        OpcHdaAnnotationRecord& record = records[static_cast<size_t>(index - first)];
        record.timestamp = static_cast<ULONGLONG>(m_annotations.Timestamp(index));
        record.annotationTime = stored.annotationTime;
        if (stored.text != nullptr) record.text = stored.text;
        if (stored.user != nullptr) record.user = stored.user;
    }
    return records;
}

HRESULT COpcHdaItem::ReadAnnotations(ULONGLONG start, ULONGLONG end, OPCHDA_ANNOTATION& result)
{
    COpcItemLock lock(m_historian);

    OPCHANDLE client = result.hClient;
    memset(&result, 0, sizeof(result));
    result.hClient = client;

    COpcHdaReadRange range(start, end);
    std::vector<OpcHdaAnnotationRecord> records;
    try
    {
        if (HostKeepsAnnotations(Host()))
        {
            const HRESULT fetched = FetchHostAnnotations(Host(), m_hostHandle, range.Low(), range.High(), records);
            if (FAILED(fetched)) return fetched;
        }
        else
        {
            records = StoredAnnotations(range.Low(), range.High());
        }
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    if (records.empty())
    {
        return OPC_S_NODATA;
    }

    const DWORD count = static_cast<DWORD>(records.size());
    COpcTaskArray<FILETIME> timestamps(count);
    COpcTaskArray<LPWSTR> texts(count);
    COpcTaskArray<FILETIME> annotationTimes(count);
    COpcTaskArray<LPWSTR> users(count);

    for (DWORD k = 0; k < count; ++k)
    {
        const OpcHdaAnnotationRecord& record = records[range.IsBackward() ? count - 1 - k : k];
        timestamps[k] = TicksToFileTime(static_cast<LONGLONG>(record.timestamp));
        annotationTimes[k] = record.annotationTime;
        texts[k] = OpcDuplicateText(record.text.c_str());
        users[k] = OpcDuplicateText(record.user.c_str());
    }

    result.dwNumValues = count;
    result.ftTimeStamps = timestamps.Detach();
    result.szAnnotation = texts.Detach();
    result.ftAnnotationTime = annotationTimes.Detach();
    result.szUser = users.Detach();
    return S_OK;
}

// ---- modifications and updates -----------------------------------------------------

HRESULT COpcHdaItem::ReadModified(ULONGLONG, ULONGLONG, DWORD, DWORD, OPCHDA_MODIFIEDITEM& result)
{
    OPCHANDLE client = result.hClient;
    memset(&result, 0, sizeof(result));
    result.hClient = client;
    return S_OK;
}

IOpcHdaHost& COpcHdaItem::Host() const
{
    return m_historian != nullptr ? m_historian->Host() : OpcHdaAbsentHost();
}

HRESULT COpcHdaItem::PassEditToHost(DWORD kind, ULONGLONG timestampOrStart, ULONGLONG end,
                                    const VARIANT* value, DWORD quality)
{
    // The lock stays held while the host carries out the edit, so edits through one historian run
    // one at a time.
    COpcItemLock lock(m_historian);
    return Host().Update(m_hostHandle, kind, timestampOrStart, end, value, quality);
}

HRESULT COpcHdaItem::UpdateValue(DWORD kind, ULONGLONG timestamp, const VARIANT& value, DWORD quality)
{
    switch (kind)
    {
    case OPCHDA_INSERT:
    case OPCHDA_REPLACE:
    case OPCHDA_INSERTREPLACE:
        return PassEditToHost(kind, timestamp, 0, &value, quality);
    case OPCHDA_DELETE:
        // A delete needs only the timestamp, so the caller's value and quality are dropped.
        return PassEditToHost(kind, timestamp, 0, nullptr, 0);
    default:
        // An unknown kind is refused here and does not reach the host.
        return E_INVALIDARG;
    }
}

HRESULT COpcHdaItem::DeleteRaw(ULONGLONG start, ULONGLONG end)
{
    // Has a kind of its own because it passes a range, where the edits in UpdateValue pass a
    // single timestamp and an end of 0.
    return PassEditToHost(OPCHDA_HOST_DELETERAW, start, end, nullptr, 0);
}
