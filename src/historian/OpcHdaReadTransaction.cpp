#include "historian/OpcHdaReadTransaction.h"

#include "foundation/OpcContainers.h"
#include "historian/OpcHdaHistorian.h"
#include "processing/OpcHdaAttributeValues.h"
#include "processing/OpcHdaTime.h"

#include "OpcHdaDefs.h"

#include <algorithm>

// ---- progress of a continued read ------------------------------------------------

void COpcHdaReadProgress::AddItem(DWORD delivered, Resume resume)
{
    m_items.push_back(CItem{delivered, resume});
}

COpcHdaReadProgress::Resume COpcHdaReadProgress::ResumeAfter(DWORD index, const OPCHDA_ITEM& answer) const
{
    const Resume& before = m_items[index].resume;
    if (answer.dwCount == 0) return before;

    // The run of values at the last timestamp, which the next answer starts with.
    Resume after{0, 0};
    after.time = FileTimeToUInt64(answer.pftTimeStamps[answer.dwCount - 1]);
    DWORD run = 0;
    while (run < answer.dwCount && FileTimeToUInt64(answer.pftTimeStamps[answer.dwCount - 1 - run]) == after.time)
    {
        ++run;
    }
    // An answer that is all one run at the old resume time adds to its skip.
    after.skip = (run == answer.dwCount && after.time == before.time) ? before.skip + run : run;
    return after;
}

DWORD COpcHdaReadProgress::NextLimit(DWORD index) const
{
    if (m_numValues == 0) return 0;
    const DWORD delivered = m_items[index].delivered;
    const DWORD left = m_numValues > delivered ? m_numValues - delivered : 0;
    return std::min<DWORD>(left, MAX_PER_CALLBACK);
}

HRESULT COpcHdaReadProgress::Conclude(DWORD index, HRESULT code, DWORD count) const
{
    if (code != OPC_S_MOREDATA) return code;
    // An answer without values would be asked again forever; one that reached
    // the client's total is the last the client wants.
    const bool totalReached =
        m_numValues != 0 && static_cast<ULONGLONG>(m_items[index].delivered) + count >= m_numValues;
    return (count == 0 || totalReached) ? S_OK : OPC_S_MOREDATA;
}

void COpcHdaCallbackShare::Begin(std::unique_ptr<IOpcHdaReplyBound> bound)
{
    m_bound = std::move(bound);
    m_keptAny = false;
}

namespace
{

// The items of a delivered read that have more to read, each with the values
// delivered so far, for add(index, item, client handle, delivered).
template <class TResults, class TAdd>
void ForEachContinuedItem(const COpcHdaTransaction& delivered, const COpcHdaReadProgress& progress,
                          const TResults& results, TAdd add)
{
    const std::vector<HRESULT>& errors = delivered.GetErrors();
    for (DWORD i = 0; i < errors.size(); ++i)
    {
        if (errors[i] != OPC_S_MOREDATA) continue;
        add(i, delivered.GetItem(i), delivered.GetClientHandle(i), progress.Delivered(i) + results[i].dwCount);
    }
}

bool AnyMoreData(const std::vector<HRESULT>& errors)
{
    return std::find(errors.begin(), errors.end(), OPC_S_MOREDATA) != errors.end();
}

} // namespace

// ---- reads into OPCHDA_ITEM entries ---------------------------------------------------

void COpcHdaReadTransaction::ExecuteItems(COpcHdaHistorian& historian)
{
    m_share.Begin(MakeReplyBound());
    ReadItems(historian);
    LabelResults();
}

void COpcHdaReadTransaction::LabelResults()
{
    for (DWORD i = 0; i < GetItemCount(); ++i) m_results[i].hClient = GetClientHandle(i);
}

HRESULT COpcHdaReadTransaction::Deliver(IOPCHDA_DataCallback& callback)
{
    HRESULT* errors = const_cast<HRESULT*>(GetErrors().data());
    switch (GetTransactionType())
    {
    case OpcHdaTransactionType::AdviseRaw:
    case OpcHdaTransactionType::AdviseProcessed:
        return callback.OnDataChange(GetClientTransactionId(), GetStatus(), GetItemCount(), m_results.Data(), errors);
    case OpcHdaTransactionType::ReadRawWithUpdate:
    case OpcHdaTransactionType::ReadProcessedWithUpdate:
    {
        // Playback passes one pointer per entry.
        std::vector<OPCHDA_ITEM*> entries;
        entries.reserve(m_results.Count());
        for (size_t i = 0; i < m_results.Count(); ++i) entries.push_back(&m_results[i]);
        return callback.OnPlayback(GetClientTransactionId(), GetStatus(), GetItemCount(),
                                   entries.empty() ? nullptr : entries.data(), errors);
    }
    default:
        return callback.OnReadComplete(GetClientTransactionId(), GetStatus(), GetItemCount(), m_results.Data(),
                                       errors);
    }
}

// ---- raw ------------------------------------------------------------------------------

COpcHdaRawReadTransaction::COpcHdaRawReadTransaction(IOpcMessageCallback* callback, DWORD clientTransactionId,
                                                     ULONGLONG start, ULONGLONG end, DWORD numValues, bool bounds)
    : COpcHdaReadTransaction(OpcHdaTransactionType::ReadRaw, callback, clientTransactionId),
      m_bounds(bounds),
      m_progress(numValues)
{
    SetRange(start, end);
}

COpcHdaRawReadTransaction::COpcHdaRawReadTransaction(ContinuationOf of, DWORD numValues, bool bounds)
    : COpcHdaReadTransaction(of), m_bounds(bounds), m_progress(numValues)
{
}

void COpcHdaRawReadTransaction::AddItem(COpcHdaItem* item, OPCHANDLE clientHandle, DWORD delivered,
                                        OpcHdaReadResume resume)
{
    // A progress entry too many, should the item's own throw, is never read.
    m_progress.AddItem(delivered, resume);
    COpcHdaTransaction::AddItem(item, clientHandle);
}

HRESULT COpcHdaRawReadTransaction::ExecuteItem(COpcHdaHistorian& historian, DWORD index)
{
    // A later answer reads from where the last one ended: the end the read
    // walks from (the end time when the start was left open) moves there.
    const COpcHdaReadProgress::Resume& resume = m_progress.ResumeOf(index);
    ULONGLONG from = GetStart();
    ULONGLONG to = GetEnd();
    if (resume.time != 0) (from == 0 ? to : from) = resume.time;

    OPCHDA_ITEM& result = ResultAt(index);
    return Share().ReadContinued(m_progress, index, result, [&](DWORD limit) {
        return historian.ReadRaw(from, to, limit, m_bounds, resume.skip, GetItem(index), result);
    });
}

bool COpcHdaRawReadTransaction::HasMoreData() const
{
    return AnyMoreData(GetErrors());
}

std::unique_ptr<COpcHdaTransaction> COpcHdaRawReadTransaction::CreateContinuation() const
{
    if (!HasMoreData()) return nullptr;
    std::unique_ptr<COpcHdaRawReadTransaction> next(
        new COpcHdaRawReadTransaction(ContinuationOf{*this}, m_progress.GetNumValues(), m_bounds));
    ForEachContinuedItem(*this, m_progress, GetResults(),
                         [&](DWORD i, COpcHdaItem* item, OPCHANDLE clientHandle, DWORD delivered) {
                             next->AddItem(item, clientHandle, delivered,
                                           m_progress.ResumeAfter(i, GetResults()[i]));
                         });
    return next;
}

// ---- processed --------------------------------------------------------------------------

COpcHdaProcessedReadTransaction::COpcHdaProcessedReadTransaction(IOpcMessageCallback* callback,
                                                                 DWORD clientTransactionId, ULONGLONG start,
                                                                 ULONGLONG end, LONGLONG resampleInterval)
    : COpcHdaReadTransaction(OpcHdaTransactionType::ReadProcessed, callback, clientTransactionId),
      m_resampleInterval(resampleInterval)
{
    SetRange(start, end);
}

COpcHdaProcessedReadTransaction::COpcHdaProcessedReadTransaction(const COpcHdaTransaction& subscription,
                                                                 ULONGLONG start, ULONGLONG end,
                                                                 LONGLONG resampleInterval)
    : COpcHdaReadTransaction(ContinuationOf{subscription}), m_resampleInterval(resampleInterval)
{
    SetRange(start, end);
}

void COpcHdaProcessedReadTransaction::AddItem(COpcHdaItem* item, OPCHANDLE clientHandle, DWORD aggregate)
{
    m_aggregates.push_back(aggregate);
    COpcHdaTransaction::AddItem(item, clientHandle);
}

void COpcHdaProcessedReadTransaction::ReadItems(COpcHdaHistorian& historian)
{
    // The whole request at once, as the synchronous read asks it, so that the
    // host is asked once per distinct item however many aggregates name it.
    const DWORD count = GetItemCount();
    std::vector<HRESULT>& errors = Errors();
    const HRESULT read = OpcGuardedHResult([&] {
        return count == 0 ? S_OK
                          : historian.ReadProcessed(GetStart(), GetEnd(), m_resampleInterval, count, Items(),
                                                    m_aggregates.data(), Results().Data(), errors.data());
    });
    if (FAILED(read)) errors.assign(count, read);
    SetStatusFromErrors();
}

HRESULT COpcHdaProcessedReadTransaction::ExecuteItem(COpcHdaHistorian& historian, DWORD index)
{
    return historian.ReadProcessed(GetStart(), GetEnd(), m_resampleInterval, m_aggregates[index], GetItem(index),
                                   ResultAt(index));
}

// ---- at time ------------------------------------------------------------------------------

COpcHdaAtTimeReadTransaction::COpcHdaAtTimeReadTransaction(IOpcMessageCallback* callback,
                                                           DWORD clientTransactionId, DWORD timestampCount,
                                                           const FILETIME* timestamps)
    : COpcHdaReadTransaction(OpcHdaTransactionType::ReadAtTime, callback, clientTransactionId),
      m_timestamps(timestamps, timestamps + timestampCount)
{
}

HRESULT COpcHdaAtTimeReadTransaction::ExecuteItem(COpcHdaHistorian& historian, DWORD index)
{
    OPCHDA_ITEM& result = ResultAt(index);
    return Share().ReadWhole(result, [&] {
        return historian.ReadAtTime(static_cast<DWORD>(m_timestamps.size()), m_timestamps.data(), GetItem(index),
                                    result);
    });
}

// ---- modified -------------------------------------------------------------------------------

COpcHdaModifiedTransaction::COpcHdaModifiedTransaction(IOpcMessageCallback* callback, DWORD clientTransactionId,
                                                       ULONGLONG start, ULONGLONG end, DWORD numValues)
    : COpcHdaTransaction(OpcHdaTransactionType::ReadModified, callback, clientTransactionId), m_progress(numValues)
{
    SetRange(start, end);
}

COpcHdaModifiedTransaction::COpcHdaModifiedTransaction(ContinuationOf of, DWORD numValues)
    : COpcHdaTransaction(of), m_progress(numValues)
{
}

void COpcHdaModifiedTransaction::AddItem(COpcHdaItem* item, OPCHANDLE clientHandle, DWORD delivered)
{
    m_progress.AddItem(delivered);
    COpcHdaTransaction::AddItem(item, clientHandle);
}

void COpcHdaModifiedTransaction::ExecuteItems(COpcHdaHistorian& historian)
{
    m_share.Begin(MakeReplyBound());
    COpcHdaTransaction::ExecuteItems(historian);
    LabelResults();
}

void COpcHdaModifiedTransaction::LabelResults()
{
    for (DWORD i = 0; i < GetItemCount(); ++i) m_results[i].hClient = GetClientHandle(i);
}

HRESULT COpcHdaModifiedTransaction::ExecuteItem(COpcHdaHistorian& historian, DWORD index)
{
    OPCHDA_MODIFIEDITEM& result = m_results[index];
    return m_share.ReadContinued(m_progress, index, result, [&](DWORD limit) {
        return historian.ReadModified(GetStart(), GetEnd(), limit, GetItem(index), result,
                                      m_progress.Delivered(index));
    });
}

HRESULT COpcHdaModifiedTransaction::Deliver(IOPCHDA_DataCallback& callback)
{
    return callback.OnReadModifiedComplete(GetClientTransactionId(), GetStatus(), GetItemCount(), m_results.Data(),
                                           const_cast<HRESULT*>(GetErrors().data()));
}

bool COpcHdaModifiedTransaction::HasMoreData() const
{
    return AnyMoreData(GetErrors());
}

std::unique_ptr<COpcHdaTransaction> COpcHdaModifiedTransaction::CreateContinuation() const
{
    if (!HasMoreData()) return nullptr;
    std::unique_ptr<COpcHdaModifiedTransaction> next(
        new COpcHdaModifiedTransaction(ContinuationOf{*this}, m_progress.GetNumValues()));
    ForEachContinuedItem(*this, m_progress, m_results,
                         [&](DWORD, COpcHdaItem* item, OPCHANDLE clientHandle, DWORD delivered) {
                             next->AddItem(item, clientHandle, delivered);
                         });
    return next;
}

// ---- attributes -------------------------------------------------------------------------------

COpcHdaAttributeTransaction::COpcHdaAttributeTransaction(IOpcMessageCallback* callback, DWORD clientTransactionId,
                                                         ULONGLONG start, ULONGLONG end, COpcHdaItem* item,
                                                         OPCHANDLE clientHandle, DWORD attributeCount,
                                                         const DWORD* attributeIds)
    : COpcHdaTransaction(OpcHdaTransactionType::ReadAttribute, callback, clientTransactionId),
      m_attributeIds(attributeIds, attributeIds + attributeCount)
{
    SetRange(start, end);
    COpcHdaTransaction::AddItem(item, clientHandle);
    // One entry and code per attribute ID, allocated with the request.
    m_results.Reset(m_attributeIds.size());
    Errors().assign(m_attributeIds.size(), S_OK);
}

COpcHdaAttributeTransaction::~COpcHdaAttributeTransaction() = default;

void COpcHdaAttributeTransaction::ExecuteItems(COpcHdaHistorian& historian)
{
    m_share.Begin(MakeReplyBound());
    m_history.reset();
    RunEntries([&](DWORD i) { return ExecuteItem(historian, i); });
    m_history.reset();
    LabelResults();
}

void COpcHdaAttributeTransaction::LabelResults()
{
    for (DWORD i = 0; i < m_attributeIds.size(); ++i)
    {
        m_results[i].hClient = GetClientHandle(0);
        m_results[i].dwAttributeID = m_attributeIds[i];
    }
}

HRESULT COpcHdaAttributeTransaction::ExecuteItem(COpcHdaHistorian& historian, DWORD index)
{
    OPCHDA_ATTRIBUTE& result = m_results[index];
    return m_share.ReadWhole(result, [&] {
        if (m_history == nullptr) m_history = historian.FetchAttributeHistory(GetStart(), GetEnd(), GetItem(0));
        return historian.ReadAttribute(GetStart(), GetEnd(), GetItem(0), m_attributeIds[index], result,
                                       m_history.get());
    });
}

HRESULT COpcHdaAttributeTransaction::Deliver(IOPCHDA_DataCallback& callback)
{
    return callback.OnReadAttributeComplete(GetClientTransactionId(), GetStatus(), GetClientHandle(0),
                                            static_cast<DWORD>(m_attributeIds.size()), m_results.Data(),
                                            const_cast<HRESULT*>(GetErrors().data()));
}
