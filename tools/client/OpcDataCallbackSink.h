#pragma once

// The client's end of asynchronous requests: a COM object implementing
// IOPCHDA_DataCallback that a server calls back through the connection point
// it is advised on. It keeps every callback in order of arrival, with copies
// of what it carried (the proxy frees the arrays when the call returns), and
// lets a caller wait, with a bound, until the callbacks it expects are in.
// Callbacks arrive on COM's threads, any number at a time.

#include "foundation/OpcComPtr.h"
#include "foundation/OpcTaskArray.h"
#include "opchda.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// What the timeline of a request shows of one callback.
struct COpcCallbackSummary
{
    enum class Kind
    {
        DataChange,
        ReadComplete,
        ReadModifiedComplete,
        ReadAttributeComplete,
        ReadAnnotations,
        InsertAnnotations,
        Playback,
        UpdateComplete,
        CancelComplete
    };

    Kind kind = Kind::ReadComplete;
    ULONG sequence = 0;          // order of arrival in its sink, from 1
    ULONGLONG arrived = 0;       // UTC, 100-ns ticks
    DWORD transactionId = 0;     // 0 for OnCancelComplete, which names the cancel id only
    HRESULT status = S_OK;
    DWORD count = 0;             // items; attributes for OnReadAttributeComplete
    DWORD values = 0;            // the values the items carried (data and read callbacks)
    OPCHANDLE clientHandle = 0;  // the item of OnReadAttributeComplete
    DWORD cancelId = 0;          // OnCancelComplete only
    bool moreData = false;       // a read chunk with an item still reporting OPC_S_MOREDATA
    bool resultsLost = false;    // the sink had no memory to copy what it carried

    // "OnReadComplete", ...
    static const char* Name(Kind kind);
    // No later callback of its request follows: the last chunk of a read, any
    // other one-shot answer, or the cancellation.
    bool EndsRequest() const;
};

// One callback with copies of its arrays (empty in a sink that keeps no results).
struct COpcCallbackRecord
{
    COpcCallbackSummary summary;
    COpcTaskArray<OPCHDA_ITEM> items;  // OnDataChange, OnReadComplete, OnPlayback
    COpcTaskArray<OPCHDA_MODIFIEDITEM> modified;
    COpcTaskArray<OPCHDA_ATTRIBUTE> attributes;
    COpcTaskArray<OPCHDA_ANNOTATION> annotations;
    COpcTaskArray<OPCHANDLE> clientHandles;  // OnInsertAnnotations, OnUpdateComplete
    COpcTaskArray<HRESULT> errors;
};

class COpcDataCallbackSink : public IOPCHDA_DataCallback
{
public:
    using Records = std::vector<std::unique_ptr<COpcCallbackRecord>>;
    // Runs on the callback's thread after the record is kept, outside the
    // sink's lock; what it returns is the callback's answer to the server.
    using Behaviour = std::function<HRESULT(const COpcCallbackSummary&)>;

    // keepResults false keeps the summaries only (for floods of callbacks).
    static COpcComPtr<COpcDataCallbackSink> Create(bool keepResults = true);

    void SetBehaviour(Behaviour behaviour);

    // Waits until done(records) holds, checked under the sink's lock at the
    // call and after every arrival; false when the time ran out first.
    bool WaitUntil(const std::function<bool(const Records&)>& done, DWORD milliseconds) const;
    // Runs inspect(records) under the sink's lock.
    void Inspect(const std::function<void(const Records&)>& inspect) const;
    // Hands over the records of the transaction id, in order of arrival.
    Records Take(DWORD transactionId);
    // Every callback so far, in order of arrival (taken ones too).
    std::vector<COpcCallbackSummary> Timeline() const;
    ULONG Count() const;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IOPCHDA_DataCallback
    STDMETHODIMP OnDataChange(DWORD transactionId, HRESULT status, DWORD count, OPCHDA_ITEM* items,
                              HRESULT* errors) override;
    STDMETHODIMP OnReadComplete(DWORD transactionId, HRESULT status, DWORD count, OPCHDA_ITEM* items,
                                HRESULT* errors) override;
    STDMETHODIMP OnReadModifiedComplete(DWORD transactionId, HRESULT status, DWORD count, OPCHDA_MODIFIEDITEM* items,
                                        HRESULT* errors) override;
    STDMETHODIMP OnReadAttributeComplete(DWORD transactionId, HRESULT status, OPCHANDLE clientHandle, DWORD count,
                                         OPCHDA_ATTRIBUTE* attributes, HRESULT* errors) override;
    STDMETHODIMP OnReadAnnotations(DWORD transactionId, HRESULT status, DWORD count, OPCHDA_ANNOTATION* annotations,
                                   HRESULT* errors) override;
    STDMETHODIMP OnInsertAnnotations(DWORD transactionId, HRESULT status, DWORD count, OPCHANDLE* clientHandles,
                                     HRESULT* errors) override;
    STDMETHODIMP OnPlayback(DWORD transactionId, HRESULT status, DWORD count, OPCHDA_ITEM** items,
                            HRESULT* errors) override;
    STDMETHODIMP OnUpdateComplete(DWORD transactionId, HRESULT status, DWORD count, OPCHANDLE* clientHandles,
                                  HRESULT* errors) override;
    STDMETHODIMP OnCancelComplete(DWORD cancelId) override;

private:
    explicit COpcDataCallbackSink(bool keepResults) : m_keepResults(keepResults) {}
    virtual ~COpcDataCallbackSink() = default;

    // A record of the callback with its summary filled in; fill copies the
    // arrays when the sink keeps results.
    HRESULT Receive(COpcCallbackSummary::Kind kind, DWORD transactionId, HRESULT status, DWORD count,
                    const HRESULT* errors, const std::function<void(COpcCallbackRecord&)>& fill,
                    OPCHANDLE clientHandle = 0, DWORD cancelId = 0, DWORD values = 0);
    static bool HasMoreData(const HRESULT* errors, DWORD count);
    template <class T>
    static DWORD ValueCount(const T* items, DWORD count);

    const bool m_keepResults;
    LONG m_references = 1;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_arrived;
    Records m_records;
    std::vector<COpcCallbackSummary> m_timeline;
    Behaviour m_behaviour;
};
