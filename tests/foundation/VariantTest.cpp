/*
 * Exercises the VARIANT functions of OpcVariant.h: conversion between scalars, text and arrays,
 * copies that follow references, the set and clear helpers, OLE dates and the numeric type codes.
 * Many of the tests walk a table of cases, build a source with the CTestVariant builders, call the
 * function and look at both the HRESULT and the target. Two rules run through the conversion
 * tests: a failed call with a separate target leaves that target VT_EMPTY, and a successful one
 * leaves a value the target owns. Plain VARIANT locals are used for references and borrowed
 * arrays, because a CTestVariant would clear what it holds at the end of its scope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "foundation/OpcVariant.h"
#include "VariantTestSupport.h"

namespace
{

// Reads one element back as a LONG whatever the element type, so that one expectation serves
// arrays of numbers, text and VARIANTs. The index is the SAFEARRAY's own, counted from its lower
// bound. The element fetched is a copy, and the CTestVariant destructors release any text in it.
LONG ElementAsI4(const VARIANT& array, LONG index)
{
    CTestVariant element, converted;
    const VARTYPE type = V_VT(&array) & VT_TYPEMASK;
    if (type == VT_VARIANT)
    {
        SafeArrayGetElement(V_ARRAY(&array), &index, &element.value);
    }
    else if (type == VT_DECIMAL)
    {
        // SafeArrayGetElement writes 16 bytes here, which cover the whole VARIANT including its
        // type field. The type must therefore be set after the call; set before it, it would be
        // overwritten.
        SafeArrayGetElement(V_ARRAY(&array), &index, &V_DECIMAL(&element.value));
        V_VT(&element.value) = VT_DECIMAL;  // shares its bytes with the DECIMAL
    }
    else
    {
        // For the remaining types the data lies in the VARIANT's union, whose members share one
        // address, so the V_UI1 address serves for each width. A BSTR arrives as a fresh copy, and
        // the type set here is what makes the destructor free it.
        V_VT(&element.value) = type;
        SafeArrayGetElement(V_ARRAY(&array), &index, &V_UI1(&element.value));
    }
    VariantChangeType(&converted.value, &element.value, 0, VT_I4);
    return V_I4(&converted.value);
}

// Counts as upper bound plus one, which holds for a lower bound of 0. An empty array has the upper
// bound -1 and gives 0.
ULONG ElementCountOf(const VARIANT& array)
{
    LONG upper = -1;
    SafeArrayGetUBound(V_ARRAY(&array), 1, &upper);
    return static_cast<ULONG>(upper + 1);
}

}  // namespace

// Pins the range checks between number types. A value that does not fit is refused, not
// reinterpreted: VT_I2 -1 to VT_UI2 is an overflow and does not become 65535, while 4294967295 as
// VT_I8 just fits VT_UI4.
TEST(Variant, ScalarConversions)
{
    struct Case
    {
        VARTYPE sourceType;
        LONGLONG sourceValue;
        VARTYPE target;
        HRESULT expected;
        LONGLONG expectedValue;  // read back as VT_I8 on success
    };
    const Case cases[] = {
        {VT_I4, 5, VT_I4, S_OK, 5},
        {VT_I4, 5, VT_EMPTY, S_OK, 5},
        {VT_I4, 5, VT_VARIANT, S_OK, 5},
        {VT_I2, -1, VT_UI2, DISP_E_OVERFLOW, 0},
        {VT_I1, -5, VT_UI8, DISP_E_OVERFLOW, 0},
        {VT_I4, -1, VT_UI4, DISP_E_OVERFLOW, 0},
        {VT_I8, 4294967295LL, VT_UI4, S_OK, 4294967295LL},
        {VT_UI4, 0xFFFFFFFFLL, VT_I4, DISP_E_OVERFLOW, 0},
        {VT_UI2, 65535, VT_I2, DISP_E_OVERFLOW, 0},
        {VT_UI1, 200, VT_I2, S_OK, 200},
        {VT_I4, 70000, VT_I2, DISP_E_OVERFLOW, 0},
        {VT_I4, -7, VT_R8, S_OK, -7},
    };
    for (const Case& c : cases)
    {
        CTestVariant source, target, back;
        V_VT(&source.value) = c.sourceType;
        // Writing all eight bytes works because the platform is little-endian: -5 as VT_I1 reads
        // the lowest byte, 0xFB, and 70000 as VT_I4 reads the lower four.
        V_I8(&source.value) = c.sourceValue;  // the low bytes carry every narrower type
        // The target starts with text so that a failing case shows the old value was removed,
        // which an already empty target could not show.
        CTestVariant::Text(target, L"previous value");

        EXPECT_EQ(c.expected, ConvertVariant(&target.value, &source.value, 0, c.target))
            << c.sourceType << " -> " << c.target;
        if (FAILED(c.expected))
        {
            EXPECT_EQ(VT_EMPTY, V_VT(&target.value));
            continue;
        }
        // VT_EMPTY and VT_VARIANT as target ask for no particular type, so the result keeps the
        // type of the source: VT_I4 5 stays VT_I4 5.
        const VARTYPE expectedType = (c.target == VT_EMPTY || c.target == VT_VARIANT) ? c.sourceType : c.target;
        EXPECT_EQ(expectedType, V_VT(&target.value));
        // Reading back through VT_I8 lets one column hold the expected number for every target
        // type, for example -7.0 as VT_R8 comes back as -7.
        ASSERT_EQ(S_OK, VariantChangeType(&back.value, &target.value, 0, VT_I8));
        EXPECT_EQ(c.expectedValue, V_I8(&back.value));
    }
}

// Covers the conversions to and from text and the error codes a caller sees. Text that is no
// number gives DISP_E_TYPEMISMATCH, and the 12 left in the target by the call before it is gone
// afterwards.
TEST(Variant, TextConversionsAndErrorsFromOleAutomation)
{
    CTestVariant number, text, target;
    V_VT(&number.value) = VT_R8;
    V_R8(&number.value) = 2.5;
    ASSERT_EQ(S_OK, ConvertVariant(&target.value, &number.value, 0, VT_BSTR));
    EXPECT_STREQ(L"2.5", V_BSTR(&target.value));

    CTestVariant::Text(text, L"12");
    ASSERT_EQ(S_OK, ConvertVariant(&target.value, &text.value, 0, VT_I4));
    EXPECT_EQ(12, V_I4(&target.value));

    CTestVariant::Text(text, L"abc");
    EXPECT_EQ(DISP_E_TYPEMISMATCH, ConvertVariant(&target.value, &text.value, 0, VT_R8));
    EXPECT_EQ(VT_EMPTY, V_VT(&target.value));

    CTestVariant scalar;
    CTestVariant::I4(scalar, 3);
    // A scalar is not wrapped into an array of one element. The test asks just for some failure
    // here, so the exact code is not fixed.
    EXPECT_TRUE(FAILED(ConvertVariant(&target.value, &scalar.value, 0, VT_ARRAY | VT_I4)));
    EXPECT_EQ(E_POINTER, ConvertVariant(nullptr, &scalar.value, 0, VT_I4));
    EXPECT_EQ(E_POINTER, ConvertVariant(&target.value, nullptr, 0, VT_I4));
}

// Source and target may be the same VARIANT. The result then has to be complete before the source
// is released, or the text "42" would be gone while it is being read.
TEST(Variant, ConvertsInPlace)
{
    CTestVariant value;
    CTestVariant::Text(value, L"42");
    ASSERT_EQ(S_OK, ConvertVariant(&value.value, &value.value, 0, VT_I4));
    EXPECT_EQ(VT_I4, V_VT(&value.value));
    EXPECT_EQ(42, V_I4(&value.value));

    // A failing in-place conversion keeps the value.
    CTestVariant::Array(value, VT_I4, {-1});
    // This differs from a call with a separate target, which is emptied on failure: here the
    // target is also the caller's one copy of the data, so the array of -1 has to survive.
    EXPECT_EQ(DISP_E_OVERFLOW, ConvertVariant(&value.value, &value.value, 0, VT_ARRAY | VT_UI4));
    EXPECT_EQ(VT_ARRAY | VT_I4, V_VT(&value.value));
}

// Fixes the text form of an array: braces around the elements, " | " between them, and "{}" for no
// elements. The element type does not show in the text, so VT_I4 and VT_VARIANT elements read
// alike.
TEST(Variant, ArraysToText)
{
    struct Case
    {
        VARTYPE elementType;
        // The numbers behind each list live as long as the local table that is initialised with
        // them. Copying a Case somewhere that outlives the table would leave its list dangling.
        std::initializer_list<LONG> numbers;
        const WCHAR* expected;
    };
    const Case cases[] = {
        {VT_I4, {1, 2, 3}, L"{1 | 2 | 3}"},
        {VT_I4, {}, L"{}"},
        {VT_R8, {-4}, L"{-4}"},
        {VT_BSTR, {7, 8}, L"{7 | 8}"},
        {VT_VARIANT, {5, 6}, L"{5 | 6}"},
        {VT_BOOL, {-1, 0}, L"{-1 | 0}"},  // VARIANT_ALPHABOOL is not asked for
    };
    for (const Case& c : cases)
    {
        CTestVariant source, target;
        CTestVariant::Array(source, c.elementType, c.numbers);
        ASSERT_EQ(S_OK, ConvertVariant(&target.value, &source.value, 0, VT_BSTR)) << c.expected;
        ASSERT_EQ(VT_BSTR, V_VT(&target.value));
        EXPECT_STREQ(c.expected, V_BSTR(&target.value));
    }
}

// An array may be reached through a reference to a VARIANT that holds it or through a reference to
// the SAFEARRAY pointer. Both reference VARIANTs borrow; inner stays the owner throughout and
// frees the array once.
TEST(Variant, ArrayReachedThroughReferences)
{
    CTestVariant inner, target;
    CTestVariant::Array(inner, VT_I4, {4, 5});
    VARIANT byRef;
    V_VT(&byRef) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&byRef) = &inner.value;
    ASSERT_EQ(S_OK, ConvertVariant(&target.value, &byRef, 0, VT_BSTR));
    EXPECT_STREQ(L"{4 | 5}", V_BSTR(&target.value));

    // V_ARRAYREF needs the address of a pointer, so the pointer gets a variable of its own that
    // lives until the conversion is done.
    SAFEARRAY* array = V_ARRAY(&inner.value);
    VARIANT arrayRef;
    V_VT(&arrayRef) = VT_BYREF | VT_ARRAY | VT_I4;
    V_ARRAYREF(&arrayRef) = &array;
    ASSERT_EQ(S_OK, ConvertVariant(&target.value, &arrayRef, 0, VT_ARRAY | VT_R8));
    EXPECT_EQ(VT_ARRAY | VT_R8, V_VT(&target.value));
    EXPECT_EQ(5, ElementAsI4(target.value, 1));
}

// References are checked before they are followed: a null pointer and a VARIANT that refers to
// itself both give E_INVALIDARG, and the second one must not be followed forever.
TEST(Variant, BrokenReferencesAreRefused)
{
    CTestVariant target;
    VARIANT nullRef;
    V_VT(&nullRef) = VT_BYREF | VT_I4;
    V_I4REF(&nullRef) = nullptr;
    EXPECT_EQ(E_INVALIDARG, ConvertVariant(&target.value, &nullRef, 0, VT_R8));

    VARIANT cycle;
    V_VT(&cycle) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&cycle) = &cycle;
    EXPECT_EQ(E_INVALIDARG, ConvertVariant(&target.value, &cycle, 0, VT_BSTR));
    EXPECT_EQ(VT_EMPTY, V_VT(&target.value));

    // The counterpart with a valid reference: the LONG 6 is read through the pointer and arrives
    // as 6.0, into the same target that was refused before.
    LONG number = 6;
    VARIANT direct;
    V_VT(&direct) = VT_BYREF | VT_I4;
    V_I4REF(&direct) = &number;
    ASSERT_EQ(S_OK, ConvertVariant(&target.value, &direct, 0, VT_R8));
    EXPECT_EQ(6.0, V_R8(&target.value));
}

// CopyVariantValue resolves references, so its result no longer depends on the variable referred
// to. The target is reused from one copy to the next, which also covers replacing a value it
// already owns.
TEST(Variant, ValueCopiesOwnWhatReferencesName)
{
    CTestVariant text, copy;
    CTestVariant::Text(text, L"held");
    VARIANT textRef;
    V_VT(&textRef) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&textRef) = &text.value;
    ASSERT_EQ(S_OK, CopyVariantValue(&copy.value, &textRef));
    ASSERT_EQ(VT_BSTR, V_VT(&copy.value));
    EXPECT_STREQ(L"held", V_BSTR(&copy.value));
    EXPECT_NE(V_BSTR(&text.value), V_BSTR(&copy.value)) << "the copy must own its text";

    LONG number = 6;
    VARIANT numberRef;
    V_VT(&numberRef) = VT_BYREF | VT_I4;
    V_I4REF(&numberRef) = &number;
    ASSERT_EQ(S_OK, CopyVariantValue(&copy.value, &numberRef));
    // Changing the number after the copy tells a value from a kept reference: a copy that still
    // pointed at it would now read 7 instead of 6.
    number = 7;
    EXPECT_EQ(VT_I4, V_VT(&copy.value));
    EXPECT_EQ(6, V_I4(&copy.value));

    ASSERT_EQ(S_OK, CopyVariantValue(&copy.value, &text.value));
    EXPECT_STREQ(L"held", V_BSTR(&copy.value));

    VARIANT nullRef;
    V_VT(&nullRef) = VT_BYREF | VT_I4;
    V_I4REF(&nullRef) = nullptr;
    VARIANT cycle;
    V_VT(&cycle) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&cycle) = &cycle;
    for (const VARIANT* broken : {&nullRef, &cycle})
    {
        // Filled again for each broken source, so that VT_EMPTY below is the work of the refused
        // copy and not left from the round before.
        ASSERT_EQ(S_OK, CopyVariantValue(&copy.value, &text.value));
        EXPECT_EQ(E_INVALIDARG, CopyVariantValue(&copy.value, broken));
        EXPECT_EQ(VT_EMPTY, V_VT(&copy.value)) << "a refused copy leaves the target empty";
    }
    EXPECT_EQ(E_POINTER, CopyVariantValue(&copy.value, nullptr));
}

// Text conversion goes down into arrays held by arrays as far as kOpcMaxValueNesting levels. Two
// levels around the number 1 give "{{1}}"; one level beyond the limit fails the whole conversion
// with DISP_E_OVERFLOW and leaves no shortened text.
TEST(Variant, ArraysNestUpToTheLimit)
{
    struct Case
    {
        int levels;
        HRESULT expected;
    };
    const Case cases[] = {
        {2, S_OK},
        {kOpcMaxValueNesting, S_OK},
        {kOpcMaxValueNesting + 1, DISP_E_OVERFLOW},  // the innermost array is refused
    };
    for (const Case& c : cases)
    {
        CTestVariant source, target;
        CTestVariant::Nested(source, c.levels);
        EXPECT_EQ(c.expected, ConvertVariant(&target.value, &source.value, 0, VT_BSTR)) << c.levels;
        if (c.expected == S_OK)
        {
            const std::wstring expected = std::wstring(c.levels, L'{') + L"1" + std::wstring(c.levels, L'}');
            EXPECT_STREQ(expected.c_str(), V_BSTR(&target.value));
        }
        else
        {
            EXPECT_EQ(VT_EMPTY, V_VT(&target.value));
        }
    }
}

// An array that leads back to itself has no innermost element, so it has to end in the same
// DISP_E_OVERFLOW as nesting that is too deep. A VARIANT that refers directly to itself is
// different and gives E_INVALIDARG. Conversions to text and to an array of text are both tried.
TEST(Variant, ArraysThatHoldThemselvesAreRefused)
{
    for (bool byReference : {false, true})
    {
        CTestCycle cycle(byReference);
        CTestVariant target;
        CTestVariant::Text(target, L"previous value");
        EXPECT_EQ(DISP_E_OVERFLOW, ConvertVariant(&target.value, &cycle.holder.value, 0, VT_BSTR)) << byReference;
        EXPECT_EQ(VT_EMPTY, V_VT(&target.value));
        EXPECT_EQ(DISP_E_OVERFLOW, ConvertVariant(&target.value, &cycle.holder.value, 0, VT_ARRAY | VT_BSTR));
        EXPECT_EQ(VT_EMPTY, V_VT(&target.value));
    }
}

// Converts {1, 0, 3} into each element type listed and reads it back. The source is indexed from 5
// and the result from 0, so source element 5 becomes target element 0.
TEST(Variant, ArraysToArrays)
{
    const VARTYPE targets[] = {VT_R8, VT_I2, VT_UI1, VT_BSTR, VT_VARIANT, VT_DATE, VT_CY, VT_DECIMAL, VT_BOOL};
    for (VARTYPE elementType : targets)
    {
        CTestVariant source, target;
        CTestVariant::Array(source, VT_I4, {1, 0, 3}, 5);  // a lower bound other than 0 is read safely
        ASSERT_EQ(S_OK, ConvertVariant(&target.value, &source.value, 0, VT_ARRAY | elementType)) << elementType;
        ASSERT_EQ(VT_ARRAY | elementType, V_VT(&target.value));
        ASSERT_EQ(3u, ElementCountOf(target.value));
        // Starts at -1 so that a failing SafeArrayGetLBound cannot pass for the expected 0.
        LONG lower = -1;
        SafeArrayGetLBound(V_ARRAY(&target.value), 1, &lower);
        EXPECT_EQ(0, lower);
        const LONG one = elementType == VT_BOOL ? -1 : 1;  // True reads back as -1
        EXPECT_EQ(one, ElementAsI4(target.value, 0)) << elementType;
        EXPECT_EQ(0, ElementAsI4(target.value, 1)) << elementType;
        // VT_BOOL has two values: 1 and 3 both become True and read back as -1, while 0 stays 0.
        EXPECT_EQ(elementType == VT_BOOL ? -1 : 3, ElementAsI4(target.value, 2)) << elementType;
    }
}

// One element that does not fit fails the whole array. In {1, -1} to VT_UI2 the first element
// would convert, yet the target ends up empty and not with a partial array. An array of one
// element is not unwrapped to a scalar either.
TEST(Variant, ArrayConversionFailures)
{
    struct Case
    {
        VARTYPE elementType;
        std::initializer_list<LONG> numbers;
        VARTYPE target;
        HRESULT expected;
    };
    const Case cases[] = {
        {VT_I4, {1, -1}, VT_ARRAY | VT_UI2, DISP_E_OVERFLOW},
        {VT_I4, {1, 70000}, VT_ARRAY | VT_I2, DISP_E_OVERFLOW},
        {VT_BSTR, {1}, VT_ARRAY | VT_UNKNOWN, DISP_E_TYPEMISMATCH},
        {VT_I4, {1}, VT_I4, DISP_E_TYPEMISMATCH},
        {VT_I4, {1}, VT_R8, DISP_E_TYPEMISMATCH},
        {VT_I4, {1}, VT_ARRAY | VT_RECORD, DISP_E_TYPEMISMATCH},
    };
    for (const Case& c : cases)
    {
        CTestVariant source, target;
        CTestVariant::Array(source, c.elementType, c.numbers);
        CTestVariant::Text(target, L"previous value");
        EXPECT_EQ(c.expected, ConvertVariant(&target.value, &source.value, 0, c.target)) << c.target;
        EXPECT_EQ(VT_EMPTY, V_VT(&target.value));
    }
}

// The type field of a VARIANT may disagree with the array behind it. A missing array and a wrong
// element type are both reported as DISP_E_TYPEMISMATCH.
TEST(Variant, MalformedArraysAreRefused)
{
    CTestVariant target;
    VARIANT noArray;
    V_VT(&noArray) = VT_ARRAY | VT_I4;
    V_ARRAY(&noArray) = nullptr;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, ConvertVariant(&target.value, &noArray, 0, VT_BSTR));

    // The VARIANT claims 4-byte elements, the array holds 8-byte ones.
    CTestVariant doubles;
    CTestVariant::Array(doubles, VT_R8, {1, 2});
    // Copies the struct and not the array, so two VARIANTs now name the same SAFEARRAY. This one
    // must not be cleared; doubles still owns it.
    VARIANT mislabelled = doubles.value;
    V_VT(&mislabelled) = VT_ARRAY | VT_I4;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, ConvertVariant(&target.value, &mislabelled, 0, VT_ARRAY | VT_R8));
    EXPECT_EQ(VT_EMPTY, V_VT(&target.value));
}

// Covers the small helpers one after the other on the same VARIANT, so each setter also has to
// replace what the step before left there.
TEST(Variant, Helpers)
{
    ClearVariant(nullptr);

    CTestVariant value, copy;
    CTestVariant::Text(value, L"text");
    ClearVariant(&value.value);
    EXPECT_EQ(VT_EMPTY, V_VT(&value.value));
    // VariantClear resets the type but does not promise to reset the pointer; ClearVariant is
    // expected to null it as well.
    EXPECT_EQ(nullptr, V_BSTR(&value.value));

    SetDouble(&value.value, 1.5);
    EXPECT_EQ(VT_R8, V_VT(&value.value));
    EXPECT_EQ(1.5, V_R8(&value.value));

    ASSERT_EQ(S_OK, SetString(&value.value, COpcSharedString(L"abc")));
    EXPECT_EQ(VT_BSTR, V_VT(&value.value));
    EXPECT_STREQ(L"abc", V_BSTR(&value.value));
    // A string built from nothing still gives VT_BSTR. SysStringLen returns 0 for a null BSTR too,
    // so the test accepts a null pointer as well as an empty text.
    ASSERT_EQ(S_OK, SetString(&value.value, COpcSharedString()));
    EXPECT_EQ(VT_BSTR, V_VT(&value.value));
    EXPECT_EQ(0u, SysStringLen(V_BSTR(&value.value)));

    SetString(&value.value, COpcSharedString(L"kept"));
    // Copying a VARIANT onto itself must not release the text before reading it.
    EXPECT_EQ(S_OK, CopyVariant(&value.value, &value.value));
    EXPECT_STREQ(L"kept", V_BSTR(&value.value));
    EXPECT_EQ(S_OK, CopyVariant(&copy.value, &value.value));
    EXPECT_STREQ(L"kept", V_BSTR(&copy.value));
    EXPECT_NE(V_BSTR(&value.value), V_BSTR(&copy.value));
    // A null source counts as success and leaves the target untouched, unlike CopyVariantValue,
    // which answers E_POINTER.
    EXPECT_EQ(S_OK, CopyVariant(&copy.value, nullptr));
    EXPECT_STREQ(L"kept", V_BSTR(&copy.value));
}

// FILETIME counts 100 ns ticks from 1601, an OLE date counts days from 1899-12-30. A day is
// 864000000000 ticks and the two epochs lie 109205 days apart, so 1900-01-01 is day 109207 of the
// one and 2.0 of the other.
TEST(Variant, OleDates)
{
    const LONGLONG jan1900 = 94354848000000000LL;
    EXPECT_EQ(2.0, FileTimeToDate(jan1900));
    EXPECT_EQ(jan1900, DateToFileTime(2.0));
    EXPECT_EQ(0.0, FileTimeToDate(109205LL * 864000000000LL));
    EXPECT_EQ(-109205.0, FileTimeToDate(0));

    // Rounding to 1e-9 day keeps whole seconds exact through a round trip.
    const LONGLONG noonPlusSecond = jan1900 + 432000000000LL + 10000000LL;
    const LONGLONG back = DateToFileTime(FileTimeToDate(noonPlusSecond));
    // One step of 1e-9 day is 864 ticks, so 1000 ticks leave room for one rounding step.
    EXPECT_LE(std::llabs(back - noonPlusSecond), 1000LL);

    // Before 1899-12-30 the day counts backwards and the time of day forwards, as
    // OLE Automation reads the dates: -1.25 is 1899-12-29 06:00, -1.75 18:00 that day.
    struct Case
    {
        WORD year, month, day, hour;
        double date;
    };
    const Case cases[] = {
        {1899, 12, 29, 6, -1.25}, {1899, 12, 29, 18, -1.75}, {1899, 12, 28, 0, -2.0},
        {1899, 12, 30, 12, 0.5},  {1800, 1, 1, 6, -36522.25},
    };
    for (const Case& c : cases)
    {
        SYSTEMTIME time = {};
        time.wYear = c.year;
        time.wMonth = c.month;
        time.wDay = c.day;
        time.wHour = c.hour;
        double oleDate = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&time, &oleDate));
        // Checks the table against the system first, so a mistyped case fails here and is not
        // blamed on DateToFileTime.
        EXPECT_EQ(c.date, oleDate);  // the reading of OLE Automation itself
        FILETIME fileTime;
        ASSERT_TRUE(SystemTimeToFileTime(&time, &fileTime));
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined.
        const LONGLONG ticks = static_cast<LONGLONG>((ULONGLONG(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime);
        EXPECT_EQ(ticks, DateToFileTime(c.date)) << c.date;
        EXPECT_EQ(c.date, FileTimeToDate(ticks)) << c.date;
    }
    EXPECT_EQ(DateToFileTime(0.5), DateToFileTime(-0.5));  // both are noon of the epoch day

    // Values that have no file time give 0; converting them to an integer directly would be
    // undefined.
    EXPECT_EQ(0, DateToFileTime(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(0, DateToFileTime(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(0, DateToFileTime(1e300));
    EXPECT_EQ(0, DateToFileTime(-1e300));
}

// The codes 1 to 15 map to a VARTYPE and back. VT_ARRAY and VT_BYREF are ignored on the way to a
// code, so VT_I4 and an array of VT_I4 both give 6, and the way back yields the bare type.
TEST(Variant, TypeCodes)
{
    const struct
    {
        VARTYPE vt;
        DWORD code;
    } table[] = {
        {VT_BOOL, 1}, {VT_I1, 2},  {VT_UI1, 3},  {VT_I2, 4},   {VT_UI2, 5},    {VT_I4, 6},   {VT_UI4, 7},    {VT_I8, 8},
        {VT_UI8, 9},  {VT_R4, 10}, {VT_R8, 11},  {VT_CY, 12},  {VT_BSTR, 13},  {VT_DATE, 14}, {VT_VARIANT, 15},
    };
    for (const auto& entry : table)
    {
        EXPECT_EQ(entry.code, TypeCodeOf(entry.vt));
        EXPECT_EQ(entry.code, TypeCodeOf(entry.vt | VT_ARRAY));
        EXPECT_EQ(entry.code, TypeCodeOf(entry.vt | VT_BYREF));
        EXPECT_EQ(entry.vt, VarTypeOf(entry.code));
    }
    for (VARTYPE vt : {VT_EMPTY, VT_NULL, VT_INT, VT_UINT, VT_DECIMAL, VT_UNKNOWN, VT_ERROR})
    {
        EXPECT_EQ(0u, TypeCodeOf(vt)) << vt;
    }
    // 0 and 16 are the neighbours of the valid range, and 0xFFFFFFFF catches a lookup that treats
    // the code as signed.
    EXPECT_EQ(VT_EMPTY, VarTypeOf(0));
    EXPECT_EQ(VT_EMPTY, VarTypeOf(16));
    EXPECT_EQ(VT_EMPTY, VarTypeOf(0xFFFFFFFF));
}
