/*
 * Carries annotations between the store's records and the host's handler: inserts go out as one
 * array of structs, reads come back one annotation at a time through a sink function. Both
 * directions first ask whether the host answers the annotations call and give E_NOTIMPL if it does
 * not. For a read, FetchHostAnnotations hands the sink a collector on its own stack; the sink
 * filters and bounds what arrives and remembers its failure there. The fetch then weighs that
 * failure against the host's answer and sorts the result.
 */
#include "historian/OpcHdaAnnotationBridge.h"

#include "historian/OpcHdaHost.h"
#include "historian/OpcHdaItem.h"

#include "OpcHdaDefs.h"

#include <algorithm>
#include <new>

namespace
{

FILETIME ToFileTime(ULONGLONG ticks)
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

ULONGLONG TicksOf(const FILETIME& time)
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A text of the host's within the bound, copied; false past it.
bool CopyBounded(const WCHAR* text, DWORD maxCharacters, std::wstring& copy)
{
    if (text == nullptr) return true;
    // Looks at most one character past the bound, so an overlong text is not scanned to its end:
    // with a bound of 10, a length of 11 means too long.
    const size_t length = wcsnlen(text, maxCharacters + 1);
    if (length > maxCharacters) return false;
    copy.assign(text, length);
    return true;
}

// What the sink collects for one read. Nothing the host does can throw
// through its call: a lack of memory ends the read with E_OUTOFMEMORY.
struct CReadCollector
{
    ULONGLONG lo;
    ULONGLONG hi;
    std::vector<OpcHdaAnnotationRecord>* records;
    // Once set it stays: the sink refuses every later annotation with it, and FetchHostAnnotations
    // reads it after the call.
    HRESULT failure = S_OK;
};

HRESULT OPCHDA_CALL CollectAnnotation(void* context, const OpcHdaAnnotation* annotation)
{
    CReadCollector* read = static_cast<CReadCollector*>(context);
    if (read == nullptr || annotation == nullptr) return E_INVALIDARG;
    if (FAILED(read->failure)) return read->failure;

    const ULONGLONG timestamp = TicksOf(annotation->timestamp);
    if (timestamp < read->lo || timestamp > read->hi) return S_OK;  // outside the range: not asked for
    // Checked after the range, so annotations outside it do not use up the bound.
    if (read->records->size() >= static_cast<size_t>(OPCHDA_MAX_ANNOTATIONS_STORED))
    {
        read->failure = OPC_E_MAXEXCEEDED;
        return read->failure;
    }
    try
    {
        OpcHdaAnnotationRecord record;
        record.timestamp = timestamp;
        record.annotationTime = annotation->annotationTime;
        if (!CopyBounded(annotation->text, OPCHDA_MAX_ANNOTATION_TEXT, record.text) ||
            !CopyBounded(annotation->user, OPCHDA_MAX_ANNOTATION_USER, record.user))
        {
            read->failure = OPC_E_MAXEXCEEDED;
            return read->failure;
        }
        read->records->push_back(std::move(record));
    }
    catch (const std::bad_alloc&)
    {
        read->failure = E_OUTOFMEMORY;
    }
    return read->failure;
}

} // namespace

bool HostKeepsAnnotations(const IOpcHdaHost& host)
{
    return host.Answers(OpcHdaHostCall::Annotations);
}

HRESULT PassAnnotationsToHost(IOpcHdaHost& host, DWORD hostHandle, const std::vector<OpcHdaAnnotationRecord>& records)
{
    if (!HostKeepsAnnotations(host)) return E_NOTIMPL;
    if (records.empty()) return S_OK;

    std::vector<OpcHdaAnnotation> annotations(records.size());
    for (size_t i = 0; i < records.size(); ++i)
    {
        annotations[i].timestamp = ToFileTime(records[i].timestamp);
        annotations[i].annotationTime = records[i].annotationTime;
        // Pointers into the caller's strings, not copies: they hold only while records stays
        // unchanged, which covers the call below.
        annotations[i].text = records[i].text.c_str();
        annotations[i].user = records[i].user.c_str();
    }
    // The records of one insert share a timestamp, so the first one gives both ends of the range.
    // The empty case has already returned, which front() needs.
    const ULONGLONG timestamp = records.front().timestamp;
    return host.Annotations(hostHandle, OPCHDA_HOST_INSERTANNOTATIONS, timestamp, timestamp, annotations.data(),
                   static_cast<DWORD>(annotations.size()), nullptr, nullptr);
}

HRESULT FetchHostAnnotations(IOpcHdaHost& host, DWORD hostHandle, ULONGLONG lo, ULONGLONG hi,
                             std::vector<OpcHdaAnnotationRecord>& records)
{
    records.clear();
    if (!HostKeepsAnnotations(host)) return E_NOTIMPL;

    CReadCollector read{lo, hi, &records};
    const HRESULT answered = host.Annotations(hostHandle, OPCHDA_HOST_READANNOTATIONS, lo, hi, nullptr, 0, CollectAnnotation,
                                     &read);
    // The sink's failure goes first, because a host may ignore what the sink returned and still
    // answer success.
    const HRESULT result = FAILED(read.failure) ? read.failure : answered;
    if (FAILED(result))
    {
        records.clear();
        return result;
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const OpcHdaAnnotationRecord& a, const OpcHdaAnnotationRecord& b) {
                         return a.timestamp < b.timestamp;
                     });
    // Another success code from the host, such as S_FALSE, becomes S_OK here.
    return S_OK;
}
