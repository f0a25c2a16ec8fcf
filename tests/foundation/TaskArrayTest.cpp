/*
 * Checks an owner of COM task-memory arrays whose elements own memory themselves. The helpers
 * build entries as a server would, with inner arrays and texts from the task allocator. The tests
 * then let owners go out of scope in an inner block and read the count of outstanding allocations
 * after it, so the CTaskMemoryCheck must exist before the first allocation and outlive the owners.
 * Between them the tests take an array through construction by count, receipt through an out
 * pointer, handing on, the zero count and refused memory.
 */
#include <objbase.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <new>

#include "support/TaskMemoryCheck.h"
#include "foundation/OpcTaskArray.h"

namespace
{

// The size includes the terminator: "a" takes (1 + 1) * 2 = 4 bytes. Gives null when the
// allocation fails.
LPWSTR TaskText(const WCHAR* text)
{
    const size_t bytes = (wcslen(text) + 1) * sizeof(WCHAR);
    LPWSTR copy = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    if (copy != nullptr) memcpy(copy, text, bytes);
    return copy;
}

// An annotation entry as a server hands it out: every array task-allocated.
void FillAnnotation(OPCHDA_ANNOTATION& entry, DWORD count)
{
    // The entry keeps no other record of how long its four arrays are, so the count must match
    // them.
    entry.dwNumValues = count;
    entry.ftTimeStamps = AllocateZeroedArray<FILETIME>(count);
    entry.ftAnnotationTime = AllocateZeroedArray<FILETIME>(count);
    entry.szAnnotation = AllocateZeroedArray<LPWSTR>(count);
    entry.szUser = AllocateZeroedArray<LPWSTR>(count);
    for (DWORD i = 0; i < count; ++i)
    {
        entry.szAnnotation[i] = TaskText(L"note");
        entry.szUser[i] = TaskText(L"user");
    }
}

// Each value owns a safe array of three numbers, so releasing the entry takes clearing every
// VARIANT, not just freeing the block that holds them.
void FillItem(OPCHDA_ITEM& entry, DWORD count)
{
    entry.dwCount = count;
    entry.pftTimeStamps = AllocateZeroedArray<FILETIME>(count);
    entry.pdwQualities = AllocateZeroedArray<DWORD>(count);
    entry.pvDataValues = AllocateZeroedArray<VARIANT>(count);
    for (DWORD i = 0; i < count; ++i)
    {
        entry.pvDataValues[i].vt = VT_ARRAY | VT_I4;
        entry.pvDataValues[i].parray = ::SafeArrayCreateVector(VT_I4, 0, 3);
    }
}

} // namespace

TEST(TaskArrayTest, FreesTheArrayWithEverythingItsElementsOwn)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    {
        COpcTaskArray<LPWSTR> texts(3);
        ASSERT_TRUE(texts.IsValid());
        texts[0] = TaskText(L"a");
        texts[2] = TaskText(L"c");  // a gap stays null and is skipped

        COpcTaskArray<OPCHDA_ANNOTATION> annotations(2);
        ASSERT_TRUE(annotations.IsValid());
        // The second entry stays zeroed, so freeing must also cope with a count of 0 and null
        // arrays.
        FillAnnotation(annotations[0], 2);

        COpcTaskArray<OPCHDA_ITEM> items(1);
        ASSERT_TRUE(items.IsValid());
        FillItem(items[0], 2);
        // Guards against an empty proof: if the check did not see these allocations, the zero
        // below would mean nothing.
        EXPECT_GT(check.Outstanding(), 0u);
    }
    EXPECT_EQ(check.Outstanding(), 0u) << check.Describe();
}

TEST(TaskArrayTest, AReceivedArrayIsFreedForItsCount)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    {
        COpcTaskArray<OPCHDA_ANNOTATION> received;
        OPCHDA_ANNOTATION** out = received.Out();
        *out = AllocateZeroedArray<OPCHDA_ANNOTATION>(2);
        // Counts of 1 and 3 make freeing depend on each entry's own count.
        FillAnnotation((*out)[0], 1);
        FillAnnotation((*out)[1], 3);
        // The out pointer carries no length, so the owner learns here how many entries to free.
        received.SetCount(2);
        EXPECT_EQ(received.Count(), 2u);

        // Out again frees what was there before the next call fills it.
        COpcTaskArray<LPWSTR> texts;
        *texts.Out() = AllocateZeroedArray<LPWSTR>(1);
        texts.SetCount(1);
        texts[0] = TaskText(L"first");
        EXPECT_EQ(*texts.Out(), nullptr);
        // The count goes back to zero with the pointer, so the old 1 cannot be applied to the next
        // array.
        EXPECT_EQ(texts.Count(), 0u);
    }
    EXPECT_EQ(check.Outstanding(), 0u) << check.Describe();
}

TEST(TaskArrayTest, DetachHandsTheArrayOnUntouched)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    LPWSTR* handedOn = nullptr;
    {
        COpcTaskArray<LPWSTR> texts(1);
        texts[0] = TaskText(L"kept");
        // From here the caller owns the array, and the end of the block must not free it.
        handedOn = texts.Detach();
        EXPECT_FALSE(texts.IsValid());
    }
    ASSERT_NE(handedOn, nullptr);
    EXPECT_STREQ(handedOn[0], L"kept");
    // Nulls the caller's pointer as well, which the next check relies on.
    OpcFreeTaskArray(handedOn, 1);
    EXPECT_EQ(handedOn, nullptr);
    EXPECT_EQ(check.Outstanding(), 0u) << check.Describe();
}

TEST(TaskArrayTest, NoElementsGiveNoArray)
{
    COpcTaskArray<OPCHDA_ITEM> items(0);
    EXPECT_FALSE(items.IsValid());
    EXPECT_EQ(items.Count(), 0u);
    // Null stands for "no elements" here, not for a failure, which throws instead.
    EXPECT_EQ(AllocateZeroedArray<OPCHDA_ITEM>(0), nullptr);
}

// Memory that cannot be had throws, so an owner built with a count always holds
// its elements; a refusal in the middle of several owners leaks none of them.
TEST(TaskArrayTest, AnArrayThatCannotBeHadThrows)
{
    // The smallest count whose size in bytes passes 0x7FFFFFFF. For a 24-byte element that is
    // 89478485 + 1, or 2147483664 bytes.
    const DWORD tooMany = 0x7FFFFFFFu / static_cast<DWORD>(sizeof(OPCHDA_ITEM)) + 1;
    EXPECT_THROW(COpcTaskArray<OPCHDA_ITEM> items(tooMany), std::bad_alloc);
    EXPECT_THROW(AllocateZeroedArray<OPCHDA_ITEM>(tooMany), std::bad_alloc);

    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    // Refusing allocation 0 stops the first owner. Refusing allocation 1 stops the second, and
    // unwinding must then free the first.
    for (size_t refused : {size_t(0), size_t(1)})
    {
        check.RefuseAllocation(refused);
        EXPECT_THROW(
            {
                COpcTaskArray<LPWSTR> texts(4);
                COpcTaskArray<FILETIME> times(4);
            },
            std::bad_alloc)
            << refused;
        EXPECT_TRUE(check.StopRefusing()) << refused;
        EXPECT_EQ(check.Outstanding(), 0u) << check.Describe();
    }
}
