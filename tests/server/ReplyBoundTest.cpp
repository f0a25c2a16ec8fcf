// The bound on one reply and on the annotation store: no request makes the
// server build an answer larger than it can hand over, and no client fills the
// process's memory with annotations.
#include "server/OpcHdaReplyBound.h"
#include "server/ServerTestSupport.h"

#include <algorithm>
#include <functional>
#include <string>

namespace
{

using namespace ServerTest;

// ---- the budget itself --------------------------------------------------------

// An entry of count VT_BSTR values of the given length, as a read would fill it.
OPCHDA_ITEM StringEntry(DWORD count, size_t length)
{
    OPCHDA_ITEM entry = {};
    entry.dwCount = count;
    entry.pftTimeStamps = AllocateZeroedArray<FILETIME>(count);
    entry.pdwQualities = AllocateZeroedArray<DWORD>(count);
    entry.pvDataValues = AllocateZeroedArray<VARIANT>(count);
    // Each value gets its own BSTR copy of this text, so cutting one value cannot touch the string
    // of another.
    const std::wstring text(length, L'x');
    for (DWORD i = 0; i < count; ++i)
    {
        entry.pvDataValues[i].vt = VT_BSTR;
        entry.pvDataValues[i].bstrVal = ::SysAllocString(text.c_str());
    }
    return entry;
}

TEST(ReplyBudgetTest, KeepCutsTheEntryThatReachesTheBound)
{
    // A string of n characters costs 2n + 2 bytes.
    struct Case
    {
        const char* name;
        DWORD maxValues;
        ULONGLONG maxBytes;
        DWORD values;
        size_t length;
        DWORD kept;
    };
    // Strings of 9 characters cost 2 * 9 + 2 = 20 bytes each. Four take 80 and fit into 1000; with
    // 50 bytes two take 40 and a third would reach 60, so 2 are kept; with 10 not even the first
    // fits. In the second case the bytes would do, but the limit of 3 values cuts the entry.
    const Case cases[] = {
        {"everything fits", 10, 1000, 4, 9, 4},
        {"values run out", 3, 1000, 4, 9, 3},
        {"bytes run out", 10, 50, 4, 9, 2},
        {"the first value is too large", 10, 10, 4, 9, 0},
    };
    for (const Case& c : cases)
    {
        COpcHdaReplyBudget budget(c.maxValues, c.maxBytes);
        OPCHDA_ITEM entry = StringEntry(c.values, c.length);
        // Keep returns true just when the whole entry stays, and Overflowed must say the opposite.
        // The entry's own count is lowered in place, so the reply carries what was kept.
        EXPECT_EQ(c.kept == c.values, budget.Keep(entry)) << c.name;
        EXPECT_EQ(c.kept, entry.dwCount) << c.name;
        EXPECT_EQ(c.kept != c.values, budget.Overflowed()) << c.name;
        // A cut entry is spent: nothing more is admitted after it.
        if (c.kept != c.values)
        {
            EXPECT_EQ(0u, budget.RawLimit(5, 10000)) << c.name;
        }
        // An entry cut to nothing must also lose its value array, not just have its count set to
        // 0.
        if (c.kept == 0)
        {
            EXPECT_EQ(nullptr, entry.pvDataValues) << c.name;
        }
        // Runs for each case, also after Keep has already emptied the entry, so cutting to 0 has
        // to accept an entry whose value array is null.
        OpcHdaCutEntry(entry, 0);
    }
}

TEST(ReplyBudgetTest, PayloadCountsStringsInsideArrays)
{
    // Element 1 is left null on purpose: it costs its pointer but no characters. In a 64-bit
    // process the sum below is 3 * 8 + 10 + 6 = 40 bytes.
    SAFEARRAY* array = ::SafeArrayCreateVector(VT_BSTR, 0, 3);
    ASSERT_NE(nullptr, array);
    BSTR* texts = static_cast<BSTR*>(array->pvData);
    texts[0] = ::SysAllocString(L"abcd");
    texts[2] = ::SysAllocString(L"ef");
    VARIANT value;
    value.vt = VT_ARRAY | VT_BSTR;
    // From here the VARIANT owns the array, and VariantClear frees it together with its strings.
    value.parray = array;
    // Three pointers, then 4 + 1 and 2 + 1 characters.
    EXPECT_EQ(3 * sizeof(BSTR) + 10 + 6, COpcHdaReplyBudget::PayloadBytes(value));
    ::VariantClear(&value);

    VARIANT number;
    number.vt = VT_R8;
    number.dblVal = 1.0;
    // A double is stored inside the VARIANT itself, so it adds nothing to the payload.
    EXPECT_EQ(0u, COpcHdaReplyBudget::PayloadBytes(number));
}

// ---- reads against the bound ----------------------------------------------------

class ReplyBoundTest : public ServerFixture
{
protected:
    // Host item 3, "Plant/Dense": count values one second apart from BASE.
    std::vector<OPCHANDLE> DenseHandles(DWORD values, DWORD handles)
    {
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // that returns one.
        EXPECT_NE(nullptr, historian->CreateItem(L"Plant/Dense", 3));
        std::vector<HistorianTest::HostRecord>& series = host.values[3];
        for (DWORD i = 0; i < values; ++i) series.push_back({GOOD, BASE + i * SECOND, static_cast<double>(i)});
        // The same item is opened many times, so a small host series can be multiplied into a
        // large reply: 150 handles on 7000 values ask for 1.05 million.
        return client.Handles(std::vector<const WCHAR*>(handles, L"Plant/Dense"));
    }
};

TEST_F(ReplyBoundTest, ARawReadPastTheBoundIsCutWithMoreData)
{
    // 150 items of 7000 values would be 1.05 million: the 143rd is cut at what
    // is left, the later ones stay empty without asking the host. A read with
    // only a start ends at its limit by itself, so the cut item must still
    // tell that it was cut.
    const DWORD perItem = 7000, items = 150;
    std::vector<OPCHANDLE> request = DenseHandles(perItem, items);
    struct Case
    {
        const char* name;
        OPCHDA_TIME end;
        DWORD numValues;
    };
    const Case cases[] = {
        {"a closed range without a limit", AbsoluteTime(BASE + perItem * SECOND), 0},
        {"only a start and a limit", InvalidTime(), perItem},
    };
    for (Case c : cases)
    {
        OPCHDA_TIME start = AbsoluteTime(BASE);
        OPCHDA_ITEM* results = nullptr;
        HRESULT* errors = nullptr;
        host.valueRequests.clear();
        ASSERT_EQ(S_FALSE, client.read->ReadRaw(&start, &c.end, c.numValues, FALSE, items, request.data(), &results,
                                                &errors))
            << c.name;

        const DWORD full = OPCHDA_MAX_REPLY_VALUES / perItem;
        ULONGLONG total = 0;
        for (DWORD i = 0; i < items; ++i)
        {
            total += results[i].dwCount;
            EXPECT_EQ(static_cast<OPCHANDLE>(100 + i), results[i].hClient) << c.name << i;
            if (i < full)
            {
                EXPECT_EQ(S_OK, errors[i]) << c.name << i;
                EXPECT_EQ(perItem, results[i].dwCount) << c.name << i;
                continue;
            }
            EXPECT_EQ(OPC_S_MOREDATA, errors[i]) << c.name << i;
            EXPECT_EQ(i == full ? OPCHDA_MAX_REPLY_VALUES % perItem : 0u, results[i].dwCount) << c.name << i;
        }
        EXPECT_EQ(OPCHDA_MAX_REPLY_VALUES, total) << c.name;
        // Every item read starts asking at the range's start (and may go on from its last value).
        const auto reads = std::count_if(host.valueRequests.begin(), host.valueRequests.end(),
                                         [](const HistorianTest::FakeHost::Request& r) { return r.start == BASE; });
        EXPECT_EQ(full + 1u, static_cast<DWORD>(reads)) << c.name;

        // The cut item goes on from its last timestamp, as any continued raw read.
        const OPCHDA_ITEM& cut = results[full];
        EXPECT_EQ(BASE + (cut.dwCount - 1) * SECOND, Ticks(cut.pftTimeStamps[cut.dwCount - 1])) << c.name;
        FreeResults(results, items, errors);
    }
}

TEST_F(ReplyBoundTest, ReadsThatCannotBeCutAreRefusedWhole)
{
    std::vector<OPCHANDLE> request = DenseHandles(10, 101);
    // The attribute history is filled for real, as its length cannot be worked out from the
    // request alone; attributesEnd below covers all 20000 records.
    for (DWORD i = 0; i < 20000; ++i) host.attributes[3].push_back({OPCHDA_DESCRIPTION, BASE + i * SECOND, 1.0});
    std::vector<OPCHANDLE> tooManyEntries(OPCHDA_MAX_REPLY_ENTRIES + 1, request[0]);
    std::vector<DWORD> aggregates(101, OPCHDA_AVERAGE);
    std::vector<FILETIME> instants(10000, ToFileTime(BASE));
    std::vector<DWORD> descriptions(51, OPCHDA_DESCRIPTION);
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + 10000 * SECOND);
    OPCHDA_TIME attributesEnd = AbsoluteTime(BASE + 20000 * SECOND);

    struct Case
    {
        const char* name;
        // Results pass as void** so that one table can hold calls with different result types. The
        // lambdas capture the locals above by reference, which outlive the table.
        std::function<HRESULT(void** results, HRESULT** errors)> call;
    };
    // The first three ask for just over a million values: 101 * 10000 = 1.01 million twice, and 51
    // * 20000 = 1.02 million. The raw read wants at most one value per entry and is refused for
    // its number of entries alone.
    const Case cases[] = {
        {"processed: 101 items of 10000 intervals",
         [&](void** results, HRESULT** errors) {
             return client.read->ReadProcessed(&start, &end, ToFileTime(SECOND), 101, request.data(),
                                               aggregates.data(), reinterpret_cast<OPCHDA_ITEM**>(results), errors);
         }},
        {"at time: 101 items of 10000 timestamps",
         [&](void** results, HRESULT** errors) {
             return client.read->ReadAtTime(10000, instants.data(), 101, request.data(),
                                            reinterpret_cast<OPCHDA_ITEM**>(results), errors);
         }},
        {"attributes: 51 histories of 20000 values",
         [&](void** results, HRESULT** errors) {
             return client.read->ReadAttribute(&start, &attributesEnd, request[0], 51, descriptions.data(),
                                               reinterpret_cast<OPCHDA_ATTRIBUTE**>(results), errors);
         }},
        {"raw: more entries than a reply holds",
         [&](void** results, HRESULT** errors) {
             return client.read->ReadRaw(&start, &end, 1, FALSE, static_cast<DWORD>(tooManyEntries.size()),
                                         tooManyEntries.data(), reinterpret_cast<OPCHDA_ITEM**>(results), errors);
         }},
    };
    for (const Case& c : cases)
    {
        void* results = Untouched<void>();
        HRESULT* errors = Untouched<HRESULT>();
        // The refusal is the result of the call, not a code per entry, so both out pointers have
        // to be null and the caller has nothing to free.
        EXPECT_EQ(OPC_E_MAXEXCEEDED, c.call(&results, &errors)) << c.name;
        EXPECT_EQ(nullptr, results) << c.name;
        EXPECT_EQ(nullptr, errors) << c.name;
    }
    // The fixed shapes were refused before the host was asked for values.
    EXPECT_TRUE(host.valueRequests.empty());
}

// ---- the annotation store ---------------------------------------------------------

class AnnotationStoreTest : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        // The count is static and so shared by all tests of the process. Leftovers would shift the
        // point at which the store is full, so the test stops here rather than fail later for a
        // puzzling reason.
        ASSERT_EQ(0, COpcHdaItem::GetStoredAnnotationCount()) << "annotations left from an earlier test";
    }

    // Inserts, per handle, count annotations of the given text and user.
    std::vector<HRESULT> Insert(const std::vector<OPCHANDLE>& handles, DWORD count, const std::wstring& text,
                                const std::wstring& user = L"alice")
    {
        // Every entry points at the same caller's text. The store has to copy it, as later reads
        // come after these vectors are gone.
        std::vector<LPWSTR> texts(count, const_cast<LPWSTR>(text.c_str()));
        std::vector<LPWSTR> users(count, const_cast<LPWSTR>(user.c_str()));
        std::vector<FILETIME> madeAt(count, ToFileTime(BASE + HOUR));
        OPCHDA_ANNOTATION annotation = {};
        annotation.dwNumValues = count;
        annotation.szAnnotation = texts.data();
        annotation.ftAnnotationTime = madeAt.data();
        annotation.szUser = users.data();
        std::vector<OPCHDA_ANNOTATION> annotations(handles.size(), annotation);
        // One minute after BASE, which puts every annotation inside the BASE to BASE + HOUR range
        // that the read test uses.
        std::vector<FILETIME> timestamps(handles.size(), ToFileTime(BASE + MINUTE));

        HRESULT* errors = nullptr;
        HRESULT result = client.annotations->Insert(static_cast<DWORD>(handles.size()),
                                                    const_cast<OPCHANDLE*>(handles.data()), timestamps.data(),
                                                    annotations.data(), &errors);
        // Expects a call that answers with one code per handle. The codes are copied out before
        // the server's array is freed.
        std::vector<HRESULT> codes(errors, errors + handles.size());
        ::CoTaskMemFree(errors);
        bool anyFailed = false;
        for (HRESULT code : codes) anyFailed = anyFailed || FAILED(code);
        // One failed handle turns the whole result into S_FALSE, while the other handles are still
        // served.
        EXPECT_EQ(anyFailed ? S_FALSE : S_OK, result);
        return codes;
    }

    // The item must exist, because the pointer found is used directly.
    DWORD CountOf(const WCHAR* itemId) { return historian->FindItem(COpcSharedString(itemId))->GetAnnotationCount(); }

    // Opens handles on Plant/A0 .. Plant/A<n-1>, new items.
    std::vector<OPCHANDLE> ManyItems(DWORD n)
    {
        std::vector<std::wstring> ids;
        for (DWORD i = 0; i < n; ++i)
        {
            ids.push_back(L"Plant/A" + std::to_wstring(i));
            EXPECT_NE(nullptr, historian->CreateItem(ids.back().c_str(), 10 + i));
        }
        // The pointers are taken in a second pass, once ids has stopped growing. Growth moves the
        // strings, and a short string keeps its characters inside the object, so earlier pointers
        // would dangle.
        std::vector<const WCHAR*> names;
        for (const std::wstring& id : ids) names.push_back(id.c_str());
        return client.Handles(names);
    }
};

TEST_F(AnnotationStoreTest, TextsLongerThanTheirBoundAreRefusedPerItem)
{
    const std::wstring longest(OPCHDA_MAX_ANNOTATION_TEXT, L't');
    const std::wstring longestUser(OPCHDA_MAX_ANNOTATION_USER, L'u');
    struct Case
    {
        const char* name;
        std::wstring text;
        std::wstring user;
        HRESULT code;
    };
    const Case cases[] = {
        {"text at its bound", longest, L"alice", S_OK},
        {"text past its bound", longest + L"t", L"alice", OPC_E_MAXEXCEEDED},
        {"user at its bound", L"note", longestUser, S_OK},
        {"user past its bound", L"note", longestUser + L"u", OPC_E_MAXEXCEEDED},
    };
    std::vector<OPCHANDLE> both = client.Handles({L"Plant/Temp", L"Plant/Flow"});
    DWORD stored = 0;
    for (const Case& c : cases)
    {
        // Refused on the first item; the second, with a short text, is stored all the same.
        std::vector<HRESULT> codes = Insert({both[0]}, 2, c.text, c.user);
        EXPECT_EQ(c.code, codes[0]) << c.name;
        // Accepted calls add two annotations and refused ones add none, so the expected count runs
        // 2, 2, 4, 4.
        stored += c.code == S_OK ? 2 : 0;
        EXPECT_EQ(stored, CountOf(L"Plant/Temp")) << c.name << ": a refused call stores nothing";
    }
}

TEST_F(AnnotationStoreTest, AFullItemAndAFullStoreRefuseWholeCalls)
{
    // One item to its bound: a call that would pass it stores none of its values.
    std::vector<OPCHANDLE> temp = client.Handles({L"Plant/Temp"});
    // One place is left free. The call with 2 would end one past the bound and stores neither; the
    // call with 1 then lands exactly on the bound and is accepted.
    EXPECT_EQ(S_OK, Insert(temp, OPCHDA_MAX_ANNOTATIONS_PER_ITEM - 1, L"n")[0]);
    EXPECT_EQ(OPC_E_MAXEXCEEDED, Insert(temp, 2, L"n")[0]);
    EXPECT_EQ(OPCHDA_MAX_ANNOTATIONS_PER_ITEM - 1, CountOf(L"Plant/Temp"));
    EXPECT_EQ(S_OK, Insert(temp, 1, L"n")[0]);

    // The store to its bound across items; the next item is refused, its neighbours are not.
    const DWORD perItem = OPCHDA_MAX_ANNOTATIONS_PER_ITEM;
    // Plant/Temp is already full, hence the minus one. With room for ten full items, others is 9:
    // Plant/A0 to Plant/A8 fill the store and Plant/A9 is the item left over. The name Plant/A9
    // below depends on that ratio, so a change to either bound needs a look here.
    const DWORD others = OPCHDA_MAX_ANNOTATIONS_STORED / perItem - 1;
    std::vector<OPCHANDLE> many = ManyItems(others + 1);
    std::vector<OPCHANDLE> filling(many.begin(), many.end() - 1);
    for (HRESULT code : Insert(filling, perItem, L"n")) EXPECT_EQ(S_OK, code);
    EXPECT_EQ(OPCHDA_MAX_ANNOTATIONS_STORED, COpcHdaItem::GetStoredAnnotationCount());
    // This item is still empty, so the refusal can come only from the bound on the whole store.
    EXPECT_EQ(OPC_E_MAXEXCEEDED, Insert({many.back()}, 1, L"n")[0]);
    EXPECT_EQ(0u, CountOf(L"Plant/A9"));

    // Stopping the historian gives the store's places back.
    client.Reset();
    factory->Release();
    factory = nullptr;
    EXPECT_EQ(0, COpcHdaItem::GetStoredAnnotationCount());
    // The fixture's factory and client are replaced, so that they are not left empty after the
    // count was checked with nobody connected.
    factory = new COpcClassFactory(entry);
    client = Connect();
}

TEST_F(AnnotationStoreTest, AnAnnotationReadPastTheReplyBoundFailsWhole)
{
    // 1000 texts of 1024 characters: about 2 MB per item, so 20 handles on it pass 32 MB.
    std::vector<OPCHANDLE> temp = client.Handles({L"Plant/Temp"});
    ASSERT_EQ(S_OK, Insert(temp, OPCHDA_MAX_ANNOTATIONS_PER_ITEM, std::wstring(OPCHDA_MAX_ANNOTATION_TEXT, L'z'))[0]);
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);

    // Each text takes 2 * 1025 = 2050 bytes, so ten handles come to about 20.5 million bytes and
    // pass, while twenty come to about 41 million and go over the bound.
    std::vector<OPCHANDLE> ten(10, temp[0]);
    OPCHDA_ANNOTATION* results = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, client.annotations->Read(&start, &end, 10, ten.data(), &results, &errors));
    EXPECT_EQ(OPCHDA_MAX_ANNOTATIONS_PER_ITEM, results[9].dwNumValues);
    FreeResults(results, 10, errors);

    std::vector<OPCHANDLE> twenty(20, temp[0]);
    results = Untouched<OPCHDA_ANNOTATION>();
    errors = Untouched<HRESULT>();
    // Created after the inserts and the good read, so it sees just the refused one, which must
    // free whatever it had built by itself.
    CTaskMemoryCheck memory;
    EXPECT_EQ(OPC_E_MAXEXCEEDED, client.annotations->Read(&start, &end, 20, twenty.data(), &results, &errors));
    EXPECT_EQ(nullptr, results);
    EXPECT_EQ(nullptr, errors);
    EXPECT_EQ(0u, memory.Outstanding()) << memory.Describe();
}

} // namespace
