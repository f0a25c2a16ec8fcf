/*
 * Answers two kinds of request, raw values and attributes, by looking up the item in a shared
 * catalogue and copying the result into records from the caller's allocator. Both handlers work in
 * the same order: free the strings of their last answer, find the item, gather everything in local
 * memory, then allocate the records and fill them. The catalogue has to be set before the first
 * call, since without it both answer null. Strings in the records belong to this code and stay
 * valid until the same handler runs again.
 */
#include "OpcFileHostHandlers.h"

#include "OpcHdaDefs.h"

#include <algorithm>
#include <new>

namespace
{
    // Not owned here; while it is null, both handlers answer with null.
    COpcFileCatalogue* g_catalogue = nullptr;

    // The strings of one handler's last answer. The library copies the values
    // when the call returns and never frees them, and handler calls never
    // overlap, so they are freed at the next call of the same handler.
    class CAnswerStrings
    {
    public:
        ~CAnswerStrings() { Clear(); }
        void Clear()
        {
            for (BSTR text : m_texts) SysFreeString(text);
            m_texts.clear();
        }
        // Null when memory runs out.
        BSTR Add(const std::wstring& text)
        {
            // Making room first means that push_back cannot fail after the string exists, which
            // would leave a BSTR that nobody frees.
            m_texts.reserve(m_texts.size() + 1);
            BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
            if (copy != nullptr) m_texts.push_back(copy);
            return copy;
        }

    private:
        std::vector<BSTR> m_texts;
    };

    // One store per handler, so that a request for attributes does not free the texts of the last
    // values answer.
    CAnswerStrings g_valueStrings;
    CAnswerStrings g_attributeStrings;

    void SetTime(OpcHdaRecord& record, ULONGLONG time)
    {
        record.timestamp.dwLowDateTime = static_cast<DWORD>(time);
        record.timestamp.dwHighDateTime = static_cast<DWORD>(time >> 32);
    }

    bool SetText(VARIANT& value, const std::wstring& text, CAnswerStrings& strings)
    {
        // The type is set even when the copy fails, so the caller must drop the answer on false
        // and not hand out a null string.
        V_VT(&value) = VT_BSTR;
        V_BSTR(&value) = strings.Add(text);
        return V_BSTR(&value) != nullptr;
    }

    // Without an allocator or a count variable there is nowhere to put an answer, and the result
    // is null, just as when the allocator itself returns null.
    OpcHdaRecord* Allocate(size_t count, OpcHdaRecordAllocator allocator, LONG* countVariable)
    {
        return (allocator != nullptr && countVariable != nullptr) ? allocator(static_cast<LONG>(count), countVariable)
                                                                  : nullptr;
    }

    // An attribute value in force from the file's first time.
    struct AttributeValue
    {
        DWORD id;
        VARIANT value;
        std::wstring text;  // for VT_BSTR values
    };

    // Carries every non-text attribute as a double and converts it to the wanted type: VT_R8,
    // which is 5, arrives as 5.0 and is stored as the SHORT 5. A boolean needs the mapping because
    // VARIANT_TRUE is -1, not 1.
    AttributeValue Number(DWORD id, VARTYPE type, double number)
    {
        AttributeValue attribute{id, {}, {}};
        V_VT(&attribute.value) = type;
        if (type == VT_I2) V_I2(&attribute.value) = static_cast<SHORT>(number);
        else if (type == VT_BOOL) V_BOOL(&attribute.value) = number != 0.0 ? VARIANT_TRUE : VARIANT_FALSE;
        else V_R8(&attribute.value) = number;
        return attribute;
    }

    // The text stays in the wstring for now and the variant's string pointer stays null;
    // ServeAttributes makes the BSTR once it has a record to put it in.
    AttributeValue Text(DWORD id, const std::wstring& text)
    {
        AttributeValue attribute{id, {}, text};
        V_VT(&attribute.value) = VT_BSTR;
        return attribute;
    }

    // Data type, units and limits are left out when they are not known, so the number of records
    // differs between items.
    std::vector<AttributeValue> AttributesOf(const OpcFileItem& item, VARTYPE dataType)
    {
        const OpcItemAttributes& a = item.attributes;
        std::vector<AttributeValue> values;
        if (dataType != VT_EMPTY) values.push_back(Number(OPCHDA_DATA_TYPE, VT_I2, dataType));
        values.push_back(Text(OPCHDA_DESCRIPTION, a.description));
        if (!a.units.empty()) values.push_back(Text(OPCHDA_ENG_UNITS, a.units));
        values.push_back(Number(OPCHDA_STEPPED, VT_BOOL, a.stepped ? 1 : 0));
        values.push_back(Number(OPCHDA_ARCHIVING, VT_BOOL, 1));
        if (a.hasMaximum) values.push_back(Number(OPCHDA_NORMAL_MAXIMUM, VT_R8, a.maximum));
        if (a.hasMinimum) values.push_back(Number(OPCHDA_NORMAL_MINIMUM, VT_R8, a.minimum));
        values.push_back(Text(OPCHDA_ITEMID, item.itemId));
        return values;
    }

    bool FillValue(OpcHdaRecord& record, const OpcFileSample& sample, const OpcFileSamples& samples)
    {
        // The quality takes the low 16 bits, so it can share the word with the raw flag.
        record.tag = OPCHDA_RAW | sample.quality;
        record.reserved = 0;
        SetTime(record, sample.time);
        VariantInit(&record.value);
        // The text belongs to g_valueStrings, not to the record, and lives until the next call of
        // ServeValues.
        if (sample.isText) return SetText(record.value, samples.TextOf(sample), g_valueStrings);
        V_VT(&record.value) = VT_R8;
        V_R8(&record.value) = sample.number;
        return true;
    }
}

void COpcFileHostHandlers::Serve(COpcFileCatalogue* catalogue)
{
    g_catalogue = catalogue;
}

const std::vector<COpcFileHostHandlers::AttributeDeclaration>& COpcFileHostHandlers::Attributes()
{
    // Built on the first call and kept, so the returned reference stays valid.
    static const std::vector<AttributeDeclaration> declarations = {
        {OPCHDA_DATA_TYPE, VT_I2, OPCHDA_ATTRNAME_DATA_TYPE, L"Variant type of the item's values"},
        {OPCHDA_DESCRIPTION, VT_BSTR, OPCHDA_ATTRNAME_DESCRIPTION, L"What the item measures"},
        {OPCHDA_ENG_UNITS, VT_BSTR, OPCHDA_ATTRNAME_ENG_UNITS, L"Engineering units of the values"},
        {OPCHDA_STEPPED, VT_BOOL, OPCHDA_ATTRNAME_STEPPED, L"Values hold until the next one (no interpolation)"},
        {OPCHDA_ARCHIVING, VT_BOOL, OPCHDA_ATTRNAME_ARCHIVING, L"The item is being archived"},
        {OPCHDA_NORMAL_MAXIMUM, VT_R8, OPCHDA_ATTRNAME_NORMAL_MAXIMUM, L"Upper end of the normal range"},
        {OPCHDA_NORMAL_MINIMUM, VT_R8, OPCHDA_ATTRNAME_NORMAL_MINIMUM, L"Lower end of the normal range"},
        {OPCHDA_ITEMID, VT_BSTR, OPCHDA_ATTRNAME_ITEMID, L"Item ID"},
    };
    return declarations;
}

// Puts the earlier time first and records the direction in the last member. Start 500 and end 300
// give {300, 500, true}; an open start with end 500 gives {0, 500, true}, running back from the
// end; start 300 with an open end runs forward from 300.
bool COpcFileHostHandlers::ResolveRange(ULONGLONG start, ULONGLONG end, OpcFileRange& range)
{
    const ULONGLONG kOpenEnd = 0x7FFFFFFFFFFFFFFFULL;
    if (start == 0 && end == 0) return false;
    if (start == 0) range = {0, end, true};
    else if (end == 0) range = {start, std::max(start, kOpenEnd), false};
    else range = {std::min(start, end), std::max(start, end), start > end};
    return true;
}

OpcHdaRecord* OPCHDA_CALL COpcFileHostHandlers::ServeValues(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                                             OpcHdaRecordAllocator allocator, LONG* countVariable)
{
    // Done before anything can fail, so the strings of the last answer are released even when this
    // call returns null.
    g_valueStrings.Clear();
    const OpcFileItem* item = g_catalogue != nullptr ? g_catalogue->Find(hostItemHandle) : nullptr;
    if (item == nullptr) return nullptr;
    OpcFileSamples samples;
    try
    {
        // The samples are read in full before any record is requested, so a failure up to here
        // leaves the caller's allocator untouched. The cap of 9998 leaves room for the two values
        // just outside the range, which makes 10000 at most.
        OpcFileRange range;
        if (!ResolveRange(start, end, range) ||
            !g_catalogue->Read(hostItemHandle, range, kMaxRecordsPerCall - 2, samples))
            return nullptr;
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;  // no answer rather than a part of one
    }

    OpcHdaRecord* records = Allocate(samples.values.size(), allocator, countVariable);
    if (records == nullptr) return nullptr;
    for (size_t i = 0; i < samples.values.size(); ++i)
    {
        if (!FillValue(records[i], samples.values[i], samples))
        {
            *countVariable = 0;  // a text lost to a lack of memory: no answer rather than a wrong one
            break;
        }
    }
    return records;
}

// The two times are unnamed because they play no part: each attribute has one value, stamped with
// the same start time whatever range is asked for.
OpcHdaRecord* OPCHDA_CALL COpcFileHostHandlers::ServeAttributes(DWORD hostItemHandle, ULONGLONG, ULONGLONG,
                                                                 OpcHdaRecordAllocator allocator,
                                                                 LONG* countVariable)
{
    g_attributeStrings.Clear();
    const OpcFileItem* item = g_catalogue != nullptr ? g_catalogue->Find(hostItemHandle) : nullptr;
    if (item == nullptr) return nullptr;
    std::vector<AttributeValue> values;
    try
    {
        values = AttributesOf(*item, g_catalogue->DataType(hostItemHandle));
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
    // The attributes hold from the file's first value on (from the earliest time for an empty file).
    const ULONGLONG since = item->file->IsEmpty() ? 1 : item->file->FirstTime();
    OpcHdaRecord* records = Allocate(values.size(), allocator, countVariable);
    if (records == nullptr) return nullptr;
    for (size_t i = 0; i < values.size(); ++i)
    {
        records[i].tag = values[i].id;
        records[i].reserved = 0;
        SetTime(records[i], since);
        // A plain copy is enough for numbers and booleans. For a text it brings a null pointer,
        // which SetText then replaces with a string held by g_attributeStrings.
        records[i].value = values[i].value;
        if (V_VT(&values[i].value) == VT_BSTR && !SetText(records[i].value, values[i].text, g_attributeStrings))
        {
            *countVariable = 0;
            break;
        }
    }
    return records;
}
