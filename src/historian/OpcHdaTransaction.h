#pragma once

#include "foundation/OpcBoundaryGuard.h"
#include "foundation/OpcMessage.h"
#include "foundation/OpcTaskArray.h"

#include "opchda.h"

#include <memory>
#include <vector>

class COpcHdaHistorian;
class COpcHdaItem;

// The kinds of asynchronous request, one per request method. Each is also the
// code of the thread message that announces a queued request to the
// historian's message thread (WM_APP + 1 to WM_APP + 16).
enum class OpcHdaTransactionType : DWORD
{
    ReadRaw = WM_APP + 1,
    AdviseRaw,
    ReadRawWithUpdate,
    ReadProcessed,
    AdviseProcessed,
    ReadProcessedWithUpdate,
    ReadAtTime,
    ReadAttribute,
    ReadModified,
    Insert,
    Replace,
    InsertReplace,
    DeleteRaw,
    DeleteAtTime,
    ReadAnnotations,
    InsertAnnotations
};

// True for the message codes of the sixteen kinds.
bool IsTransactionType(DWORD code);

// COpcHdaResultArray
//
// The result entries of one transaction (OPCHDA_ITEM, OPCHDA_ATTRIBUTE, ...):
// zeroed when sized, handed to the client's callback as an input array, and
// freed with everything they own when the transaction goes.
template <class TEntry>
class COpcHdaResultArray
{
public:
    COpcHdaResultArray() = default;
    ~COpcHdaResultArray() { Clear(); }

    COpcHdaResultArray(const COpcHdaResultArray&) = delete;
    COpcHdaResultArray& operator=(const COpcHdaResultArray&) = delete;

    // count zeroed entries in place of the old ones; throws std::bad_alloc.
    void Reset(size_t count)
    {
        Clear();
        m_entries.resize(count, TEntry());
    }

    // One more zeroed entry at the end; throws std::bad_alloc.
    void Add() { m_entries.push_back(TEntry()); }

    void Clear()
    {
        for (TEntry& entry : m_entries) OpcReleaseContents(entry);
        m_entries.clear();
    }

    size_t Count() const { return m_entries.size(); }
    TEntry& operator[](size_t index) { return m_entries[index]; }
    const TEntry& operator[](size_t index) const { return m_entries[index]; }
    TEntry* Data() { return m_entries.empty() ? nullptr : m_entries.data(); }

private:
    std::vector<TEntry> m_entries;
};

// IOpcHdaReplyBound
//
// What one callback may carry, shared by its entries in request order: the
// bound a synchronous reply keeps, which the server object hands down with
// each read request, so that no callback is larger than a reply may be.
// Continued reads (raw, modified) ask RawLimit before an item and Keep after
// it, and an item the bound cuts goes on in the next callback; the others
// fail an entry that no longer fits (Keep frees what does not fit).
class IOpcHdaReplyBound
{
public:
    virtual ~IOpcHdaReplyBound() = default;

    // The value limit to read an item with: requested (0: the read's own cap)
    // while it fits, else one more than what is left, which Keep then cuts,
    // so that the cut item tells that more follow.
    virtual DWORD RawLimit(DWORD requested, DWORD maxPerItem) const = 0;
    virtual bool IsSpent() const = 0;
    virtual bool Overflowed() const = 0;

    // Charges a filled entry; true when all of it fitted, else it keeps the
    // values before the bound.
    virtual bool Keep(OPCHDA_ITEM& entry) = 0;
    virtual bool Keep(OPCHDA_MODIFIEDITEM& entry) = 0;
    virtual bool Keep(OPCHDA_ATTRIBUTE& entry) = 0;
    virtual bool Keep(OPCHDA_ANNOTATION& entry) = 0;
};

// A fresh bound for each callback of a request; null for none.
using OpcHdaReplyBoundMaker = std::unique_ptr<IOpcHdaReplyBound> (*)();

// COpcHdaTransaction
//
// One asynchronous request on its way through the historian: the request's
// parameters, its items (only those whose handles were valid, in request
// order, each with the client's handle), the per-entry codes of its execution
// and its status, and, through the message part, its id (the client's cancel
// id), its kind and a counted reference on the relay of the server object
// that made it. The server object creates it, the historian queues and
// executes it, a delivery-pool thread hands it back to the server object,
// which calls the client with it. Exactly one owner holds it at any time.
class COpcHdaTransaction : public COpcMessage
{
public:
    ~COpcHdaTransaction() override = default;

    COpcHdaTransaction& operator=(const COpcHdaTransaction&) = delete;

    OpcHdaTransactionType GetTransactionType() const { return static_cast<OpcHdaTransactionType>(GetType()); }
    DWORD GetClientTransactionId() const { return m_clientTransactionId; }

    // The status the client's callback receives: S_OK until the execution
    // finds an entry whose code makes the answer partial, then S_FALSE.
    HRESULT GetStatus() const { return m_status; }

    // The requested range, for the kinds that have one (absolute times, 0 for none).
    ULONGLONG GetStart() const { return m_start; }
    ULONGLONG GetEnd() const { return m_end; }
    void SetRange(ULONGLONG start, ULONGLONG end);

    // The bound every callback of the request keeps (continuations too).
    void SetReplyBound(OpcHdaReplyBoundMaker maker) { m_replyBound = maker; }

    // Adds an item of the request with the client's handle for it, and its
    // zeroed code and result entry: everything a transaction hands to the
    // client is allocated when the request is made, so an execution that runs
    // out of memory fails an entry, never the delivery. Throws std::bad_alloc.
    void AddItem(COpcHdaItem* item, OPCHANDLE clientHandle);

    DWORD GetItemCount() const { return static_cast<DWORD>(m_items.size()); }
    COpcHdaItem* GetItem(DWORD index) const { return m_items[index]; }
    OPCHANDLE GetClientHandle(DWORD index) const { return m_clientHandles[index]; }

    // The codes of the execution: one per item (per attribute for an
    // attribute read); S_OK before it.
    const std::vector<HRESULT>& GetErrors() const { return m_errors; }

    // On the message thread: runs the request against the historian, each
    // entry on its own (an entry that throws gets its failure code and the
    // others still run), and sets the status.
    virtual void ExecuteItems(COpcHdaHistorian& historian);

    // An execution that could not run at all: every entry fails with code.
    void FailAll(HRESULT code);

    // Hands the results to the client's callback and returns the callback's
    // result. The arrays stay the transaction's, freed when it goes.
    virtual HRESULT Deliver(IOPCHDA_DataCallback& callback) = 0;

    // True when an entry ended with more to read, which a continuation
    // delivers in a later callback of the same request.
    virtual bool HasMoreData() const { return false; }

    // What is left after this transaction's delivery: the same message (id,
    // kind, relay) and request, with only the entries that have more to read;
    // null when nothing is left or the kind is never continued. Throws
    // std::bad_alloc.
    virtual std::unique_ptr<COpcHdaTransaction> CreateContinuation() const { return nullptr; }

protected:
    COpcHdaTransaction(OpcHdaTransactionType type, IOpcMessageCallback* callback, DWORD clientTransactionId);

    // The same message and request without entries, codes or results: the
    // start of a continuation, which adds the entries it continues.
    struct ContinuationOf
    {
        const COpcHdaTransaction& original;
    };
    explicit COpcHdaTransaction(ContinuationOf of);

    // Names every result entry as the client knows it (its client handle, and
    // what else identifies it), also entries whose execution failed or never ran.
    virtual void LabelResults() {}

    // One entry of ExecuteItems; its code.
    virtual HRESULT ExecuteItem(COpcHdaHistorian& historian, DWORD index) = 0;

    // The result entry of an added item, for the kinds that answer with one.
    virtual void AddResultEntry() {}

    COpcHdaItem* const* Items() const { return m_items.data(); }

    // The client handles in item order, for the callbacks that name them.
    OPCHANDLE* ClientHandles() { return m_clientHandles.data(); }

    // Whether a code makes the answer partial (S_FALSE): for reads any code
    // but S_OK, success codes such as OPC_S_NODATA included.
    virtual bool IsPartial(HRESULT code) const { return code != S_OK; }

    // Runs execute(index) for every entry, each inside the boundary guard,
    // into the codes, and sets the status from them.
    template <class TExecute>
    void RunEntries(TExecute execute);

    // Codes filled by an execution of its own (a batch read), or sized for
    // entries that are not items (SetStatusFromErrors after an execution).
    std::vector<HRESULT>& Errors() { return m_errors; }
    void SetStatusFromErrors();

    // The bound of one callback: a fresh one from the request's maker, or none.
    std::unique_ptr<IOpcHdaReplyBound> MakeReplyBound() const;

private:
    DWORD m_clientTransactionId;
    HRESULT m_status;
    ULONGLONG m_start;
    ULONGLONG m_end;
    std::vector<COpcHdaItem*> m_items;
    std::vector<OPCHANDLE> m_clientHandles;
    std::vector<HRESULT> m_errors;
    OpcHdaReplyBoundMaker m_replyBound;
};

template <class TExecute>
void COpcHdaTransaction::RunEntries(TExecute execute)
{
    for (DWORD i = 0; i < m_errors.size(); ++i) m_errors[i] = OpcGuardedHResult([&] { return execute(i); });
    SetStatusFromErrors();
}
