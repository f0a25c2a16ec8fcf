/*
 * Calls a COM server in another process through the proxy/stub DLL and checks that arguments and
 * results arrive unchanged. The suite registers the DLL, enters the server's executable under its
 * class and launches one server that the tests share. The support header's makers define the test
 * data: a test builds its own expected copy, compares it field by field with what came through the
 * proxy, then frees both. Callbacks go the other way: during Advise the server calls a sink on the
 * test's stack, which checks each delivery and records its number, so the order can be compared
 * afterwards.
 */
#include "MarshalTestSupport.h"

#include "foundation/OpcComPtr.h"

#include <gtest/gtest.h>

#include <vector>

using namespace MarshalTest;

namespace {

// Set-up writes below this key and teardown deletes its whole tree, so both have to build it here.
std::wstring ServerClassKey()
{
    return L"CLSID\\" + GuidText(CLSID_MarshalTestServer);
}

// Handles one-dimensional arrays of doubles only, because the elements are copied into double
// variables. Both bounds are compared, not just the length: an array from 1 to 3 must not come
// back as 0 to 2.
void ExpectSameArray(SAFEARRAY* expected, SAFEARRAY* actual, const std::string& where)
{
    ASSERT_NE(nullptr, actual) << where;
    ASSERT_EQ(1u, SafeArrayGetDim(actual)) << where;
    LONG lower = 0, upper = 0;
    SafeArrayGetLBound(actual, 1, &lower);
    SafeArrayGetUBound(actual, 1, &upper);
    LONG expectedLower = 0, expectedUpper = 0;
    SafeArrayGetLBound(expected, 1, &expectedLower);
    SafeArrayGetUBound(expected, 1, &expectedUpper);
    ASSERT_EQ(expectedLower, lower) << where;
    ASSERT_EQ(expectedUpper, upper) << where;
    // The bounds are inclusive, and an empty array has an upper bound below its lower one, so the
    // loop then does nothing.
    for (LONG i = lower; i <= upper; ++i)
    {
        double want = 0, got = 0;
        SafeArrayGetElement(expected, &i, &want);
        SafeArrayGetElement(actual, &i, &got);
        EXPECT_EQ(want, got) << where << " element " << i;
    }
}

// The types have to agree before a value is read, since vt decides which member of the union is
// valid.
void ExpectSameVariant(const VARIANT& expected, const VARIANT& actual, const std::string& where)
{
    ASSERT_EQ(expected.vt, actual.vt) << where;
    switch (expected.vt)
    {
    case VT_I4: EXPECT_EQ(expected.lVal, actual.lVal) << where; break;
    case VT_R8: EXPECT_EQ(expected.dblVal, actual.dblVal) << where; break;
    case VT_BSTR:
        ASSERT_NE(nullptr, actual.bstrVal) << where;
        EXPECT_STREQ(expected.bstrVal, actual.bstrVal) << where;
        // The string comparison stops at the first null character; the length also catches a BSTR
        // that was cut off at, or differs after, an embedded null.
        EXPECT_EQ(SysStringLen(expected.bstrVal), SysStringLen(actual.bstrVal)) << where;
        break;
    case VT_ARRAY | VT_R8: ExpectSameArray(expected.parray, actual.parray, where); break;
    // A type added to the test data without a comparison here fails instead of passing unchecked.
    default: ADD_FAILURE() << where << ": unexpected type " << expected.vt;
    }
}

// A failed ASSERT ends only this comparison, so callers still get to free their copies. The count
// is asserted because it bounds the loop over both sides' arrays.
void ExpectSameItem(const OPCHDA_ITEM& expected, const OPCHDA_ITEM& actual, const std::string& where)
{
    EXPECT_EQ(expected.hClient, actual.hClient) << where;
    EXPECT_EQ(expected.haAggregate, actual.haAggregate) << where;
    ASSERT_EQ(expected.dwCount, actual.dwCount) << where;
    // With no values the timestamps and values have to arrive as null pointers, not as empty
    // allocations.
    if (expected.dwCount == 0)
    {
        EXPECT_EQ(nullptr, actual.pftTimeStamps) << where;
        EXPECT_EQ(nullptr, actual.pvDataValues) << where;
        return;
    }
    ASSERT_NE(nullptr, actual.pftTimeStamps) << where;
    ASSERT_NE(nullptr, actual.pdwQualities) << where;
    ASSERT_NE(nullptr, actual.pvDataValues) << where;
    for (DWORD i = 0; i < expected.dwCount; ++i)
    {
        const std::string at = where + " value " + std::to_string(i);
        // FILETIME has no comparison operator, so both sides are turned into a single tick count
        // first.
        EXPECT_EQ(ToTicks(expected.pftTimeStamps[i]), ToTicks(actual.pftTimeStamps[i])) << at;
        EXPECT_EQ(expected.pdwQualities[i], actual.pdwQualities[i]) << at;
        ExpectSameVariant(expected.pvDataValues[i], actual.pvDataValues[i], at);
    }
}

// Five arrays run in parallel here, with one entry per value in each, all sized by the one
// dwCount.
void ExpectSameModifiedItem(const OPCHDA_MODIFIEDITEM& want, const OPCHDA_MODIFIEDITEM& got, const std::string& where)
{
    EXPECT_EQ(want.hClient, got.hClient) << where;
    ASSERT_EQ(want.dwCount, got.dwCount) << where;
    for (DWORD i = 0; i < want.dwCount; ++i)
    {
        const std::string at = where + " value " + std::to_string(i);
        EXPECT_EQ(ToTicks(want.pftTimeStamps[i]), ToTicks(got.pftTimeStamps[i])) << at;
        EXPECT_EQ(want.pdwQualities[i], got.pdwQualities[i]) << at;
        ExpectSameVariant(want.pvDataValues[i], got.pvDataValues[i], at);
        EXPECT_EQ(ToTicks(want.pftModificationTime[i]), ToTicks(got.pftModificationTime[i])) << at;
        EXPECT_EQ(want.pEditType[i], got.pEditType[i]) << at;
        // A missing user has to arrive as a null pointer; an empty string in its place would be a
        // different answer.
        if (want.szUser[i] == nullptr)
        {
            EXPECT_EQ(nullptr, got.szUser[i]) << at;
        }
        else
        {
            EXPECT_STREQ(want.szUser[i], got.szUser[i]) << at;
        }
    }
}

// Unlike the users of modified values, both strings of an annotation are required, so a null here
// is a failure.
void ExpectSameAnnotation(const OPCHDA_ANNOTATION& want, const OPCHDA_ANNOTATION& got, const std::string& where)
{
    EXPECT_EQ(want.hClient, got.hClient) << where;
    ASSERT_EQ(want.dwNumValues, got.dwNumValues) << where;
    for (DWORD i = 0; i < want.dwNumValues; ++i)
    {
        const std::string at = where + " annotation " + std::to_string(i);
        EXPECT_EQ(ToTicks(want.ftTimeStamps[i]), ToTicks(got.ftTimeStamps[i])) << at;
        ASSERT_NE(nullptr, got.szAnnotation[i]) << at;
        EXPECT_STREQ(want.szAnnotation[i], got.szAnnotation[i]) << at;
        EXPECT_EQ(ToTicks(want.ftAnnotationTime[i]), ToTicks(got.ftAnnotationTime[i])) << at;
        ASSERT_NE(nullptr, got.szUser[i]) << at;
        EXPECT_STREQ(want.szUser[i], got.szUser[i]) << at;
    }
}

// The values are VARIANTs whose type may differ from one attribute to the next, so the comparison
// goes by each value's own type.
void ExpectSameAttribute(const OPCHDA_ATTRIBUTE& want, const OPCHDA_ATTRIBUTE& got, const std::string& where)
{
    EXPECT_EQ(want.hClient, got.hClient) << where;
    EXPECT_EQ(want.dwAttributeID, got.dwAttributeID) << where;
    ASSERT_EQ(want.dwNumValues, got.dwNumValues) << where;
    for (DWORD i = 0; i < want.dwNumValues; ++i)
    {
        const std::string at = where + " value " + std::to_string(i);
        EXPECT_EQ(ToTicks(want.ftTimeStamps[i]), ToTicks(got.ftTimeStamps[i])) << at;
        ExpectSameVariant(want.vAttributeValues[i], got.vAttributeValues[i], at);
    }
}

// Errors are matched by position, and ErrorOf gives the expected code for each index. The count
// must be ItemCount, also for attributes, which come in the same number.
void ExpectItemErrors(DWORD count, const HRESULT* errors, const std::string& where)
{
    ASSERT_EQ(ItemCount, count) << where;
    for (DWORD i = 0; i < count; ++i)
        EXPECT_EQ(ErrorOf(i), errors[i]) << where << " item " << i;
}

// A client's callback sink: checks every delivery against the test data and
// records the order of the calls.
class CCheckingCallback final : public IOPCHDA_DataCallback
{
public:
    // Holds one number per call in order of arrival: the transaction, or the cancel id for
    // OnCancelComplete.
    std::vector<DWORD> received;

    // COM also asks a sink for interfaces of its own, such as IMarshal. Refusing those with a null
    // pointer and E_NOINTERFACE is what makes it fall back to standard marshaling.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (iid != IID_IUnknown && iid != IID_IOPCHDA_DataCallback)
        {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IOPCHDA_DataCallback*>(this);
        AddRef();
        return S_OK;
    }

    // Lives on the test's stack; the test checks that COM let go of it.
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_references); }
    // Does not delete at zero, because the object is a local variable of the test.
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_references); }
    LONG References() const { return m_references; }

    // The arrays are in-parameters and stay the caller's. The sink's methods free only the
    // expected copies they build themselves.
    STDMETHODIMP OnDataChange(DWORD tx, HRESULT status, DWORD count, OPCHDA_ITEM* items, HRESULT* errors) override
    {
        return CheckItems(tx, DataChangeTransaction, status, count, items, errors);
    }

    STDMETHODIMP OnReadComplete(DWORD tx, HRESULT status, DWORD count, OPCHDA_ITEM* items, HRESULT* errors) override
    {
        return CheckItems(tx, ReadCompleteTransaction, status, count, items, errors);
    }

    STDMETHODIMP OnReadModifiedComplete(DWORD tx, HRESULT status, DWORD count, OPCHDA_MODIFIEDITEM* items,
                                        HRESULT* errors) override
    {
        // The overall status is S_FALSE because the items do not all succeed; the single results
        // are in errors.
        Record(tx, ReadModifiedTransaction, status, S_FALSE);
        ExpectItemErrors(count, errors, "OnReadModifiedComplete");
        for (DWORD i = 0; i < count; ++i)
        {
            OPCHDA_MODIFIEDITEM want = {};
            MakeModifiedItem(i, want);
            ExpectSameModifiedItem(want, items[i], "OnReadModifiedComplete item " + std::to_string(i));
            // FreeModifiedItems frees the array together with its contents, so the struct is first
            // moved into an allocated array of one. From then on owned holds the pointers, and
            // want must not be cleared as well.
            OPCHDA_MODIFIEDITEM* owned = AllocArray<OPCHDA_MODIFIEDITEM>(1);
            *owned = want;
            FreeModifiedItems(owned, 1);
        }
        return S_OK;
    }

    STDMETHODIMP OnReadAttributeComplete(DWORD tx, HRESULT status, OPCHANDLE client, DWORD count,
                                         OPCHDA_ATTRIBUTE* attributes, HRESULT* errors) override
    {
        // The status is S_OK here although the errors array carries the same mixed codes as
        // elsewhere: the two travel independently.
        Record(tx, ReadAttributeTransaction, status, S_OK);
        EXPECT_EQ(AttributeItemClient, client);
        ExpectItemErrors(count, errors, "OnReadAttributeComplete");
        for (DWORD i = 0; i < count; ++i)
        {
            // Allocated even for a single element, as FreeAttributes releases the array along with
            // what it points to.
            OPCHDA_ATTRIBUTE* want = AllocArray<OPCHDA_ATTRIBUTE>(1);
            MakeAttribute(i, *want);
            ExpectSameAttribute(*want, attributes[i], "OnReadAttributeComplete " + std::to_string(i));
            FreeAttributes(want, 1);
        }
        return S_OK;
    }

    STDMETHODIMP OnReadAnnotations(DWORD tx, HRESULT status, DWORD count, OPCHDA_ANNOTATION* annotations,
                                   HRESULT* errors) override
    {
        Record(tx, ReadAnnotationsTransaction, status, S_FALSE);
        ExpectItemErrors(count, errors, "OnReadAnnotations");
        for (DWORD i = 0; i < count; ++i)
        {
            OPCHDA_ANNOTATION want = {};
            MakeAnnotation(i, want);
            ExpectSameAnnotation(want, annotations[i], "OnReadAnnotations item " + std::to_string(i));
            // Frees only what the struct points to, which is why want can live on the stack here.
            ClearAnnotation(want);
        }
        return S_OK;
    }

    STDMETHODIMP OnInsertAnnotations(DWORD tx, HRESULT status, DWORD count, OPCHANDLE* clients,
                                     HRESULT* errors) override
    {
        return CheckConfirmations(tx, InsertAnnotationsTransaction, status, count, clients, errors);
    }

    // The items come as an array of pointers to structs, one level of indirection more than in the
    // other deliveries.
    STDMETHODIMP OnPlayback(DWORD tx, HRESULT status, DWORD count, OPCHDA_ITEM** items, HRESULT* errors) override
    {
        Record(tx, PlaybackTransaction, status, S_FALSE);
        ExpectItemErrors(count, errors, "OnPlayback");
        for (DWORD i = 0; i < count; ++i)
        {
            // Skips the entry after reporting it, since the comparison below dereferences the
            // pointer.
            if (items[i] == nullptr)
            {
                ADD_FAILURE() << "OnPlayback pointer " << i << " is null";
                continue;
            }
            OPCHDA_ITEM* want = AllocArray<OPCHDA_ITEM>(1);
            // The pointers are expected in reverse order, so a stub that ignored them and walked
            // the structs in memory order would be noticed. With three items, pointer 0 leads to
            // item 2, pointer 1 to item 1 and pointer 2 to item 0, while the errors keep their
            // normal order.
            MakeItem(ItemCount - 1 - i, *want);
            ExpectSameItem(*want, *items[i], "OnPlayback pointer " + std::to_string(i));
            FreeItems(want, 1);
        }
        return S_OK;
    }

    STDMETHODIMP OnUpdateComplete(DWORD tx, HRESULT status, DWORD count, OPCHANDLE* clients,
                                  HRESULT* errors) override
    {
        return CheckConfirmations(tx, UpdateCompleteTransaction, status, count, clients, errors);
    }

    STDMETHODIMP OnCancelComplete(DWORD cancelId) override
    {
        // This call has no status or items, only an id, so it enters the list directly instead of
        // through Record.
        received.push_back(cancelId);
        EXPECT_EQ(static_cast<DWORD>(CancelCompleteId), cancelId);
        return S_OK;
    }

private:
    // Stores the number before checking it, so a wrong one still shows up in the recorded order.
    void Record(DWORD tx, DWORD expectedTx, HRESULT status, HRESULT expectedStatus)
    {
        received.push_back(tx);
        EXPECT_EQ(expectedTx, tx);
        EXPECT_EQ(expectedStatus, status) << "transaction " << tx;
    }

    HRESULT CheckItems(DWORD tx, DWORD expectedTx, HRESULT status, DWORD count, OPCHDA_ITEM* items, HRESULT* errors)
    {
        Record(tx, expectedTx, status, S_FALSE);
        ExpectItemErrors(count, errors, "transaction " + std::to_string(tx));
        // The second limit matters when the count is wrong: the ASSERT in ExpectItemErrors leaves
        // only that helper, and the maker must not be asked for an item beyond the test data.
        for (DWORD i = 0; i < count && i < ItemCount; ++i)
        {
            OPCHDA_ITEM* want = AllocArray<OPCHDA_ITEM>(1);
            MakeItem(i, *want);
            ExpectSameItem(*want, items[i], "transaction " + std::to_string(tx) + " item " + std::to_string(i));
            FreeItems(want, 1);
        }
        return S_OK;
    }

    // Serves the two deliveries that confirm edits: they bring client handles and results but no
    // values.
    HRESULT CheckConfirmations(DWORD tx, DWORD expectedTx, HRESULT status, DWORD count, OPCHANDLE* clients,
                               HRESULT* errors)
    {
        Record(tx, expectedTx, status, S_FALSE);
        EXPECT_EQ(ARRAYSIZE(ConfirmedClients), count);
        for (DWORD i = 0; i < count && i < ARRAYSIZE(ConfirmedClients); ++i)
            EXPECT_EQ(ConfirmedClients[i], clients[i]);
        // The first edit succeeds and the second meets existing data, which is why the status is
        // S_FALSE. The check keeps the fixed indexes within an array of another size.
        if (count == 2)
        {
            EXPECT_EQ(S_OK, errors[0]);
            EXPECT_EQ(OPC_E_DATAEXISTS, errors[1]);
        }
        return S_OK;
    }

    // Starts at 1 for the test itself, so a value of 1 at the end means COM holds no reference any
    // more.
    LONG m_references = 1;
};

// One server process for the whole suite: registering the proxy, describing
// the server and launching it is the expensive part.
class MarshalRoundTrip : public ::testing::Test
{
protected:
    // Each step runs only if the one before succeeded, and s_setup keeps the first failure for
    // SetUp to report. The proxy comes first, since without it the server's interfaces cannot
    // cross the process boundary.
    static void SetUpTestSuite()
    {
        s_proxy = new CProxyDll();
        s_setup = s_proxy->Register();
        // WriteDefault returns a Win32 code, which the macro turns into an HRESULT; 0 becomes
        // S_OK. The path is quoted because the directory may contain spaces.
        if (SUCCEEDED(s_setup))
            s_setup = HRESULT_FROM_WIN32(WriteDefault(ServerClassKey() + L"\\LocalServer32",
                                                      L"\"" + BinaryDirectory() + ServerExeName + L"\""));
        if (SUCCEEDED(s_setup))
            s_setup = CoCreateInstance(CLSID_MarshalTestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCHDA_Server,
                                       reinterpret_cast<void**>(s_server.ReleaseAndGetAddressOf()));
    }

    static void TearDownTestSuite()
    {
        // The pointer is static and would otherwise live until the program exits. It is released
        // here while the proxy DLL is still held, before the class key and the DLL object go.
        s_server.Reset();
        DeleteTree(ServerClassKey());
        // The proxy stays registered: other test programs marshal through it at the same time.
        delete s_proxy;
        s_proxy = nullptr;
    }

    void SetUp() override
    {
        // Set-up happens once, but its failure is reported by each test, so none goes on with a
        // null server.
        ASSERT_EQ(S_OK, s_setup) << "proxy registration or server activation failed";
        ASSERT_TRUE(s_server);
    }

    // Fatal assertions need a void function, so a failed query is only noted and an empty pointer
    // returned; callers have to assert on it. T and iid must name the same interface, as the cast
    // hides a mismatch.
    template <class T>
    COpcComPtr<T> Query(REFIID iid)
    {
        COpcComPtr<T> result;
        EXPECT_EQ(S_OK, s_server->QueryInterface(iid, reinterpret_cast<void**>(result.ReleaseAndGetAddressOf())));
        return result;
    }

    static CProxyDll* s_proxy;
    static HRESULT s_setup;
    static COpcComPtr<IOPCHDA_Server> s_server;
};

CProxyDll* MarshalRoundTrip::s_proxy = nullptr;
// Starts as a failure, so a test cannot pass SetUp unless the suite's set-up has really run.
HRESULT MarshalRoundTrip::s_setup = E_FAIL;
COpcComPtr<IOPCHDA_Server> MarshalRoundTrip::s_server;

TEST_F(MarshalRoundTrip, ObjectIsReachedThroughAProxy)
{
    // Only a proxy manager answers IClientSecurity: the object lives in the other process.
    COpcComPtr<IClientSecurity> security;
    EXPECT_EQ(S_OK, s_server->QueryInterface(IID_IClientSecurity,
                                             reinterpret_cast<void**>(security.ReleaseAndGetAddressOf())));
}

TEST_F(MarshalRoundTrip, ReadRawReturnsEveryItemFieldAndError)
{
    COpcComPtr<IOPCHDA_SyncRead> reader = Query<IOPCHDA_SyncRead>(IID_IOPCHDA_SyncRead);
    ASSERT_TRUE(reader);

    // The time text is an in/out argument, so it goes in as a writable copy. StartTimeText must
    // fit the 16 characters including its terminator.
    wchar_t startText[16];
    lstrcpyW(startText, StartTimeText);
    OPCHDA_TIME start = {};
    start.bString = TRUE;
    start.szTime = startText;
    // Left all zero: the server fills in the end time, which is checked below against
    // ResolvedEndTime.
    OPCHDA_TIME end = {};
    OPCHANDLE handles[ItemCount];
    // The method takes a non-const pointer, hence the copy of the constant handles.
    memcpy(handles, ServerHandles, sizeof(handles));

    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    // S_FALSE is a success code, so the output arrays are valid even though some items failed.
    ASSERT_EQ(S_FALSE, reader->ReadRaw(&start, &end, RequestedValues, TRUE, ItemCount, handles, &items, &errors));
    ASSERT_NE(nullptr, items);
    ASSERT_NE(nullptr, errors);

    // In/out times come back.
    EXPECT_TRUE(start.bString);
    ASSERT_NE(nullptr, start.szTime);
    EXPECT_STREQ(StartTimeText, start.szTime);
    EXPECT_EQ(ResolvedEndTime, ToTicks(end.ftTime));
    EXPECT_EQ(nullptr, end.szTime);
    // The proxy may return the text in the caller's buffer or in a new allocation. Only the new
    // one may go to CoTaskMemFree; startText is on the stack.
    if (start.szTime != startText)
        CoTaskMemFree(start.szTime);

    OPCHDA_ITEM* expected = AllocArray<OPCHDA_ITEM>(ItemCount);
    for (DWORD i = 0; i < ItemCount; ++i)
    {
        MakeItem(i, expected[i]);
        const std::string where = "item " + std::to_string(i);
        ExpectSameItem(expected[i], items[i], where);
        EXPECT_EQ(ErrorOf(i), errors[i]) << where;
    }
    // Both arrays are released the same way: the expected one was built with the task allocator's
    // layout that FreeItems takes apart, and the received one now belongs to the client.
    FreeItems(expected, ItemCount);
    FreeItems(items, ItemCount);
    CoTaskMemFree(errors);
}

TEST_F(MarshalRoundTrip, ReadRawRequestArrivesIntact)
{
    // The server refuses anything but the exact request: a wrong handle must reach it as sent.
    COpcComPtr<IOPCHDA_SyncRead> reader = Query<IOPCHDA_SyncRead>(IID_IOPCHDA_SyncRead);
    ASSERT_TRUE(reader);
    OPCHDA_TIME start = {};
    OPCHDA_TIME end = {};
    OPCHANDLE handles[ItemCount] = { 11, 22, 34 };
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    EXPECT_EQ(E_INVALIDARG, reader->ReadRaw(&start, &end, RequestedValues, TRUE, ItemCount, handles, &items, &errors));
    // A failed call hands over no arrays, so there is nothing to free on this path.
    EXPECT_EQ(nullptr, items);
    EXPECT_EQ(nullptr, errors);
}

TEST_F(MarshalRoundTrip, ReadModifiedReturnsEditTypesAndUsers)
{
    COpcComPtr<IOPCHDA_SyncRead> reader = Query<IOPCHDA_SyncRead>(IID_IOPCHDA_SyncRead);
    ASSERT_TRUE(reader);
    OPCHDA_TIME start = {};
    OPCHDA_TIME end = {};
    OPCHANDLE handles[ItemCount];
    memcpy(handles, ServerHandles, sizeof(handles));
    OPCHDA_MODIFIEDITEM* items = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, reader->ReadModified(&start, &end, 0, ItemCount, handles, &items, &errors));
    ASSERT_NE(nullptr, items);

    // The expected items have to come from AllocArray, because FreeModifiedItems below releases
    // the array itself too.
    OPCHDA_MODIFIEDITEM* expected = AllocArray<OPCHDA_MODIFIEDITEM>(ItemCount);
    for (DWORD item = 0; item < ItemCount; ++item)
    {
        MakeModifiedItem(item, expected[item]);
        EXPECT_EQ(ErrorOf(item), errors[item]);
        ExpectSameModifiedItem(expected[item], items[item], "item " + std::to_string(item));
    }
    FreeModifiedItems(expected, ItemCount);
    FreeModifiedItems(items, ItemCount);
    CoTaskMemFree(errors);
}

TEST_F(MarshalRoundTrip, AnnotationsTravelBothWays)
{
    COpcComPtr<IOPCHDA_SyncAnnotations> annotations = Query<IOPCHDA_SyncAnnotations>(IID_IOPCHDA_SyncAnnotations);
    ASSERT_TRUE(annotations);

    OPCHDA_ANNOTATIONCAPABILITIES capabilities = {};
    ASSERT_EQ(S_OK, annotations->QueryCapabilities(&capabilities));
    // The two capabilities are flags combined in one enum value, so this also shows that a value
    // that is no single enumerator gets through.
    EXPECT_EQ(OPCHDA_READANNOTATIONCAP | OPCHDA_INSERTANNOTATIONCAP, capabilities);

    OPCHDA_TIME start = {};
    OPCHDA_TIME end = {};
    OPCHANDLE handles[ItemCount];
    memcpy(handles, ServerHandles, sizeof(handles));
    OPCHDA_ANNOTATION* values = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, annotations->Read(&start, &end, ItemCount, handles, &values, &errors));
    ASSERT_NE(nullptr, values);
    for (DWORD item = 0; item < ItemCount; ++item)
    {
        OPCHDA_ANNOTATION want = {};
        MakeAnnotation(item, want);
        const OPCHDA_ANNOTATION& got = values[item];
        EXPECT_EQ(ErrorOf(item), errors[item]);
        EXPECT_EQ(want.hClient, got.hClient);
        ASSERT_EQ(want.dwNumValues, got.dwNumValues);
        // Compares the same fields as ExpectSameAnnotation, but in the test's own body, where a
        // failed ASSERT ends the whole test.
        for (DWORD i = 0; i < want.dwNumValues; ++i)
        {
            const std::string where = "item " + std::to_string(item) + " annotation " + std::to_string(i);
            EXPECT_EQ(ToTicks(want.ftTimeStamps[i]), ToTicks(got.ftTimeStamps[i])) << where;
            ASSERT_NE(nullptr, got.szAnnotation[i]) << where;
            EXPECT_STREQ(want.szAnnotation[i], got.szAnnotation[i]) << where;
            EXPECT_EQ(ToTicks(want.ftAnnotationTime[i]), ToTicks(got.ftAnnotationTime[i])) << where;
            ASSERT_NE(nullptr, got.szUser[i]) << where;
            EXPECT_STREQ(want.szUser[i], got.szUser[i]) << where;
        }
        ClearAnnotation(want);
    }
    FreeAnnotations(values, ItemCount);
    CoTaskMemFree(errors);

    // The server accepts only exactly what it would have returned for the first item.
    OPCHDA_ANNOTATION insert = {};
    MakeAnnotation(0, insert);
    OPCHANDLE handle = ServerHandles[0];
    FILETIME time = ToFileTime(ResolvedEndTime);
    // The array it pointed to has just been freed; cleared, the variable can show whether Insert
    // supplies a new one.
    errors = nullptr;
    // Now the nested strings travel from client to server. The call gives S_OK because
    // OPC_S_INSERTED is itself a success code.
    ASSERT_EQ(S_OK, annotations->Insert(1, &handle, &time, &insert, &errors));
    ASSERT_NE(nullptr, errors);
    EXPECT_EQ(OPC_S_INSERTED, errors[0]);
    CoTaskMemFree(errors);
    // An in-parameter stays the client's, so its strings are freed here after the call.
    ClearAnnotation(insert);
}

TEST_F(MarshalRoundTrip, CallbacksReachTheClientsSink)
{
    COpcComPtr<IConnectionPointContainer> container =
        Query<IConnectionPointContainer>(IID_IConnectionPointContainer);
    ASSERT_TRUE(container);
    COpcComPtr<IConnectionPoint> point;
    ASSERT_EQ(S_OK, container->FindConnectionPoint(IID_IOPCHDA_DataCallback, point.ReleaseAndGetAddressOf()));

    // The server calls every callback method before Advise returns.
    CCheckingCallback sink;
    DWORD cookie = 0;
    // The sink is called back while this call is still waiting for its answer, so its records are
    // complete once Advise returns.
    ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));
    EXPECT_EQ(S_OK, point->Unadvise(cookie));

    std::vector<DWORD> expected;
    // The ids are consecutive, from DataChangeTransaction to CancelCompleteId, so equality with
    // this list proves both that no call is missing or doubled and that the order is right.
    for (DWORD tx = DataChangeTransaction; tx <= CancelCompleteId; ++tx)
        expected.push_back(tx);
    EXPECT_EQ(expected, sink.received);
    // Ties the id range to the number of callbacks, which the comparison above cannot do, as it
    // builds its list from the same range.
    EXPECT_EQ(CallbackCount, sink.received.size());

    point.Reset();
    container.Reset();
    // Cuts connections the other process may still have to the sink before the stack object goes
    // away, and makes COM drop its references. The count can then be checked at once.
    CoDisconnectObject(&sink, 0);
    EXPECT_EQ(1, sink.References());
}

TEST_F(MarshalRoundTrip, ItemAttributesReturnStringArrays)
{
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* names = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    ASSERT_EQ(S_OK, s_server->GetItemAttributes(&count, &ids, &names, &descriptions, &types));
    // The count bounds the loop over the expected table as well as the four returned arrays, so it
    // has to be right before they are read.
    ASSERT_EQ(AttributeCount, count);
    for (DWORD i = 0; i < count; ++i)
    {
        EXPECT_EQ(Attributes[i].id, ids[i]);
        ASSERT_NE(nullptr, names[i]);
        EXPECT_STREQ(Attributes[i].name, names[i]);
        ASSERT_NE(nullptr, descriptions[i]);
        EXPECT_STREQ(Attributes[i].description, descriptions[i]);
        EXPECT_EQ(Attributes[i].type, types[i]);
        // Each string is an allocation of its own and has to go before the array that holds its
        // pointer.
        CoTaskMemFree(names[i]);
        CoTaskMemFree(descriptions[i]);
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(names);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(types);
}

TEST_F(MarshalRoundTrip, HistorianStatusReturnsSingleTimesAndOptionalStrings)
{
    // Starts at a value other than the expected one, to show that the enum was really written.
    OPCHDA_SERVERSTATUS status = OPCHDA_UP;
    FILETIME* current = nullptr;
    FILETIME* started = nullptr;
    WORD major = 0, minor = 0, build = 0;
    DWORD maxValues = 0;
    LPWSTR statusText = nullptr;
    // A pointer that is neither null nor valid: only if the call writes the null vendor itself
    // does the check below pass. It must not be freed or read before that.
    LPWSTR vendor = reinterpret_cast<LPWSTR>(1);
    ASSERT_EQ(S_OK, s_server->GetHistorianStatus(&status, &current, &started, &major, &minor, &build, &maxValues,
                                                 &statusText, &vendor));
    EXPECT_EQ(OPCHDA_INDETERMINATE, status); // the enum crosses as a 16-bit NDR enum
    ASSERT_NE(nullptr, current);
    ASSERT_NE(nullptr, started);
    EXPECT_EQ(ResolvedEndTime, ToTicks(*current));
    // FILETIME counts units of 100 ns, so 36000000000 of them are 3600 s: the server reports a
    // start one hour before its current time.
    EXPECT_EQ(ResolvedEndTime - 36000000000ULL, ToTicks(*started));
    // Three different numbers, so version fields that swapped places would be noticed.
    EXPECT_EQ(1, major);
    EXPECT_EQ(20, minor);
    EXPECT_EQ(7, build);
    EXPECT_EQ(10000u, maxValues);
    ASSERT_NE(nullptr, statusText);
    EXPECT_STREQ(L"Running", statusText);
    EXPECT_EQ(nullptr, vendor);
    CoTaskMemFree(current);
    CoTaskMemFree(started);
    CoTaskMemFree(statusText);
}

TEST_F(MarshalRoundTrip, CommonReturnsLocalesAndErrorTexts)
{
    COpcComPtr<IOPCCommon> common = Query<IOPCCommon>(IID_IOPCCommon);
    ASSERT_TRUE(common);

    DWORD count = 0;
    LCID* locales = nullptr;
    ASSERT_EQ(S_OK, common->QueryAvailableLocaleIDs(&count, &locales));
    ASSERT_EQ(ARRAYSIZE(AvailableLocales), count);
    for (DWORD i = 0; i < count; ++i)
        EXPECT_EQ(AvailableLocales[i], locales[i]);
    CoTaskMemFree(locales);

    // Neutral English (9) is accepted and read back, German (1031) is refused.
    EXPECT_EQ(S_OK, common->SetLocaleID(9));
    LCID locale = 0;
    EXPECT_EQ(S_OK, common->GetLocaleID(&locale));
    EXPECT_EQ(9u, locale);
    EXPECT_EQ(E_INVALIDARG, common->SetLocaleID(1031));
    // The locale is state of the server that the suite shares. US English is also the language in
    // which the expected error texts below are looked up.
    EXPECT_EQ(S_OK, common->SetLocaleID(1033));

    EXPECT_EQ(S_OK, common->SetClientName(ClientName));
    // The server refuses a name other than the agreed one, so the S_OK above shows that the text
    // arrived whole.
    EXPECT_EQ(E_INVALIDARG, common->SetClientName(L"someone else"));

    // The server finds the text in the proxy/stub DLL that COM loaded into it.
    for (HRESULT code : { OPC_E_INVALIDHANDLE, OPC_S_NODATA, OPC_E_MAXEXCEEDED, OPC_S_UNSUPPORTEDRATE })
    {
        LPWSTR text = nullptr;
        ASSERT_EQ(S_OK, common->GetErrorString(code, &text)) << std::hex << code;
        ASSERT_NE(nullptr, text);
        // One character more than the size passed to FormatMessageW, all zero at first, so the
        // text is terminated in any case.
        wchar_t local[1025] = {};
        // Reads the expected text from this process's own copy of the DLL. Inserts are ignored
        // because no arguments are passed to fill them.
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, s_proxy->Module(),
                       static_cast<DWORD>(code), 1033, local, 1024, nullptr);
        EXPECT_STREQ(local, text);
        CoTaskMemFree(text);
    }
    // Starts non-null, so the null below shows that a failing call clears its output too.
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(E_INVALIDARG, common->GetErrorString(static_cast<HRESULT>(0xC0041010), &text));
    EXPECT_EQ(nullptr, text);
}

} // namespace
