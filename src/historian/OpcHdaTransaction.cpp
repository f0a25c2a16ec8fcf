/*
 * Carries a request from its making to its answer: AddItem grows parallel arrays, an execution
 * fills one code per entry, and the status is derived from those codes. Derived kinds supply the
 * per-entry work and decide which codes count as partial.
 */
#include "historian/OpcHdaTransaction.h"

#include "foundation/OpcContainers.h"

bool IsTransactionType(DWORD code)
{
    // Relies on the kinds being numbered without gaps: a new one must go between these two.
    return code >= static_cast<DWORD>(OpcHdaTransactionType::ReadRaw) &&
           code <= static_cast<DWORD>(OpcHdaTransactionType::InsertAnnotations);
}

COpcHdaTransaction::COpcHdaTransaction(OpcHdaTransactionType type, IOpcMessageCallback* callback,
                                       DWORD clientTransactionId)
    : COpcMessage(static_cast<DWORD>(type), callback),
      m_clientTransactionId(clientTransactionId),
      m_status(S_OK),
      m_start(0),
      m_end(0),
      m_replyBound(nullptr)
{
}

COpcHdaTransaction::COpcHdaTransaction(ContinuationOf of)
    : COpcMessage(of.original),
      m_clientTransactionId(of.original.m_clientTransactionId),
      m_status(S_OK),
      m_start(of.original.m_start),
      m_end(of.original.m_end),
      m_replyBound(of.original.m_replyBound)
{
}

void COpcHdaTransaction::SetRange(ULONGLONG start, ULONGLONG end)
{
    m_start = start;
    m_end = end;
}

void COpcHdaTransaction::AddItem(COpcHdaItem* item, OPCHANDLE clientHandle)
{
    // Room everywhere first: the arrays stay parallel when memory runs out (a
    // result entry too many is never handed out).
    AddResultEntry();
    OpcReserveOneMore(m_items);
    OpcReserveOneMore(m_clientHandles);
    OpcReserveOneMore(m_errors);
    m_items.push_back(item);
    m_clientHandles.push_back(clientHandle);
    m_errors.push_back(S_OK);
}

void COpcHdaTransaction::ExecuteItems(COpcHdaHistorian& historian)
{
    // i counts codes, not items; the two differ where a kind sizes Errors() itself.
    RunEntries([&](DWORD i) { return ExecuteItem(historian, i); });
}

void COpcHdaTransaction::FailAll(HRESULT code)
{
    for (HRESULT& error : m_errors) error = code;
    SetStatusFromErrors();
    // Needed here because ExecuteItem, which might have labelled the entries, may never have run.
    LabelResults();
}

void COpcHdaTransaction::SetStatusFromErrors()
{
    bool partial = false;
    for (HRESULT code : m_errors) partial = partial || IsPartial(code);
    // Failure codes stay per entry: S_OK and E_FAIL give S_FALSE, and no entries give S_OK.
    m_status = partial ? S_FALSE : S_OK;
}

std::unique_ptr<IOpcHdaReplyBound> COpcHdaTransaction::MakeReplyBound() const
{
    return m_replyBound != nullptr ? m_replyBound() : nullptr;
}
