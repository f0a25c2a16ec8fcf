// The historian's browse operations and browse filters.
#include "historian/OpcHdaHistorian.h"

#include "foundation/OpcTypedValue.h"
#include "foundation/OpcVariant.h"
#include "historian/OpcBrowseElement.h"
#include "historian/OpcHdaAttributeCatalogue.h"
#include "historian/OpcHdaItem.h"
#include "historian/OpcHdaText.h"
#include "historian/OpcWildcard.h"

#include "OpcHdaDefs.h"

#include <cwchar>
#include <new>

namespace
{

bool IsValidOperator(OPCHDA_OPERATORCODES op)
{
    return op >= OPCHDA_EQUAL && op <= OPCHDA_NOTEQUAL;
}

// Attributes whose values have no order: only equality filters make sense.
bool AllowsOnlyEquality(DWORD attributeId)
{
    return (attributeId >= OPCHDA_DATA_TYPE && attributeId <= OPCHDA_DERIVE_EQUATION) ||
           attributeId == OPCHDA_EXCEPTION_DEV_TYPE;
}

// Every conversion of the historian runs with locale 0.
HRESULT ConvertFilterValue(VARIANT& target, const VARIANT& source, VARTYPE type)
{
    ::VariantClear(&target);
    return ConvertVariant(&target, &source, 0, type);
}

// As ConvertFilterValue, for a value read while browsing: false when the value
// does not convert (memory running out throws, and fails the whole browse).
bool ConvertBrowsedValue(VARIANT& target, const VARIANT& source, VARTYPE type)
{
    return SUCCEEDED(ConvertFilterValue(target, source, type));
}

// The order of item value against filter value (-1, 0, 1) under the operator.
bool Satisfies(OPCHDA_OPERATORCODES op, int comparison)
{
    switch (op)
    {
    case OPCHDA_EQUAL: return comparison == 0;
    case OPCHDA_LESS: return comparison < 0;
    case OPCHDA_LESSEQUAL: return comparison <= 0;
    case OPCHDA_GREATER: return comparison > 0;
    case OPCHDA_GREATEREQUAL: return comparison >= 0;
    case OPCHDA_NOTEQUAL: return comparison != 0;
    default: return false;
    }
}

// The item-ID filter matches the browsed name against the filter text as a
// case-insensitive wildcard pattern; NOTEQUAL asks for the names that do not match.
bool PassesItemIdFilter(const COpcHdaBrowseFilter& filter, const COpcSharedString& name)
{
    // The filter value is text already when the catalogue types the ID as
    // text, as it should; only another type needs a converted copy.
    const VARIANT& value = filter.GetValue();
    COpcScopedVariant converted;
    if (value.vt != VT_BSTR &&
        (!ConvertBrowsedValue(converted.Get(), value, VT_BSTR) || converted.Get().vt != VT_BSTR))
    {
        return false;
    }
    const BSTR pattern = value.vt == VT_BSTR ? value.bstrVal : converted.Get().bstrVal;
    bool matched = MatchWildcard(name, pattern, false);
    return filter.GetOperator() == OPCHDA_NOTEQUAL ? !matched : matched;
}

// Compares the item's value of the attribute, converted to the filter value's
// type, with the filter value under the filter's operator. An item without a
// value for the attribute never passes.
bool PassesValueFilter(const COpcHdaBrowseFilter& filter, const COpcHdaItem& item)
{
    COpcTypedValue attribute;
    COpcScopedVariant itemValue;
    COpcScopedVariant converted;
    if (!item.GetAttributeValue(filter.GetAttributeId(), attribute) ||
        FAILED(attribute.ToVariant(itemValue.Get())) ||
        !ConvertBrowsedValue(converted.Get(), itemValue.Get(), filter.GetValue().vt))
    {
        return false;
    }
    COpcTypedValue left;
    COpcTypedValue right;
    left.FromVariant(converted.Get());
    right.FromVariant(filter.GetValue());
    return Satisfies(filter.GetOperator(), left.Compare(right));
}

} // namespace

COpcBrowseElement* COpcHdaHistorian::NodeAt(const COpcSharedString& position) const
{
    return position.IsEmpty() ? m_browseRoot.get() : m_browseRoot->Find(position);
}

// False when there is no node to move up from; std::bad_alloc when the
// parent's path cannot be copied (the node is still there).
bool COpcHdaHistorian::BrowseUp(const COpcSharedString& position, COpcSharedString& newPosition)
{
    COpcLock lock(*this);
    if (position.IsEmpty())
    {
        return false;
    }
    COpcBrowseElement* node = m_browseRoot->Find(position);
    if (node == nullptr)
    {
        return false;
    }
    newPosition = node->GetParent()->GetBrowsePath();
    return true;
}

bool COpcHdaHistorian::BrowseDown(const COpcSharedString& position, const COpcSharedString& relativePath,
                                  COpcSharedString& newPosition)
{
    COpcLock lock(*this);
    if (relativePath.IsEmpty())
    {
        newPosition = position;
        return true;
    }
    COpcBrowseElement* start = NodeAt(position);
    COpcBrowseElement* target = start != nullptr ? start->Find(relativePath) : nullptr;
    if (target == nullptr || !target->HasChildren())
    {
        return false;
    }
    newPosition = target->GetBrowsePath();
    return true;
}

bool COpcHdaHistorian::BrowseTo(const COpcSharedString& path, COpcSharedString& newPosition)
{
    COpcLock lock(*this);
    if (path.IsEmpty())
    {
        newPosition = COpcSharedString();
        return true;
    }
    COpcBrowseElement* target = m_browseRoot->Find(path);
    if (target == nullptr || !target->HasChildren())
    {
        return false;
    }
    newPosition = target->GetBrowsePath();
    return true;
}

bool COpcHdaHistorian::GetBrowseItemID(const COpcSharedString& position, const COpcSharedString& relativePath,
                                       COpcSharedString& itemId)
{
    COpcLock lock(*this);
    COpcBrowseElement* start = NodeAt(position);
    if (start == nullptr)
    {
        return false;
    }
    COpcBrowseElement* target = relativePath.IsEmpty() ? start : start->Find(relativePath);
    if (target == nullptr)
    {
        return false;
    }
    itemId = target->GetItemID();
    return true;
}

// Memory running out anywhere in the walk throws std::bad_alloc: a list with
// a name missing, or an item judged on a lost copy, is no answer.
bool COpcHdaHistorian::Browse(const COpcSharedString& position, OPCHDA_BROWSETYPE type,
                              const COpcHdaBrowseFilterList& filters, std::vector<COpcSharedString>& names)
{
    COpcLock lock(*this);
    names.clear();
    if (type < OPCHDA_BRANCH || type > OPCHDA_ITEMS)
    {
        return false;
    }
    COpcBrowseElement* start = NodeAt(position);
    if (start == nullptr)
    {
        return false;
    }

    // A flat listing names items by their IDs, which the items hold; the
    // others name the start's children. Nothing is joined unless an item-ID
    // filter needs a name relative to the start.
    const bool flat = type == OPCHDA_FLAT;
    const size_t prefixLength = !flat || start == m_browseRoot.get() ? 0 : wcslen(OpcTextOf(start->GetItemID())) + 1;
    start->Walk(flat, [&](const COpcBrowseElement* node, size_t) {
        COpcHdaItem* item = node->GetItem();
        bool wanted = false;
        switch (type)
        {
        case OPCHDA_BRANCH: wanted = node->HasChildren(); break;
        case OPCHDA_LEAF: wanted = !node->HasChildren(); break;
        default: wanted = item != nullptr; break;
        }
        if (!wanted)
        {
            return;
        }
        const COpcSharedString& name = flat ? item->GetItemID() : node->GetName();
        if (item != nullptr && !PassesFilters(*item, name, prefixLength, filters))
        {
            return;
        }
        names.push_back(name);
    });
    return true;
}

bool COpcHdaHistorian::PassesFilters(COpcHdaItem& item, const COpcSharedString& name, size_t skipped,
                                     const COpcHdaBrowseFilterList& filters) const
{
    // The name relative to the start, made once and only for an item-ID filter.
    COpcSharedString relative;
    bool made = skipped == 0;
    for (const std::unique_ptr<COpcHdaBrowseFilter>& filter : filters)
    {
        if (filter == nullptr || !filter->IsAccepted())
        {
            continue;
        }
        const bool byId = filter->GetAttributeId() == OPCHDA_ITEMID;
        if (byId && !made)
        {
            relative = COpcSharedString(OpcTextOf(name) + skipped);
            made = true;
        }
        bool passes = byId ? PassesItemIdFilter(*filter, skipped == 0 ? name : relative)
                           : PassesValueFilter(*filter, item);
        if (!passes)
        {
            return false;
        }
    }
    return true;
}

// A value whose conversion runs out of memory throws std::bad_alloc: judged
// as of the wrong type, its filter would be ignored and widen every listing.
HRESULT COpcHdaHistorian::BuildBrowseFilters(DWORD count, const DWORD* attributeIds,
                                             const OPCHDA_OPERATORCODES* operators, const VARIANT* values,
                                             COpcHdaBrowseFilterList& filters)
{
    filters.clear();
    if (count > 0 && (attributeIds == nullptr || operators == nullptr || values == nullptr))
    {
        return E_INVALIDARG;
    }

    filters.reserve(count);
    for (DWORD i = 0; i < count; ++i)
    {
        std::unique_ptr<COpcHdaBrowseFilter> filter(new COpcHdaBrowseFilter(attributeIds[i]));

        OpcHdaAttributeInfo info;
        if (!COpcHdaAttributeCatalogue::Instance().Lookup(attributeIds[i], info) || info.name.IsEmpty())
        {
            filter->Reject(OPC_E_UNKNOWNATTRID);
        }
        else if (FAILED(ConvertFilterValue(filter->GetValue(), values[i], info.dataType)))
        {
            filter->Reject(OPC_E_INVALIDDATATYPE);
        }
        else if (!IsValidOperator(operators[i]) ||
                 (AllowsOnlyEquality(attributeIds[i]) && operators[i] != OPCHDA_EQUAL &&
                  operators[i] != OPCHDA_NOTEQUAL))
        {
            filter->Reject(E_INVALIDARG);
        }
        else
        {
            filter->SetOperator(operators[i]);
        }
        filters.push_back(std::move(filter));
    }
    return S_OK;
}
