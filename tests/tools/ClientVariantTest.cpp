/*
 * Checks how VARIANT values become result cells and how their types are named. Each value goes
 * through ToCell; the tests then look at the cell's kind and at its text from Display(true), the
 * form with ISO times.
 */
#include "OpcClientVariant.h"

#include <oleauto.h>

#include <gtest/gtest.h>

namespace
{
    std::string Shown(const VARIANT& value) { return COpcClientVariant::ToCell(value).Display(true); }
    COpcResultCell::Kind KindOf(const VARIANT& value) { return COpcClientVariant::ToCell(value).GetKind(); }
}

TEST(ClientVariant, ScalarsKeepTheirKind)
{
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(COpcResultCell::Kind::Empty, KindOf(v));

    // One VARIANT is reused by overwriting vt and the value; this leaks nothing because these
    // scalar types own no memory.
    v.vt = VT_R8;
    v.dblVal = 0.1;
    EXPECT_EQ(COpcResultCell::Kind::Number, KindOf(v));
    EXPECT_EQ("0.1", Shown(v));  // shortest form that reads back
    v.dblVal = 1.0 / 3.0;
    // A third has no finite decimal form, so the test compares the number read back, which must be
    // the identical double.
    EXPECT_EQ(1.0 / 3.0, std::stod(Shown(v)));

    v.vt = VT_R4;
    v.fltVal = 2.5f;
    EXPECT_EQ("2.5", Shown(v));

    v.vt = VT_I4;
    v.lVal = -42;
    EXPECT_EQ("-42", Shown(v));

    v.vt = VT_BOOL;
    v.boolVal = VARIANT_TRUE;
    EXPECT_EQ(COpcResultCell::Kind::Boolean, KindOf(v));
    EXPECT_EQ("true", Shown(v));

    v.vt = VT_CY;
    // A currency value is a 64-bit integer scaled by 10,000.
    v.cyVal.int64 = 12345;  // 1.2345
    EXPECT_EQ("1.2345", Shown(v));
}

TEST(ClientVariant, TextDatesAndArrays)
{
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"Pale Ale \u00b0C");
    // The literal is split before the C because C is a hex digit and would otherwise become part
    // of the \xb0 escape.
    EXPECT_EQ("Pale Ale \xc2\xb0" "C", Shown(text));
    VariantClear(&text);

    VARIANT date;
    VariantInit(&date);
    date.vt = VT_DATE;
    SYSTEMTIME time = {2024, 5, 0, 1, 10, 20, 30, 0};
    ASSERT_TRUE(SystemTimeToVariantTime(&time, &date.date));
    EXPECT_EQ(COpcResultCell::Kind::Time, KindOf(date));
    EXPECT_EQ("2024-05-01T10:20:30.000Z", Shown(date));

    VARIANT array;
    VariantInit(&array);
    array.vt = VT_ARRAY | VT_I4;
    array.parray = SafeArrayCreateVector(VT_I4, 0, 3);
    for (LONG i = 0; i < 3; ++i)
    {
        LONG value = (i + 1) * 10;
        SafeArrayPutElement(array.parray, &i, &value);
    }
    EXPECT_EQ("[10, 20, 30]", Shown(array));
    VariantClear(&array);

    VARIANT strings;
    VariantInit(&strings);
    strings.vt = VT_ARRAY | VT_BSTR;
    strings.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    for (LONG i = 0; i < 2; ++i)
    {
        BSTR s = SysAllocString(i ? L"b" : L"a");
        // SafeArrayPutElement takes a BSTR itself rather than its address and stores a copy, so
        // the loop frees its own string and VariantClear frees the copies.
        SafeArrayPutElement(strings.parray, &i, s);
        SysFreeString(s);
    }
    EXPECT_EQ("[a, b]", Shown(strings));
    VariantClear(&strings);
}

TEST(ClientVariant, TypeNames)
{
    EXPECT_EQ("double", COpcClientVariant::TypeName(VT_R8));
    EXPECT_EQ("string", COpcClientVariant::TypeName(VT_BSTR));
    EXPECT_EQ("array of int32", COpcClientVariant::TypeName(VT_ARRAY | VT_I4));
    EXPECT_EQ("vt 99", COpcClientVariant::TypeName(99));
}
