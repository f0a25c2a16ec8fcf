/*
 * Computes the expected results of historical reads from item and value indexes alone, so either
 * process can work out a field without storing it. An item index is a position in ServerHandles;
 * the count and error helpers look the handle up there and treat the unknown one as an item
 * without values. The functions that make whole structures fill one the caller provides with
 * arrays from the COM task allocator, taking variant contents from MakeValue. The matching free
 * functions release nested contents first, then the arrays that held them.
 */
#pragma once

// What the marshalling test server returns and the test client expects. Both
// sides build their data with the same functions, so the client can compare
// field by field what crossed the process boundary.

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include "opchda.h"
#include "opccomn.h"
#include "OpcHdaDefs.h"

namespace MarshalTest {

// {6D1056CE-58BE-4CCA-8CF9-B716FFDF82FF}: the test server's class.
const CLSID CLSID_MarshalTestServer =
    { 0x6D1056CE, 0x58BE, 0x4CCA, { 0x8C, 0xF9, 0xB7, 0x16, 0xFF, 0xDF, 0x82, 0xFF } };

const wchar_t* const ServerExeName = L"marshal_test_server.exe";
const wchar_t* const ProxyDllName = L"opchda_ps.dll";

// ReadRaw request the client sends and the server insists on.
const wchar_t* const StartTimeText = L"NOW-1H";
const DWORD RequestedValues = 100;
const OPCHANDLE ServerHandles[] = { 11, 22, 33 };
const DWORD ItemCount = ARRAYSIZE(ServerHandles);
const OPCHANDLE UnknownHandle = 33;

// The server resolves the end time to this instant (2020-01-01 00:00:00 UTC).
const ULONGLONG ResolvedEndTime = 132223104000000000ULL;

const wchar_t* const ClientName = L"marshal test client";
const LCID AvailableLocales[] = { 1033, 9, 0, 127 };

// The cast keeps the low 32 bits and the shift brings the high ones down, so ToTicks gives back
// exactly the same number.
inline FILETIME ToFileTime(ULONGLONG ticks)
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

inline ULONGLONG ToTicks(const FILETIME& time)
{
    // Widening has to come before the shift: shifting a 32-bit DWORD by 32 is undefined.
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

template <class T>
T* AllocArray(DWORD count)
{
    // An empty array is a null pointer, not a zero-byte block. The memory is not initialised, so
    // the caller has to write every element before it is read or freed.
    return count == 0 ? nullptr : static_cast<T*>(CoTaskMemAlloc(count * sizeof(T)));
}

// Value i of an item: a different variant type for each position, so that
// integers, doubles, strings and arrays all cross the wire.
inline void MakeValue(DWORD item, DWORD index, VARIANT& value)
{
    VariantInit(&value);
    switch (index % 4)
    {
    case 0:
        value.vt = VT_I4;
        // The cast comes first so that the subtraction is signed: item 1, index 4 gives 1004 -
        // 5000 = -3996.
        value.lVal = static_cast<LONG>(1000 * item + index) - 5000;
        break;
    case 1:
        value.vt = VT_R8;
        // Sums of quarters are exact in binary, so these doubles can be compared without a
        // tolerance: item 1, index 5 gives 0.25 + 1 + 7.5 = 8.75.
        value.dblVal = 0.25 + item + index * 1.5;
        break;
    case 2:
        value.vt = VT_BSTR;
        // The variant owns this BSTR until VariantClear releases it. The escapes keep the accented
        // text independent of the source file's encoding.
        value.bstrVal = SysAllocString(item == 0 ? L"first \u00e9t\u00e9 value" : L"second");
        break;
    default:
    {
        // Three elements with lower bound 1, so the valid indexes are 1 to 3 and the loop has to
        // start at 1. Item 1 gets 10.25, 10.5 and 10.75.
        SAFEARRAYBOUND bound = { 3, 1 };
        SAFEARRAY* array = SafeArrayCreate(VT_R8, 1, &bound);
        for (LONG i = 1; i <= 3; ++i)
        {
            double element = item * 10.0 + i / 4.0;
            SafeArrayPutElement(array, &i, &element);
        }
        value.vt = VT_ARRAY | VT_R8;
        value.parray = array;
        break;
    }
    }
}

inline DWORD ValueCountOf(DWORD item)
{
    // Gives 5 values for item 0, 6 for item 1 and none for item 2, whose handle is the unknown
    // one.
    return ServerHandles[item] == UnknownHandle ? 0 : 5 + item;
}

inline HRESULT ErrorOf(DWORD item)
{
    return ServerHandles[item] == UnknownHandle ? OPC_E_INVALIDHANDLE : (item == 1 ? OPC_S_MOREDATA : S_OK);
}

// Fills one OPCHDA_ITEM with task-allocated arrays, as a server hands it out.
inline void MakeItem(DWORD item, OPCHDA_ITEM& result)
{
    const DWORD count = ValueCountOf(item);
    result.hClient = 100 + item;
    result.haAggregate = OPCHDA_NOAGGREGATE;
    result.dwCount = count;
    result.pftTimeStamps = AllocArray<FILETIME>(count);
    result.pdwQualities = AllocArray<DWORD>(count);
    result.pvDataValues = AllocArray<VARIANT>(count);
    for (DWORD i = 0; i < count; ++i)
    {
        // 10000000 ticks are one second, so times rise second by second up to one second before
        // the resolved end: with 5 values, index 0 lies 5 seconds before it and index 4 one
        // second.
        result.pftTimeStamps[i] = ToFileTime(ResolvedEndTime - (count - i) * 10000000ULL);
        // Indexes 2 and 5 are marked bad without data although they still carry a value; index 0
        // alone has the extra data flag.
        result.pdwQualities[i] = (i % 3 == 2) ? (OPC_QUALITY_BAD | OPCHDA_NODATA)
                                              : (OPC_QUALITY_GOOD | OPCHDA_RAW | (i == 0 ? OPCHDA_EXTRADATA : 0));
        MakeValue(item, i, result.pvDataValues[i]);
    }
}

// Also frees the outer array, which must therefore come from CoTaskMemAlloc. The variants are
// cleared while their array still exists, because their strings and safe arrays are separate
// allocations. A null items pointer does nothing.
inline void FreeItems(OPCHDA_ITEM* items, DWORD count)
{
    for (DWORD item = 0; items != nullptr && item < count; ++item)
    {
        for (DWORD i = 0; i < items[item].dwCount && items[item].pvDataValues != nullptr; ++i)
            VariantClear(&items[item].pvDataValues[i]);
        CoTaskMemFree(items[item].pftTimeStamps);
        CoTaskMemFree(items[item].pdwQualities);
        CoTaskMemFree(items[item].pvDataValues);
    }
    CoTaskMemFree(items);
}

inline wchar_t* CopyString(const wchar_t* text)
{
    const size_t bytes = (lstrlenW(text) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (copy != nullptr)
        memcpy(copy, text, bytes);
    return copy;
}

// Modified values: every edit type, with and without a user name.
inline void MakeModifiedItem(DWORD item, OPCHDA_MODIFIEDITEM& result)
{
    const DWORD count = ValueCountOf(item);
    result.hClient = 200 + item;
    result.dwCount = count;
    result.pftTimeStamps = AllocArray<FILETIME>(count);
    result.pdwQualities = AllocArray<DWORD>(count);
    result.pvDataValues = AllocArray<VARIANT>(count);
    result.pftModificationTime = AllocArray<FILETIME>(count);
    result.pEditType = AllocArray<OPCHDA_EDITTYPE>(count);
    result.szUser = AllocArray<LPWSTR>(count);
    for (DWORD i = 0; i < count; ++i)
    {
        result.pftTimeStamps[i] = ToFileTime(ResolvedEndTime - (count - i) * 10000000ULL);
        result.pdwQualities[i] = OPC_QUALITY_UNCERTAIN | OPCHDA_RAW;
        MakeValue(item, i, result.pvDataValues[i]);
        // Neighbouring modification times differ by a single 100 ns tick, so even the lowest bit
        // of the FILETIME counts.
        result.pftModificationTime[i] = ToFileTime(ResolvedEndTime + i);
        result.pEditType[i] = static_cast<OPCHDA_EDITTYPE>(OPCHDA_INSERT + i % 4);
        // Odd indexes hold a null string inside a valid array; FreeModifiedItems hands it to
        // CoTaskMemFree, which ignores null.
        result.szUser[i] = i % 2 == 0 ? CopyString(L"operator") : nullptr;
    }
}

inline void FreeModifiedItems(OPCHDA_MODIFIEDITEM* items, DWORD count)
{
    for (DWORD item = 0; items != nullptr && item < count; ++item)
    {
        for (DWORD i = 0; i < items[item].dwCount; ++i)
        {
            VariantClear(&items[item].pvDataValues[i]);
            CoTaskMemFree(items[item].szUser[i]);
        }
        CoTaskMemFree(items[item].pftTimeStamps);
        CoTaskMemFree(items[item].pdwQualities);
        CoTaskMemFree(items[item].pvDataValues);
        CoTaskMemFree(items[item].pftModificationTime);
        CoTaskMemFree(items[item].pEditType);
        CoTaskMemFree(items[item].szUser);
    }
    CoTaskMemFree(items);
}

// Annotations: texts with non-ASCII characters and an empty one.
inline void MakeAnnotation(DWORD item, OPCHDA_ANNOTATION& result)
{
    // Item 0 has 2 annotations and item 1 has 3, so index 1, the empty text, occurs in both.
    const DWORD count = ServerHandles[item] == UnknownHandle ? 0 : 2 + item;
    result.hClient = 300 + item;
    result.dwNumValues = count;
    result.ftTimeStamps = AllocArray<FILETIME>(count);
    result.szAnnotation = AllocArray<LPWSTR>(count);
    result.ftAnnotationTime = AllocArray<FILETIME>(count);
    result.szUser = AllocArray<LPWSTR>(count);
    for (DWORD i = 0; i < count; ++i)
    {
        // 600000000 ticks are one minute; unlike in MakeItem, the times run backwards from the
        // resolved end.
        result.ftTimeStamps[i] = ToFileTime(ResolvedEndTime - i * 600000000ULL);
        result.szAnnotation[i] = CopyString(i == 1 ? L"" : L"Pump restarted °C → ok");
        result.ftAnnotationTime[i] = ToFileTime(ResolvedEndTime + 1000 * i);
        result.szUser[i] = CopyString(i % 2 == 0 ? L"shift lead" : L"maintenance");
    }
}

inline void ClearAnnotation(OPCHDA_ANNOTATION& annotation)
{
    for (DWORD i = 0; i < annotation.dwNumValues; ++i)
    {
        CoTaskMemFree(annotation.szAnnotation[i]);
        CoTaskMemFree(annotation.szUser[i]);
    }
    CoTaskMemFree(annotation.ftTimeStamps);
    CoTaskMemFree(annotation.szAnnotation);
    CoTaskMemFree(annotation.ftAnnotationTime);
    CoTaskMemFree(annotation.szUser);
    // Resetting the count and pointers makes a second call harmless, as no freed pointer stays
    // behind.
    annotation = OPCHDA_ANNOTATION();
}

inline void FreeAnnotations(OPCHDA_ANNOTATION* items, DWORD count)
{
    for (DWORD item = 0; items != nullptr && item < count; ++item)
        ClearAnnotation(items[item]);
    CoTaskMemFree(items);
}

// Attribute values: one attribute per entry of the request, values over time.
inline void MakeAttribute(DWORD index, OPCHDA_ATTRIBUTE& result)
{
    const DWORD count = 1 + index;
    result.hClient = 400 + index;
    result.dwNumValues = count;
    result.dwAttributeID = OPCHDA_DESCRIPTION + index;
    result.ftTimeStamps = AllocArray<FILETIME>(count);
    result.vAttributeValues = AllocArray<VARIANT>(count);
    for (DWORD i = 0; i < count; ++i)
    {
        result.ftTimeStamps[i] = ToFileTime(ResolvedEndTime - i);
        // Starting at value 1 makes the only value of index 0 a double (0.25 + 0 + 1.5 = 1.75),
        // while index 2 gets a double, a string and an array.
        MakeValue(index, i + 1, result.vAttributeValues[i]);
    }
}

inline void FreeAttributes(OPCHDA_ATTRIBUTE* attributes, DWORD count)
{
    for (DWORD index = 0; attributes != nullptr && index < count; ++index)
    {
        for (DWORD i = 0; i < attributes[index].dwNumValues; ++i)
            VariantClear(&attributes[index].vAttributeValues[i]);
        CoTaskMemFree(attributes[index].ftTimeStamps);
        CoTaskMemFree(attributes[index].vAttributeValues);
    }
    CoTaskMemFree(attributes);
}

// Transaction IDs of the callbacks the server makes when a sink is advised,
// in the order it makes them.
enum CallbackTransaction : DWORD
{
    DataChangeTransaction = 1,
    ReadCompleteTransaction,
    ReadModifiedTransaction,
    ReadAttributeTransaction,
    ReadAnnotationsTransaction,
    InsertAnnotationsTransaction,
    PlaybackTransaction,
    UpdateCompleteTransaction,
    CancelCompleteId,
};
// Equals CancelCompleteId, the last entry, because the ids start at 1; it has to change together
// with the enum.
const DWORD CallbackCount = 9;
const OPCHANDLE AttributeItemClient = 77;
const OPCHANDLE ConfirmedClients[] = { 5, 6 };

// The item attributes the fake server declares.
struct AttributeInfo
{
    DWORD id;
    const wchar_t* name;
    const wchar_t* description;
    VARTYPE type;
};

const AttributeInfo Attributes[] = {
    { OPCHDA_DATA_TYPE, OPCHDA_ATTRNAME_DATA_TYPE, L"Data type of the item's values", VT_I2 },
    { OPCHDA_ITEMID, OPCHDA_ATTRNAME_ITEMID, L"Fully qualified item ID", VT_BSTR },
    { 0x5001, L"Vendor Limit", L"", VT_R8 },
};
const DWORD AttributeCount = ARRAYSIZE(Attributes);

} // namespace MarshalTest
