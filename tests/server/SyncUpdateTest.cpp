// IOPCHDA_SyncUpdate and IOPCHDA_SyncAnnotations: capabilities, edits passed
// to the host's update handler, annotations shared by every client, argument checks.
#include "server/ServerTestSupport.h"

#include <new>

namespace
{

using namespace ServerTest;

// Drives the update and annotation interfaces of a connected client and checks both ends of each
// call: the result codes the client gets, and the edits recorded in host.updates. The fixture
// supplies two timestamps, values and qualities, matched by index with the two open handles. A
// test first installs an update handler through TestHost, since edits are otherwise answered with
// E_NOTIMPL, then calls and compares. The error array of a call that ran is released with
// CoTaskMemFree before the pointer is used again.
class SyncUpdateTest : public OpenHandlesFixture
{
protected:
    void SetUp() override
    {
        OpenHandlesFixture::SetUp();
        for (int i = 0; i < 2; ++i)
        {
            // The array has no initialiser, so type and value are both set here, giving 1.5 and
            // 2.5. A VT_R8 owns no memory, so nothing has to be cleared afterwards.
            values[i].vt = VT_R8;
            values[i].dblVal = 1.5 + i;
        }
    }

    FILETIME stamps[2] = {ToFileTime(BASE + MINUTE), ToFileTime(BASE + 2 * MINUTE)};
    VARIANT values[2];
    // The two qualities differ, as do the stamps and values, so an edit that picked up its
    // neighbour's element would show in the comparison.
    DWORD qualities[2] = {GOOD, 0x40};
};

TEST_F(SyncUpdateTest, CapabilitiesFollowTheHostsUpdateHandler)
{
    // Starts with all bits set, so the 0 expected below can only come from the call writing it.
    OPCHDA_UPDATECAPABILITIES update = static_cast<OPCHDA_UPDATECAPABILITIES>(-1);
    ASSERT_EQ(S_OK, client.update->QueryCapabilities(&update));
    EXPECT_EQ(0, update) << "nothing can be updated without the handler";

    // Every edit and annotation call, synchronous and asynchronous.
    TestHost::SetUpdateHandler(&HistorianTest::FakeHost::Update);
    ASSERT_EQ(S_OK, client.update->QueryCapabilities(&update));
    EXPECT_EQ(0x3FF, update);

    // Starts at 0 for the opposite reason: the non-zero mask must have been written by the call.
    OPCHDA_ANNOTATIONCAPABILITIES annotation = static_cast<OPCHDA_ANNOTATIONCAPABILITIES>(0);
    ASSERT_EQ(S_OK, client.annotations->QueryCapabilities(&annotation));
    EXPECT_EQ(0xF, annotation);

    EXPECT_EQ(E_INVALIDARG, client.update->QueryCapabilities(nullptr));
    EXPECT_EQ(E_INVALIDARG, client.annotations->QueryCapabilities(nullptr));
}

TEST_F(SyncUpdateTest, EditsReachTheHostPerItem)
{
    TestHost::SetUpdateHandler(&HistorianTest::FakeHost::Update);
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, client.update->Insert(2, handles.data(), stamps, values, qualities, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(S_OK, errors[1]);
    ::CoTaskMemFree(errors);
    // Passing the address of element 1 makes a one-item call out of the second handle, stamp,
    // value and quality, which is the third expected row: handle 2, 2.5, 0x40.
    ASSERT_EQ(S_OK, client.update->Replace(1, &handles[1], &stamps[1], &values[1], &qualities[1], &errors));
    ::CoTaskMemFree(errors);
    ASSERT_EQ(S_OK, client.update->InsertReplace(1, &handles[0], stamps, values, qualities, &errors));
    ::CoTaskMemFree(errors);
    ASSERT_EQ(S_OK, client.update->DeleteAtTime(1, &handles[0], &stamps[1], &errors));
    ::CoTaskMemFree(errors);
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    // A range rather than a list of times, so this is the one edit whose end reaches the host as
    // something other than 0.
    ASSERT_EQ(S_OK, client.update->DeleteRaw(&start, &end, 1, &handles[1], &errors));
    ::CoTaskMemFree(errors);

    struct Expected
    {
        // The handle as the host sees it: handles[0] arrives as 1 and handles[1] as 2.
        DWORD handle;
        DWORD kind;
        ULONGLONG time;
        ULONGLONG end;
        // Deletions carry no value, so the host must see VT_EMPTY with 0.0 and quality 0 in their
        // rows.
        VARTYPE type;
        double value;
        DWORD quality;
    };
    const Expected expected[] = {
        {1, OPCHDA_INSERT, BASE + MINUTE, 0, VT_R8, 1.5, GOOD},
        {2, OPCHDA_INSERT, BASE + 2 * MINUTE, 0, VT_R8, 2.5, 0x40},
        {2, OPCHDA_REPLACE, BASE + 2 * MINUTE, 0, VT_R8, 2.5, 0x40},
        {1, OPCHDA_INSERTREPLACE, BASE + MINUTE, 0, VT_R8, 1.5, GOOD},
        {1, OPCHDA_DELETE, BASE + 2 * MINUTE, 0, VT_EMPTY, 0.0, 0},
        {2, OPCHDA_HOST_DELETERAW, BASE, BASE + HOUR, VT_EMPTY, 0.0, 0},
    };
    // Rows follow the order of the calls above. The count has to match before the loop, which
    // indexes expected by the size of host.updates.
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), host.updates.size());
    for (size_t i = 0; i < host.updates.size(); ++i)
    {
        const HistorianTest::UpdateCall& call = host.updates[i];
        EXPECT_EQ(expected[i].handle, call.handle) << i;
        EXPECT_EQ(expected[i].kind, call.kind) << i;
        EXPECT_EQ(expected[i].time, call.timeOrStart) << i;
        EXPECT_EQ(expected[i].end, call.end) << i;
        EXPECT_EQ(expected[i].type, call.valueType) << i;
        // Exact comparison of doubles works because 1.5, 2.5 and 0.0 have exact binary forms.
        EXPECT_EQ(expected[i].value, call.value) << i;
        EXPECT_EQ(expected[i].quality, call.quality) << i;
    }
}

TEST_F(SyncUpdateTest, UnknownHandlesAndRefusedEditsAreSFalse)
{
    TestHost::SetUpdateHandler(&HistorianTest::FakeHost::Update);
    // The unknown handle sits between two good ones, so the test shows that the item after a
    // refusal is still handled and that each code keeps its position.
    OPCHANDLE request[] = {handles[0], 0xABCDEF, handles[1]};
    FILETIME times[] = {stamps[0], stamps[0], stamps[1]};
    VARIANT three[] = {values[0], values[0], values[1]};
    DWORD quality[] = {GOOD, GOOD, GOOD};
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, client.update->Insert(3, request, times, three, quality, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    EXPECT_EQ(S_OK, errors[2]);
    ::CoTaskMemFree(errors);
    // Three items were sent and one handle was refused, so two edits were recorded.
    EXPECT_EQ(2u, host.updates.size());

    // Success codes of the host do not make an update S_FALSE; failures do.
    host.updateAnswer = OPC_S_INSERTED;
    ASSERT_EQ(S_OK, client.update->Insert(1, handles.data(), stamps, values, qualities, &errors));
    EXPECT_EQ(OPC_S_INSERTED, errors[0]);
    ::CoTaskMemFree(errors);

    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    ASSERT_EQ(S_OK, client.update->DeleteRaw(&start, &end, 2, handles.data(), &errors)) << "a deletion is an edit too";
    EXPECT_EQ(OPC_S_INSERTED, errors[1]);
    ::CoTaskMemFree(errors);
    host.updateAnswer = E_FAIL;
    ASSERT_EQ(S_FALSE, client.update->DeleteRaw(&start, &end, 1, handles.data(), &errors));
    EXPECT_EQ(E_FAIL, errors[0]);
    ::CoTaskMemFree(errors);

    // Taking the handler away does not make the whole call fail: the client still gets an error
    // array, with the refusal in the item's own code.
    TestHost::SetUpdateHandler(nullptr);
    ASSERT_EQ(S_FALSE, client.update->Replace(1, handles.data(), stamps, values, qualities, &errors));
    EXPECT_EQ(E_NOTIMPL, errors[0]) << "without the handler the host cannot take the edit";
    ::CoTaskMemFree(errors);
}

// A host whose update handler takes one edit and then runs out of memory.
int g_editsBeforeOutOfMemory = 0;
HRESULT OPCHDA_CALL UpdateOutOfMemory(DWORD handle, DWORD kind, ULONGLONG time, ULONGLONG end, const VARIANT* value,
                                      DWORD quality)
{
    // The counter is tested before it is lowered. Starting at 1, the first edit is passed on, the
    // second finds 0 and throws, and later ones find negative numbers and throw too, until a test
    // sets it again.
    if (g_editsBeforeOutOfMemory-- > 0) return HistorianTest::FakeHost::Update(handle, kind, time, end, value, quality);
    throw std::bad_alloc();
}

TEST_F(SyncUpdateTest, TheHostGetsTheValueAReferenceNamesAndNoBrokenReference)
{
    TestHost::SetUpdateHandler(&HistorianTest::FakeHost::Update);
    double number = 1.25;
    VARIANT byReference[2];
    // The variant holds only a pointer to number, so number has to outlive the call.
    byReference[0].vt = VT_BYREF | VT_R8;
    byReference[0].pdblVal = &number;
    byReference[1].vt = VT_BYREF | VT_R8;
    byReference[1].pdblVal = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, client.update->Insert(2, handles.data(), stamps, byReference, qualities, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(E_INVALIDARG, errors[1]) << "a reference that leads nowhere";
    ::CoTaskMemFree(errors);
    ASSERT_EQ(1u, host.updates.size());
    // The type arrives without VT_BYREF: the host is handed the 1.25 itself, not the client's
    // pointer. The null reference was stopped earlier, which is why just one edit is recorded.
    EXPECT_EQ(VT_R8, host.updates[0].valueType);
    EXPECT_EQ(1.25, host.updates[0].value);
}

TEST_F(SyncUpdateTest, AnEditThatThrowsReachesTheClientAsACode)
{
    // Each edit is the item's own: one that fails leaves the client knowing
    // that the edits before it reached the host.
    g_editsBeforeOutOfMemory = 1;
    TestHost::SetUpdateHandler(&UpdateOutOfMemory);
    HRESULT* errors = Untouched<HRESULT>();
    ASSERT_EQ(S_FALSE, client.update->Insert(2, handles.data(), stamps, values, qualities, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(E_OUTOFMEMORY, errors[1]);
    ::CoTaskMemFree(errors);
    EXPECT_EQ(1u, host.updates.size());

    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    // The counter is already below zero, so the first and only item throws. This covers the range
    // deletion as well as the insert.
    ASSERT_EQ(S_FALSE, client.update->DeleteRaw(&start, &end, 1, handles.data(), &errors));
    EXPECT_EQ(E_OUTOFMEMORY, errors[0]);
    ::CoTaskMemFree(errors);

    // With a working handler back in place the same client can edit again, so the exceptions left
    // nothing blocked behind them.
    TestHost::SetUpdateHandler(&HistorianTest::FakeHost::Update);
    ASSERT_EQ(S_OK, client.update->Insert(1, handles.data(), stamps, values, qualities, &errors));
    ::CoTaskMemFree(errors);
}

TEST_F(SyncUpdateTest, DeleteRawNeedsBothTimes)
{
    TestHost::SetUpdateHandler(&HistorianTest::FakeHost::Update);
    OPCHDA_TIME valid = AbsoluteTime(BASE), invalid = InvalidTime();
    // A marker instead of null, so that the null expected after the call proves the server cleared
    // the output.
    HRESULT* errors = Untouched<HRESULT>();
    EXPECT_EQ(E_INVALIDARG, client.update->DeleteRaw(&valid, &invalid, 2, handles.data(), &errors));
    EXPECT_EQ(nullptr, errors);
    // The marker is set again because the previous call replaced it with null.
    errors = Untouched<HRESULT>();
    EXPECT_EQ(E_INVALIDARG, client.update->DeleteRaw(&invalid, &valid, 2, handles.data(), &errors));
    EXPECT_EQ(nullptr, errors);
    EXPECT_TRUE(host.updates.empty());

    OPCHDA_TIME start = StringTime(L"NOW-1D"), end = StringTime(L"NOW");
    // Handle 0 is refused while the second item goes ahead, so one deletion is recorded.
    OPCHANDLE request[] = {0, handles[1]};
    ASSERT_EQ(S_FALSE, client.update->DeleteRaw(&start, &end, 2, request, &errors));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[0]);
    EXPECT_EQ(S_OK, errors[1]);
    ::CoTaskMemFree(errors);
    ASSERT_EQ(1u, host.updates.size());
    // The times were given as strings, and the test expects ftTime in the client's own structures
    // to hold the resolved times after the call, equal to what the host received.
    EXPECT_EQ(Ticks(start.ftTime), host.updates[0].timeOrStart);
    EXPECT_EQ(Ticks(end.ftTime), host.updates[0].end);
}

TEST_F(SyncUpdateTest, EditsRejectMissingArguments)
{
    // Names the one argument left out in each pass of the loop; for COUNT that means passing zero
    // items.
    enum Missing
    {
        COUNT,
        HANDLES,
        TIMESTAMPS,
        VALUES,
        QUALITIES,
        ERRORS
    };
    // The three edits share one signature, so a single member pointer type lets the loop run the
    // same checks on each of them.
    typedef HRESULT (STDMETHODCALLTYPE IOPCHDA_SyncUpdate::*Edit)(DWORD, OPCHANDLE*, FILETIME*, VARIANT*, DWORD*,
                                                                   HRESULT**);
    const Edit edits[] = {&IOPCHDA_SyncUpdate::Insert, &IOPCHDA_SyncUpdate::Replace,
                          &IOPCHDA_SyncUpdate::InsertReplace};
    TestHost::SetUpdateHandler(&HistorianTest::FakeHost::Update);
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    FILETIME stamp = stamps[0];
    DWORD quality = GOOD;
    OPCHDA_ANNOTATION annotation = {};

    for (Missing m : {COUNT, HANDLES, TIMESTAMPS, VALUES, QUALITIES, ERRORS})
    {
        HRESULT* errors = Untouched<HRESULT>();
        HRESULT** errorsOut = m == ERRORS ? nullptr : &errors;
        DWORD count = m == COUNT ? 0 : 1;
        OPCHANDLE* handleIn = m == HANDLES ? nullptr : handles.data();
        FILETIME* stampIn = m == TIMESTAMPS ? nullptr : &stamp;
        for (Edit edit : edits)
        {
            // Get() supplies the raw interface pointer that the ->* operator is applied to.
            EXPECT_EQ(E_INVALIDARG, (client.update.Get()->*edit)(count, handleIn, stampIn,
                                                                  m == VALUES ? nullptr : values,
                                                                  m == QUALITIES ? nullptr : &quality, errorsOut))
                << m;
        }
        // These two calls take no separate value or quality array. In those passes nothing would
        // be missing, and the deletion would be a valid call.
        if (m != VALUES && m != QUALITIES)
        {
            EXPECT_EQ(E_INVALIDARG, client.update->DeleteAtTime(count, handleIn, stampIn, errorsOut)) << m;
            EXPECT_EQ(E_INVALIDARG, client.annotations->Insert(count, handleIn, stampIn, &annotation, errorsOut)) << m;
        }
        // DeleteRaw has no timestamp array either, so just three of the omissions apply to it.
        if (m == COUNT || m == HANDLES || m == ERRORS)
        {
            EXPECT_EQ(E_INVALIDARG, client.update->DeleteRaw(&start, &end, count, handleIn, errorsOut)) << m;
        }
        // Unlike the invalid times in DeleteRawNeedsBothTimes, which null the output, a missing
        // argument leaves the client's pointer as it was.
        EXPECT_EQ(Untouched<HRESULT>(), errors) << m;
    }
    EXPECT_EQ(E_INVALIDARG, client.annotations->Insert(1, handles.data(), &stamp, nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, client.update->DeleteRaw(nullptr, &end, 1, handles.data(), nullptr));
    EXPECT_TRUE(host.updates.empty()) << "no rejected call reached the host";
}

TEST_F(SyncUpdateTest, AnnotationsAreSharedByAllClients)
{
    // The structure's fields are non-const LPWSTR, hence the casts. These are literals, so they
    // must not be written to or freed.
    LPWSTR texts[] = {const_cast<LPWSTR>(L"calibrated"), const_cast<LPWSTR>(L"checked")};
    FILETIME made[] = {ToFileTime(BASE + HOUR), ToFileTime(BASE + 2 * HOUR)};
    LPWSTR users[] = {const_cast<LPWSTR>(L"ann"), nullptr};
    OPCHDA_ANNOTATION annotation = {};
    // Has to match the length of texts, made and users, which are read in parallel.
    annotation.dwNumValues = 2;
    annotation.szAnnotation = texts;
    annotation.ftAnnotationTime = made;
    annotation.szUser = users;

    OPCHANDLE request[] = {handles[0], 0x5555};
    FILETIME times[] = {ToFileTime(BASE + 10 * MINUTE), ToFileTime(BASE)};
    // A plain structure copy: both elements point to the same local arrays, which is fine for
    // input that lives through the call.
    OPCHDA_ANNOTATION both[] = {annotation, annotation};
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, client.annotations->Insert(2, request, times, both, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    ::CoTaskMemFree(errors);

    // Another client reads them through its own handle.
    Client other = Connect();
    // The client handles count up from 500, so Plant/Temp answers as 500 and Plant/Flow as 501.
    std::vector<OPCHANDLE> theirs = other.Handles({L"Plant/Temp", L"Plant/Flow"}, 500);
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    OPCHDA_ANNOTATION* read = nullptr;
    // Plant/Flow has no annotations, and its OPC_S_NODATA makes the read S_FALSE although it is a
    // success code. Edits differ: OPC_S_INSERTED left them at S_OK.
    ASSERT_EQ(S_FALSE, other.annotations->Read(&start, &end, 2, theirs.data(), &read, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(500u, read[0].hClient);
    ASSERT_EQ(2u, read[0].dwNumValues);
    EXPECT_STREQ(L"calibrated", read[0].szAnnotation[0]);
    EXPECT_STREQ(L"checked", read[0].szAnnotation[1]);
    // Both annotations were inserted at the single time times[0], so the second also reports BASE
    // + 10 minutes, not the time it was made.
    EXPECT_EQ(BASE + 10 * MINUTE, Ticks(read[0].ftTimeStamps[1]));
    EXPECT_STREQ(L"ann", read[0].szUser[0]);
    // An annotation without a user comes back as a null pointer, not as an empty string.
    EXPECT_EQ(nullptr, read[0].szUser[1]);
    EXPECT_EQ(OPC_S_NODATA, errors[1]);
    EXPECT_EQ(501u, read[1].hClient);
    FreeResults(read, 2, errors);

    OPCHDA_TIME invalid = InvalidTime();
    // The earlier results are gone, so the pointer gets the marker again; the call with an invalid
    // end time must then set it to null.
    read = Untouched<OPCHDA_ANNOTATION>();
    EXPECT_EQ(E_INVALIDARG, other.annotations->Read(&start, &invalid, 1, theirs.data(), &read, &errors));
    EXPECT_EQ(nullptr, read);
}

} // namespace
