#include "historian/OpcHdaEditTransactions.h"

#include "foundation/OpcContainers.h"
#include "foundation/OpcVariant.h"
#include "historian/OpcHdaHistorian.h"
#include "historian/OpcHdaItem.h"
#include "processing/OpcHdaTime.h"

#include <algorithm>
#include <cwchar>
#include <new>

namespace
{

// A new zeroed array of count elements, filled by copy(i) for each one that
// the client's array has; the client's null array stays null. Throws
// std::bad_alloc.
template <class T, class TCopy>
T* CopyClientArray(const T* source, DWORD count, TCopy copy)
{
    if (source == nullptr || count == 0) return nullptr;
    COpcTaskArray<T> copies(count);
    for (DWORD i = 0; i < count; ++i) copy(source[i], copies[i]);
    return copies.Detach();
}

void CopyTime(const FILETIME& source, FILETIME& target) { target = source; }

// A copy of at most maxCharacters + 1 characters of a text (null stays
// null): the items judge a text by whether it is longer than the maximum, so
// a text cut one past it is judged the same, and no request makes the
// transaction hold more than an item could take.
LPWSTR CopyBoundedText(const WCHAR* source, DWORD maxCharacters)
{
    if (source == nullptr) return nullptr;
    const size_t length = wcsnlen(source, maxCharacters + 1);
    auto copy = static_cast<LPWSTR>(::CoTaskMemAlloc((length + 1) * sizeof(WCHAR)));
    if (copy == nullptr) throw std::bad_alloc();
    wmemcpy(copy, source, length);
    copy[length] = L'\0';
    return copy;
}

// The deep copy of one client annotation structure into an empty entry that
// is already owned: each array is whole or null, so whatever a failed copy
// allocated is freed with the entry. An item refuses more values than it may
// hold by their count alone, before it reads one of them, so the copy keeps
// one value past that maximum at most, and its texts and users as far as the
// item's limits can tell them apart.
void CopyAnnotation(const OPCHDA_ANNOTATION& source, OPCHDA_ANNOTATION& target)
{
    const DWORD count = std::min(source.dwNumValues, OPCHDA_MAX_ANNOTATIONS_PER_ITEM + 1);
    target.hClient = source.hClient;
    target.dwNumValues = count;
    target.ftTimeStamps = CopyClientArray(source.ftTimeStamps, count, CopyTime);
    target.ftAnnotationTime = CopyClientArray(source.ftAnnotationTime, count, CopyTime);
    target.szAnnotation = CopyClientArray(source.szAnnotation, count, [](const LPWSTR& text, LPWSTR& copy) {
        copy = CopyBoundedText(text, OPCHDA_MAX_ANNOTATION_TEXT);
    });
    target.szUser = CopyClientArray(source.szUser, count, [](const LPWSTR& user, LPWSTR& copy) {
        copy = CopyBoundedText(user, OPCHDA_MAX_ANNOTATION_USER);
    });
}

} // namespace

// ---- updates -------------------------------------------------------------------------

COpcHdaUpdateTransaction::COpcHdaUpdateTransaction(OpcHdaTransactionType type, IOpcMessageCallback* callback,
                                                   DWORD clientTransactionId)
    : COpcHdaTransaction(type, callback, clientTransactionId)
{
}

DWORD COpcHdaUpdateTransaction::GetEditKind() const
{
    switch (GetTransactionType())
    {
    case OpcHdaTransactionType::Insert: return OPCHDA_INSERT;
    case OpcHdaTransactionType::Replace: return OPCHDA_REPLACE;
    case OpcHdaTransactionType::InsertReplace: return OPCHDA_INSERTREPLACE;
    default: return OPCHDA_DELETE;
    }
}

bool COpcHdaUpdateTransaction::WritesValues() const
{
    const OpcHdaTransactionType type = GetTransactionType();
    return type != OpcHdaTransactionType::DeleteAtTime && type != OpcHdaTransactionType::DeleteRaw;
}

void COpcHdaUpdateTransaction::AddEdit(COpcHdaItem* item, OPCHANDLE clientHandle, const FILETIME& timestamp,
                                       const VARIANT* value, DWORD quality)
{
    // The value first, into a slot the transaction owns: a copy that fails
    // halfway is freed with it.
    m_values.Add();
    VARIANT& copy = m_values[m_values.Count() - 1];
    const HRESULT copied = WritesValues() && value != nullptr ? CopyVariantValue(&copy, value) : S_OK;
    OpcReserveOneMore(m_timestamps);
    OpcReserveOneMore(m_qualities);
    OpcReserveOneMore(m_copyErrors);
    AddItem(item, clientHandle);
    m_timestamps.push_back(FileTimeToUInt64(timestamp));
    m_qualities.push_back(WritesValues() ? quality : 0);
    m_copyErrors.push_back(copied);
}

HRESULT COpcHdaUpdateTransaction::ExecuteItem(COpcHdaHistorian& historian, DWORD index)
{
    if (GetTransactionType() == OpcHdaTransactionType::DeleteRaw)
    {
        return historian.DeleteRaw(GetStart(), GetEnd(), GetItem(index));
    }
    if (FAILED(m_copyErrors[index])) return m_copyErrors[index];
    return historian.UpdateValue(GetEditKind(), m_timestamps[index], WritesValues() ? &m_values[index] : nullptr,
                                 m_qualities[index], GetItem(index));
}

HRESULT COpcHdaUpdateTransaction::Deliver(IOPCHDA_DataCallback& callback)
{
    return callback.OnUpdateComplete(GetClientTransactionId(), GetStatus(), GetItemCount(), ClientHandles(),
                                     Errors().data());
}

// ---- annotations -----------------------------------------------------------------------

COpcHdaAnnotationTransaction::COpcHdaAnnotationTransaction(OpcHdaTransactionType type, IOpcMessageCallback* callback,
                                                           DWORD clientTransactionId)
    : COpcHdaTransaction(type, callback, clientTransactionId)
{
}

void COpcHdaAnnotationTransaction::AddInsert(COpcHdaItem* item, OPCHANDLE clientHandle, const FILETIME& timestamp,
                                             const OPCHDA_ANNOTATION& annotation)
{
    OpcReserveOneMore(m_timestamps);
    AddItem(item, clientHandle);
    m_timestamps.push_back(FileTimeToUInt64(timestamp));
    // Into the entry the item brought, which frees whatever a failed copy made.
    CopyAnnotation(annotation, m_annotations[GetItemCount() - 1]);
}

void COpcHdaAnnotationTransaction::ExecuteItems(COpcHdaHistorian& historian)
{
    if (!IsRead()) return COpcHdaTransaction::ExecuteItems(historian);
    m_share.Begin(MakeReplyBound());
    COpcHdaTransaction::ExecuteItems(historian);
    LabelResults();
}

void COpcHdaAnnotationTransaction::LabelResults()
{
    if (!IsRead()) return;
    for (DWORD i = 0; i < GetItemCount(); ++i) m_annotations[i].hClient = GetClientHandle(i);
}

HRESULT COpcHdaAnnotationTransaction::ExecuteItem(COpcHdaHistorian& historian, DWORD index)
{
    if (!IsRead()) return historian.InsertAnnotations(m_timestamps[index], m_annotations[index], GetItem(index));

    OPCHDA_ANNOTATION& entry = m_annotations[index];
    return m_share.ReadWhole(entry,
                             [&] { return historian.ReadAnnotations(GetStart(), GetEnd(), GetItem(index), entry); });
}

bool COpcHdaAnnotationTransaction::IsPartial(HRESULT code) const { return IsRead() ? code != S_OK : FAILED(code); }

HRESULT COpcHdaAnnotationTransaction::Deliver(IOPCHDA_DataCallback& callback)
{
    if (IsRead())
    {
        return callback.OnReadAnnotations(GetClientTransactionId(), GetStatus(), GetItemCount(), m_annotations.Data(),
                                          Errors().data());
    }
    return callback.OnInsertAnnotations(GetClientTransactionId(), GetStatus(), GetItemCount(), ClientHandles(),
                                        Errors().data());
}
