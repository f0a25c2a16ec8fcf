#pragma once

#include <windows.h>

#include "OpcHdaDefs.h"
#include "foundation/OpcTaskArray.h"
#include "opchda.h"

// The most one synchronous reply may carry, whatever was asked. A reply of a
// few hundred megabytes fails inside the platform's marshalling and can leave
// the server unable to take new clients, so every read assembles its reply
// against these: values across all entries of the call, and the bytes of the
// strings and arrays inside them (string values, annotation texts and users,
// attribute strings).
constexpr DWORD OPCHDA_MAX_REPLY_VALUES = 1000000;
constexpr ULONGLONG OPCHDA_MAX_REPLY_PAYLOAD_BYTES = 32ull * 1024 * 1024;

// COpcHdaReplyBudget
//
// What is left of the bound while one call fills its entries in request order.
// Continuable reads (raw, modified) ask RawLimit before each item and Keep
// after it: the entry that reaches the bound is cut there, later ones stay
// empty, and both report OPC_S_MOREDATA. The other reads check what they know
// in advance with Admits and fail as a whole once Keep finds an entry that no
// longer fits.
class COpcHdaReplyBudget
{
public:
    explicit COpcHdaReplyBudget(DWORD maxValues = OPCHDA_MAX_REPLY_VALUES,
                                ULONGLONG maxPayloadBytes = OPCHDA_MAX_REPLY_PAYLOAD_BYTES);

    // True when entries answers of valuesPerEntry values each stay within the bound.
    bool Admits(DWORD entries, ULONGLONG valuesPerEntry) const;

    // The value limit to ask one raw read for: the request's own (0: the
    // read's implicit one) while it still fits, else one more than what is
    // left, which Keep then cuts. 0 when nothing is left.
    DWORD RawLimit(DWORD requested, DWORD maxPerItem) const;

    bool IsSpent() const;
    bool Overflowed() const { return m_overflowed; }

    // Charges a filled entry; the values beyond what is left are freed and
    // the entry keeps the ones before them. True when every value fitted.
    bool Keep(OPCHDA_ITEM& entry);
    bool Keep(OPCHDA_MODIFIEDITEM& entry);
    bool Keep(OPCHDA_ATTRIBUTE& entry);
    bool Keep(OPCHDA_ANNOTATION& entry);

    // The bytes a value carries beyond its VARIANT: a string's characters, an
    // array's elements (and their strings).
    static ULONGLONG PayloadBytes(const VARIANT& value);

private:
    // How many of count values fit, charging them; payload(i) is value i's bytes.
    template <class TPayload>
    DWORD Charge(DWORD count, TPayload payload);

    DWORD m_valuesLeft;
    ULONGLONG m_bytesLeft;
    bool m_overflowed;
};

// Cuts an entry to its first count values, freeing the rest; at 0 every array
// of it is freed and its pointers are null.
void OpcHdaCutEntry(OPCHDA_ITEM& entry, DWORD count);
void OpcHdaCutEntry(OPCHDA_MODIFIEDITEM& entry, DWORD count);
void OpcHdaCutEntry(OPCHDA_ATTRIBUTE& entry, DWORD count);
void OpcHdaCutEntry(OPCHDA_ANNOTATION& entry, DWORD count);

// Frees an entry array as a client would, inner arrays included.
template <class TEntry>
void OpcHdaFreeEntries(TEntry* entries, DWORD count)
{
    OpcFreeTaskArray(entries, count);
}

// The most entries (items, or attribute IDs) one read may name: the entry and
// error arrays are part of the reply too, and cannot be cut.
constexpr DWORD OPCHDA_MAX_REPLY_ENTRIES = 100000;

// One entry of a continuable read: read(limit) runs with the limit the budget
// leaves; an entry the bound cuts, and every entry after it, report
// OPC_S_MOREDATA (the later ones empty, without asking the host).
template <class TEntry, class TRead>
HRESULT OpcHdaReadContinuable(COpcHdaReplyBudget& budget, DWORD requested, DWORD maxPerItem, TEntry& entry,
                              TRead read)
{
    if (budget.IsSpent()) return OPC_S_MOREDATA;
    const HRESULT code = read(budget.RawLimit(requested, maxPerItem));
    if (FAILED(code)) return code;
    return budget.Keep(entry) ? code : OPC_S_MOREDATA;
}

// One entry of a read that cannot be continued: once the bound is passed the
// remaining entries are not read, and OpcHdaRefuseOverflow fails the call.
template <class TEntry, class TRead>
HRESULT OpcHdaReadWhole(COpcHdaReplyBudget& budget, TEntry& entry, TRead read)
{
    if (budget.Overflowed()) return OPC_E_MAXEXCEEDED;
    const HRESULT code = read();
    return budget.Keep(entry) ? code : OPC_E_MAXEXCEEDED;
}

// The result of such a read: OPC_E_MAXEXCEEDED, with everything it built freed
// and both out-pointers null, when an entry went past the bound.
template <class TEntry>
HRESULT OpcHdaRefuseOverflow(const COpcHdaReplyBudget& budget, HRESULT result, DWORD count, TEntry** results,
                             HRESULT** errors)
{
    if (FAILED(result) || !budget.Overflowed()) return result;
    OpcHdaFreeEntries(*results, count);
    ::CoTaskMemFree(*errors);
    *results = nullptr;
    *errors = nullptr;
    return OPC_E_MAXEXCEEDED;
}
