#pragma once

#include "historian/OpcHdaReadTransaction.h"
#include "historian/OpcHdaTransaction.h"

#include "opchda.h"

#include <vector>

// COpcHdaUpdateTransaction
//
// An asynchronous edit: insert, replace, insert-replace or delete-at-time of
// one value per item, or a raw delete of the transaction's range. Each item
// carries the transaction's own copy of the client's timestamp, value and
// quality, so the client may free its arrays as soon as the request returns.
// Every item reaches the host's update handler as the synchronous edit does;
// only failures make the answer partial.
class COpcHdaUpdateTransaction final : public COpcHdaTransaction
{
public:
    // type: Insert, Replace, InsertReplace, DeleteRaw or DeleteAtTime.
    COpcHdaUpdateTransaction(OpcHdaTransactionType type, IOpcMessageCallback* callback, DWORD clientTransactionId);

    COpcHdaUpdateTransaction(const COpcHdaUpdateTransaction&) = delete;

    // Adds an item of a timed edit. value and quality are read only for the
    // kinds that write a value (null and 0 for DeleteAtTime). A value that
    // cannot be copied (a reference that leads nowhere) is that item's error,
    // given without calling the host. Throws std::bad_alloc.
    void AddEdit(COpcHdaItem* item, OPCHANDLE clientHandle, const FILETIME& timestamp, const VARIANT* value,
                 DWORD quality);

    // OnUpdateComplete with the client handles and the items' codes.
    HRESULT Deliver(IOPCHDA_DataCallback& callback) override;

protected:
    HRESULT ExecuteItem(COpcHdaHistorian& historian, DWORD index) override;
    bool IsPartial(HRESULT code) const override { return FAILED(code); }

private:
    // The host's edit kind of a timed edit (OPCHDA_INSERT ... OPCHDA_DELETE).
    DWORD GetEditKind() const;
    bool WritesValues() const;

    std::vector<ULONGLONG> m_timestamps;
    COpcHdaResultArray<VARIANT> m_values;
    std::vector<DWORD> m_qualities;
    std::vector<HRESULT> m_copyErrors;
};

// COpcHdaAnnotationTransaction
//
// An asynchronous annotation read over the transaction's range, whose results
// are read into the transaction's own entries, or an insert, which carries a
// deep copy of each item's annotations (arrays, texts and users) and the
// timestamp they belong to. Reads answer, and are partial, as the synchronous
// read (within one reply's bound); an insert is partial only through failures.
class COpcHdaAnnotationTransaction final : public COpcHdaTransaction
{
public:
    // type: ReadAnnotations or InsertAnnotations.
    COpcHdaAnnotationTransaction(OpcHdaTransactionType type, IOpcMessageCallback* callback, DWORD clientTransactionId);

    COpcHdaAnnotationTransaction(const COpcHdaAnnotationTransaction&) = delete;

    // Adds an item of an insert with the transaction's own copy of the
    // client's annotations: the same count, every array, text and user newly
    // allocated, an array the client left out left out too (so the insert
    // answers as the synchronous one). Throws std::bad_alloc.
    void AddInsert(COpcHdaItem* item, OPCHANDLE clientHandle, const FILETIME& timestamp,
                   const OPCHDA_ANNOTATION& annotation);

    // A read keeps the request's reply bound in its one callback: an item
    // whose annotations no longer fit fails alone with OPC_E_MAXEXCEEDED.
    void ExecuteItems(COpcHdaHistorian& historian) override;
    void LabelResults() override;

    // OnReadAnnotations with the results, or OnInsertAnnotations with the
    // client handles, and the items' codes.
    HRESULT Deliver(IOPCHDA_DataCallback& callback) override;

    // One entry per item: the copies an insert carries, the results of a read once executed.
    const COpcHdaResultArray<OPCHDA_ANNOTATION>& GetAnnotations() const { return m_annotations; }

protected:
    HRESULT ExecuteItem(COpcHdaHistorian& historian, DWORD index) override;
    bool IsPartial(HRESULT code) const override;
    void AddResultEntry() override { m_annotations.Add(); }

private:
    bool IsRead() const { return GetTransactionType() == OpcHdaTransactionType::ReadAnnotations; }

    std::vector<ULONGLONG> m_timestamps;
    COpcHdaResultArray<OPCHDA_ANNOTATION> m_annotations;
    COpcHdaCallbackShare m_share;
};
