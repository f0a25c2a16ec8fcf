#include <windows.h>
#include <ole2.h>
#include <cstddef>
#include <gtest/gtest.h>

#include "opchda.h"
#include "opccomn.h"
#include "OpcHdaDefs.h"

// The OPC HDA structs and enums cross process and vendor boundaries: their x86
// layout is fixed by the standard and must never drift.

namespace {

struct FieldLayout
{
    const char* name;
    size_t actual;
    size_t expected;
};

void ExpectLayout(const FieldLayout* fields, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(fields[i].expected, fields[i].actual) << fields[i].name;
}

#define OPC_FIELD(type, field, offset) { #type "::" #field, offsetof(type, field), offset }
#define OPC_SIZE(type, size) { "sizeof " #type, sizeof(type), size }

} // namespace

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

TEST(StructLayout, ScalarTypesMatchStandard)
{
    EXPECT_EQ(4u, sizeof(OPCHANDLE));
    EXPECT_EQ(4u, sizeof(OPCHDA_EDITTYPE)); // 32-bit in memory, 16-bit on the wire
    EXPECT_EQ(4u, sizeof(OPCHDA_SERVERSTATUS));
    EXPECT_EQ(16u, sizeof(VARIANT));
    EXPECT_EQ(8u, sizeof(FILETIME));
}

TEST(StructLayout, EnumValuesMatchStandard)
{
    EXPECT_EQ(1, OPCHDA_UP);
    EXPECT_EQ(3, OPCHDA_INDETERMINATE);
    EXPECT_EQ(3, OPCHDA_BROWSE_DIRECT);
    EXPECT_EQ(4, OPCHDA_ITEMS);
    EXPECT_EQ(0x10, OPCHDA_DELETEATTIMECAP);
    EXPECT_EQ(6, OPCHDA_NOTEQUAL);
    EXPECT_EQ(4, OPCHDA_DELETE);
    EXPECT_EQ(0, OPCHDA_NOAGGREGATE);
    EXPECT_EQ(14, OPCHDA_REGSLOPE);
    EXPECT_EQ(24, OPCHDA_ANNOTATIONS);
}

TEST(StructLayout, CategoryIdIsTheHdaServerCategory)
{
    const GUID expected = { 0x7DE5B060, 0xE089, 0x11D2, { 0xA5, 0xE6, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99 } };
    EXPECT_TRUE(IsEqualGUID(expected, CATID_OPCHDAServer10));
    const GUID serverList2 = { 0x9DD0B56C, 0xAD9E, 0x43EE, { 0x83, 0x05, 0x48, 0x7F, 0x31, 0x88, 0xBF, 0x7A } };
    EXPECT_TRUE(IsEqualGUID(serverList2, IID_IOPCServerList2));
    EXPECT_TRUE(IsEqualGUID(__uuidof(IOPCHDA_SyncRead), IID_IOPCHDA_SyncRead));
}

TEST(StructLayout, ResultCodesKeepTheirSeverity)
{
    EXPECT_TRUE(SUCCEEDED(OPC_S_NODATA));
    EXPECT_TRUE(SUCCEEDED(OPC_S_UNSUPPORTEDRATE));
    EXPECT_TRUE(FAILED(OPC_W_NOFILTER));
    EXPECT_EQ(-1073479679, OPC_E_INVALIDHANDLE);
    EXPECT_EQ(1074008066, OPC_S_NODATA);
    EXPECT_EQ(262157, OPC_S_UNSUPPORTEDRATE);
}
