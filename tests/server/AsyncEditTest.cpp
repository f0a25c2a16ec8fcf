// IOPCHDA_AsyncUpdate and IOPCHDA_AsyncAnnotations in process: the callback
// of each request, edits reaching the host as the synchronous ones, the
// request's own copies of the client's arrays, cancel, and task memory.
#include "server/AsyncTestSink.h"
#include "server/ServerTestSupport.h"

#include <functional>
#include <memory>
#include <string>

namespace
{

using namespace ServerTest;

// Sends edits and annotation requests through the two asynchronous interfaces and checks three
// views of each: what the call returns at once, what the sink later receives, and what the fake
// host recorded. The sink gathers callbacks for a whole test, so the tests count them and wait for
// the next total before they look at one. Where a request has to stay queued, the test holds the
// historian's lock, changes or cancels something, and lets go. The fixture advises the sink before
// each test and takes everything down in a fixed order afterwards.
class AsyncEditTest : public OpenHandlesFixture
{
protected:
    // The base comes first because it provides the client queried here. The update handler is
    // installed for every test; those that want to see the server without one take it away
    // themselves.
    void SetUp() override
    {
        OpenHandlesFixture::SetUp();
        ASSERT_EQ(S_OK, client.unknown.As(IID_IOPCHDA_AsyncUpdate, update));
        ASSERT_EQ(S_OK, client.unknown.As(IID_IOPCHDA_AsyncAnnotations, annotations));
        advised = std::make_unique<CAdvised>(client.unknown.Get(), &sink);
        ASSERT_EQ(S_OK, advised->result);
        TestHost::SetUpdateHandler(&HistorianTest::FakeHost::Update);
    }

    void TearDown() override
    {
        // Every request has ended: nothing is pending, and once unadvised the
        // server holds no reference on the sink.
        COpcHdaHistorian* live = GetHistorian();
        // One test drops the fixture's client, and its second client goes out of scope with the
        // test body, so there may be no historian left to ask.
        if (live != nullptr)
        {
            EXPECT_EQ(0u, live->GetPendingCount());
        }
        // The advise and both interface pointers go before the base tears down the server. The
        // sink is a member and outlives all of it, so its reference count can be read last.
        advised.reset();
        annotations.Reset();
        update.Reset();
        OpenHandlesFixture::TearDown();
        EXPECT_EQ(0, sink.References()) << "the server kept a reference on the sink";
    }

    // The callbacks so far, once there are at least count of them (fewer
    // when they do not come within a generous while).
    std::vector<Callback> Await(size_t count)
    {
        // The result of the wait is dropped on purpose: a timeout shows up as too short a list.
        // Callers therefore compare the size before they index, and an equal size also rules out a
        // surplus callback so far.
        sink.WaitForCalls(count);
        return sink.Calls();
    }

    // The request's arrays for the open handles with an unknown one between
    // them: Plant/Temp, unknown, Plant/Flow.
    std::vector<OPCHANDLE> WithUnknown() const { return {handles[0], 0xABCDEF, handles[1]}; }

    COpcComPtr<IOPCHDA_AsyncUpdate> update;
    COpcComPtr<IOPCHDA_AsyncAnnotations> annotations;
    CAsyncTestSink sink;
    // Works with the address of the sink, and being declared after it is destroyed before it.
    std::unique_ptr<CAdvised> advised;
};

// A client annotation structure over texts that belong to the test.
struct ClientAnnotation
{
    // The annotation points into these vectors' buffers, so this object must outlive every use of
    // its annotation member, including plain copies of that structure in a request array.
    std::vector<LPWSTR> texts;
    std::vector<LPWSTR> users;
    std::vector<FILETIME> madeAt;
    OPCHDA_ANNOTATION annotation = {};

    ClientAnnotation(std::vector<const WCHAR*> textList, const WCHAR* user)
    {
        for (const WCHAR* text : textList)
        {
            // The structure's fields are pointers to writable text, hence the casts. The one user
            // is repeated for each text: two texts by Ann give two user entries.
            texts.push_back(const_cast<LPWSTR>(text));
            users.push_back(const_cast<LPWSTR>(user));
            madeAt.push_back(ToFileTime(BASE));
        }
        // The pointers are taken only after the loop, since a push_back can move a vector's buffer
        // and would leave an earlier pointer dangling.
        annotation.dwNumValues = static_cast<DWORD>(texts.size());
        annotation.szAnnotation = texts.data();
        annotation.szUser = users.data();
        annotation.ftAnnotationTime = madeAt.data();
        // Both time fields share one array, all BASE. A test that reads back another time knows
        // that it came from the request's own timestamps.
        annotation.ftTimeStamps = madeAt.data();
    }
};

TEST_F(AsyncEditTest, CapabilitiesIncludeTheAsynchronousEdits)
{
    struct Case
    {
        bool handler;
        DWORD update;
    };
    // Ten bits, one for each of the five edits in each of the two ways of calling.
    const DWORD all = 0x3FF; // the five edits, synchronous and asynchronous
    // The case with the handler runs last, so the handler is in place again afterwards.
    for (const Case& c : {Case{false, 0}, Case{true, all}})
    {
        TestHost::SetUpdateHandler(c.handler ? &HistorianTest::FakeHost::Update : nullptr);
        // Starts with all bits set, so the expected 0 without a handler can only have been written
        // by the call. The annotation query below starts from 0 for the same reason, as it expects
        // a value that is not zero.
        OPCHDA_UPDATECAPABILITIES fromAsync = static_cast<OPCHDA_UPDATECAPABILITIES>(-1);
        OPCHDA_UPDATECAPABILITIES fromSync = static_cast<OPCHDA_UPDATECAPABILITIES>(-1);
        ASSERT_EQ(S_OK, update->QueryCapabilities(&fromAsync));
        ASSERT_EQ(S_OK, client.update->QueryCapabilities(&fromSync));
        EXPECT_EQ(c.update, static_cast<DWORD>(fromAsync)) << "handler " << c.handler;
        EXPECT_EQ(c.update, static_cast<DWORD>(fromSync)) << "handler " << c.handler;
    }
    OPCHDA_ANNOTATIONCAPABILITIES fromAsync = static_cast<OPCHDA_ANNOTATIONCAPABILITIES>(0);
    ASSERT_EQ(S_OK, annotations->QueryCapabilities(&fromAsync));
    EXPECT_EQ(0xFu, static_cast<DWORD>(fromAsync));
    EXPECT_EQ(E_INVALIDARG, update->QueryCapabilities(nullptr));
    EXPECT_EQ(E_INVALIDARG, annotations->QueryCapabilities(nullptr));
}

TEST_F(AsyncEditTest, EachEditCallsBackWithItsKnownItemsAndReachesTheHost)
{
    std::vector<OPCHANDLE> request = WithUnknown();
    // Deliberately not in time order, and the unknown item in the middle has a time and a value of
    // its own. With the values 1.5, 2.5 and 3.5 the host must see 1.5 and 3.5; arguments that
    // slipped by one place would show 2.5.
    FILETIME times[] = {ToFileTime(BASE + MINUTE), ToFileTime(BASE), ToFileTime(BASE + 2 * MINUTE)};
    VARIANT values[3];
    for (int i = 0; i < 3; ++i)
    {
        values[i].vt = VT_R8;
        values[i].dblVal = 1.5 + i;
    }
    DWORD qualities[] = {GOOD, GOOD, 0x40};
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);

    struct Case
    {
        const char* name;
        DWORD kind; // what the host is asked
        // The lambdas capture the arrays above by reference, so one loop can drive five methods
        // with different parameter lists over the same request.
        std::function<HRESULT(DWORD, DWORD*, HRESULT**)> call;
    };
    const Case cases[] = {
        {"Insert", OPCHDA_INSERT,
         [&](DWORD tx, DWORD* id, HRESULT** e) {
             return update->Insert(tx, 3, request.data(), times, values, qualities, id, e);
         }},
        {"Replace", OPCHDA_REPLACE,
         [&](DWORD tx, DWORD* id, HRESULT** e) {
             return update->Replace(tx, 3, request.data(), times, values, qualities, id, e);
         }},
        {"InsertReplace", OPCHDA_INSERTREPLACE,
         [&](DWORD tx, DWORD* id, HRESULT** e) {
             return update->InsertReplace(tx, 3, request.data(), times, values, qualities, id, e);
         }},
        {"DeleteAtTime", OPCHDA_DELETE,
         [&](DWORD tx, DWORD* id, HRESULT** e) { return update->DeleteAtTime(tx, 3, request.data(), times, id, e); }},
        {"DeleteRaw", OPCHDA_HOST_DELETERAW,
         [&](DWORD tx, DWORD* id, HRESULT** e) {
             return update->DeleteRaw(tx, &start, &end, 3, request.data(), id, e);
         }},
    };

    // Raised before each call, so the five cases use 41 to 45 and a callback of an earlier case
    // cannot pass for the current one.
    DWORD transactionId = 40;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The host's record is cleared so that its entries 0 and 1 belong to this case. The sink's
        // is not, hence the count taken next. The previous case's callback has been awaited by
        // now, so none of its edits can still arrive.
        host.updates.clear();
        const size_t before = sink.Calls().size();
        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        // S_FALSE because one of the three handles is unknown; the other two are queued all the
        // same.
        ASSERT_EQ(S_FALSE, c.call(++transactionId, &cancelId, &errors));
        EXPECT_NE(0u, cancelId);
        ASSERT_NE(nullptr, errors);
        // This array has one entry for each requested handle, in request order. The callback's
        // arrays are shorter: they hold the two known items only.
        EXPECT_EQ(S_OK, errors[0]);
        EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
        EXPECT_EQ(S_OK, errors[2]);
        ::CoTaskMemFree(errors);

        std::vector<Callback> calls = Await(before + 1);
        ASSERT_EQ(before + 1, calls.size());
        const Callback& call = calls.back();
        EXPECT_EQ("update", call.kind);
        EXPECT_EQ(transactionId, call.transactionId);
        EXPECT_EQ(S_OK, call.status);
        EXPECT_EQ((std::vector<OPCHANDLE>{100, 101}), call.clients) << "the unknown handle is left out";
        EXPECT_EQ((std::vector<HRESULT>{S_OK, S_OK}), call.errors);

        // The host saw the known items' own arguments, in request order.
        ASSERT_EQ(2u, host.updates.size());
        // The kinds fall into three groups: the three writes pass a value and a quality,
        // DeleteAtTime passes only a time, and DeleteRaw passes a range shared by all items.
        const bool ranged = c.kind == OPCHDA_HOST_DELETERAW;
        const bool writes = c.kind != OPCHDA_DELETE && !ranged;
        for (size_t k = 0; k < 2; ++k)
        {
            // Maps the host's calls back to the request: call 0 is item 0, and call 1 is item 2,
            // since item 1 is the unknown handle.
            const size_t index = k == 0 ? 0 : 2;
            const HistorianTest::UpdateCall& edit = host.updates[k];
            // The host is given 1 and 2 here, not the 100 and 101 that the callback carried for
            // the same items.
            EXPECT_EQ(static_cast<DWORD>(k + 1), edit.handle);
            EXPECT_EQ(c.kind, edit.kind);
            EXPECT_EQ(ranged ? BASE : Ticks(times[index]), edit.timeOrStart);
            // Only the ranged delete has an end; for the other kinds it stays 0, and timeOrStart
            // is the item's own timestamp.
            EXPECT_EQ(ranged ? BASE + HOUR : 0, edit.end);
            EXPECT_EQ(writes ? VT_R8 : VT_EMPTY, edit.valueType);
            EXPECT_EQ(writes ? values[index].dblVal : 0.0, edit.value);
            EXPECT_EQ(writes ? qualities[index] : 0, edit.quality);
        }
    }
}

TEST_F(AsyncEditTest, CallbackStatusFollowsTheSynchronousRule)
{
    FILETIME times[] = {ToFileTime(BASE), ToFileTime(BASE)};
    VARIANT values[2] = {};
    DWORD qualities[] = {GOOD, GOOD};
    // The host's answer applies to both items, so each callback carries the same code twice.
    // E_FAIL, for example, gives the status S_FALSE and the errors E_FAIL, E_FAIL, while
    // OPC_S_INSERTED keeps the status at S_OK.
    struct Case
    {
        bool handler;
        HRESULT answer;
        HRESULT status;
        HRESULT code;
    };
    const Case cases[] = {
        {true, OPC_S_INSERTED, S_OK, OPC_S_INSERTED}, // success codes of the host are no failures
        {true, E_FAIL, S_FALSE, E_FAIL},
        {false, S_OK, S_FALSE, E_NOTIMPL}, // without the handler, as the synchronous edit
    };
    size_t expected = 0;
    for (const Case& c : cases)
    {
        TestHost::SetUpdateHandler(c.handler ? &HistorianTest::FakeHost::Update : nullptr);
        host.updateAnswer = c.answer;
        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        // S_OK in every case, even without a handler: the return value covers only the handles and
        // the queuing, and the outcome of the edit comes with the callback. The transaction id can
        // repeat because each callback is awaited before the next request.
        ASSERT_EQ(S_OK, update->Insert(7, 2, handles.data(), times, values, qualities, &cancelId, &errors));
        ::CoTaskMemFree(errors);
        std::vector<Callback> calls = Await(++expected);
        ASSERT_EQ(expected, calls.size());
        EXPECT_EQ(c.status, calls.back().status) << "answer " << std::hex << c.answer;
        EXPECT_EQ((std::vector<HRESULT>{c.code, c.code}), calls.back().errors);
    }
}

TEST_F(AsyncEditTest, RequestsWithoutAKnownHandleOrWithBadArgumentsQueueNothing)
{
    OPCHANDLE unknown[] = {0xABCDEF, 0xABCDF0};
    FILETIME times[] = {ToFileTime(BASE), ToFileTime(BASE)};
    VARIANT values[2] = {};
    DWORD qualities[] = {GOOD, GOOD};
    // Preset to something other than 0, so the 0 expected below must have been written by the
    // call.
    DWORD cancelId = 99;
    HRESULT* errors = nullptr;
    // Unknown handles alone are not a failure of the call: it returns S_FALSE with a filled errors
    // array that the client has to free.
    ASSERT_EQ(S_FALSE, update->Insert(1, 2, unknown, times, values, qualities, &cancelId, &errors));
    EXPECT_EQ(0u, cancelId) << "nothing will call back";
    ASSERT_NE(nullptr, errors);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    ::CoTaskMemFree(errors);

    ClientAnnotation note({L"text"}, L"user");
    OPCHDA_ANNOTATION notes[] = {note.annotation, note.annotation};
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR), invalid = InvalidTime();
    struct Case
    {
        const char* name;
        std::function<HRESULT(DWORD*, HRESULT**)> call;
    };
    // Each case spoils one argument and leaves the others valid, so the refusal can only be due to
    // that one.
    const Case refused[] = {
        {"no items",
         [&](DWORD* id, HRESULT** e) { return update->Insert(1, 0, handles.data(), times, values, qualities, id, e); }},
        {"no values",
         [&](DWORD* id, HRESULT** e) {
             return update->Replace(1, 2, handles.data(), times, nullptr, qualities, id, e);
         }},
        {"no qualities",
         [&](DWORD* id, HRESULT** e) {
             return update->InsertReplace(1, 2, handles.data(), times, values, nullptr, id, e);
         }},
        {"no timestamps",
         [&](DWORD* id, HRESULT** e) { return update->DeleteAtTime(1, 2, handles.data(), nullptr, id, e); }},
        {"no handles", [&](DWORD* id, HRESULT** e) { return update->DeleteRaw(1, &start, &end, 2, nullptr, id, e); }},
        {"no cancel id",
         [&](DWORD*, HRESULT** e) {
             return update->Insert(1, 2, handles.data(), times, values, qualities, nullptr, e);
         }},
        {"no errors",
         [&](DWORD* id, HRESULT**) { return annotations->Insert(1, 2, handles.data(), times, notes, id, nullptr); }},
        {"no annotations",
         [&](DWORD* id, HRESULT** e) { return annotations->Insert(1, 2, handles.data(), times, nullptr, id, e); }},
        {"no start",
         [&](DWORD* id, HRESULT** e) { return annotations->Read(1, nullptr, &end, 2, handles.data(), id, e); }},
    };
    for (const Case& c : refused)
    {
        DWORD untouchedId = 99;
        // Marker values, to tell an out-value left alone from one that was cleared. A missing
        // argument is refused before either is written, which leaves both markers in place.
        HRESULT* untouched = Untouched<HRESULT>();
        EXPECT_EQ(E_INVALIDARG, c.call(&untouchedId, &untouched)) << c.name;
        EXPECT_EQ(99u, untouchedId) << c.name;
        EXPECT_EQ(Untouched<HRESULT>(), untouched) << c.name;
    }

    // A time that does not resolve is refused after the out-values are cleared.
    const Case invalidTimes[] = {
        {"delete before nothing",
         [&](DWORD* id, HRESULT** e) { return update->DeleteRaw(1, &start, &invalid, 2, handles.data(), id, e); }},
        {"read from nothing",
         [&](DWORD* id, HRESULT** e) { return annotations->Read(1, &invalid, &end, 2, handles.data(), id, e); }},
    };
    for (const Case& c : invalidTimes)
    {
        // The same markers, but here they must be gone: the arguments are all present, so the
        // out-values are cleared first and the bad time is found after that.
        DWORD clearedId = 99;
        HRESULT* cleared = Untouched<HRESULT>();
        EXPECT_EQ(E_INVALIDARG, c.call(&clearedId, &cleared)) << c.name;
        EXPECT_EQ(0u, clearedId) << c.name;
        EXPECT_EQ(nullptr, cleared) << c.name;
    }

    // None of them made a transaction: nothing is pending (checked at the
    // end of every test) and nothing reached the host.
    EXPECT_TRUE(sink.Calls().empty());
    EXPECT_TRUE(host.updates.empty());
}

TEST_F(AsyncEditTest, AnnotationsInsertedAsynchronouslyAreReadBackBothWays)
{
    // The client's arrays are gone before the request runs: the message
    // thread waits for the historian lock that the test holds meanwhile.
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    OPCHANDLE request[] = {handles[0], 0xABCDEF, handles[1]};
    {
        // Declared first in the block and therefore released last, after the strings, notes and
        // times below are destroyed. The request can only run once none of its client's memory is
        // left.
        COpcLock hold(*historian);
        std::vector<std::wstring> owned = {L"first", L"second", L"third", L"by Ann", L"by Bob"};
        ClientAnnotation temp({owned[0].c_str(), owned[1].c_str()}, owned[3].c_str());
        ClientAnnotation flow({owned[2].c_str()}, owned[4].c_str());
        // Plain structure copies that still point into temp and flow. The middle entry goes with
        // the unknown handle and only keeps the arrays aligned.
        OPCHDA_ANNOTATION notes[] = {temp.annotation, temp.annotation, flow.annotation};
        FILETIME times[] = {ToFileTime(BASE + MINUTE), ToFileTime(BASE), ToFileTime(BASE + 2 * MINUTE)};
        ASSERT_EQ(S_FALSE, annotations->Insert(21, 3, request, times, notes, &cancelId, &errors));
        EXPECT_NE(0u, cancelId);
        ::CoTaskMemFree(errors);
        // Overwrites the texts while the request is still queued. Had the server kept pointers
        // instead of copies, the read below could find "#####" in place of "first".
        for (std::wstring& text : owned) text.assign(text.size(), L'#');
    }
    std::vector<Callback> calls = Await(1);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("insertannotations", calls[0].kind);
    EXPECT_EQ(21u, calls[0].transactionId);
    EXPECT_EQ(S_OK, calls[0].status);
    EXPECT_EQ((std::vector<OPCHANDLE>{100, 101}), calls[0].clients);
    EXPECT_EQ((std::vector<HRESULT>{S_OK, S_OK}), calls[0].errors);

    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    // S_FALSE again for the unknown handle in the middle, yet the callback's status is S_OK
    // because both known items had annotations.
    ASSERT_EQ(S_FALSE, annotations->Read(22, &start, &end, 3, request, &cancelId, &errors));
    ::CoTaskMemFree(errors);
    calls = Await(2);
    ASSERT_EQ(2u, calls.size());
    const Callback& read = calls[1];
    EXPECT_EQ("annotations", read.kind);
    EXPECT_EQ(22u, read.transactionId);
    EXPECT_EQ(S_OK, read.status);
    EXPECT_EQ((std::vector<HRESULT>{S_OK, S_OK}), read.errors);
    ASSERT_EQ(2u, read.entries.size());
    EXPECT_EQ(100u, read.entries[0].client);
    // One minute past BASE, although the annotation structure said BASE: the time is the one given
    // for the item in the insert. Both texts of the item share it.
    EXPECT_EQ((std::vector<ULONGLONG>{BASE + MINUTE, BASE + MINUTE}), read.entries[0].times);
    EXPECT_EQ((std::vector<std::wstring>{L"first", L"second"}), read.entries[0].texts);
    EXPECT_EQ((std::vector<std::wstring>{L"by Ann", L"by Ann"}), read.entries[0].users);
    EXPECT_EQ(101u, read.entries[1].client);
    EXPECT_EQ((std::vector<std::wstring>{L"third"}), read.entries[1].texts);
    EXPECT_EQ((std::vector<std::wstring>{L"by Bob"}), read.entries[1].users);

    // The synchronous read finds the same, and an empty range is partial as there.
    OPCHDA_ANNOTATION* results = nullptr;
    // Uses the two known handles only, so the result is S_OK where the same read with the unknown
    // handle gave S_FALSE.
    ASSERT_EQ(S_OK, client.annotations->Read(&start, &end, 2, handles.data(), &results, &errors));
    ASSERT_EQ(2u, results[0].dwNumValues);
    EXPECT_STREQ(L"second", results[0].szAnnotation[1]);
    FreeResults(results, 2, errors);

    // From two to three hours past BASE, well after the last annotation at two minutes.
    OPCHDA_TIME later = AbsoluteTime(BASE + 2 * HOUR), latest = AbsoluteTime(BASE + 3 * HOUR);
    ASSERT_EQ(S_OK, annotations->Read(23, &later, &latest, 1, handles.data(), &cancelId, &errors));
    ::CoTaskMemFree(errors);
    calls = Await(3);
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(S_FALSE, calls[2].status) << "OPC_S_NODATA is partial, as for the synchronous read";
    EXPECT_EQ((std::vector<HRESULT>{OPC_S_NODATA}), calls[2].errors);
}

TEST_F(AsyncEditTest, ValuesAreTheRequestsOwnCopies)
{
    // By-reference values name client memory that changes before the edit runs.
    double numbers[] = {1.25, 2.5};
    BSTR text = ::SysAllocString(L"text");
    VARIANT values[2];
    values[0].vt = VT_BYREF | VT_R8;
    values[0].pdblVal = &numbers[0];
    values[1].vt = VT_BSTR;
    values[1].bstrVal = text;
    VARIANT broken;
    broken.vt = VT_BYREF | VT_R8;
    // A by-reference value without a target. It is well formed as far as its type goes, and only
    // following the pointer shows that there is no number.
    broken.pdblVal = nullptr;
    FILETIME times[] = {ToFileTime(BASE), ToFileTime(BASE)};
    DWORD qualities[] = {GOOD, GOOD};
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    {
        // Keeps both requests queued until the client's memory has changed, so an edit that still
        // looked at that memory would see the change.
        COpcLock hold(*historian);
        ASSERT_EQ(S_OK, update->Insert(5, 2, handles.data(), times, values, qualities, &cancelId, &errors));
        ::CoTaskMemFree(errors);
        // The bad value does not make the call fail. It is accepted like any other, and its item
        // is refused in the callback.
        ASSERT_EQ(S_OK, update->Insert(6, 1, handles.data(), times, &broken, qualities, &cancelId, &errors));
        ::CoTaskMemFree(errors);
        // The host must still see 1.25 and not -1, and the string is freed before the edit that
        // carries it can run.
        numbers[0] = -1;
        ::SysFreeString(text);
    }
    std::vector<Callback> calls = Await(2);
    ASSERT_EQ(2u, calls.size());
    // Two requests may call back on two pool threads, in either order.
    const Callback& copied = calls[0].transactionId == 5 ? calls[0] : calls[1];
    const Callback& refused = calls[0].transactionId == 5 ? calls[1] : calls[0];
    EXPECT_EQ((std::vector<HRESULT>{S_OK, S_OK}), copied.errors);
    EXPECT_EQ((std::vector<HRESULT>{E_INVALIDARG}), refused.errors) << "a reference that leads nowhere";
    EXPECT_EQ(S_FALSE, refused.status);
    ASSERT_EQ(2u, host.updates.size()) << "the broken value never reaches the host";
    // The host gets a plain number: the by-reference flag is gone, so the value was followed and
    // copied, not just its pointer.
    EXPECT_EQ(VT_R8, host.updates[0].valueType);
    EXPECT_EQ(1.25, host.updates[0].value);
    EXPECT_EQ(VT_BSTR, host.updates[1].valueType);
}

TEST_F(AsyncEditTest, CancelledWhileQueuedTheEditNeverReachesTheHost)
{
    FILETIME times[] = {ToFileTime(BASE), ToFileTime(BASE)};
    VARIANT values[2] = {};
    DWORD qualities[] = {GOOD, GOOD};
    DWORD cancelled = 0, later = 0;
    HRESULT* errors = nullptr;
    {
        // With the lock held the request cannot run, so the cancel is certain to find it still
        // queued.
        COpcLock hold(*historian);
        ASSERT_EQ(S_OK, update->DeleteAtTime(1, 2, handles.data(), times, &cancelled, &errors));
        ::CoTaskMemFree(errors);
        EXPECT_EQ(S_OK, update->Cancel(cancelled));
        EXPECT_EQ(E_FAIL, annotations->Cancel(cancelled)) << "a request is cancelled once";
    }
    // Sent after the cancelled one, for one item and with another kind of edit. Once it has called
    // back, a single host call of kind insert shows that the earlier delete was skipped and not
    // merely late.
    ASSERT_EQ(S_OK, update->Insert(2, 1, &handles[1], times, values, qualities, &later, &errors));
    ::CoTaskMemFree(errors);
    EXPECT_NE(cancelled, later);

    std::vector<Callback> calls = Await(1);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(2u, calls[0].transactionId) << "only the later request calls back";
    ASSERT_EQ(1u, host.updates.size());
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_INSERT), host.updates[0].kind);
    EXPECT_EQ(E_FAIL, update->Cancel(later)) << "a request that ended cannot be cancelled";
}

TEST_F(AsyncEditTest, AnEditStillQueuedWhenItsClientLetsGoNeverReachesTheHost)
{
    FILETIME times[] = {ToFileTime(BASE), ToFileTime(BASE)};
    VARIANT values[2] = {};
    DWORD qualities[] = {GOOD, GOOD};
    // Another client keeps the historian running (its last user would stop it,
    // waiting for the message thread that waits for the lock held here).
    Client other = Connect();
    ASSERT_TRUE(other.IsValid());
    {
        COpcLock hold(*historian);
        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        ASSERT_EQ(S_OK, update->Insert(1, 2, handles.data(), times, values, qualities, &cancelId, &errors));
        ::CoTaskMemFree(errors);
        // The client's last reference goes: the object cancels what it queued.
        advised.reset();
        annotations.Reset();
        update.Reset();
        client.Reset();
        // Checked while the lock is still held, so the count fell because of the release itself
        // and not because the request ran.
        EXPECT_EQ(0u, historian->GetPendingCount());
    }
    // The other client's request runs after where the first one was.
    std::vector<OPCHANDLE> otherHandles = other.Handles({L"Plant/Flow"});
    HRESULT* errors = nullptr;
    // A synchronous edit, so the host's record is complete when it returns and no callback has to
    // be awaited.
    ASSERT_EQ(S_OK, other.update->Insert(1, otherHandles.data(), times, values, qualities, &errors));
    ::CoTaskMemFree(errors);
    ASSERT_EQ(1u, host.updates.size()) << "only the other client's edit reached the host";
    EXPECT_EQ(2u, host.updates[0].handle);
    EXPECT_TRUE(sink.Calls().empty());
}

TEST_F(AsyncEditTest, AnEditWithoutAnAdvisedCallbackStillReachesTheHost)
{
    // Unadvised before the request is made. The teardown resets it once more, which does nothing
    // on an empty pointer.
    advised.reset();
    FILETIME times[] = {ToFileTime(BASE)};
    VARIANT value;
    value.vt = VT_R8;
    value.dblVal = 7.5;
    DWORD quality[] = {GOOD};
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, update->Insert(1, 1, handles.data(), times, &value, quality, &cancelId, &errors));
    ::CoTaskMemFree(errors);
    EXPECT_NE(0u, cancelId);

    // Executed all the same; only its answer has nobody to go to.
    for (int wait = 0; wait < 500 && historian->GetPendingCount() != 0; ++wait) ::Sleep(10);
    EXPECT_EQ(0u, historian->GetPendingCount());
    ASSERT_EQ(1u, host.updates.size());
    EXPECT_EQ(7.5, host.updates[0].value);
    EXPECT_TRUE(sink.Calls().empty());
}

TEST_F(AsyncEditTest, RequestsLeaveNoTaskMemoryAndRefusedAllocationsFailCleanly)
{
    // Stamped past the latest time, so the items refuse them and the store
    // keeps nothing: what is left afterwards would be the request's.
    ClientAnnotation note({L"copied", L"copied too"}, L"user");
    OPCHDA_ANNOTATION notes[] = {note.annotation, note.annotation};
    FILETIME beyond[] = {{0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}};
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());

    // Every allocation of the request refused in turn: the request either
    // fails whole, queuing nothing, or calls back once.
    size_t accepted = 0;
    // The first function makes one attempt and the second judges it, knowing whether an allocation
    // was refused during it.
    check.RefuseEachAllocation(
        [&] {
            DWORD cancelId = 0;
            HRESULT* errors = nullptr;
            const HRESULT result = annotations->Insert(3, 2, handles.data(), beyond, notes, &cancelId, &errors);
            // The out-values must agree with the result: a failed call leaves no cancel id and no
            // errors array, and a successful one gives both.
            EXPECT_EQ(SUCCEEDED(result), cancelId != 0);
            EXPECT_EQ(SUCCEEDED(result), errors != nullptr);
            ::CoTaskMemFree(errors);
            return result;
        },
        [&](HRESULT result, bool refused) {
            if (FAILED(result))
            {
                EXPECT_TRUE(refused);
                EXPECT_EQ(E_OUTOFMEMORY, result);
                return;
            }
            // Only accepted requests raise the expected total, so a callback from a failed attempt
            // would make the list too long.
            ++accepted;
            std::vector<Callback> calls = Await(accepted);
            ASSERT_EQ(accepted, calls.size()) << "a refused request called back";
            EXPECT_EQ(S_FALSE, calls.back().status);
            // Both items are refused for their timestamps, which is why even a request that had
            // all its memory ends with S_FALSE.
            EXPECT_EQ((std::vector<HRESULT>{E_INVALIDARG, E_INVALIDARG}), calls.back().errors);
        });
    // At least one attempt has to get through; otherwise the callback checks above would never
    // have run.
    EXPECT_GE(accepted, 1u);

    // A read and a value edit whose results and copies the transactions own
    // (a number: freed strings stay in the platform's string cache).
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    VARIANT number;
    number.vt = VT_R8;
    number.dblVal = 4.5;
    FILETIME at[] = {ToFileTime(BASE)};
    DWORD quality[] = {GOOD};
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, annotations->Read(4, &start, &end, 2, handles.data(), &cancelId, &errors));
    ::CoTaskMemFree(errors);
    ASSERT_EQ(S_OK, update->Insert(5, 1, handles.data(), at, &number, quality, &cancelId, &errors));
    ::CoTaskMemFree(errors);
    // Only the number is compared, as the read and the edit may call back in either order.
    EXPECT_EQ(accepted + 2, Await(accepted + 2).size());

    // The pool frees a transaction right after its callback returned.
    for (int wait = 0; wait < 500 && check.Outstanding() != 0; ++wait) ::Sleep(10);
    EXPECT_EQ(0u, check.Outstanding()) << check.Describe();
}

} // namespace
