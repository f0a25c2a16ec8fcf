/*
 * Inserts annotations into items of a running historian and reads them back, checking order, range
 * ends, limits and failure codes. Most tests go through the fixture, whose insert sends one
 * structure through the batch operation and whose read flattens the returned arrays into vectors
 * and frees them. Tests that need malformed counts, refused allocations or several items at once
 * build the OPCHDA_ANNOTATION structures themselves. Each made-at time the fixture's read meets
 * must be BASE + 99 * HOUR, so annotations inserted by hand and read through it need that time
 * too.
 */
#include "HistorianTestHost.h"

#include "historian/OpcHdaReadRange.h"
#include "support/TaskMemoryCheck.h"

#include "OpcHdaDefs.h"

using namespace HistorianTest;

namespace
{

class AnnotationsTest : public HistorianFixture
{
protected:
    // Inserts one structure of texts at t through the batch operation.
    HRESULT Insert(COpcHdaItem* item, ULONGLONG t, std::vector<const WCHAR*> texts, const WCHAR* user = L"alice")
    {
        HRESULT itemResult = S_OK;
        const HRESULT hr = InsertTexts(historian, item, t, texts, user, BASE + 99 * HOUR, itemResult);
        // The batch holds a single item, so its overall result follows from the item's: S_OK if it
        // succeeded, S_FALSE if it failed.
        EXPECT_EQ(SUCCEEDED(itemResult) ? S_OK : S_FALSE, hr);
        return itemResult;
    }

    // The vectors run in parallel: one index names the same annotation in each.
    struct Read
    {
        HRESULT hr;
        std::vector<ULONGLONG> times;
        std::vector<std::wstring> texts;
        std::vector<std::wstring> users;
    };

    Read ReadAnnotations(COpcHdaItem* item, ULONGLONG start, ULONGLONG end)
    {
        OPCHDA_ANNOTATION result;
        // Filled with a non-zero pattern so that the read has to set each output itself, even when
        // it finds nothing. A count left unset would send the loop below through garbage. The
        // client handle is set afterwards because the read must leave it alone.
        memset(&result, 0xCD, sizeof(result));
        result.hClient = 5;
        Read read;
        read.hr = historian.ReadAnnotations(start, end, item, result);
        EXPECT_EQ(5u, result.hClient);
        for (DWORD i = 0; i < result.dwNumValues; ++i)
        {
            read.times.push_back(Ticks(result.ftTimeStamps[i]));
            read.texts.push_back(result.szAnnotation[i] ? result.szAnnotation[i] : L"");
            read.users.push_back(result.szUser[i] ? result.szUser[i] : L"");
            EXPECT_EQ(BASE + 99 * HOUR, Ticks(result.ftAnnotationTime[i]));
            ::CoTaskMemFree(result.szAnnotation[i]);
            ::CoTaskMemFree(result.szUser[i]);
        }
        // With no values the arrays must be null and not just empty, which also keeps the frees
        // below harmless.
        if (result.dwNumValues == 0)
        {
            EXPECT_EQ(nullptr, result.ftTimeStamps);
            EXPECT_EQ(nullptr, result.szAnnotation);
        }
        ::CoTaskMemFree(result.ftTimeStamps);
        ::CoTaskMemFree(result.szAnnotation);
        ::CoTaskMemFree(result.ftAnnotationTime);
        ::CoTaskMemFree(result.szUser);
        return read;
    }
};

TEST_F(AnnotationsTest, ReadForwardAndBackwardWithInclusiveEnds)
{
    COpcHdaItem* item = Declare(L"Temp");
    // Inserted out of time order, with BASE + 20 filled by two separate calls, so the reads show
    // both the sorting and that equal times keep their order of insertion.
    ASSERT_EQ(S_OK, Insert(item, BASE + 30, {L"thirty"}));
    ASSERT_EQ(S_OK, Insert(item, BASE + 10, {L"ten"}));
    ASSERT_EQ(S_OK, Insert(item, BASE + 20, {L"twenty a", L"twenty b"}));
    ASSERT_EQ(S_OK, Insert(item, BASE + 20, {L"twenty c"}));
    EXPECT_EQ(5u, item->GetAnnotationCount());

    Read forward = ReadAnnotations(item, BASE + 20, BASE + 30);
    EXPECT_EQ(S_OK, forward.hr);
    EXPECT_EQ((std::vector<std::wstring>{L"twenty a", L"twenty b", L"twenty c", L"thirty"}), forward.texts);
    EXPECT_EQ((std::vector<ULONGLONG>{BASE + 20, BASE + 20, BASE + 20, BASE + 30}), forward.times);
    EXPECT_EQ(L"alice", forward.users[0]);

    // Backward is the exact reverse, also among equal times: "twenty c" comes before "twenty a".
    Read backward = ReadAnnotations(item, BASE + 30, BASE + 20);
    EXPECT_EQ((std::vector<std::wstring>{L"thirty", L"twenty c", L"twenty b", L"twenty a"}), backward.texts);

    // Open ends: no end reads forward to the latest, no start backward to the earliest.
    EXPECT_EQ(4u, ReadAnnotations(item, BASE + 20, 0).texts.size());
    EXPECT_EQ((std::vector<std::wstring>{L"ten"}), ReadAnnotations(item, 0, BASE + 15).texts);
}

TEST_F(AnnotationsTest, TimesBeyondTheLatestRepresentableTimeAreTheLatest)
{
    COpcHdaItem* item = Declare(L"Temp");
    ASSERT_EQ(S_OK, Insert(item, BASE + 10, {L"ten"}));
    ASSERT_EQ(S_OK, Insert(item, BASE + 20, {L"twenty"}));

    const ULONGLONG beyondLatest = ~0ull;
    EXPECT_EQ((std::vector<std::wstring>{L"twenty"}), ReadAnnotations(item, BASE + 15, beyondLatest).texts);
    EXPECT_EQ((std::vector<std::wstring>{L"twenty", L"ten"}), ReadAnnotations(item, beyondLatest, BASE).texts);
    // The start is taken as the latest time and the missing end as open, so the read runs forward
    // from there and finds nothing.
    EXPECT_EQ(OPC_S_NODATA, ReadAnnotations(item, beyondLatest, 0).hr);

    // Stored there, an annotation would sort before every other and no read could find it.
    EXPECT_EQ(E_INVALIDARG, Insert(item, beyondLatest, {L"lost"}));
    EXPECT_EQ(E_INVALIDARG, Insert(item, COpcHdaReadRange::MAX_TIME + 1, {L"lost"}));
    // The limit itself is still a valid time; only one tick more is refused. The read below leaves
    // both ends open and returns everything going forward.
    EXPECT_EQ(S_OK, Insert(item, COpcHdaReadRange::MAX_TIME, {L"latest"}));
    EXPECT_EQ((std::vector<std::wstring>{L"ten", L"twenty", L"latest"}), ReadAnnotations(item, 0, 0).texts);
}

// Texts lost to a lack of memory fail the insert, and then none of its values is stored.
TEST_F(AnnotationsTest, InsertRunningOutOfMemoryStoresAllOrNothing)
{
    COpcHdaItem* item = Declare(L"Temp");
    ASSERT_EQ(S_OK, Insert(item, BASE + 10, {L"before"}));
    CTaskMemoryCheck memory;
    ASSERT_TRUE(memory.IsRegistered());
    LPWSTR texts[] = {const_cast<LPWSTR>(L"one"), const_cast<LPWSTR>(L"two")};
    LPWSTR users[] = {const_cast<LPWSTR>(L"alice"), const_cast<LPWSTR>(L"bob")};
    FILETIME made[] = {ToFileTime(BASE + 99 * HOUR), ToFileTime(BASE + 99 * HOUR)};
    OPCHDA_ANNOTATION annotation;
    memset(&annotation, 0, sizeof(annotation));
    annotation.dwNumValues = 2;
    annotation.szAnnotation = texts;
    annotation.ftAnnotationTime = made;
    annotation.szUser = users;

    std::vector<std::wstring> expected = {L"before"};
    // The second function runs after each attempt. A refused attempt must leave only "before"
    // readable; a successful one adds both texts, so the expectation grows with it. They share the
    // time of "before" and therefore follow it, which is why the last two users are the new ones.
    const size_t allocations = memory.RefuseEachAllocation(
        [&] { return item->InsertAnnotations(BASE + 10, annotation); },
        [&](HRESULT hr, bool refused) {
            EXPECT_EQ(refused ? E_OUTOFMEMORY : S_OK, hr);
            if (hr == S_OK) expected.insert(expected.end(), {L"one", L"two"});
            Read read = ReadAnnotations(item, BASE, BASE + 20);
            EXPECT_EQ(expected, read.texts);
            if (hr == S_OK)
            {
                EXPECT_EQ((std::vector<std::wstring>{L"alice", L"bob"}),
                          std::vector<std::wstring>(read.users.end() - 2, read.users.end()));
            }
        });
    EXPECT_GE(allocations, 4u);  // two texts and two users at least
}

TEST_F(AnnotationsTest, AnnouncedCountBeyondAnyCapacityStoresNothing)
{
    COpcHdaItem* item = Declare(L"Temp");
    ASSERT_EQ(S_OK, Insert(item, BASE, {L"first"}));

    // Added to the one stored record, the count wraps around 32 bits; both
    // are past what one item holds, and the arrays are not read.
    LPWSTR text[] = {const_cast<LPWSTR>(L"x")};
    FILETIME made[] = {ToFileTime(BASE)};
    OPCHDA_ANNOTATION annotation;
    memset(&annotation, 0, sizeof(annotation));
    // 1 stored + 0xFFFFFFFF is 0 in 32 bits, so a check on the wrapped sum would let the insert
    // through and read far past the one-element arrays.
    annotation.dwNumValues = 0xFFFFFFFFu;
    annotation.szAnnotation = text;
    annotation.ftAnnotationTime = made;
    EXPECT_EQ(OPC_E_MAXEXCEEDED, item->InsertAnnotations(BASE, annotation));
    // 1 + 0x7FFFFFFF is 0x80000000, which is negative as a signed 32-bit number and would slip
    // under a signed limit.
    annotation.dwNumValues = 0x7FFFFFFFu;
    EXPECT_EQ(OPC_E_MAXEXCEEDED, item->InsertAnnotations(BASE, annotation));
    EXPECT_EQ(1u, item->GetAnnotationCount());
}

TEST_F(AnnotationsTest, EmptyRangeIsNoData)
{
    COpcHdaItem* item = Declare(L"Temp");
    EXPECT_EQ(OPC_S_NODATA, ReadAnnotations(item, BASE, BASE + 100).hr);
    ASSERT_EQ(S_OK, Insert(item, BASE + 10, {L"ten"}));
    // The ranges stop one tick short of the annotation at BASE + 10 on either side, since an end
    // that touched it would include it.
    EXPECT_EQ(OPC_S_NODATA, ReadAnnotations(item, BASE + 11, BASE + 19).hr);
    EXPECT_EQ(OPC_S_NODATA, ReadAnnotations(item, BASE + 11, BASE + 200).hr);
    EXPECT_EQ(OPC_S_NODATA, ReadAnnotations(item, BASE + 1, BASE + 9).hr);
}

TEST_F(AnnotationsTest, EmptyTextsAndUsersAreCopiedOutAsNull)
{
    COpcHdaItem* item = Declare(L"Temp");
    // An empty text and a null user are both accepted. The fixture's read shows a null pointer as
    // an empty string, so both compare equal to one.
    ASSERT_EQ(S_OK, Insert(item, BASE, {L""}, nullptr));
    Read read = ReadAnnotations(item, BASE, BASE);
    ASSERT_EQ(1u, read.texts.size());
    EXPECT_EQ(L"", read.texts[0]);
    EXPECT_EQ(L"", read.users[0]);
}

TEST_F(AnnotationsTest, BatchInsertReportsEachItem)
{
    COpcHdaItem* a = Declare(L"A");
    COpcHdaItem* b = Declare(L"B");
    // One good item, one null item and one whose structure is malformed: each gets its own code at
    // its own index, and the failures do not stop the good insert.
    COpcHdaItem* items[] = {a, nullptr, b};
    FILETIME times[] = {ToFileTime(BASE), ToFileTime(BASE), ToFileTime(BASE + 1)};
    LPWSTR text[] = {const_cast<LPWSTR>(L"note")};
    FILETIME made[] = {ToFileTime(BASE)};
    OPCHDA_ANNOTATION annotations[3];
    for (OPCHDA_ANNOTATION& annotation : annotations)
    {
        memset(&annotation, 0, sizeof(annotation));
        annotation.dwNumValues = 1;
        annotation.szAnnotation = text;
        annotation.ftAnnotationTime = made;
    }
    annotations[2].szAnnotation = nullptr; // malformed: values announced but missing

    HRESULT* errors = nullptr;
    EXPECT_EQ(S_FALSE, historian.InsertAnnotations(3, items, times, annotations, &errors));
    ASSERT_NE(nullptr, errors);
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    EXPECT_EQ(E_INVALIDARG, errors[2]);
    ::CoTaskMemFree(errors);
    EXPECT_EQ(1u, a->GetAnnotationCount());
    EXPECT_EQ(0u, b->GetAnnotationCount());

    COpcHdaItem* valid[] = {a, b};
    annotations[1] = annotations[0];
    // With every item accepted the batch returns S_OK instead of S_FALSE; the error array is still
    // the caller's to free.
    EXPECT_EQ(S_OK, historian.InsertAnnotations(2, valid, times, annotations, &errors));
    ::CoTaskMemFree(errors);

    EXPECT_EQ(E_INVALIDARG, historian.InsertAnnotations(2, valid, nullptr, annotations, &errors));
    // The variable still held the pointer freed above, so null here shows that the rejected call
    // resets it and the caller cannot free it twice.
    EXPECT_EQ(nullptr, errors);
    EXPECT_EQ(E_INVALIDARG, historian.InsertAnnotations(0, valid, times, annotations, &errors));
}

TEST_F(AnnotationsTest, ManyInsertsStayInTimeOrder)
{
    COpcHdaItem* item = Declare(L"Temp");
    // i % 10 runs 9 down to 0 ten times over, so ten annotations share each of the ten times and
    // nearly every insert lands before existing ones.
    for (int i = 99; i >= 0; --i)
    {
        ASSERT_EQ(S_OK, Insert(item, BASE + static_cast<ULONGLONG>(i % 10), {L"x"}));
    }
    Read all = ReadAnnotations(item, BASE, BASE + 9);
    ASSERT_EQ(100u, all.times.size());
    for (size_t i = 1; i < all.times.size(); ++i) EXPECT_LE(all.times[i - 1], all.times[i]);
    OPCHDA_ANNOTATION result;
    // The result is left uninitialized because a null item is refused, and nothing in it is looked
    // at afterwards.
    EXPECT_EQ(OPC_E_INVALIDHANDLE, historian.ReadAnnotations(BASE, BASE + 1, nullptr, result));
}

} // namespace
