// The C view of the generated interface headers: its vtable structs name every
// slot, so a method declared out of order shows up as a wrong offset.
#define CINTERFACE
#include <windows.h>
#include <ole2.h>
#include <cstddef>
#include <string>
#include <type_traits>
#include <gtest/gtest.h>

#include "opchda.h"
#include "opccomn.h"
#include "opcenum.h"
#include "OpcHdaDefs.h"

// The OPC HDA and OPC Common structs, vtables, GUIDs and constants cross
// process and vendor boundaries: their x86 form is fixed by the standards and
// must never drift. The expected values below are the standards' own.

namespace {

// One row of a layout check: what the compiler produced beside what the standard demands. The type
// test reuses it with 1 and 0 in place of offsets.
struct FieldLayout
{
    const char* name;
    // An offset or size in bytes, or 1 or 0 when the row states whether a field has the right
    // type.
    size_t actual;
    size_t expected;
};

// Compares each row with EXPECT and not ASSERT, so a single run reports all the fields that moved.
// One inserted field shifts those behind it, and the list of failures then shows where the shift
// begins.
void ExpectLayout(const FieldLayout* fields, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(fields[i].expected, fields[i].actual) << fields[i].name;
}

// Builds a FieldLayout row, so the order of the parts must follow the struct's members.
// OPC_FIELD(OPCHDA_ITEM, dwCount, 8) becomes the name "OPCHDA_ITEM::dwCount", the compiler's
// offsetof for that field, and 8. As a macro it ignores the namespace and stays defined to the end
// of the file.
#define OPC_FIELD(type, field, offset) { #type "::" #field, offsetof(type, field), offset }
// The size row complements the offset rows: a field added at the end moves no other offset and
// shows up only here.
#define OPC_SIZE(type, size) { "sizeof " #type, sizeof(type), size }

} // namespace

// Six members of 4 bytes each give 6 * 4 = 24. The times and texts are pointers to arrays, and the
// numbers hold only where a pointer takes 4 bytes, so this test passes in a 32-bit build alone.
TEST(StructLayout, AnnotationMatchesStandard)
{
    const FieldLayout fields[] = {
        OPC_SIZE(OPCHDA_ANNOTATION, 24),
        OPC_FIELD(OPCHDA_ANNOTATION, hClient, 0),
        OPC_FIELD(OPCHDA_ANNOTATION, dwNumValues, 4),
        OPC_FIELD(OPCHDA_ANNOTATION, ftTimeStamps, 8),
        OPC_FIELD(OPCHDA_ANNOTATION, szAnnotation, 12),
        OPC_FIELD(OPCHDA_ANNOTATION, ftAnnotationTime, 16),
        OPC_FIELD(OPCHDA_ANNOTATION, szUser, 20),
    };
    ExpectLayout(fields, ARRAYSIZE(fields));
}

// Eight 4-byte members give 32 bytes. The first five offsets run as in a plain value list, with a
// count followed by parallel arrays, and the three modification arrays come after them.
TEST(StructLayout, ModifiedItemMatchesStandard)
{
    const FieldLayout fields[] = {
        OPC_SIZE(OPCHDA_MODIFIEDITEM, 32),
        OPC_FIELD(OPCHDA_MODIFIEDITEM, hClient, 0),
        OPC_FIELD(OPCHDA_MODIFIEDITEM, dwCount, 4),
        OPC_FIELD(OPCHDA_MODIFIEDITEM, pftTimeStamps, 8),
        OPC_FIELD(OPCHDA_MODIFIEDITEM, pdwQualities, 12),
        OPC_FIELD(OPCHDA_MODIFIEDITEM, pvDataValues, 16),
        OPC_FIELD(OPCHDA_MODIFIEDITEM, pftModificationTime, 20),
        OPC_FIELD(OPCHDA_MODIFIEDITEM, pEditType, 24),
        OPC_FIELD(OPCHDA_MODIFIEDITEM, szUser, 28),
    };
    ExpectLayout(fields, ARRAYSIZE(fields));
}

// Five 4-byte members give 20 bytes. The attribute ID sits between the count and the arrays, so
// the time pointer is at 12 here and not at 8 as in OPCHDA_ANNOTATION.
TEST(StructLayout, AttributeMatchesStandard)
{
    const FieldLayout fields[] = {
        OPC_SIZE(OPCHDA_ATTRIBUTE, 20),
        OPC_FIELD(OPCHDA_ATTRIBUTE, hClient, 0),
        OPC_FIELD(OPCHDA_ATTRIBUTE, dwNumValues, 4),
        OPC_FIELD(OPCHDA_ATTRIBUTE, dwAttributeID, 8),
        OPC_FIELD(OPCHDA_ATTRIBUTE, ftTimeStamps, 12),
        OPC_FIELD(OPCHDA_ATTRIBUTE, vAttributeValues, 16),
    };
    ExpectLayout(fields, ARRAYSIZE(fields));
}

// Here ftTime is a whole FILETIME inside the struct and not a pointer to one: 4 + 4 + 8 = 16.
// FILETIME consists of two DWORDs and needs only 4-byte alignment, so no padding comes before it.
TEST(StructLayout, TimeMatchesStandard)
{
    const FieldLayout fields[] = {
        OPC_SIZE(OPCHDA_TIME, 16),
        OPC_FIELD(OPCHDA_TIME, bString, 0),
        OPC_FIELD(OPCHDA_TIME, szTime, 4),
        OPC_FIELD(OPCHDA_TIME, ftTime, 8),
    };
    ExpectLayout(fields, ARRAYSIZE(fields));
}

// Six 4-byte members give 24 bytes, the same size as OPCHDA_ANNOTATION. A size check alone
// therefore could not tell the two apart, and the offsets and names have to do it.
TEST(StructLayout, ItemMatchesStandard)
{
    const FieldLayout fields[] = {
        OPC_SIZE(OPCHDA_ITEM, 24),
        OPC_FIELD(OPCHDA_ITEM, hClient, 0),
        OPC_FIELD(OPCHDA_ITEM, haAggregate, 4),
        OPC_FIELD(OPCHDA_ITEM, dwCount, 8),
        OPC_FIELD(OPCHDA_ITEM, pftTimeStamps, 12),
        OPC_FIELD(OPCHDA_ITEM, pdwQualities, 16),
        OPC_FIELD(OPCHDA_ITEM, pvDataValues, 20),
    };
    ExpectLayout(fields, ARRAYSIZE(fields));
}

// Turns each type comparison into 1 or 0 so that it fits a FieldLayout row with an expected value
// of 1. A failure then reads as 1 against 0 beside the field's name. The comparison is exact: an
// int* in place of a DWORD* fails although both have the same size.
TEST(StructLayout, FieldTypesMatchStandard)
{
    // Same offsets with another type (a DWORD where a pointer belongs) would
    // still pass the layout tests above.
    const FieldLayout fields[] = {
#define OPC_FIELD_TYPE(type, field, fieldType) \
    { #type "::" #field, std::is_same<decltype(type::field), fieldType>::value ? 1u : 0u, 1u }
        OPC_FIELD_TYPE(OPCHDA_ANNOTATION, hClient, OPCHANDLE),
        OPC_FIELD_TYPE(OPCHDA_ANNOTATION, dwNumValues, DWORD),
        OPC_FIELD_TYPE(OPCHDA_ANNOTATION, ftTimeStamps, FILETIME*),
        OPC_FIELD_TYPE(OPCHDA_ANNOTATION, szAnnotation, LPWSTR*),
        OPC_FIELD_TYPE(OPCHDA_ANNOTATION, ftAnnotationTime, FILETIME*),
        OPC_FIELD_TYPE(OPCHDA_ANNOTATION, szUser, LPWSTR*),
        OPC_FIELD_TYPE(OPCHDA_MODIFIEDITEM, hClient, OPCHANDLE),
        OPC_FIELD_TYPE(OPCHDA_MODIFIEDITEM, dwCount, DWORD),
        OPC_FIELD_TYPE(OPCHDA_MODIFIEDITEM, pftTimeStamps, FILETIME*),
        OPC_FIELD_TYPE(OPCHDA_MODIFIEDITEM, pdwQualities, DWORD*),
        OPC_FIELD_TYPE(OPCHDA_MODIFIEDITEM, pvDataValues, VARIANT*),
        OPC_FIELD_TYPE(OPCHDA_MODIFIEDITEM, pftModificationTime, FILETIME*),
        OPC_FIELD_TYPE(OPCHDA_MODIFIEDITEM, pEditType, OPCHDA_EDITTYPE*),
        OPC_FIELD_TYPE(OPCHDA_MODIFIEDITEM, szUser, LPWSTR*),
        OPC_FIELD_TYPE(OPCHDA_ATTRIBUTE, hClient, OPCHANDLE),
        OPC_FIELD_TYPE(OPCHDA_ATTRIBUTE, dwNumValues, DWORD),
        OPC_FIELD_TYPE(OPCHDA_ATTRIBUTE, dwAttributeID, DWORD),
        OPC_FIELD_TYPE(OPCHDA_ATTRIBUTE, ftTimeStamps, FILETIME*),
        OPC_FIELD_TYPE(OPCHDA_ATTRIBUTE, vAttributeValues, VARIANT*),
        OPC_FIELD_TYPE(OPCHDA_TIME, bString, BOOL),
        OPC_FIELD_TYPE(OPCHDA_TIME, szTime, LPWSTR),
        OPC_FIELD_TYPE(OPCHDA_TIME, ftTime, FILETIME),
        OPC_FIELD_TYPE(OPCHDA_ITEM, hClient, OPCHANDLE),
        OPC_FIELD_TYPE(OPCHDA_ITEM, haAggregate, DWORD),
        OPC_FIELD_TYPE(OPCHDA_ITEM, dwCount, DWORD),
        OPC_FIELD_TYPE(OPCHDA_ITEM, pftTimeStamps, FILETIME*),
        OPC_FIELD_TYPE(OPCHDA_ITEM, pdwQualities, DWORD*),
        OPC_FIELD_TYPE(OPCHDA_ITEM, pvDataValues, VARIANT*),
#undef OPC_FIELD_TYPE
    };
    ExpectLayout(fields, ARRAYSIZE(fields));
}

// Covers the building blocks that the structs and method signatures are made of. A change in the
// size of an enum would move the fields and arguments after it. The 16 bytes for VARIANT are its
// 32-bit size; with 8-byte pointers it takes 24.
TEST(StructLayout, ScalarTypesMatchStandard)
{
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // argument at the comma between the template arguments.
    EXPECT_TRUE((std::is_same<OPCHANDLE, DWORD>::value));
    // Enums are 32-bit in memory (and 16-bit on the wire).
    const FieldLayout sizes[] = {
        OPC_SIZE(OPCHDA_SERVERSTATUS, 4),
        OPC_SIZE(OPCHDA_BROWSEDIRECTION, 4),
        OPC_SIZE(OPCHDA_BROWSETYPE, 4),
        OPC_SIZE(OPCHDA_ANNOTATIONCAPABILITIES, 4),
        OPC_SIZE(OPCHDA_UPDATECAPABILITIES, 4),
        OPC_SIZE(OPCHDA_OPERATORCODES, 4),
        OPC_SIZE(OPCHDA_EDITTYPE, 4),
        OPC_SIZE(OPCHDA_AGGREGATE, 4),
        OPC_SIZE(VARIANT, 16),
        OPC_SIZE(FILETIME, 8),
    };
    ExpectLayout(sizes, ARRAYSIZE(sizes));
}

// ---------------------------------------------------------------------------
// Vtables: every method in its slot, with the standard's parameter types in
// the standard's order, and no slot more or less.
// ---------------------------------------------------------------------------

namespace {

// One method's place and signature. Both are kept because they fail separately: two methods with
// equal parameters can be swapped without any type changing, and a wrong parameter type does not
// move a slot.
struct MethodSlot
{
    const char* name;
    // Counted from 0 in pointer-sized steps, with the three IUnknown methods included.
    size_t actualSlot;
    size_t expectedSlot;
    // Settled by the compiler but stored as data, so a mismatch fails a test under the method's
    // name and does not stop the build.
    bool signatureMatches;
};

// The length of a whole vtable, which the method rows cannot show: they look up methods by name
// and would miss one that no row mentions.
struct VtableSize
{
    const char* name;
    size_t actualSlots;
    size_t expectedSlots;
};

// Divides the byte offset in the C vtable struct by the pointer size. GetItemAttributes at byte 12
// in a 32-bit build gives 12 / 4 = 3. The Vtbl structs come from the C view of the headers, so
// this depends on CINTERFACE being defined before they are included.
#define OPC_SLOT_OF(itf, method) (offsetof(itf##Vtbl, method) / sizeof(void*))

// The IUnknown slots 0-2: every interface derives directly from IUnknown.
#define OPC_IUNKNOWN(itf) \
    { #itf "::QueryInterface", OPC_SLOT_OF(itf, QueryInterface), 0, \
      std::is_same<decltype(itf##Vtbl::QueryInterface), HRESULT(STDMETHODCALLTYPE*)(itf*, REFIID, void**)>::value }, \
    { #itf "::AddRef", OPC_SLOT_OF(itf, AddRef), 1, \
      std::is_same<decltype(itf##Vtbl::AddRef), ULONG(STDMETHODCALLTYPE*)(itf*)>::value }, \
    { #itf "::Release", OPC_SLOT_OF(itf, Release), 2, \
      std::is_same<decltype(itf##Vtbl::Release), ULONG(STDMETHODCALLTYPE*)(itf*)>::value }

// The C form of a method takes the interface pointer as its first parameter, so the macro adds
// itf* in front of the listed types. The match is exact and includes the HRESULT return type and
// the calling convention. The list of types must not be empty, or a stray comma would remain after
// itf*.
#define OPC_METHOD(itf, method, slot, ...) \
    { #itf "::" #method, OPC_SLOT_OF(itf, method), slot, \
      std::is_same<decltype(itf##Vtbl::method), HRESULT(STDMETHODCALLTYPE*)(itf*, __VA_ARGS__)>::value }

// For a method whose only parameter is the interface pointer. OPC_METHOD cannot express it because
// of the comma it puts before the list.
#define OPC_METHOD_NO_ARGS(itf, method, slot) \
    { #itf "::" #method, OPC_SLOT_OF(itf, method), slot, \
      std::is_same<decltype(itf##Vtbl::method), HRESULT(STDMETHODCALLTYPE*)(itf*)>::value }

// The struct holds nothing but method pointers, so its size divided by the pointer size is the
// number of slots. For IOPCHDA_Server in a 32-bit build that is 40 / 4 = 10.
#define OPC_VTABLE(itf, slots) { #itf, sizeof(itf##Vtbl) / sizeof(void*), slots }

// Parameter lists shared by several methods.
#define OPC_SYNC_UPDATE_ARGS DWORD, OPCHANDLE*, FILETIME*, VARIANT*, DWORD*, HRESULT**
// Differs from the synchronous list by a second leading DWORD and by a DWORD* before the
// HRESULT**. The name can be passed to OPC_METHOD as if it were one argument, because it lands in
// the variable part and is expanded there into its eight types.
#define OPC_ASYNC_UPDATE_ARGS DWORD, DWORD, OPCHANDLE*, FILETIME*, VARIANT*, DWORD*, DWORD*, HRESULT**
// The two callback lists differ only in the fourth type. A callback bound to the wrong list would
// therefore fail on that parameter alone.
#define OPC_ITEM_CALLBACK_ARGS DWORD, HRESULT, DWORD, OPCHDA_ITEM*, HRESULT*
// The errors arrive as HRESULT* here and not as HRESULT**, because a callback receives the array
// while a server call hands one back.
#define OPC_HANDLE_CALLBACK_ARGS DWORD, HRESULT, DWORD, OPCHANDLE*, HRESULT*

// Each interface forms a group that starts with the shared IUnknown rows, so its own methods are
// numbered from 3 upward without gaps. Insert, Replace and InsertReplace have identical
// signatures, which leaves the slot number as the only guard against swapping them. When a group
// changes, its count in the Vtables table has to change too, since the two tables are not derived
// from each other.
const MethodSlot HdaMethods[] = {
    OPC_IUNKNOWN(IOPCHDA_Server),
    OPC_METHOD(IOPCHDA_Server, GetItemAttributes, 3, DWORD*, DWORD**, LPWSTR**, LPWSTR**, VARTYPE**),
    OPC_METHOD(IOPCHDA_Server, GetAggregates, 4, DWORD*, DWORD**, LPWSTR**, LPWSTR**),
    OPC_METHOD(IOPCHDA_Server, GetHistorianStatus, 5, OPCHDA_SERVERSTATUS*, FILETIME**, FILETIME**, WORD*,
               WORD*, WORD*, DWORD*, LPWSTR*, LPWSTR*),
    OPC_METHOD(IOPCHDA_Server, GetItemHandles, 6, DWORD, LPWSTR*, OPCHANDLE*, OPCHANDLE**, HRESULT**),
    OPC_METHOD(IOPCHDA_Server, ReleaseItemHandles, 7, DWORD, OPCHANDLE*, HRESULT**),
    OPC_METHOD(IOPCHDA_Server, ValidateItemIDs, 8, DWORD, LPWSTR*, HRESULT**),
    OPC_METHOD(IOPCHDA_Server, CreateBrowse, 9, DWORD, DWORD*, OPCHDA_OPERATORCODES*, VARIANT*,
               IOPCHDA_Browser**, HRESULT**),

    OPC_IUNKNOWN(IOPCHDA_Browser),
    OPC_METHOD(IOPCHDA_Browser, GetEnum, 3, OPCHDA_BROWSETYPE, IEnumString**),
    OPC_METHOD(IOPCHDA_Browser, ChangeBrowsePosition, 4, OPCHDA_BROWSEDIRECTION, LPCWSTR),
    OPC_METHOD(IOPCHDA_Browser, GetItemID, 5, LPCWSTR, LPWSTR*),
    OPC_METHOD(IOPCHDA_Browser, GetBranchPosition, 6, LPWSTR*),

    OPC_IUNKNOWN(IOPCHDA_SyncRead),
    OPC_METHOD(IOPCHDA_SyncRead, ReadRaw, 3, OPCHDA_TIME*, OPCHDA_TIME*, DWORD, BOOL, DWORD, OPCHANDLE*,
               OPCHDA_ITEM**, HRESULT**),
    OPC_METHOD(IOPCHDA_SyncRead, ReadProcessed, 4, OPCHDA_TIME*, OPCHDA_TIME*, FILETIME, DWORD, OPCHANDLE*,
               DWORD*, OPCHDA_ITEM**, HRESULT**),
    OPC_METHOD(IOPCHDA_SyncRead, ReadAtTime, 5, DWORD, FILETIME*, DWORD, OPCHANDLE*, OPCHDA_ITEM**, HRESULT**),
    OPC_METHOD(IOPCHDA_SyncRead, ReadModified, 6, OPCHDA_TIME*, OPCHDA_TIME*, DWORD, DWORD, OPCHANDLE*,
               OPCHDA_MODIFIEDITEM**, HRESULT**),
    OPC_METHOD(IOPCHDA_SyncRead, ReadAttribute, 7, OPCHDA_TIME*, OPCHDA_TIME*, OPCHANDLE, DWORD, DWORD*,
               OPCHDA_ATTRIBUTE**, HRESULT**),

    OPC_IUNKNOWN(IOPCHDA_SyncUpdate),
    OPC_METHOD(IOPCHDA_SyncUpdate, QueryCapabilities, 3, OPCHDA_UPDATECAPABILITIES*),
    OPC_METHOD(IOPCHDA_SyncUpdate, Insert, 4, OPC_SYNC_UPDATE_ARGS),
    OPC_METHOD(IOPCHDA_SyncUpdate, Replace, 5, OPC_SYNC_UPDATE_ARGS),
    OPC_METHOD(IOPCHDA_SyncUpdate, InsertReplace, 6, OPC_SYNC_UPDATE_ARGS),
    OPC_METHOD(IOPCHDA_SyncUpdate, DeleteRaw, 7, OPCHDA_TIME*, OPCHDA_TIME*, DWORD, OPCHANDLE*, HRESULT**),
    OPC_METHOD(IOPCHDA_SyncUpdate, DeleteAtTime, 8, DWORD, OPCHANDLE*, FILETIME*, HRESULT**),

    OPC_IUNKNOWN(IOPCHDA_SyncAnnotations),
    OPC_METHOD(IOPCHDA_SyncAnnotations, QueryCapabilities, 3, OPCHDA_ANNOTATIONCAPABILITIES*),
    OPC_METHOD(IOPCHDA_SyncAnnotations, Read, 4, OPCHDA_TIME*, OPCHDA_TIME*, DWORD, OPCHANDLE*,
               OPCHDA_ANNOTATION**, HRESULT**),
    OPC_METHOD(IOPCHDA_SyncAnnotations, Insert, 5, DWORD, OPCHANDLE*, FILETIME*, OPCHDA_ANNOTATION*, HRESULT**),

    OPC_IUNKNOWN(IOPCHDA_AsyncRead),
    OPC_METHOD(IOPCHDA_AsyncRead, ReadRaw, 3, DWORD, OPCHDA_TIME*, OPCHDA_TIME*, DWORD, BOOL, DWORD, OPCHANDLE*,
               DWORD*, HRESULT**),
    OPC_METHOD(IOPCHDA_AsyncRead, AdviseRaw, 4, DWORD, OPCHDA_TIME*, FILETIME, DWORD, OPCHANDLE*, DWORD*,
               HRESULT**),
    OPC_METHOD(IOPCHDA_AsyncRead, ReadProcessed, 5, DWORD, OPCHDA_TIME*, OPCHDA_TIME*, FILETIME, DWORD,
               OPCHANDLE*, DWORD*, DWORD*, HRESULT**),
    OPC_METHOD(IOPCHDA_AsyncRead, AdviseProcessed, 6, DWORD, OPCHDA_TIME*, FILETIME, DWORD, OPCHANDLE*, DWORD*,
               DWORD, DWORD*, HRESULT**),
    OPC_METHOD(IOPCHDA_AsyncRead, ReadAtTime, 7, DWORD, DWORD, FILETIME*, DWORD, OPCHANDLE*, DWORD*, HRESULT**),
    OPC_METHOD(IOPCHDA_AsyncRead, ReadModified, 8, DWORD, OPCHDA_TIME*, OPCHDA_TIME*, DWORD, DWORD, OPCHANDLE*,
               DWORD*, HRESULT**),
    OPC_METHOD(IOPCHDA_AsyncRead, ReadAttribute, 9, DWORD, OPCHDA_TIME*, OPCHDA_TIME*, OPCHANDLE, DWORD, DWORD*,
               DWORD*, HRESULT**),
    OPC_METHOD(IOPCHDA_AsyncRead, Cancel, 10, DWORD),

    OPC_IUNKNOWN(IOPCHDA_AsyncUpdate),
    OPC_METHOD(IOPCHDA_AsyncUpdate, QueryCapabilities, 3, OPCHDA_UPDATECAPABILITIES*),
    OPC_METHOD(IOPCHDA_AsyncUpdate, Insert, 4, OPC_ASYNC_UPDATE_ARGS),
    OPC_METHOD(IOPCHDA_AsyncUpdate, Replace, 5, OPC_ASYNC_UPDATE_ARGS),
    OPC_METHOD(IOPCHDA_AsyncUpdate, InsertReplace, 6, OPC_ASYNC_UPDATE_ARGS),
    OPC_METHOD(IOPCHDA_AsyncUpdate, DeleteRaw, 7, DWORD, OPCHDA_TIME*, OPCHDA_TIME*, DWORD, OPCHANDLE*, DWORD*,
               HRESULT**),
    OPC_METHOD(IOPCHDA_AsyncUpdate, DeleteAtTime, 8, DWORD, DWORD, OPCHANDLE*, FILETIME*, DWORD*, HRESULT**),
    OPC_METHOD(IOPCHDA_AsyncUpdate, Cancel, 9, DWORD),

    OPC_IUNKNOWN(IOPCHDA_AsyncAnnotations),
    OPC_METHOD(IOPCHDA_AsyncAnnotations, QueryCapabilities, 3, OPCHDA_ANNOTATIONCAPABILITIES*),
    OPC_METHOD(IOPCHDA_AsyncAnnotations, Read, 4, DWORD, OPCHDA_TIME*, OPCHDA_TIME*, DWORD, OPCHANDLE*, DWORD*,
               HRESULT**),
    OPC_METHOD(IOPCHDA_AsyncAnnotations, Insert, 5, DWORD, DWORD, OPCHANDLE*, FILETIME*, OPCHDA_ANNOTATION*,
               DWORD*, HRESULT**),
    OPC_METHOD(IOPCHDA_AsyncAnnotations, Cancel, 6, DWORD),

    OPC_IUNKNOWN(IOPCHDA_Playback),
    OPC_METHOD(IOPCHDA_Playback, ReadRawWithUpdate, 3, DWORD, OPCHDA_TIME*, OPCHDA_TIME*, DWORD, FILETIME,
               FILETIME, DWORD, OPCHANDLE*, DWORD*, HRESULT**),
    OPC_METHOD(IOPCHDA_Playback, ReadProcessedWithUpdate, 4, DWORD, OPCHDA_TIME*, OPCHDA_TIME*, FILETIME, DWORD,
               FILETIME, DWORD, OPCHANDLE*, DWORD*, DWORD*, HRESULT**),
    OPC_METHOD(IOPCHDA_Playback, Cancel, 5, DWORD),

    OPC_IUNKNOWN(IOPCHDA_DataCallback),
    OPC_METHOD(IOPCHDA_DataCallback, OnDataChange, 3, OPC_ITEM_CALLBACK_ARGS),
    OPC_METHOD(IOPCHDA_DataCallback, OnReadComplete, 4, OPC_ITEM_CALLBACK_ARGS),
    OPC_METHOD(IOPCHDA_DataCallback, OnReadModifiedComplete, 5, DWORD, HRESULT, DWORD, OPCHDA_MODIFIEDITEM*,
               HRESULT*),
    OPC_METHOD(IOPCHDA_DataCallback, OnReadAttributeComplete, 6, DWORD, HRESULT, OPCHANDLE, DWORD,
               OPCHDA_ATTRIBUTE*, HRESULT*),
    OPC_METHOD(IOPCHDA_DataCallback, OnReadAnnotations, 7, DWORD, HRESULT, DWORD, OPCHDA_ANNOTATION*, HRESULT*),
    OPC_METHOD(IOPCHDA_DataCallback, OnInsertAnnotations, 8, OPC_HANDLE_CALLBACK_ARGS),
    OPC_METHOD(IOPCHDA_DataCallback, OnPlayback, 9, DWORD, HRESULT, DWORD, OPCHDA_ITEM**, HRESULT*),
    OPC_METHOD(IOPCHDA_DataCallback, OnUpdateComplete, 10, OPC_HANDLE_CALLBACK_ARGS),
    OPC_METHOD(IOPCHDA_DataCallback, OnCancelComplete, 11, DWORD),
};

// IOPCServerList and IOPCServerList2 use the same method names in the same slots, so only the
// signatures tell them apart. The second returns an IOPCEnumGUID where the first returns an
// IEnumGUID, and its GetClassDetails takes a third LPOLESTR*. Their rows must not be merged or
// copied from one to the other.
const MethodSlot CommonMethods[] = {
    OPC_IUNKNOWN(IOPCCommon),
    OPC_METHOD(IOPCCommon, SetLocaleID, 3, LCID),
    OPC_METHOD(IOPCCommon, GetLocaleID, 4, LCID*),
    OPC_METHOD(IOPCCommon, QueryAvailableLocaleIDs, 5, DWORD*, LCID**),
    OPC_METHOD(IOPCCommon, GetErrorString, 6, HRESULT, LPWSTR*),
    OPC_METHOD(IOPCCommon, SetClientName, 7, LPCWSTR),

    OPC_IUNKNOWN(IOPCShutdown),
    OPC_METHOD(IOPCShutdown, ShutdownRequest, 3, LPCWSTR),

    OPC_IUNKNOWN(IOPCServerList),
    OPC_METHOD(IOPCServerList, EnumClassesOfCategories, 3, ULONG, CATID*, ULONG, CATID*, IEnumGUID**),
    OPC_METHOD(IOPCServerList, GetClassDetails, 4, REFCLSID, LPOLESTR*, LPOLESTR*),
    OPC_METHOD(IOPCServerList, CLSIDFromProgID, 5, LPCOLESTR, LPCLSID),

    OPC_IUNKNOWN(IOPCEnumGUID),
    OPC_METHOD(IOPCEnumGUID, Next, 3, ULONG, GUID*, ULONG*),
    OPC_METHOD(IOPCEnumGUID, Skip, 4, ULONG),
    OPC_METHOD_NO_ARGS(IOPCEnumGUID, Reset, 5),
    OPC_METHOD(IOPCEnumGUID, Clone, 6, IOPCEnumGUID**),

    OPC_IUNKNOWN(IOPCServerList2),
    OPC_METHOD(IOPCServerList2, EnumClassesOfCategories, 3, ULONG, CATID*, ULONG, CATID*, IOPCEnumGUID**),
    OPC_METHOD(IOPCServerList2, GetClassDetails, 4, REFCLSID, LPOLESTR*, LPOLESTR*, LPOLESTR*),
    OPC_METHOD(IOPCServerList2, CLSIDFromProgID, 5, LPCOLESTR, LPCLSID),
};

// Each count is the highest slot in the method tables plus one. IOPCHDA_DataCallback ends with
// OnCancelComplete in slot 11 and so has 12. IOPCShutdown adds a single method to the three of
// IUnknown and has 4.
const VtableSize Vtables[] = {
    OPC_VTABLE(IOPCHDA_Server, 10),
    OPC_VTABLE(IOPCHDA_Browser, 7),
    OPC_VTABLE(IOPCHDA_SyncRead, 8),
    OPC_VTABLE(IOPCHDA_SyncUpdate, 9),
    OPC_VTABLE(IOPCHDA_SyncAnnotations, 6),
    OPC_VTABLE(IOPCHDA_AsyncRead, 11),
    OPC_VTABLE(IOPCHDA_AsyncUpdate, 10),
    OPC_VTABLE(IOPCHDA_AsyncAnnotations, 7),
    OPC_VTABLE(IOPCHDA_Playback, 6),
    OPC_VTABLE(IOPCHDA_DataCallback, 12),
    OPC_VTABLE(CATID_OPCHDAServer10, 3), // the category marker: IUnknown's slots only
    OPC_VTABLE(IOPCCommon, 8),
    OPC_VTABLE(IOPCShutdown, 4),
    OPC_VTABLE(IOPCServerList, 6),
    OPC_VTABLE(IOPCEnumGUID, 7),
    OPC_VTABLE(IOPCServerList2, 6),
};

// Checks the place and the signature of each row independently, and goes on after a failure. A
// method declared too early pushes the later ones down by a slot, so one mistake can show up as a
// run of failures within one interface.
void ExpectSlots(const MethodSlot* methods, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        EXPECT_EQ(methods[i].expectedSlot, methods[i].actualSlot) << methods[i].name;
        EXPECT_TRUE(methods[i].signatureMatches) << methods[i].name << ": parameter types differ";
    }
}

} // namespace

TEST(InterfaceLayout, HdaMethodsSitInTheirSlotsWithTheirParameterTypes)
{
    ExpectSlots(HdaMethods, ARRAYSIZE(HdaMethods));
}

// Kept apart from the HDA table so that a failure points at the right group of headers.
TEST(InterfaceLayout, CommonMethodsSitInTheirSlotsWithTheirParameterTypes)
{
    ExpectSlots(CommonMethods, ARRAYSIZE(CommonMethods));
}

// Catches a method added behind the last known one. It would leave the earlier slots and
// signatures correct, so the two tests above would still pass.
TEST(InterfaceLayout, VtablesHaveNoExtraSlots)
{
    for (const VtableSize& vtable : Vtables)
        EXPECT_EQ(vtable.expectedSlots, vtable.actualSlots) << vtable.name;
}

// ---------------------------------------------------------------------------
// GUIDs
// ---------------------------------------------------------------------------

namespace {

// Pairs a GUID constant from the headers or libraries with its expected text form. Comparing as
// text makes a failure readable, because both sides print in the usual notation.
struct GuidEntry
{
    const char* name;
    // A reference, so the entry looks at the constant itself. The constant has to outlive the
    // table, as a global GUID does.
    const GUID& actual;
    const wchar_t* expected;
};

// The caller passes the text without braces, and the neighbouring wide literals are joined at
// compile time into one string with them. That is the form StringFromGUID2 writes.
#define OPC_GUID(symbol, text) { #symbol, symbol, L"{" text L"}" }

// Writes the GUID with braces and capital hexadecimal digits, so the expected texts must use
// capitals too; a lower-case entry would fail although its value is right.
std::wstring GuidText(const GUID& guid)
{
    // The text form takes 38 characters and a terminator, 39 in all, so 40 is enough. Because the
    // buffer starts zeroed, a conversion that wrote nothing would give an empty string and fail
    // the comparison.
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, ARRAYSIZE(text));
    return text;
}

} // namespace

// The identifiers are what clients use to find interfaces at run time, so one wrong digit makes an
// interface unreachable although its layout is right. The HDA interfaces run from B0 to B9 in the
// first group, with the type library next at BA. The category appears under two symbols, one as an
// interface ID and one as a category ID, and both must hold the same value.
TEST(InterfaceLayout, GuidsMatchStandard)
{
    const GuidEntry guids[] = {
        OPC_GUID(IID_IOPCHDA_Server, L"1F1217B0-DEE0-11D2-A5E5-000086339399"),
        OPC_GUID(IID_IOPCHDA_Browser, L"1F1217B1-DEE0-11D2-A5E5-000086339399"),
        OPC_GUID(IID_IOPCHDA_SyncRead, L"1F1217B2-DEE0-11D2-A5E5-000086339399"),
        OPC_GUID(IID_IOPCHDA_SyncUpdate, L"1F1217B3-DEE0-11D2-A5E5-000086339399"),
        OPC_GUID(IID_IOPCHDA_SyncAnnotations, L"1F1217B4-DEE0-11D2-A5E5-000086339399"),
        OPC_GUID(IID_IOPCHDA_AsyncRead, L"1F1217B5-DEE0-11D2-A5E5-000086339399"),
        OPC_GUID(IID_IOPCHDA_AsyncUpdate, L"1F1217B6-DEE0-11D2-A5E5-000086339399"),
        OPC_GUID(IID_IOPCHDA_AsyncAnnotations, L"1F1217B7-DEE0-11D2-A5E5-000086339399"),
        OPC_GUID(IID_IOPCHDA_Playback, L"1F1217B8-DEE0-11D2-A5E5-000086339399"),
        OPC_GUID(IID_IOPCHDA_DataCallback, L"1F1217B9-DEE0-11D2-A5E5-000086339399"),
        OPC_GUID(LIBID_OPCHDA, L"1F1217BA-DEE0-11D2-A5E5-000086339399"),
        OPC_GUID(IID_CATID_OPCHDAServer10, L"7DE5B060-E089-11D2-A5E6-000086339399"),
        OPC_GUID(CATID_OPCHDAServer10, L"7DE5B060-E089-11D2-A5E6-000086339399"),
        OPC_GUID(IID_IOPCCommon, L"F31DFDE2-07B6-11D2-B2D8-0060083BA1FB"),
        OPC_GUID(IID_IOPCShutdown, L"F31DFDE1-07B6-11D2-B2D8-0060083BA1FB"),
        OPC_GUID(IID_IOPCServerList, L"13486D50-4821-11D2-A494-3CB306C10000"),
        OPC_GUID(IID_IOPCServerList2, L"9DD0B56C-AD9E-43EE-8305-487F3188BF7A"),
        OPC_GUID(IID_IOPCEnumGUID, L"55C382C8-21C7-4E88-96C1-BECFB1E3F483"),
        OPC_GUID(LIBID_OPCCOMN, L"B28EEDB1-AC6F-11D1-84D5-00608CB8A7E9"),
        OPC_GUID(CLSID_OpcServerList, L"13486D51-4821-11D2-A494-3CB306C10000"),
        OPC_GUID(IID_IEnumString, L"00000101-0000-0000-C000-000000000046"),
        OPC_GUID(IID_IEnumGUID, L"0002E000-0000-0000-C000-000000000046"),
    };
    // Wrapping the expected text in std::wstring makes this a comparison of contents.
    for (const GuidEntry& guid : guids)
        EXPECT_EQ(std::wstring(guid.expected), GuidText(guid.actual)) << guid.name;
}

// ---------------------------------------------------------------------------
// Enums and constants
// ---------------------------------------------------------------------------

namespace {

// A numeric constant beside its expected value. Both are unsigned long, so members of different
// enums and plain defined constants can share one table.
struct ValueEntry
{
    const char* name;
    unsigned long actual;
    unsigned long expected;
};

// The cast accepts an enum member as well as a macro constant, and it avoids a narrowing error
// inside the braces.
#define OPC_VALUE(symbol, value) { #symbol, static_cast<unsigned long>(symbol), value }

// The loop keeps going after a mismatch, so a renumbered enum is reported with all its shifted
// members and not just the first.
void ExpectValues(const ValueEntry* values, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(values[i].expected, values[i].actual) << values[i].name;
}

// A wide text constant beside its expected spelling. Neither pointer may be null, because
// ExpectNames builds a std::wstring from each.
struct NameEntry
{
    const char* name;
    const wchar_t* actual;
    const wchar_t* expected;
};

// The symbol is used twice: once turned into text for the failure message and once as the constant
// itself.
#define OPC_NAME(symbol, text) { #symbol, symbol, text }

// Compares through std::wstring because comparing the raw pointers would test addresses, and equal
// literals need not share one.
void ExpectNames(const NameEntry* names, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(std::wstring(names[i].expected), std::wstring(names[i].actual)) << names[i].name;
}

} // namespace

// Each value is written out and not left to counting, so a member inserted in the middle of an
// enum is noticed. The capability values are separate bits, which lets several be combined: insert
// and replace together give 0x1 | 0x2 = 0x3. The other groups count upward from 1, except the
// aggregates, where 0 stands for no aggregate.
TEST(StructLayout, EnumValuesMatchStandard)
{
    const ValueEntry values[] = {
        OPC_VALUE(OPCHDA_UP, 1), OPC_VALUE(OPCHDA_DOWN, 2), OPC_VALUE(OPCHDA_INDETERMINATE, 3),
        OPC_VALUE(OPCHDA_BROWSE_UP, 1), OPC_VALUE(OPCHDA_BROWSE_DOWN, 2), OPC_VALUE(OPCHDA_BROWSE_DIRECT, 3),
        OPC_VALUE(OPCHDA_BRANCH, 1), OPC_VALUE(OPCHDA_LEAF, 2), OPC_VALUE(OPCHDA_FLAT, 3), OPC_VALUE(OPCHDA_ITEMS, 4),
        OPC_VALUE(OPCHDA_READANNOTATIONCAP, 0x1), OPC_VALUE(OPCHDA_INSERTANNOTATIONCAP, 0x2),
        OPC_VALUE(OPCHDA_INSERTCAP, 0x1), OPC_VALUE(OPCHDA_REPLACECAP, 0x2), OPC_VALUE(OPCHDA_INSERTREPLACECAP, 0x4),
        OPC_VALUE(OPCHDA_DELETERAWCAP, 0x8), OPC_VALUE(OPCHDA_DELETEATTIMECAP, 0x10),
        OPC_VALUE(OPCHDA_EQUAL, 1), OPC_VALUE(OPCHDA_LESS, 2), OPC_VALUE(OPCHDA_LESSEQUAL, 3),
        OPC_VALUE(OPCHDA_GREATER, 4), OPC_VALUE(OPCHDA_GREATEREQUAL, 5), OPC_VALUE(OPCHDA_NOTEQUAL, 6),
        OPC_VALUE(OPCHDA_INSERT, 1), OPC_VALUE(OPCHDA_REPLACE, 2), OPC_VALUE(OPCHDA_INSERTREPLACE, 3),
        OPC_VALUE(OPCHDA_DELETE, 4),
        OPC_VALUE(OPCHDA_NOAGGREGATE, 0), OPC_VALUE(OPCHDA_INTERPOLATIVE, 1), OPC_VALUE(OPCHDA_TOTAL, 2),
        OPC_VALUE(OPCHDA_AVERAGE, 3), OPC_VALUE(OPCHDA_TIMEAVERAGE, 4), OPC_VALUE(OPCHDA_COUNT, 5),
        OPC_VALUE(OPCHDA_STDEV, 6), OPC_VALUE(OPCHDA_MINIMUMACTUALTIME, 7), OPC_VALUE(OPCHDA_MINIMUM, 8),
        OPC_VALUE(OPCHDA_MAXIMUMACTUALTIME, 9), OPC_VALUE(OPCHDA_MAXIMUM, 10), OPC_VALUE(OPCHDA_START, 11),
        OPC_VALUE(OPCHDA_END, 12), OPC_VALUE(OPCHDA_DELTA, 13), OPC_VALUE(OPCHDA_REGSLOPE, 14),
        OPC_VALUE(OPCHDA_REGCONST, 15), OPC_VALUE(OPCHDA_REGDEV, 16), OPC_VALUE(OPCHDA_VARIANCE, 17),
        OPC_VALUE(OPCHDA_RANGE, 18), OPC_VALUE(OPCHDA_DURATIONGOOD, 19), OPC_VALUE(OPCHDA_DURATIONBAD, 20),
        OPC_VALUE(OPCHDA_PERCENTGOOD, 21), OPC_VALUE(OPCHDA_PERCENTBAD, 22), OPC_VALUE(OPCHDA_WORSTQUALITY, 23),
        OPC_VALUE(OPCHDA_ANNOTATIONS, 24),
    };
    ExpectValues(values, ARRAYSIZE(values));
}

// The attribute IDs run without a gap from 0x01 to 0x13. The history qualities are single bits
// from 0x00010000 upward, clear of the OPC quality in the low byte, so both fit in one DWORD. Raw
// and good together give 0x000400C0, and masking that with 0xC0 returns good. In the same way 0x58
// & 0xC0 = 0x40, so the sub-normal code belongs to the uncertain group.
TEST(StructLayout, AttributeAndQualityConstantsMatchStandard)
{
    const ValueEntry values[] = {
        OPC_VALUE(OPCHDA_DATA_TYPE, 0x01), OPC_VALUE(OPCHDA_DESCRIPTION, 0x02), OPC_VALUE(OPCHDA_ENG_UNITS, 0x03),
        OPC_VALUE(OPCHDA_STEPPED, 0x04), OPC_VALUE(OPCHDA_ARCHIVING, 0x05), OPC_VALUE(OPCHDA_DERIVE_EQUATION, 0x06),
        OPC_VALUE(OPCHDA_NODE_NAME, 0x07), OPC_VALUE(OPCHDA_PROCESS_NAME, 0x08), OPC_VALUE(OPCHDA_SOURCE_NAME, 0x09),
        OPC_VALUE(OPCHDA_SOURCE_TYPE, 0x0A), OPC_VALUE(OPCHDA_NORMAL_MAXIMUM, 0x0B),
        OPC_VALUE(OPCHDA_NORMAL_MINIMUM, 0x0C), OPC_VALUE(OPCHDA_ITEMID, 0x0D), OPC_VALUE(OPCHDA_MAX_TIME_INT, 0x0E),
        OPC_VALUE(OPCHDA_MIN_TIME_INT, 0x0F), OPC_VALUE(OPCHDA_EXCEPTION_DEV, 0x10),
        OPC_VALUE(OPCHDA_EXCEPTION_DEV_TYPE, 0x11), OPC_VALUE(OPCHDA_HIGH_ENTRY_LIMIT, 0x12),
        OPC_VALUE(OPCHDA_LOW_ENTRY_LIMIT, 0x13),
        OPC_VALUE(OPCHDA_EXTRADATA, 0x00010000), OPC_VALUE(OPCHDA_INTERPOLATED, 0x00020000),
        OPC_VALUE(OPCHDA_RAW, 0x00040000), OPC_VALUE(OPCHDA_CALCULATED, 0x00080000),
        OPC_VALUE(OPCHDA_NOBOUND, 0x00100000), OPC_VALUE(OPCHDA_NODATA, 0x00200000),
        OPC_VALUE(OPCHDA_DATALOST, 0x00400000), OPC_VALUE(OPCHDA_CONVERSION, 0x00800000),
        OPC_VALUE(OPCHDA_PARTIAL, 0x01000000),
        OPC_VALUE(OPC_QUALITY_MASK, 0xC0), OPC_VALUE(OPC_QUALITY_GOOD, 0xC0), OPC_VALUE(OPC_QUALITY_UNCERTAIN, 0x40),
        OPC_VALUE(OPC_QUALITY_BAD, 0x00), OPC_VALUE(OPC_QUALITY_SUB_NORMAL, 0x58),
    };
    ExpectValues(values, ARRAYSIZE(values));
}

// The spelling must match to the letter, including spaces, capitals and shortened words: ItemID is
// one word, and Exception Dev Type is shortened where Exception Deviation is not. The table holds
// 19 attribute names, one for each ID up to 0x13, and 24 aggregate names for the values 1 to 24.
// Value 0, no aggregate, has no row.
TEST(StructLayout, NameConstantsMatchStandard)
{
    const NameEntry names[] = {
        OPC_NAME(OPCHDA_ATTRNAME_DATA_TYPE, L"Data Type"),
        OPC_NAME(OPCHDA_ATTRNAME_DESCRIPTION, L"Description"),
        OPC_NAME(OPCHDA_ATTRNAME_ENG_UNITS, L"Eng Units"),
        OPC_NAME(OPCHDA_ATTRNAME_STEPPED, L"Stepped"),
        OPC_NAME(OPCHDA_ATTRNAME_ARCHIVING, L"Archiving"),
        OPC_NAME(OPCHDA_ATTRNAME_DERIVE_EQUATION, L"Derive Equation"),
        OPC_NAME(OPCHDA_ATTRNAME_NODE_NAME, L"Node Name"),
        OPC_NAME(OPCHDA_ATTRNAME_PROCESS_NAME, L"Process Name"),
        OPC_NAME(OPCHDA_ATTRNAME_SOURCE_NAME, L"Source Name"),
        OPC_NAME(OPCHDA_ATTRNAME_SOURCE_TYPE, L"Source Type"),
        OPC_NAME(OPCHDA_ATTRNAME_NORMAL_MAXIMUM, L"Normal Maximum"),
        OPC_NAME(OPCHDA_ATTRNAME_NORMAL_MINIMUM, L"Normal Minimum"),
        OPC_NAME(OPCHDA_ATTRNAME_ITEMID, L"ItemID"),
        OPC_NAME(OPCHDA_ATTRNAME_MAX_TIME_INT, L"Max Time Interval"),
        OPC_NAME(OPCHDA_ATTRNAME_MIN_TIME_INT, L"Min Time Interval"),
        OPC_NAME(OPCHDA_ATTRNAME_EXCEPTION_DEV, L"Exception Deviation"),
        OPC_NAME(OPCHDA_ATTRNAME_EXCEPTION_DEV_TYPE, L"Exception Dev Type"),
        OPC_NAME(OPCHDA_ATTRNAME_HIGH_ENTRY_LIMIT, L"High Entry Limit"),
        OPC_NAME(OPCHDA_ATTRNAME_LOW_ENTRY_LIMIT, L"Low Entry Limit"),
        OPC_NAME(OPCHDA_AGGRNAME_INTERPOLATIVE, L"Interpolative"),
        OPC_NAME(OPCHDA_AGGRNAME_TOTAL, L"Total"),
        OPC_NAME(OPCHDA_AGGRNAME_AVERAGE, L"Average"),
        OPC_NAME(OPCHDA_AGGRNAME_TIMEAVERAGE, L"Time Average"),
        OPC_NAME(OPCHDA_AGGRNAME_COUNT, L"Count"),
        OPC_NAME(OPCHDA_AGGRNAME_STDEV, L"Standard Deviation"),
        OPC_NAME(OPCHDA_AGGRNAME_MINIMUMACTUALTIME, L"Minimum Actual Time"),
        OPC_NAME(OPCHDA_AGGRNAME_MINIMUM, L"Minimum"),
        OPC_NAME(OPCHDA_AGGRNAME_MAXIMUMACTUALTIME, L"Maximum Actual Time"),
        OPC_NAME(OPCHDA_AGGRNAME_MAXIMUM, L"Maximum"),
        OPC_NAME(OPCHDA_AGGRNAME_START, L"Start"),
        OPC_NAME(OPCHDA_AGGRNAME_END, L"End"),
        OPC_NAME(OPCHDA_AGGRNAME_DELTA, L"Delta"),
        OPC_NAME(OPCHDA_AGGRNAME_REGSLOPE, L"Regression Line Slope"),
        OPC_NAME(OPCHDA_AGGRNAME_REGCONST, L"Regression Line Constant"),
        OPC_NAME(OPCHDA_AGGRNAME_REGDEV, L"Regression Line Error"),
        OPC_NAME(OPCHDA_AGGRNAME_VARIANCE, L"Variance"),
        OPC_NAME(OPCHDA_AGGRNAME_RANGE, L"Range"),
        OPC_NAME(OPCHDA_AGGRNAME_DURATIONGOOD, L"Duration Good"),
        OPC_NAME(OPCHDA_AGGRNAME_DURATIONBAD, L"Duration Bad"),
        OPC_NAME(OPCHDA_AGGRNAME_PERCENTGOOD, L"Percent Good"),
        OPC_NAME(OPCHDA_AGGRNAME_PERCENTBAD, L"Percent Bad"),
        OPC_NAME(OPCHDA_AGGRNAME_WORSTQUALITY, L"Worst Quality"),
        OPC_NAME(OPCHDA_AGGRNAME_ANNOTATIONS, L"Annotations"),
        OPC_NAME(OPC_CATEGORY_DESCRIPTION_HDA10, L"OPC History Data Access Servers Version 1.0"),
    };
    ExpectNames(names, ARRAYSIZE(names));
}

// ---------------------------------------------------------------------------
// Result codes
// ---------------------------------------------------------------------------

namespace {

// A result code beside its expected bit pattern.
struct CodeEntry
{
    const char* name;
    // HRESULT is signed, so a code with bit 31 set is a negative number here.
    HRESULT actual;
    // Unsigned, so that literals such as 0xC0041001 fit without a narrowing error and can be
    // written as they usually appear.
    unsigned long expected;
};

#define OPC_CODE(symbol, value) { #symbol, symbol, value }

// The low words run without a gap from 0x1001 to 0x100F. The top digit gives the severity: C marks
// an error, 4 a success and 8 the one warning. Of these, only the codes starting with 4 pass
// SUCCEEDED.
const CodeEntry HdaCodes[] = {
    OPC_CODE(OPC_E_MAXEXCEEDED, 0xC0041001), OPC_CODE(OPC_S_NODATA, 0x40041002),
    OPC_CODE(OPC_S_MOREDATA, 0x40041003), OPC_CODE(OPC_E_INVALIDAGGREGATE, 0xC0041004),
    OPC_CODE(OPC_S_CURRENTVALUE, 0x40041005), OPC_CODE(OPC_S_EXTRADATA, 0x40041006),
    OPC_CODE(OPC_W_NOFILTER, 0x80041007), OPC_CODE(OPC_E_UNKNOWNATTRID, 0xC0041008),
    OPC_CODE(OPC_E_NOT_AVAIL, 0xC0041009), OPC_CODE(OPC_E_INVALIDDATATYPE, 0xC004100A),
    OPC_CODE(OPC_E_DATAEXISTS, 0xC004100B), OPC_CODE(OPC_E_INVALIDATTRID, 0xC004100C),
    OPC_CODE(OPC_E_NODATAEXISTS, 0xC004100D), OPC_CODE(OPC_S_INSERTED, 0x4004100E),
    OPC_CODE(OPC_S_REPLACED, 0x4004100F),
};

// Success codes in this table start with 0x0004, unlike those in the HDA table, which start with
// 0x4004. The low words have gaps, so a missing number is not by itself a missing row.
const CodeEntry CommonCodes[] = {
    OPC_CODE(OPC_E_INVALIDHANDLE, 0xC0040001), OPC_CODE(OPC_E_BADTYPE, 0xC0040004),
    OPC_CODE(OPC_E_PUBLIC, 0xC0040005), OPC_CODE(OPC_E_BADRIGHTS, 0xC0040006),
    OPC_CODE(OPC_E_UNKNOWNITEMID, 0xC0040007), OPC_CODE(OPC_E_INVALIDITEMID, 0xC0040008),
    OPC_CODE(OPC_E_INVALIDFILTER, 0xC0040009), OPC_CODE(OPC_E_UNKNOWNPATH, 0xC004000A),
    OPC_CODE(OPC_E_RANGE, 0xC004000B), OPC_CODE(OPC_E_DUPLICATENAME, 0xC004000C),
    OPC_CODE(OPC_S_UNSUPPORTEDRATE, 0x0004000D), OPC_CODE(OPC_S_CLAMP, 0x0004000E),
    OPC_CODE(OPC_S_INUSE, 0x0004000F), OPC_CODE(OPC_E_INVALIDCONFIGFILE, 0xC0040010),
    OPC_CODE(OPC_E_NOTFOUND, 0xC0040011), OPC_CODE(OPC_E_INVALID_PID, 0xC0040203),
    OPC_CODE(OPC_E_DEADBANDNOTSET, 0xC0040400), OPC_CODE(OPC_E_DEADBANDNOTSUPPORTED, 0xC0040401),
    OPC_CODE(OPC_E_NOBUFFERING, 0xC0040402), OPC_CODE(OPC_E_INVALIDCONTINUATIONPOINT, 0xC0040403),
    OPC_CODE(OPC_S_DATAQUEUEOVERFLOW, 0x00040404), OPC_CODE(OPC_E_RATENOTSET, 0xC0040405),
    OPC_CODE(OPC_E_NOTSUPPORTED, 0xC0040406), OPC_CODE(OPCCPX_E_TYPE_CHANGED, 0xC0040407),
    OPC_CODE(OPCCPX_E_FILTER_DUPLICATE, 0xC0040408), OPC_CODE(OPCCPX_E_FILTER_INVALID, 0xC0040409),
    OPC_CODE(OPCCPX_E_FILTER_ERROR, 0xC004040A), OPC_CODE(OPCCPX_S_FILTER_NO_DATA, 0x0004040B),
};

// The name tells whether a code reports success: S_ codes do, E_ and W_ codes
// do not (OPC_W_NOFILTER has bit 31 set).
bool NamesASuccess(const char* name)
{
    // Both underscores are part of the search, so the letter S inside a word does not count. The
    // test works for the OPC_ and OPCCPX_ prefixes alike. A failure code whose name contained _S_
    // further on would be taken for a success, which matters when rows are added.
    return std::string(name).find("_S_") != std::string::npos;
}

// Checks the exact value first and then two properties of it. The value check compares the headers
// with the table; the other two also catch a wrong table entry that agrees with a wrong header.
void ExpectCodes(const CodeEntry* codes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        const CodeEntry& code = codes[i];
        EXPECT_EQ(code.expected, static_cast<unsigned long>(code.actual)) << code.name;
        // SUCCEEDED looks only at the sign bit, so 0x40041002 counts as a success although bit 30
        // is set, while 0x80041007 counts as a failure.
        EXPECT_EQ(NamesASuccess(code.name), SUCCEEDED(code.actual)) << code.name;
        // The facility lies in the bits above the low word: 0xC0041001 shifted right by 16 and
        // masked with 0x1FFF leaves 4, which is FACILITY_ITF. Such codes have a meaning only
        // together with the interface that returns them.
        EXPECT_EQ(FACILITY_ITF, HRESULT_FACILITY(code.actual)) << code.name;
    }
}

} // namespace

// Beyond the shared checks, this keeps the HDA codes in a number range of their own. The low words
// in the common table end at 0x040B, so as long as the limits here hold, the two sets cannot
// collide.
TEST(StructLayout, HdaResultCodesMatchStandard)
{
    ExpectCodes(HdaCodes, ARRAYSIZE(HdaCodes));
    for (const CodeEntry& code : HdaCodes)
    {
        // HRESULT_CODE keeps the low 16 bits, so 0xC0041001 gives 0x1001 whatever its severity.
        EXPECT_GE(HRESULT_CODE(code.actual), 0x1000) << code.name;
        EXPECT_LE(HRESULT_CODE(code.actual), 0x10FF) << code.name;
        // Success codes of the HDA set carry severity 01, not 00.
        if (SUCCEEDED(code.actual))
        {
            // The mask keeps the two severity bits: 0x40041002 & 0xC0000000 = 0x40000000. The
            // check is needed because a code that lost bit 30, such as 0x00041002, would still
            // pass SUCCEEDED.
            EXPECT_EQ(0x40000000ul, static_cast<unsigned long>(code.actual) & 0xC0000000ul) << code.name;
        }
    }
}

TEST(StructLayout, CommonResultCodesMatchStandard)
{
    ExpectCodes(CommonCodes, ARRAYSIZE(CommonCodes));
    // The same code seen as a signed decimal number, the way it often shows up in logs and
    // debuggers: 0xC0040001 is 3221487617, and subtracting 2 to the power of 32 gives -1073479679.
    EXPECT_EQ(-1073479679, OPC_E_INVALIDHANDLE);
    // 0x0004000D is 4 * 65536 + 13 = 262157, a positive number and therefore a success.
    EXPECT_EQ(262157, OPC_S_UNSUPPORTEDRATE);
}
