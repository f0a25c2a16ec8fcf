/*
 * Checks a value type that takes its content from a VARIANT, holds its own copy under a type code
 * and a count, and writes it back to a VARIANT. Most tests send a value through FromVariant and
 * ToVariant and compare the two ends, directly or by their text form. Others cover references,
 * deep copies, setters, allocation and the order Compare gives. The last one refuses memory
 * allocations while values are built, and expects std::bad_alloc and an empty value. A count of -1
 * marks a value that is not an array.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <utility>

#include "foundation/OpcTypedValue.h"
#include "VariantTestSupport.h"
#include "support/TaskMemoryCheck.h"

namespace
{

COpcTypedValue FromI4(LONG number)
{
    CTestVariant v;
    CTestVariant::I4(v, number);
    COpcTypedValue typed;
    typed.FromVariant(v.value);
    return typed;
}

// The source VARIANT goes out of scope on return, so the result depends on FromVariant having
// copied the elements.
COpcTypedValue FromArray(VARTYPE elementType, std::initializer_list<LONG> numbers)
{
    CTestVariant v;
    CTestVariant::Array(v, elementType, numbers);
    COpcTypedValue typed;
    typed.FromVariant(v.value);
    return typed;
}

// Both VARIANTs hold the same type and value: the same data bytes for the
// integer types (OLE Automation's VarCmp does not know all of them).
void ExpectSameVariant(const VARIANT& expected, const VARIANT& actual)
{
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(V_VT(&expected), V_VT(&actual));
    switch (V_VT(&expected))
    {
    // A text's data bytes are a pointer, which differs between two copies, so these types are
    // compared by value.
    case VT_R4:
    case VT_DATE:
    case VT_BSTR:
        EXPECT_EQ(static_cast<HRESULT>(VARCMP_EQ),
                  VarCmp(const_cast<VARIANT*>(&expected), const_cast<VARIANT*>(&actual), 0, 0));
        break;
    // Compares all eight bytes, also those a narrow type does not use. A VT_I1 of 0xF0 must
    // therefore come back with zeros above it, not sign-extended.
    default: EXPECT_EQ(V_UI8(&expected), V_UI8(&actual)) << V_VT(&expected); break;
    }
}

}  // namespace

TEST(TypedValue, ScalarsRoundTrip)
{
    struct Case
    {
        VARTYPE vt;
        LONGLONG bits;
        DWORD code;
    };
    // The bits are stored through the 64-bit member, so narrow values must be given without sign
    // extension. VARIANT_TRUE is -1, and without the cast to USHORT it would set all eight bytes
    // instead of two.
    const Case cases[] = {
        {VT_BOOL, static_cast<USHORT>(VARIANT_TRUE), 1}, {VT_BOOL, 0, 1},  {VT_I1, 0xF0, 2},
        {VT_UI1, 0xF0, 3},        {VT_I2, 0x8001, 4},         {VT_UI2, 0xFFFF, 5},
        {VT_I4, 0x80000001LL, 6}, {VT_UI4, 0xFFFFFFFFLL, 7},  {VT_I8, -123456789012LL, 8},
        {VT_UI8, -1LL, 9},        {VT_CY, 123456789LL, 12},
    };
    for (const Case& c : cases)
    {
        CTestVariant source, back;
        V_VT(&source.value) = c.vt;
        V_I8(&source.value) = c.bits;
        COpcTypedValue typed;
        typed.FromVariant(source.value);
        EXPECT_EQ(c.code, typed.GetType()) << c.vt;
        // A scalar has the count -1, because 0 is the count of an array without elements.
        EXPECT_EQ(-1, typed.GetCount());
        ASSERT_EQ(S_OK, typed.ToVariant(back.value));
        ExpectSameVariant(source.value, back.value);
    }

    CTestVariant real, date, text, back;
    V_VT(&real.value) = VT_R4;
    V_R4(&real.value) = 1.25f;
    V_VT(&date.value) = VT_DATE;
    V_DATE(&date.value) = 2.0;
    // The last character lies outside the basic plane and takes two UTF-16 units, which must stay
    // together.
    CTestVariant::Text(text, L"text \xD83D\xDE00");
    for (VARIANT* source : {&real.value, &date.value, &text.value})
    {
        COpcTypedValue typed;
        typed.FromVariant(*source);
        ASSERT_EQ(S_OK, typed.ToVariant(back.value));
        ExpectSameVariant(*source, back.value);
    }
}

TEST(TypedValue, BooleansKeepOnlyTrueAsTrue)
{
    // VARIANT_TRUE is -1, so a stored 1 is not equal to it and comes back as VARIANT_FALSE.
    for (SHORT stored : {static_cast<SHORT>(VARIANT_TRUE), static_cast<SHORT>(1), static_cast<SHORT>(0)})
    {
        CTestVariant source, back;
        V_VT(&source.value) = VT_BOOL;
        V_BOOL(&source.value) = stored;
        COpcTypedValue typed;
        typed.FromVariant(source.value);
        typed.ToVariant(back.value);
        EXPECT_EQ(VT_BOOL, V_VT(&back.value));
        EXPECT_EQ(stored == VARIANT_TRUE ? VARIANT_TRUE : VARIANT_FALSE, V_BOOL(&back.value)) << stored;
    }
}

TEST(TypedValue, DatesAreHeldAsTicks)
{
    CTestVariant date;
    V_VT(&date.value) = VT_DATE;
    V_DATE(&date.value) = 2.0;
    COpcTypedValue typed;
    typed.FromVariant(date.value);
    EXPECT_EQ(static_cast<DWORD>(OpcTypeDate), typed.GetType());

    COpcTypedValue later;
    // The same VARIANT is reused half a day later. The first value has already been converted and
    // does not change with it.
    V_DATE(&date.value) = 2.5;
    later.FromVariant(date.value);
    EXPECT_EQ(-1, typed.Compare(later));
}

TEST(TypedValue, ArraysRoundTrip)
{
    const VARTYPE types[] = {VT_I4, VT_R8, VT_BSTR, VT_BOOL, VT_UI2, VT_DATE};
    for (VARTYPE elementType : types)
    {
        CTestVariant source, back, sourceText, backText;
        CTestVariant::Array(source, elementType, {1, 0, 3});
        COpcTypedValue typed;
        typed.FromVariant(source.value);
        EXPECT_EQ(TypeCodeOf(elementType), typed.GetType());
        EXPECT_EQ(3, typed.GetCount());
        ASSERT_EQ(S_OK, typed.ToVariant(back.value));
        ASSERT_EQ(VT_ARRAY | elementType, V_VT(&back.value));
        // Same elements, as the array text form shows them.
        ASSERT_EQ(S_OK, ConvertVariant(&sourceText.value, &source.value, 0, VT_BSTR));
        ASSERT_EQ(S_OK, ConvertVariant(&backText.value, &back.value, 0, VT_BSTR));
        // The two VARIANTs hold different safe arrays, so comparing their data bytes would compare
        // pointers. The texts compare the elements.
        EXPECT_STREQ(V_BSTR(&sourceText.value), V_BSTR(&backText.value)) << elementType;
    }

    // An array without elements keeps its element type and has the count 0, which sets it apart
    // from both a scalar and the empty value.
    const COpcTypedValue empty = FromArray(VT_I4, {});
    EXPECT_EQ(static_cast<DWORD>(OpcTypeI4), empty.GetType());
    EXPECT_EQ(0, empty.GetCount());
    CTestVariant back;
    ASSERT_EQ(S_OK, empty.ToVariant(back.value));
    EXPECT_EQ(VT_ARRAY | VT_I4, V_VT(&back.value));
}

TEST(TypedValue, VariantArraysNestValues)
{
    CTestVariant nested, back, text;
    CTestVariant::Array(nested, VT_I4, {7, 8});
    SAFEARRAYBOUND bound = {3, 0};
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
    CTestVariant one, word;
    CTestVariant::I4(one, 1);
    CTestVariant::Text(word, L"x");
    LONG index = 0;
    // SafeArrayPutElement stores a copy, so the three element VARIANTs still own their contents
    // and are released on their own.
    SafeArrayPutElement(array, &index, &one.value);
    index = 1;
    SafeArrayPutElement(array, &index, &word.value);
    index = 2;
    SafeArrayPutElement(array, &index, &nested.value);
    CTestVariant source;
    V_VT(&source.value) = VT_ARRAY | VT_VARIANT;
    // The array passes to the VARIANT here, and nothing else in this test destroys it.
    V_ARRAY(&source.value) = array;

    COpcTypedValue typed;
    typed.FromVariant(source.value);
    EXPECT_EQ(static_cast<DWORD>(OpcTypeVariant), typed.GetType());
    EXPECT_EQ(3, typed.GetCount());
    ASSERT_EQ(S_OK, typed.ToVariant(back.value));
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&back.value));
    ASSERT_EQ(S_OK, ConvertVariant(&text.value, &back.value, 0, VT_BSTR));
    // The inner braces show that the nested array came back as an array of its own, not flattened
    // into the outer one.
    EXPECT_STREQ(L"{1 | x | {7 | 8}}", V_BSTR(&text.value));
}

TEST(TypedValue, UnsupportedTypesGiveTheEmptyValue)
{
    CTestVariant decimal, integers, null, malformed, tooDeep, back;
    V_VT(&decimal.value) = VT_I4;
    V_I4(&decimal.value) = 5;
    // A DECIMAL overlaps the type field of the VARIANT, so it is made by converting a number in
    // place instead of setting members.
    VariantChangeType(&decimal.value, &decimal.value, 0, VT_DECIMAL);
    CTestVariant::Array(integers, VT_INT, {1, 2});
    V_VT(&null.value) = VT_NULL;
    V_VT(&malformed.value) = VT_ARRAY | VT_I4;  // no array behind it
    CTestVariant::Nested(tooDeep, kOpcMaxValueNesting + 1);  // empty as a whole, not cut off
    CTestCycle cycle(false), referenceCycle(true);
    for (VARIANT* source : {&decimal.value, &integers.value, &null.value, &malformed.value, &tooDeep.value,
                            &cycle.holder.value, &referenceCycle.holder.value})
    {
        // Starts from a number, so that an empty result shows the former content was dropped and
        // not merely left unset.
        COpcTypedValue typed = FromI4(1);
        typed.FromVariant(*source);
        EXPECT_TRUE(typed.IsEmpty()) << V_VT(source);
        EXPECT_EQ(-1, typed.GetCount());
        CTestVariant::Text(back, L"previous");
        // Writing out the empty value succeeds, and it must replace the text put there just
        // before.
        EXPECT_EQ(S_OK, typed.ToVariant(back.value));
        EXPECT_EQ(VT_EMPTY, V_VT(&back.value));
    }
}

TEST(TypedValue, ValuesNestUpToTheLimit)
{
    CTestVariant source, back, text;
    // The deepest nesting still accepted. One level more gives the empty value, as the test of
    // unsupported types expects.
    CTestVariant::Nested(source, kOpcMaxValueNesting);
    COpcTypedValue typed;
    typed.FromVariant(source.value);
    ASSERT_EQ(static_cast<DWORD>(OpcTypeVariant), typed.GetType());
    ASSERT_EQ(S_OK, typed.ToVariant(back.value));
    ASSERT_EQ(S_OK, ConvertVariant(&text.value, &back.value, 0, VT_BSTR));
    // One pair of braces for each level: a limit of 2 would give {{1}}.
    const std::wstring expected =
        std::wstring(kOpcMaxValueNesting, L'{') + L"1" + std::wstring(kOpcMaxValueNesting, L'}');
    EXPECT_STREQ(expected.c_str(), V_BSTR(&text.value));
}

TEST(TypedValue, ReferencesAreRead)
{
    LONG number = 9;
    // A plain VARIANT that is never cleared, because it only refers to storage owned by the other
    // locals.
    VARIANT byRef;
    V_VT(&byRef) = VT_BYREF | VT_I4;
    V_I4REF(&byRef) = &number;
    COpcTypedValue typed;
    typed.FromVariant(byRef);
    EXPECT_EQ(0, typed.Compare(FromI4(9)));

    CTestVariant inner;
    CTestVariant::Array(inner, VT_I4, {1, 2});
    V_VT(&byRef) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&byRef) = &inner.value;
    // The reference leads to a whole VARIANT, so its array must be found behind it and must
    // replace the number held before.
    typed.FromVariant(byRef);
    EXPECT_EQ(0, typed.Compare(FromArray(VT_I4, {1, 2})));

    V_VT(&byRef) = VT_BYREF | VT_I4;
    // A null reference is treated as an unsupported value and drops the former content.
    V_I4REF(&byRef) = nullptr;
    typed.FromVariant(byRef);
    EXPECT_TRUE(typed.IsEmpty());

    VARIANT cycle;
    V_VT(&cycle) = VT_BYREF | VT_VARIANT;
    // The VARIANT refers to itself. Following such references without a bound would never end.
    V_VARIANTREF(&cycle) = &cycle;
    typed.FromVariant(cycle);
    EXPECT_TRUE(typed.IsEmpty());

    // Texts and arrays behind references are read in place and copied.
    BSTR text = SysAllocString(L"by reference");
    V_VT(&byRef) = VT_BYREF | VT_BSTR;
    V_BSTRREF(&byRef) = &text;
    typed.FromVariant(byRef);
    // Freed before the text is checked, so a value that had only kept the pointer would fail here.
    SysFreeString(text);
    EXPECT_STREQ(L"by reference", typed.GetString());

    SAFEARRAY* array = V_ARRAY(&inner.value);
    V_VT(&byRef) = VT_BYREF | VT_ARRAY | VT_I4;
    // Borrows the address of the array that the inner VARIANT still owns, so it must not be
    // destroyed through this reference.
    V_ARRAYREF(&byRef) = &array;
    typed.FromVariant(byRef);
    EXPECT_EQ(0, typed.Compare(FromArray(VT_I4, {1, 2})));
}

TEST(TypedValue, CopiesAreDeep)
{
    COpcTypedValue copy;
    {
        COpcTypedValue original = FromArray(VT_BSTR, {10, 20});
        original.SetDescriptiveString(0, COpcSharedString(L"name"));
        original.SetDescriptiveString(3, COpcSharedString(L"unit"));
        original.GetDescriptiveMap()[{COpcSharedString(L"a"), COpcSharedString(L"b")}] = COpcSharedString(L"c");
        // An entry only the target has. The copy must replace the map, not merge into it, or the
        // size of 1 expected below would be 2.
        copy.GetDescriptiveMap()[{COpcSharedString(L"stale"), COpcSharedString()}] = COpcSharedString(L"x");
        copy.CopyFrom(original);
        EXPECT_EQ(0, copy.Compare(original));
    }
    // The original and its texts are gone; the copy has its own.
    EXPECT_EQ(0, copy.Compare(FromArray(VT_BSTR, {10, 20})));
    EXPECT_STREQ(L"name", copy.GetDescriptiveString(0));
    EXPECT_STREQ(L"unit", copy.GetDescriptiveString(3));
    EXPECT_TRUE(copy.GetDescriptiveString(4).IsEmpty());
    ASSERT_EQ(1u, copy.GetDescriptiveMap().size());
    EXPECT_STREQ(L"c", copy.GetDescriptiveMap().begin()->second);

    COpcTypedValue text;
    text.SetString(COpcSharedString(L"abc"));
    COpcTypedValue assigned;
    assigned = text;
    // Changing the source afterwards must not reach the assigned value.
    text.SetString(COpcSharedString(L"changed"));
    EXPECT_STREQ(L"abc", assigned.GetString());
    // Assigning a value to itself must not free the text before it has been copied.
    assigned = assigned;
    EXPECT_STREQ(L"abc", assigned.GetString());

    // Clear frees the value but keeps the descriptive fields.
    copy.Clear();
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_STREQ(L"name", copy.GetDescriptiveString(0));
}

TEST(TypedValue, Setters)
{
    COpcTypedValue value;
    value.SetI2(-3);
    EXPECT_EQ(static_cast<DWORD>(OpcTypeI2), value.GetType());
    EXPECT_EQ(-3, value.GetI2());
    value.SetR8(2.5);
    EXPECT_EQ(static_cast<DWORD>(OpcTypeR8), value.GetType());
    EXPECT_EQ(2.5, value.GetR8());
    // Currency is stored as an integer scaled by 10,000, so this is -500. It must reach the
    // VARIANT unscaled.
    value.SetCy(-5000000LL);
    EXPECT_EQ(static_cast<DWORD>(OpcTypeCy), value.GetType());
    CTestVariant back;
    ASSERT_EQ(S_OK, value.ToVariant(back.value));
    EXPECT_EQ(VT_CY, V_VT(&back.value));
    EXPECT_EQ(-5000000LL, V_CY(&back.value).int64);
    // An empty text is still a text: the type code is the string's, and the VARIANT is a VT_BSTR
    // of length 0, not VT_EMPTY.
    value.SetString(COpcSharedString());
    EXPECT_EQ(static_cast<DWORD>(OpcTypeString), value.GetType());
    ASSERT_EQ(S_OK, value.ToVariant(back.value));
    EXPECT_EQ(VT_BSTR, V_VT(&back.value));
    EXPECT_EQ(0u, SysStringLen(V_BSTR(&back.value)));
}

TEST(TypedValue, Allocate)
{
    COpcTypedValue value;
    ASSERT_TRUE(value.Allocate(OpcTypeVariant, 2));
    EXPECT_EQ(2, value.GetCount());
    CTestVariant back;
    // The two elements have not been set yet, and writing the array out must work all the same.
    ASSERT_EQ(S_OK, value.ToVariant(back.value));
    EXPECT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&back.value));

    ASSERT_TRUE(value.Allocate(OpcTypeString, 3));
    ASSERT_EQ(S_OK, value.ToVariant(back.value));
    EXPECT_EQ(VT_ARRAY | VT_BSTR, V_VT(&back.value));

    // A rejected request also discards what was held, here the three texts allocated above.
    EXPECT_FALSE(value.Allocate(OpcTypeEmpty, 1));
    EXPECT_TRUE(value.IsEmpty());
    EXPECT_FALSE(value.Allocate(16, 1));
    EXPECT_FALSE(value.Allocate(OpcTypeI4, -1));
    // A count this large is answered with false like the other bad arguments, whereas memory
    // refused for a reasonable count throws, as shown below.
    EXPECT_FALSE(value.Allocate(OpcTypeVariant, 0x7FFFFFFF));
    EXPECT_TRUE(value.IsEmpty());

    // Storage that memory refuses throws, and leaves the value empty.
    ASSERT_TRUE(value.Allocate(OpcTypeI4, 2));
    CTaskMemoryCheck memory;
    ASSERT_TRUE(memory.IsRegistered());
    // Refuses the very next allocation. The value holds an array of two numbers at that point, and
    // it must not survive the failure.
    memory.RefuseAllocation(0);
    EXPECT_THROW(value.Allocate(OpcTypeR8, 4), std::bad_alloc);
    EXPECT_TRUE(memory.StopRefusing());
    EXPECT_TRUE(value.IsEmpty());
}

TEST(TypedValue, Ordering)
{
    CTestVariant real;
    V_VT(&real.value) = VT_R8;
    V_R8(&real.value) = 1.0;
    COpcTypedValue one;
    one.FromVariant(real.value);

    COpcTypedValue negativeI2, positiveI2, smallText, largeText;
    negativeI2.SetI2(-1);
    positiveI2.SetI2(1);
    smallText.SetString(COpcSharedString(L"ab"));
    largeText.SetString(COpcSharedString(L"abc"));

    CTestVariant big;
    V_VT(&big.value) = VT_UI4;
    // Read as signed, this would be -1 and sort below 1. The expected result of 1 requires an
    // unsigned comparison.
    V_UI4(&big.value) = 0xFFFFFFFF;
    COpcTypedValue largeUnsigned, smallUnsigned;
    largeUnsigned.FromVariant(big.value);
    V_UI4(&big.value) = 1;
    smallUnsigned.FromVariant(big.value);

    // 1899-12-29 06:00 and 18:00: dates order by time, also before the OLE
    // epoch, and 1600-12-31 (before the tick epoch) before 1899-12-30.
    CTestVariant date;
    V_VT(&date.value) = VT_DATE;
    COpcTypedValue morning, evening, before1601, epoch;
    // In a negative OLE date the whole part counts days back and the fraction still counts
    // forward: -1.25 is 06:00 and -1.75 is 18:00 on the same day. Comparing the raw numbers would
    // put the evening first.
    V_DATE(&date.value) = -1.25;
    morning.FromVariant(date.value);
    V_DATE(&date.value) = -1.75;
    evening.FromVariant(date.value);
    // The day before the tick epoch, so its distance from that epoch is negative. Taken as
    // unsigned it would sort after every later date.
    V_DATE(&date.value) = -109206.0;
    before1601.FromVariant(date.value);
    V_DATE(&date.value) = 0.0;
    epoch.FromVariant(date.value);

    struct Case
    {
        COpcTypedValue a;
        COpcTypedValue b;
        int expected;
    };
    // Type code decides first, then scalar before array, then count, and only then the content.
    // Arrays of variants stop at the count: {1, 2} and {3, 4} compare as 0, so for them 0 does not
    // prove equal elements.
    const Case cases[] = {
        {FromI4(5), one, -1},  // code 6 before 11, whatever the values
        {FromI4(5), FromArray(VT_I4, {5}), -1},  // scalars before arrays
        {FromArray(VT_I4, {1}), FromArray(VT_I4, {0, 0}), -1},  // then by count
        {FromI4(-2), FromI4(1), -1},
        {negativeI2, positiveI2, -1},
        {largeUnsigned, smallUnsigned, 1},
        {morning, evening, -1},
        {before1601, epoch, -1},
        {smallText, largeText, -1},
        {FromArray(VT_I4, {1, 2, 3}), FromArray(VT_I4, {1, 2, 4}), -1},
        {FromArray(VT_I4, {1, 2, 3}), FromArray(VT_I4, {1, 2, 3}), 0},
        {FromArray(VT_BSTR, {1, 2}), FromArray(VT_BSTR, {1, 10}), 1},  // as text: "2" after "10"
        {FromArray(VT_VARIANT, {1, 2}), FromArray(VT_VARIANT, {3, 4}), 0},
        {COpcTypedValue(), COpcTypedValue(), 0},
        {COpcTypedValue(), FromI4(0), -1},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.expected, c.a.Compare(c.b)) << c.a.GetType() << " vs " << c.b.GetType();
        // Swapping the operands must flip the sign, and 0 stays 0, so each pair is listed in one
        // direction only.
        EXPECT_EQ(-c.expected, c.b.Compare(c.a));
    }
}

TEST(TypedValue, RunningOutOfMemoryThrowsAndLeavesTheValueEmpty)
{
    CTestVariant texts, mixed, one, word;
    CTestVariant::Array(texts, VT_BSTR, {10, 20});
    CTestVariant::I4(one, 1);
    CTestVariant::Text(word, L"x");
    SAFEARRAYBOUND bound = {3, 0};
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
    // The third element is itself an array of texts, so allocations can fail at an inner level
    // while the outer array is half built.
    const VARIANT* elements[] = {&one.value, &word.value, &texts.value};
    for (LONG i = 0; i < 3; ++i) SafeArrayPutElement(array, &i, const_cast<VARIANT*>(elements[i]));
    V_VT(&mixed.value) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&mixed.value) = array;

    const COpcSharedString source(L"text");
    COpcTypedValue text, textArray, nested;
    text.SetString(source);
    textArray.FromVariant(texts.value);
    nested.FromVariant(mixed.value);
    // The map gives CopyFrom descriptive texts to copy too, beyond the array itself.
    nested.GetDescriptiveMap()[{COpcSharedString(L"a"), COpcSharedString(L"b")}] = COpcSharedString(L"c");

    struct Case
    {
        const char* name;
        std::function<void(COpcTypedValue&)> build;
        // Refers to the values built above instead of copying them, so those must outlive the
        // cases.
        const COpcTypedValue& expected;
    };
    const Case cases[] = {
        {"SetString", [&](COpcTypedValue& v) { v.SetString(source); }, text},
        {"FromVariant of texts", [&](COpcTypedValue& v) { v.FromVariant(texts.value); }, textArray},
        {"FromVariant of nested values", [&](COpcTypedValue& v) { v.FromVariant(mixed.value); }, nested},
        {"CopyFrom", [&](COpcTypedValue& v) { v.CopyFrom(nested); }, nested},
    };
    for (const Case& c : cases)
    {
        // A new check for each case, so that the outstanding count belongs to that case alone.
        CTaskMemoryCheck check;
        ASSERT_TRUE(check.IsRegistered());
        const size_t allocations = check.RefuseEachAllocation(
            [&] {
                // Created inside the run, so the value is destroyed before the outstanding count
                // is read after all runs.
                COpcTypedValue value;
                value.SetR8(1.0);  // what a failure must not leave behind either
                HRESULT hr = S_OK;
                try
                {
                    c.build(value);
                }
                catch (const std::bad_alloc&)
                {
                    hr = E_OUTOFMEMORY;
                }
                // The 2 marks an empty value, since Compare gives -1, 0 or 1 in the ordering test.
                // A completed build must give 0, and a refused one 2, which also shows that the
                // number set first is gone.
                return std::make_pair(hr, value.IsEmpty() ? 2 : value.Compare(c.expected));
            },
            [&](const std::pair<HRESULT, int>& result, bool refused) {
                EXPECT_EQ(refused ? E_OUTOFMEMORY : S_OK, result.first) << c.name;
                EXPECT_EQ(refused ? 2 : 0, result.second) << c.name;
            });
        // At least one allocation must have been met, or no refusal would have been tried for this
        // case.
        EXPECT_GT(allocations, 0u) << c.name;
        EXPECT_EQ(0u, check.Outstanding()) << c.name << ": " << check.Describe();
    }

    // The copy constructor and assignment throw the same way.
    CTaskMemoryCheck check;
    check.RefuseAllocation(0);
    EXPECT_THROW(COpcTypedValue copy(text), std::bad_alloc);
    // Refusing ends before the next value is made, so only the statement under test runs with
    // memory refused.
    check.StopRefusing();
    COpcTypedValue assigned;
    check.RefuseAllocation(0);
    EXPECT_THROW(assigned = textArray, std::bad_alloc);
    check.StopRefusing();
    // The target was empty before, and the failed assignment must not leave part of the array in
    // it.
    EXPECT_TRUE(assigned.IsEmpty());
}
