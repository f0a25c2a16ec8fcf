// Asynchronous updates and annotations out of process: each request's one
// callback carries the client handles of the known items in request order
// and the codes the synchronous call gives, and its status follows them.
#include "AsyncTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace OpcAsyncTest;

namespace {

// The tests rely on the host never having issued this value: each request that passes it expects
// OPC_E_INVALIDHANDLE in that position.
const OPCHANDLE kUnknownHandle = 0x7A7A7A7A;

// A fatal assertion in SetUp makes GoogleTest skip the test body, so no test tries to reach a host
// that could not be registered.
class AsyncEditTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(HostRegistered()) << "the proxy or the host could not be registered"; }
};

// The values of an edit: one per requested item.
struct CEditValues
{
    // Every item gets the same edit, 42.5 with good quality at T0 + 7 s, so any difference between
    // the result codes comes from the items and not from the data.
    explicit CEditValues(size_t count) : values(count), qualities(count, OPC_QUALITY_GOOD), times(count, Ft(T0 + 7 * kSecond))
    {
        for (VARIANT& value : values)
        {
            VariantInit(&value);
            V_VT(&value) = VT_R8;
            V_R8(&value) = 42.5;
        }
    }
    // VT_R8 keeps its value inside the VARIANT, so the vector can drop the elements without
    // VariantClear. A string or array value would need clearing.
    std::vector<VARIANT> values;
    std::vector<DWORD> qualities;
    std::vector<FILETIME> times;
};

// Pairs the two forms of one edit so that a single loop can check them all. The handles are passed
// by non-const reference because the COM methods take a plain OPCHANDLE pointer.
struct EditCase
{
    const char* name;
    std::function<HRESULT(IOPCHDA_SyncUpdate*, std::vector<OPCHANDLE>&, HRESULT**)> sync;
    // Takes the transaction id and gives back the cancel id and one code per requested handle.
    // Those codes only say whether the handle was accepted; the outcome of the edit comes with the
    // callback.
    std::function<HRESULT(IOPCHDA_AsyncUpdate*, DWORD, std::vector<OPCHANDLE>&, DWORD*, HRESULT**)> async;
};

} // namespace

// Each case runs the synchronous edit on the two known items first, then the asynchronous one on
// the same items with an unknown handle between them. Both write to or delete the same times, so
// the comparison needs the host to answer the repeated edit with the code it gave the first time.
TEST_F(AsyncEditTest, EachEditCallsBackOnceWithTheKnownItemsAndTheSynchronousCodes)
{
    const EditCase cases[] = {
        {"insert",
         [](IOPCHDA_SyncUpdate* u, std::vector<OPCHANDLE>& h, HRESULT** e) {
             CEditValues v(h.size());
             return u->Insert(static_cast<DWORD>(h.size()), h.data(), v.times.data(), v.values.data(), v.qualities.data(), e);
         },
         [](IOPCHDA_AsyncUpdate* u, DWORD id, std::vector<OPCHANDLE>& h, DWORD* c, HRESULT** e) {
             // These arrays end with the lambda, while the edit may run later. That works because
             // the proxy marshals input arrays during the call.
             CEditValues v(h.size());
             return u->Insert(id, static_cast<DWORD>(h.size()), h.data(), v.times.data(), v.values.data(),
                              v.qualities.data(), c, e);
         }},
        {"replace",
         [](IOPCHDA_SyncUpdate* u, std::vector<OPCHANDLE>& h, HRESULT** e) {
             CEditValues v(h.size());
             return u->Replace(static_cast<DWORD>(h.size()), h.data(), v.times.data(), v.values.data(), v.qualities.data(), e);
         },
         [](IOPCHDA_AsyncUpdate* u, DWORD id, std::vector<OPCHANDLE>& h, DWORD* c, HRESULT** e) {
             CEditValues v(h.size());
             return u->Replace(id, static_cast<DWORD>(h.size()), h.data(), v.times.data(), v.values.data(),
                               v.qualities.data(), c, e);
         }},
        {"insert-replace",
         [](IOPCHDA_SyncUpdate* u, std::vector<OPCHANDLE>& h, HRESULT** e) {
             CEditValues v(h.size());
             return u->InsertReplace(static_cast<DWORD>(h.size()), h.data(), v.times.data(), v.values.data(),
                                     v.qualities.data(), e);
         },
         [](IOPCHDA_AsyncUpdate* u, DWORD id, std::vector<OPCHANDLE>& h, DWORD* c, HRESULT** e) {
             CEditValues v(h.size());
             return u->InsertReplace(id, static_cast<DWORD>(h.size()), h.data(), v.times.data(), v.values.data(),
                                     v.qualities.data(), c, e);
         }},
        {"delete at time",
         [](IOPCHDA_SyncUpdate* u, std::vector<OPCHANDLE>& h, HRESULT** e) {
             CEditValues v(h.size());
             // Only the timestamps of v are used. They are the T0 + 7 s that the three cases
             // before this one wrote to.
             return u->DeleteAtTime(static_cast<DWORD>(h.size()), h.data(), v.times.data(), e);
         },
         [](IOPCHDA_AsyncUpdate* u, DWORD id, std::vector<OPCHANDLE>& h, DWORD* c, HRESULT** e) {
             CEditValues v(h.size());
             return u->DeleteAtTime(id, static_cast<DWORD>(h.size()), h.data(), v.times.data(), c, e);
         }},
        {"delete raw",
         [](IOPCHDA_SyncUpdate* u, std::vector<OPCHANDLE>& h, HRESULT** e) {
             // The server may write the resolved times back into start and end, so each call
             // builds its own pair. The 20 s range covers the edits at T0 + 7 s.
             OPCHDA_TIME start = At(T0), end = At(T0 + 20 * kSecond);
             return u->DeleteRaw(&start, &end, static_cast<DWORD>(h.size()), h.data(), e);
         },
         [](IOPCHDA_AsyncUpdate* u, DWORD id, std::vector<OPCHANDLE>& h, DWORD* c, HRESULT** e) {
             OPCHDA_TIME start = At(T0), end = At(T0 + 20 * kSecond);
             return u->DeleteRaw(id, &start, &end, static_cast<DWORD>(h.size()), h.data(), c, e);
         }},
    };

    CAsyncSession session;
    ASSERT_EQ(S_OK, session.Connected());
    auto update = session.Query<IOPCHDA_AsyncUpdate>(IID_IOPCHDA_AsyncUpdate);
    auto syncUpdate = session.Query<IOPCHDA_SyncUpdate>(IID_IOPCHDA_SyncUpdate);
    ASSERT_TRUE(update);
    ASSERT_TRUE(syncUpdate);
    OPCHDA_UPDATECAPABILITIES capabilities = {}, syncCapabilities = {};
    ASSERT_EQ(S_OK, update->QueryCapabilities(&capabilities));
    ASSERT_EQ(S_OK, syncUpdate->QueryCapabilities(&syncCapabilities));
    // Both interfaces must describe the same update handler, so their capability masks have to be
    // equal.
    EXPECT_EQ(syncCapabilities, capabilities);
    EXPECT_NE(0, capabilities & OPCHDA_INSERTCAP) << "the host has an update handler";

    // The unknown handle sits in the middle on purpose: client handle 33 is third in the request
    // but must be second in the callback, which shows that the results are compacted and not
    // merely cut short.
    std::vector<OPCHANDLE> handles = {session.Handle(L"Async.Small.1", 31), kUnknownHandle,
                                      session.Handle(L"Async.ReadOnly", 33)};
    // Keeps the request order, so index i here is also index i in the callback.
    std::vector<OPCHANDLE> known = {handles[0], handles[2]};
    // Incremented before each use, so the five cases run as 301 to 305 and their records in the
    // shared sink stay apart.
    DWORD transactionId = 300;
    for (const EditCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        COpcTaskArray<HRESULT> expected;
        // SUCCEEDED and not S_OK, because the read-only item fails and a partly failed call
        // answers with another success code.
        ASSERT_TRUE(SUCCEEDED(c.sync(syncUpdate.Get(), known, expected.Out())));
        // The out pointer carries no length, so the count is set by hand before the elements are
        // read.
        expected.SetCount(2);
        EXPECT_EQ(E_ACCESSDENIED, expected[1]) << "the host refuses edits of the read-only item";

        DWORD cancelId = 0;
        COpcTaskArray<HRESULT> errors;
        // S_FALSE because one of the three handles is unknown; the other two are still queued.
        ASSERT_EQ(S_FALSE, c.async(update.Get(), ++transactionId, handles, &cancelId, errors.Out()));
        errors.SetCount(3);
        EXPECT_NE(0u, cancelId);
        EXPECT_EQ(S_OK, errors[0]);
        EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
        // The read-only item is accepted here. Its E_ACCESSDENIED appears only in the callback, as
        // errors[1] after compaction.
        EXPECT_EQ(S_OK, errors[2]);

        ASSERT_TRUE(session.WaitForEnd(transactionId));
        Records records = session.Sink().Take(transactionId);
        ASSERT_EQ(1u, records.size());
        const COpcCallbackRecord& callback = *records[0];
        EXPECT_EQ(Kind::UpdateComplete, callback.summary.kind);
        // Fatal, because the checks below index two elements.
        ASSERT_EQ(2u, callback.summary.count);
        EXPECT_EQ(S_FALSE, callback.summary.status) << "an item's edit failed";
        EXPECT_EQ(31u, callback.clientHandles[0]);
        EXPECT_EQ(33u, callback.clientHandles[1]);
        EXPECT_EQ(expected[0], callback.errors[0]);
        EXPECT_EQ(expected[1], callback.errors[1]);
    }
}

// The steps build on each other: the asynchronous insert leaves the annotation that both the
// asynchronous and the synchronous read then look for.
TEST_F(AsyncEditTest, AnAnnotationInsertedAsynchronouslyIsReadBackAsynchronously)
{
    CAsyncSession session;
    ASSERT_EQ(S_OK, session.Connected());
    auto annotations = session.Query<IOPCHDA_AsyncAnnotations>(IID_IOPCHDA_AsyncAnnotations);
    auto syncAnnotations = session.Query<IOPCHDA_SyncAnnotations>(IID_IOPCHDA_SyncAnnotations);
    ASSERT_TRUE(annotations);
    ASSERT_TRUE(syncAnnotations);
    OPCHDA_ANNOTATIONCAPABILITIES capabilities = {};
    ASSERT_EQ(S_OK, annotations->QueryCapabilities(&capabilities));
    // The mask keeps the two lowest bits, read and insert. Both must be set, and higher bits are
    // ignored.
    EXPECT_EQ(OPCHDA_READANNOTATIONCAP | OPCHDA_INSERTANNOTATIONCAP, capabilities & 3);

    OPCHANDLE handles[] = {session.Handle(L"Async.Small.2", 41), kUnknownHandle};
    FILETIME stamped[] = {Ft(T0 + 3 * kSecond), Ft(T0 + 3 * kSecond)};
    FILETIME entered = Ft(T0 + 3600 * kSecond);
    // The structure wants non-const strings, but the literals must not be written to. They are
    // used for input only.
    LPWSTR text = const_cast<LPWSTR>(L"Pump serviced");
    LPWSTR user = const_cast<LPWSTR>(L"tester");
    OPCHDA_ANNOTATION annotation = {};
    annotation.hClient = 41;
    // With a count of one, the address of a single local serves as each array.
    annotation.dwNumValues = 1;
    annotation.ftTimeStamps = &stamped[0];
    annotation.szAnnotation = &text;
    annotation.ftAnnotationTime = &entered;
    annotation.szUser = &user;
    // Both copies share the same pointers, which is fine for input that nobody frees.
    OPCHDA_ANNOTATION given[] = {annotation, annotation};

    DWORD cancelId = 0;
    COpcTaskArray<HRESULT> errors;
    ASSERT_EQ(S_FALSE, annotations->Insert(51, 2, handles, stamped, given, &cancelId, errors.Out()));
    errors.SetCount(2);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    ASSERT_TRUE(session.WaitForEnd(51));
    Records inserted = session.Sink().Take(51);
    ASSERT_EQ(1u, inserted.size());
    EXPECT_EQ(Kind::InsertAnnotations, inserted[0]->summary.kind);
    ASSERT_EQ(1u, inserted[0]->summary.count);
    // S_OK although the request answered S_FALSE: the unknown handle was reported there and does
    // not count in the callback's status.
    EXPECT_EQ(S_OK, inserted[0]->summary.status);
    EXPECT_EQ(41u, inserted[0]->clientHandles[0]);
    EXPECT_EQ(S_OK, inserted[0]->errors[0]);

    // The range covers the stamp at T0 + 3 s but not the entry time at T0 + 3600 s, so the
    // annotation can only be found by its stamp.
    OPCHDA_TIME start = At(T0), end = At(T0 + 40 * kSecond);
    ASSERT_EQ(S_FALSE, annotations->Read(52, &start, &end, 2, handles, &cancelId, errors.Out()));
    ASSERT_TRUE(session.WaitForEnd(52));
    Records read = session.Sink().Take(52);
    ASSERT_EQ(1u, read.size());
    const COpcCallbackRecord& callback = *read[0];
    EXPECT_EQ(Kind::ReadAnnotations, callback.summary.kind);
    ASSERT_EQ(1u, callback.summary.count);
    EXPECT_EQ(S_OK, callback.summary.status);
    const OPCHDA_ANNOTATION& found = callback.annotations[0];
    EXPECT_EQ(41u, found.hClient);
    // Exactly one, so an annotation left at this item by something else would also fail the test.
    ASSERT_EQ(1u, found.dwNumValues);
    EXPECT_EQ(T0 + 3 * kSecond, Ticks(found.ftTimeStamps[0]));
    // The std::wstring makes this compare the text; two bare pointers would compare addresses.
    EXPECT_EQ(std::wstring(L"Pump serviced"), found.szAnnotation[0]);
    EXPECT_EQ(std::wstring(L"tester"), found.szUser[0]);

    // The synchronous read finds the same one.
    COpcTaskArray<OPCHDA_ANNOTATION> synchronous;
    COpcTaskArray<HRESULT> syncErrors;
    start = At(T0), end = At(T0 + 40 * kSecond);
    // Passing a count of one leaves out the unknown handle, hence S_OK here.
    ASSERT_EQ(S_OK, syncAnnotations->Read(&start, &end, 1, handles, synchronous.Out(), syncErrors.Out()));
    synchronous.SetCount(1);
    syncErrors.SetCount(1);
    ASSERT_EQ(1u, synchronous[0].dwNumValues);
    EXPECT_EQ(std::wstring(L"Pump serviced"), synchronous[0].szAnnotation[0]);
}
