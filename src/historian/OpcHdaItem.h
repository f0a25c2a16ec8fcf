#pragma once

#include "foundation/OpcContainers.h"
#include "foundation/OpcSharedString.h"
#include "foundation/OpcTypedValue.h"
#include "foundation/OpcXmlSerialize.h"
#include "historian/OpcHdaAnnotationRecord.h"
#include "processing/OpcHdaTimeArray.h"

#include "opchda.h"

#include <memory>
#include <vector>


class COpcHdaAttributeValues;
class IOpcHdaHost;
class COpcHdaHistorian;

// What the annotation store keeps, so that no client can fill the process's
// memory with annotations: characters of one text and of one user name,
// annotations of one item, annotations of all items together.
constexpr DWORD OPCHDA_MAX_ANNOTATION_TEXT = 1024;
constexpr DWORD OPCHDA_MAX_ANNOTATION_USER = 256;
constexpr DWORD OPCHDA_MAX_ANNOTATIONS_PER_ITEM = 1000;
constexpr LONG OPCHDA_MAX_ANNOTATIONS_STORED = 10000;

// COpcHdaItem
//
// One historical item: the ID clients find it by, the handle the host knows it
// by, its standard attribute values and the annotations clients insert. Raw
// values are never kept here; every read asks the host. Items belong to the
// historian and live as long as it. Every operation runs under the owning
// historian's lock (taken here as well, so direct callers are safe too).
class COpcHdaItem : public IOpcXmlSerialize
{
public:
    COpcHdaItem(const COpcSharedString& itemId, DWORD hostHandle, COpcHdaHistorian* historian);
    ~COpcHdaItem() override;

    COpcHdaItem(const COpcHdaItem&) = delete;
    COpcHdaItem& operator=(const COpcHdaItem&) = delete;

    // IOpcXmlSerialize: Read only resets the item, Write writes nothing.
    void Init() override;
    void Clear() override;
    bool Read(COpcXmlElement& element) override;
    bool Write(COpcXmlElement& element) override;

    const COpcSharedString& GetItemID() const { return m_itemId; }
    DWORD GetHostHandle() const { return m_hostHandle; }
    COpcHdaHistorian* GetHistorian() const { return m_historian; }
    // The historian's host; an item outside a historian has none to ask.
    IOpcHdaHost& Host() const;

    // The value of a standard attribute, or a copy of an extra one the item
    // holds; false (value cleared) when the item has no value for the ID.
    // A copy that runs out of memory throws std::bad_alloc.
    bool GetAttributeValue(DWORD attributeId, COpcTypedValue& value) const;

    // The same value as a VARIANT of the attribute's type; false (value empty)
    // when there is none or it cannot be converted.
    bool GetAttributeVariant(DWORD attributeId, VARIANT& value) const;

    // Stores a copy of a value for an attribute ID outside the standard table;
    // when the copy throws, the ID is left with no value.
    void SetExtraAttributeValue(DWORD attributeId, const COpcTypedValue& value);

    bool AddToBrowseTree();
    bool RemoveFromBrowseTree();

    // ---- reads and updates -------------------------------------------------
    // Times are absolute ticks; 0 means not given.

    // No modification history is kept: a zeroed result and S_OK.
    HRESULT ReadModified(ULONGLONG start, ULONGLONG end, DWORD numValues, DWORD delivered,
                         OPCHDA_MODIFIEDITEM& result);

    // Passes the edit to the host's update handler; E_NOTIMPL without one.
    // kind: OPCHDA_INSERT .. OPCHDA_DELETE.
    HRESULT UpdateValue(DWORD kind, ULONGLONG timestamp, const VARIANT& value, DWORD quality);

    // Passes the raw delete of [start, end] to the host's update handler;
    // E_NOTIMPL without one.
    HRESULT DeleteRaw(ULONGLONG start, ULONGLONG end);

    // The annotations in the range (both ends inclusive), in the direction of
    // the range: the host's when it registered an annotation handler, else the
    // item's own. S_OK, or OPC_S_NODATA with a zeroed result; the host's
    // failure, or OPC_E_MAXEXCEEDED when its answer passes the store's bounds.
    HRESULT ReadAnnotations(ULONGLONG start, ULONGLONG end, OPCHDA_ANNOTATION& result);

    // Stores each value of the structure at timestamp, after those already
    // there: with the host when it registered an annotation handler (its
    // answer is the item's code), else in the item and the historian's
    // journal. E_INVALIDARG (nothing stored) when the structure's arrays are
    // missing or the timestamp lies beyond the latest time; OPC_E_MAXEXCEEDED
    // (nothing stored) when a text or user name is longer than its bound or the
    // values would take the item or the store past theirs; E_OUTOFMEMORY
    // (nothing stored) when a text cannot be copied; the journal's failure
    // (nothing stored) when the values cannot be written to it.
    HRESULT InsertAnnotations(ULONGLONG timestamp, const OPCHDA_ANNOTATION& annotation);

    // Takes back, into an item that holds none yet, the annotations its
    // journal kept from an earlier run, whose places in the store are claimed
    // already. Throws std::bad_alloc (none of them kept, their places returned).
    void RestoreAnnotations(const std::vector<OpcHdaAnnotationRecord>& records);

    DWORD GetAnnotationCount() const;

    // The times of the annotations stamped within [lo, hi], in time order
    // (the host's, when it keeps them; none when it fails).
    std::vector<LONGLONG> GetAnnotationTimes(LONGLONG lo, LONGLONG hi) const;

    // Whether the item's values hold until the next one (a switch, a valve
    // position) rather than change linearly: the Stepped value the host's
    // attributes handler has in force at time t, else the item's own, else false.
    bool IsSteppedAt(LONGLONG t);

    // Annotations held by all items of the process (and read back from the
    // journal for items not declared yet).
    static LONG GetStoredAnnotationCount();

    // Places in the process-wide store: all count of them, or none when they
    // do not fit.
    static bool ClaimStorePlaces(DWORD count);
    static void ReturnStorePlaces(DWORD count);

    // Attribute history over the range, with the current value where the range
    // reaches now: for an attribute the host serves, its latest value at or
    // before now; the item's own value only for one it does not serve.
    // S_OK, OPC_S_NODATA, OPC_S_CURRENTVALUE, OPC_E_INVALIDATTRID or E_FAIL.
    // history: the host's records over the same range, when the caller asked
    // for them already (one fetch for every ID of a request); null to ask here.
    HRESULT ReadAttribute(ULONGLONG start, ULONGLONG end, DWORD attributeId, OPCHDA_ATTRIBUTE& result,
                          const COpcHdaAttributeValues* history = nullptr);

    // The host's attribute records over the range, of every ID. Never null.
    std::unique_ptr<COpcHdaAttributeValues> FetchAttributeHistory(ULONGLONG start, ULONGLONG end);

    // The item's own current value of result.dwAttributeID, stamped now; the
    // value fields are reset first. S_OK, OPC_E_INVALIDATTRID or E_FAIL.
    HRESULT ReadCurrentAttribute(OPCHDA_ATTRIBUTE& result);

private:
    // Texts are CoTaskMemAlloc copies (null when empty), so records move bitwise.
    struct Annotation
    {
        LPWSTR text;
        FILETIME annotationTime;
        LPWSTR user;

        static void Fresh(Annotation& entry);
        static bool Copy(Annotation& to, const Annotation& from);
        static void Release(Annotation& entry);
    };

    // The attribute's value as a VARIANT of its type: S_OK; S_FALSE (empty) when the
    // item has none; E_FAIL (empty) when it cannot be converted.
    HRESULT CurrentValueInto(DWORD attributeId, VARIANT& value) const;

    // Empties the annotation array, giving its share of the store back.
    void ReleaseAnnotations();

    // The bounds of one insert: E_INVALIDARG or OPC_E_MAXEXCEEDED, else S_OK.
    HRESULT CheckAnnotationInsert(ULONGLONG timestamp, const OPCHDA_ANNOTATION& annotation, DWORD present) const;

    // The values of one insert as the journal and the host take them.
    std::vector<OpcHdaAnnotationRecord> RecordsOf(ULONGLONG timestamp, const OPCHDA_ANNOTATION& annotation) const;

    HRESULT InsertIntoStore(ULONGLONG timestamp, const OPCHDA_ANNOTATION& annotation);

    // The records one insert has put into the store and the store places it
    // claimed: both taken back when it fails or throws before Keep.
    class CPendingInsert
    {
    public:
        CPendingInsert(COpcHdaItem& item, DWORD claimed) : m_item(item), m_claimed(claimed) {}
        ~CPendingInsert();
        CPendingInsert(const CPendingInsert&) = delete;
        CPendingInsert& operator=(const CPendingInsert&) = delete;

        // The records of one insert are consecutive: the first index and a count say which.
        void Inserted(LONG index);
        void Keep() { m_claimed = 0; }

    private:
        COpcHdaItem& m_item;
        DWORD m_claimed;
        LONG m_first = -1;
        DWORD m_inserted = 0;
    };

    // The stored records in [lo, hi], in time order.
    std::vector<OpcHdaAnnotationRecord> StoredAnnotations(ULONGLONG lo, ULONGLONG hi) const;

    // LatestHostValue: the index of the host's latest record of the attribute
    // at or before now, or one of these.
    static const LONG NOT_SERVED = -1;  // the host returned no record of it
    static const LONG NOT_YET = -2;     // all of its records lie after now
    static LONG LatestHostValue(const COpcHdaAttributeValues& history, DWORD attributeId);

    // The current value: the host's (history may be null) or, for an attribute
    // it does not serve, the item's own. S_OK; S_FALSE (empty) when there is
    // none; a failure (empty) when it cannot be copied or converted.
    HRESULT CurrentValueFrom(const COpcHdaAttributeValues* history, DWORD attributeId, VARIANT& value) const;

    // result.dwAttributeID's current value as the one entry of result, stamped now.
    HRESULT PlaceCurrentValue(OPCHDA_ATTRIBUTE& result, const COpcHdaAttributeValues* history);

    HRESULT PassEditToHost(DWORD kind, ULONGLONG timestampOrStart, ULONGLONG end, const VARIANT* value,
                           DWORD quality);

    COpcHdaHistorian* m_historian;
    COpcSharedString m_itemId;
    COpcSharedString m_idAttribute;
    COpcSharedString m_description;
    COpcSharedString m_engineeringUnits;
    COpcSharedString m_deriveEquation;
    COpcSharedString m_nodeName;
    COpcSharedString m_processName;
    double m_normalMaximum;
    double m_normalMinimum;
    LONGLONG m_maxTimeInterval;
    LONGLONG m_minTimeInterval;
    double m_exceptionDeviation;
    SHORT m_exceptionDeviationType;
    double m_lowEntryLimit;
    double m_highEntryLimit;
    COpcIntegerMap<COpcTypedValue> m_extraAttributes;
    COpcHdaTimeArray<Annotation> m_annotations;
    DWORD m_hostHandle;
};
