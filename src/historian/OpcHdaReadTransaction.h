#pragma once

#include "historian/OpcHdaTransaction.h"

#include "OpcHdaDefs.h"

#include <memory>
#include <vector>

class COpcHdaAttributeValues;

// Where an item's next answer starts: at the timestamp of the last value
// delivered (0: the request's own start), after the values delivered with
// that timestamp, so that every value arrives once, however long the read and
// whatever the host hands over per call.
struct OpcHdaReadResume
{
    ULONGLONG time;
    DWORD skip;
};

// COpcHdaReadProgress
//
// How far each item of a continued read (raw, modified) has come: the values
// already delivered to the client, where the next answer resumes, and the
// limit of that answer. The client's value limit is the item's total over
// every callback of the request (0: none); one callback carries at most
// MAX_PER_CALLBACK values per item, so only that cap (or the reply bound)
// cuts a read into several callbacks.
class COpcHdaReadProgress
{
public:
    // The most values one callback carries per item.
    static constexpr DWORD MAX_PER_CALLBACK = 10000;

    using Resume = OpcHdaReadResume;

    explicit COpcHdaReadProgress(DWORD numValues) : m_numValues(numValues) {}

    DWORD GetNumValues() const { return m_numValues; }

    // Sized with the items: an item of the request starts with nothing
    // delivered; throws std::bad_alloc.
    void AddItem(DWORD delivered = 0, Resume resume = Resume{0, 0});

    DWORD Delivered(DWORD index) const { return m_items[index].delivered; }
    const Resume& ResumeOf(DWORD index) const { return m_items[index].resume; }

    // The item's resume point once answer came on top of what it had: after
    // answer's last timestamp.
    Resume ResumeAfter(DWORD index, const OPCHDA_ITEM& answer) const;

    // The value limit of the item's next answer: what is left of the
    // client's total, at most the cap; 0 (the read's own cap) without a total.
    DWORD NextLimit(DWORD index) const;

    // The item's code once an answer of count values came back: more data
    // only while the client's total is not reached and the answer made
    // progress, so a read can neither repeat itself nor go on empty.
    HRESULT Conclude(DWORD index, HRESULT code, DWORD count) const;

private:
    struct CItem
    {
        DWORD delivered;
        Resume resume;
    };

    DWORD m_numValues;
    std::vector<CItem> m_items;
};

// COpcHdaCallbackShare
//
// What one callback of a read gives each of its items, in request order,
// within the request's reply bound (without one, only the per-item cap of a
// continued read applies). Begun afresh for every execution.
class COpcHdaCallbackShare
{
public:
    void Begin(std::unique_ptr<IOpcHdaReplyBound> bound);

    // An item of a continued read: read(limit) with the limit its progress
    // and the bound leave. An item the bound cuts, and every item after it,
    // report OPC_S_MOREDATA and go on in the next callback (the later ones
    // empty, without asking the host); an item of which not a single value
    // fits a callback fails with OPC_E_MAXEXCEEDED, so a read always moves on.
    template <class TEntry, class TRead>
    HRESULT ReadContinued(const COpcHdaReadProgress& progress, DWORD index, TEntry& entry, TRead read);

    // An item of a read that cannot be continued: once the bound is passed it
    // fails with OPC_E_MAXEXCEEDED, its entry empty.
    template <class TEntry, class TRead>
    HRESULT ReadWhole(TEntry& entry, TRead read);

    // An item of a subscription window: read(limit) with the window's value
    // limit, or what the bound leaves. cut: the item has values left before
    // the window's end (the limit or the bound cut it), which the next
    // window delivers.
    template <class TRead>
    HRESULT ReadWindow(DWORD limit, OPCHDA_ITEM& entry, bool& cut, TRead read);

private:
    std::unique_ptr<IOpcHdaReplyBound> m_bound;
    bool m_keptAny = false;
};

// COpcHdaReadTransaction
//
// The reads that answer with OPCHDA_ITEM entries (raw, processed, at-time),
// delivered with OnReadComplete, or, as a window of a subscription, with
// OnDataChange (advise) or OnPlayback. Each entry carries its item's client
// handle.
class COpcHdaReadTransaction : public COpcHdaTransaction
{
public:
    void ExecuteItems(COpcHdaHistorian& historian) override;
    void LabelResults() override;
    HRESULT Deliver(IOPCHDA_DataCallback& callback) override;

    const COpcHdaResultArray<OPCHDA_ITEM>& GetResults() const { return m_results; }

    // A mark the transaction holds until it goes: a subscription reads its
    // next window only once the last one was delivered and destroyed.
    void HoldMark(std::shared_ptr<void> mark) { m_mark = std::move(mark); }

protected:
    using COpcHdaTransaction::COpcHdaTransaction;

    void AddResultEntry() override { m_results.Add(); }

    // Fills the zeroed entries of the items.
    virtual void ReadItems(COpcHdaHistorian& historian) { COpcHdaTransaction::ExecuteItems(historian); }

    OPCHDA_ITEM& ResultAt(DWORD index) { return m_results[index]; }
    COpcHdaResultArray<OPCHDA_ITEM>& Results() { return m_results; }
    COpcHdaCallbackShare& Share() { return m_share; }

private:
    COpcHdaResultArray<OPCHDA_ITEM> m_results;
    COpcHdaCallbackShare m_share;
    std::shared_ptr<void> m_mark;
};

// A raw read of [start, end] with a value limit and bounds, continued while
// an item has more values than one callback carries.
class COpcHdaRawReadTransaction final : public COpcHdaReadTransaction
{
public:
    COpcHdaRawReadTransaction(IOpcMessageCallback* callback, DWORD clientTransactionId, ULONGLONG start,
                              ULONGLONG end, DWORD numValues, bool bounds);

    // Adds an item with its progress; throws std::bad_alloc.
    void AddItem(COpcHdaItem* item, OPCHANDLE clientHandle, DWORD delivered = 0,
                 OpcHdaReadResume resume = OpcHdaReadResume{0, 0});

    const COpcHdaReadProgress& GetProgress() const { return m_progress; }
    bool GetBounds() const { return m_bounds; }

    bool HasMoreData() const override;
    std::unique_ptr<COpcHdaTransaction> CreateContinuation() const override;

protected:
    HRESULT ExecuteItem(COpcHdaHistorian& historian, DWORD index) override;

private:
    COpcHdaRawReadTransaction(ContinuationOf of, DWORD numValues, bool bounds);

    bool m_bounds;
    COpcHdaReadProgress m_progress;
};

// A processed read of [start, end] in intervals of the resample interval,
// one aggregate per item. The host is asked once per distinct item.
class COpcHdaProcessedReadTransaction final : public COpcHdaReadTransaction
{
public:
    COpcHdaProcessedReadTransaction(IOpcMessageCallback* callback, DWORD clientTransactionId, ULONGLONG start,
                                    ULONGLONG end, LONGLONG resampleInterval);

    // A window [start, end) of a processed subscription: the subscription's
    // message (id, kind, relay) and client transaction id.
    COpcHdaProcessedReadTransaction(const COpcHdaTransaction& subscription, ULONGLONG start, ULONGLONG end,
                                    LONGLONG resampleInterval);

    // Adds an item with its aggregate; throws std::bad_alloc.
    void AddItem(COpcHdaItem* item, OPCHANDLE clientHandle, DWORD aggregate);

    LONGLONG GetResampleInterval() const { return m_resampleInterval; }

protected:
    void ReadItems(COpcHdaHistorian& historian) override;
    HRESULT ExecuteItem(COpcHdaHistorian& historian, DWORD index) override;

private:
    LONGLONG m_resampleInterval;
    std::vector<DWORD> m_aggregates;
};

// The values of every item at the requested timestamps, as the synchronous
// at-time read answers them.
class COpcHdaAtTimeReadTransaction final : public COpcHdaReadTransaction
{
public:
    // Throws std::bad_alloc.
    COpcHdaAtTimeReadTransaction(IOpcMessageCallback* callback, DWORD clientTransactionId, DWORD timestampCount,
                                 const FILETIME* timestamps);

    const std::vector<FILETIME>& GetTimestamps() const { return m_timestamps; }

protected:
    HRESULT ExecuteItem(COpcHdaHistorian& historian, DWORD index) override;

private:
    std::vector<FILETIME> m_timestamps;
};

// COpcHdaModifiedTransaction
//
// A modified-values read of [start, end], delivered with
// OnReadModifiedComplete and continued as a raw read is.
class COpcHdaModifiedTransaction final : public COpcHdaTransaction
{
public:
    COpcHdaModifiedTransaction(IOpcMessageCallback* callback, DWORD clientTransactionId, ULONGLONG start,
                               ULONGLONG end, DWORD numValues);

    void AddItem(COpcHdaItem* item, OPCHANDLE clientHandle, DWORD delivered = 0);

    void ExecuteItems(COpcHdaHistorian& historian) override;
    void LabelResults() override;
    HRESULT Deliver(IOPCHDA_DataCallback& callback) override;
    bool HasMoreData() const override;
    std::unique_ptr<COpcHdaTransaction> CreateContinuation() const override;

    const COpcHdaResultArray<OPCHDA_MODIFIEDITEM>& GetResults() const { return m_results; }

protected:
    HRESULT ExecuteItem(COpcHdaHistorian& historian, DWORD index) override;
    void AddResultEntry() override { m_results.Add(); }

private:
    COpcHdaModifiedTransaction(ContinuationOf of, DWORD numValues);

    COpcHdaReadProgress m_progress;
    COpcHdaResultArray<OPCHDA_MODIFIEDITEM> m_results;
    COpcHdaCallbackShare m_share;
};

// COpcHdaAttributeTransaction
//
// The attribute values of one item over [start, end], one entry and code per
// requested attribute ID, delivered with OnReadAttributeComplete. Never
// continued: an attribute read is answered whole.
class COpcHdaAttributeTransaction final : public COpcHdaTransaction
{
public:
    // Throws std::bad_alloc.
    COpcHdaAttributeTransaction(IOpcMessageCallback* callback, DWORD clientTransactionId, ULONGLONG start,
                                ULONGLONG end, COpcHdaItem* item, OPCHANDLE clientHandle, DWORD attributeCount,
                                const DWORD* attributeIds);
    ~COpcHdaAttributeTransaction() override;

    void ExecuteItems(COpcHdaHistorian& historian) override;
    void LabelResults() override;
    HRESULT Deliver(IOPCHDA_DataCallback& callback) override;

    const std::vector<DWORD>& GetAttributeIds() const { return m_attributeIds; }
    const COpcHdaResultArray<OPCHDA_ATTRIBUTE>& GetResults() const { return m_results; }

protected:
    HRESULT ExecuteItem(COpcHdaHistorian& historian, DWORD index) override;

private:
    std::vector<DWORD> m_attributeIds;
    COpcHdaResultArray<OPCHDA_ATTRIBUTE> m_results;
    // The item's attribute records over the range, fetched once for every ID
    // (again after an ID whose fetch ran out of memory).
    std::unique_ptr<COpcHdaAttributeValues> m_history;
    COpcHdaCallbackShare m_share;
};

// ---- template members ---------------------------------------------------------------

inline DWORD OpcHdaValueCount(const OPCHDA_ITEM& entry) { return entry.dwCount; }
inline DWORD OpcHdaValueCount(const OPCHDA_MODIFIEDITEM& entry) { return entry.dwCount; }
inline DWORD OpcHdaValueCount(const OPCHDA_ATTRIBUTE& entry) { return entry.dwNumValues; }

template <class TEntry, class TRead>
HRESULT COpcHdaCallbackShare::ReadContinued(const COpcHdaReadProgress& progress, DWORD index, TEntry& entry,
                                            TRead read)
{
    if (m_bound && m_bound->IsSpent()) return m_keptAny ? OPC_S_MOREDATA : OPC_E_MAXEXCEEDED;
    DWORD limit = progress.NextLimit(index);
    if (m_bound) limit = m_bound->RawLimit(limit, COpcHdaReadProgress::MAX_PER_CALLBACK);
    const HRESULT code = read(limit);
    if (FAILED(code)) return code;

    const DWORD count = OpcHdaValueCount(entry);
    if (m_bound && !m_bound->Keep(entry))
    {
        const bool nothingFits = OpcHdaValueCount(entry) == 0 && !m_keptAny;
        m_keptAny = m_keptAny || OpcHdaValueCount(entry) != 0;
        return nothingFits ? OPC_E_MAXEXCEEDED : OPC_S_MOREDATA;
    }
    m_keptAny = m_keptAny || count != 0;
    return progress.Conclude(index, code, count);
}

template <class TEntry, class TRead>
HRESULT COpcHdaCallbackShare::ReadWhole(TEntry& entry, TRead read)
{
    if (m_bound && m_bound->Overflowed()) return OPC_E_MAXEXCEEDED;
    const HRESULT code = read();
    if (m_bound && !m_bound->Keep(entry))
    {
        OpcReleaseContents(entry);
        return OPC_E_MAXEXCEEDED;
    }
    return code;
}

template <class TRead>
HRESULT COpcHdaCallbackShare::ReadWindow(DWORD limit, OPCHDA_ITEM& entry, bool& cut, TRead read)
{
    // A spent bound leaves the item where it stands for the next window.
    cut = m_bound && m_bound->IsSpent();
    if (cut) return OPC_S_MOREDATA;
    if (m_bound) limit = m_bound->RawLimit(limit, COpcHdaReadProgress::MAX_PER_CALLBACK);
    const HRESULT code = read(limit);
    if (FAILED(code)) return code;

    const DWORD count = entry.dwCount;
    if (m_bound && !m_bound->Keep(entry))
    {
        // Not one value of the item fits any callback: it fails for this
        // window, so that the subscription moves on.
        const bool nothingFits = entry.dwCount == 0 && !m_keptAny;
        m_keptAny = m_keptAny || entry.dwCount != 0;
        cut = !nothingFits;
        return nothingFits ? OPC_E_MAXEXCEEDED : OPC_S_MOREDATA;
    }
    m_keptAny = m_keptAny || count != 0;
    // Only an answer that made progress has more to come.
    cut = code == OPC_S_MOREDATA && count != 0;
    return code;
}
