// What the server hands to a client is exactly what the client frees: whole
// client sessions, error paths included, leave no task-allocator block behind.
#include "server/ServerTestSupport.h"

#include <functional>

namespace
{

using namespace ServerTest;

// Runs client calls against the server while CTaskMemoryCheck counts task-allocator blocks, then
// expects the count to be back at zero. Three helpers carry the sessions: one stores annotations,
// one makes the synchronous reads, one makes calls that must be refused. A test creates the check,
// runs helpers and asks Outstanding() last, so where the check is declared decides which blocks
// are counted. Two tests do without the helpers: one passes impossible array sizes, the other has
// allocations refused inside the server.
class ServerAllocationTest : public ServerFixture
{
protected:
    // Without a registered spy the zero counts below would prove nothing. The fatal assertion
    // returns before the base fixture is set up, and the test body is then not run.
    void SetUp() override
    {
        ASSERT_TRUE(CTaskMemoryCheck().IsRegistered()) << "CoRegisterMallocSpy failed";
        ServerFixture::SetUp();
    }

    // Annotations for the reads to find; the historian keeps copies of them
    // with the item until it goes.
    void InsertAnnotations(Client& session)
    {
        // The middle name has no item behind it, so one of the three handles is bad. The calls
        // below therefore answer S_FALSE, a partial success that still hands out an error array to
        // be freed.
        std::vector<OPCHANDLE> handles = session.Handles({L"Plant/Temp", L"Plant/Nothing", L"Plant/Flow"});
        LPWSTR text[] = {const_cast<LPWSTR>(L"note")};
        FILETIME made[] = {ToFileTime(BASE)};
        LPWSTR user[] = {const_cast<LPWSTR>(L"me")};
        // The annotation carries no timestamps of its own; the separate times argument of Insert
        // gives them.
        OPCHDA_ANNOTATION annotation = {0, 1, nullptr, text, made, user};
        // The three copies share the same local text, time and user arrays, so there is nothing to
        // free for them here.
        OPCHDA_ANNOTATION three[] = {annotation, annotation, annotation};
        FILETIME times[] = {ToFileTime(BASE), ToFileTime(BASE), ToFileTime(BASE)};
        HRESULT* errors = nullptr;
        ASSERT_EQ(S_FALSE, session.annotations->Insert(3, handles.data(), times, three, &errors));
        ::CoTaskMemFree(errors);
        // The bad handle is passed along too, hence S_FALSE again. The previous error array has to
        // be freed first, since this call overwrites the only pointer to it.
        ASSERT_EQ(S_FALSE, session.server->ReleaseItemHandles(3, handles.data(), &errors));
        ::CoTaskMemFree(errors);
    }

    // Every synchronous read, once, with one unknown handle among the known ones.
    void ReadEverything(Client& session)
    {
        // These handles are opened for this method alone and released at its end, so it can run
        // with or without InsertAnnotations before it.
        std::vector<OPCHANDLE> handles = session.Handles({L"Plant/Temp", L"Plant/Nothing", L"Plant/Flow"});
        // Text times own memory and go through FreeTime at the end; the absolute ones below do
        // not.
        OPCHDA_TIME start = StringTime(L"NOW-10D"), end = StringTime(L"NOW");
        OPCHDA_TIME past = AbsoluteTime(BASE), later = AbsoluteTime(BASE + HOUR);
        OPCHDA_ITEM* items = nullptr;
        HRESULT* errors = nullptr;

        // A value count of 0 with both ends given sets no limit, and TRUE asks for bounding values
        // as well.
        ASSERT_EQ(S_FALSE, session.read->ReadRaw(&past, &later, 0, TRUE, 3, handles.data(), &items, &errors));
        FreeResults(items, 3, errors);
        // Now at most two values per item, without bounds, over a range given as text that the
        // server must resolve first.
        ASSERT_EQ(S_FALSE, session.read->ReadRaw(&start, &end, 2, FALSE, 3, handles.data(), &items, &errors));
        FreeResults(items, 3, errors);

        // Aggregates run parallel to the handles, one for each. One hour in steps of ten minutes
        // asks for six intervals per item.
        DWORD aggregates[] = {OPCHDA_AVERAGE, OPCHDA_MAXIMUM, OPCHDA_INTERPOLATIVE};
        ASSERT_EQ(S_FALSE, session.read->ReadProcessed(&past, &later, ToFileTime(10 * MINUTE), 3, handles.data(),
                                                       aggregates, &items, &errors));
        FreeResults(items, 3, errors);

        // The first stamp lies inside the hour read above, the second nine hours past its end.
        FILETIME stamps[] = {ToFileTime(BASE + 90 * SECOND), ToFileTime(BASE + 10 * HOUR)};
        ASSERT_EQ(S_FALSE, session.read->ReadAtTime(2, stamps, 3, handles.data(), &items, &errors));
        FreeResults(items, 3, errors);

        // Modified values come back in a struct type of their own, with more arrays per item than
        // a raw read, so they need their own pointer and their own FreeResults.
        OPCHDA_MODIFIEDITEM* modified = nullptr;
        ASSERT_EQ(S_FALSE, session.read->ReadModified(&past, &later, 0, 3, handles.data(), &modified, &errors));
        FreeResults(modified, 3, errors);

        // This read takes one item and several attributes, so results and errors are counted by
        // attribute: four to free, not three.
        DWORD attributeIds[] = {OPCHDA_ITEMID, OPCHDA_ENG_UNITS, OPCHDA_NORMAL_MAXIMUM, 0x7777};
        OPCHDA_ATTRIBUTE* attributes = nullptr;
        OPCHDA_TIME now = StringTime(L"NOW"), open = InvalidTime();
        ASSERT_EQ(S_FALSE, session.read->ReadAttribute(&now, &open, handles[0], 4, attributeIds, &attributes,
                                                       &errors));
        FreeResults(attributes, 4, errors);

        OPCHDA_ANNOTATION* annotations = nullptr;
        ASSERT_EQ(S_FALSE, session.annotations->Read(&past, &later, 3, handles.data(), &annotations, &errors));
        FreeResults(annotations, 3, errors);

        {
            // The inner scope lets both names be used again. No explicit free follows: what the
            // catalogues hold has to go when they are destroyed here.
            ClientCatalogue attributes, aggregates;
            ASSERT_EQ(S_OK, attributes.GetAttributes(session.server.Get()));
            ASSERT_EQ(S_OK, aggregates.GetAggregates(session.server.Get()));
        }

        // Still S_FALSE because of the unknown handle in the middle; the two good ones are
        // released all the same.
        ASSERT_EQ(S_FALSE, session.server->ReleaseItemHandles(3, handles.data(), &errors));
        ::CoTaskMemFree(errors);
        FreeTime(start);
        FreeTime(end);
        FreeTime(now);
    }

    // Rejected calls of every kind; none of them may hand out anything.
    void FailEverything(Client& session)
    {
        std::vector<OPCHANDLE> handles = session.Handles({L"Plant/Temp"});
        // Two kinds of unusable time: one left unset, which some calls accept as an open end, and
        // below it one whose text cannot be resolved.
        OPCHDA_TIME invalid = InvalidTime(), valid = AbsoluteTime(BASE);
        OPCHDA_TIME bad = StringTime(L"NOT A TIME");
        OPCHDA_ITEM* items = nullptr;
        HRESULT* errors = nullptr;
        EXPECT_EQ(E_INVALIDARG, session.read->ReadRaw(&bad, &invalid, 0, FALSE, 1, handles.data(), &items, &errors));
        // An open end is acceptable once a value count is given, so the refusal here comes from
        // the count of 10001 and not from the times.
        EXPECT_EQ(OPC_E_MAXEXCEEDED,
                  session.read->ReadRaw(&valid, &invalid, 10001, FALSE, 1, handles.data(), &items, &errors));
        DWORD aggregate = OPCHDA_AVERAGE;
        // A thousand hours in steps of one second would be 3,600,000 intervals for a single item,
        // which is refused as too many.
        OPCHDA_TIME distant = AbsoluteTime(BASE + 1000 * HOUR);
        EXPECT_EQ(OPC_E_MAXEXCEEDED, session.read->ReadProcessed(&valid, &distant, ToFileTime(SECOND), 1,
                                                                 handles.data(), &aggregate, &items, &errors));
        OPCHDA_ATTRIBUTE* attributes = nullptr;
        DWORD attribute = OPCHDA_ITEMID;
        // The call has only one item, so a bad handle fails it as a whole instead of giving
        // S_FALSE with an error array.
        EXPECT_EQ(OPC_E_INVALIDHANDLE,
                  session.read->ReadAttribute(&valid, &distant, 0x1234, 1, &attribute, &attributes, &errors));
        OPCHDA_ANNOTATION* annotations = nullptr;
        EXPECT_EQ(E_INVALIDARG, session.annotations->Read(&bad, &valid, 1, handles.data(), &annotations, &errors));
        // Unlike the raw read above, a deletion does not accept an open end.
        EXPECT_EQ(E_INVALIDARG, session.update->DeleteRaw(&valid, &invalid, 1, handles.data(), &errors));
        EXPECT_EQ(E_INVALIDARG, session.server->GetItemHandles(0, nullptr, nullptr, nullptr, &errors));
        // The calls share these pointers, so null here speaks for the last call that wrote them. A
        // block handed out earlier and then overwritten would show up in the caller's count.
        EXPECT_EQ(nullptr, items);
        EXPECT_EQ(nullptr, errors);
        FreeTime(bad);
        // The handle came through all the refusals and is still valid, hence S_OK.
        ASSERT_EQ(S_OK, session.server->ReleaseItemHandles(1, handles.data(), &errors));
        ::CoTaskMemFree(errors);
    }
};

TEST_F(ServerAllocationTest, AReadSessionLeavesNothingBehind)
{
    InsertAnnotations(client);
    // Counting starts after the annotations are stored, because the historian's copies outlive the
    // reads and are not the client's to free.
    CTaskMemoryCheck check;
    ReadEverything(client);
    EXPECT_EQ(0u, check.Outstanding()) << check.Describe();
}

TEST_F(ServerAllocationTest, RejectedCallsAllocateNothing)
{
    // The helper's own successful calls, opening and releasing its handle, are counted as well, so
    // it must free what those return.
    CTaskMemoryCheck check;
    FailEverything(client);
    EXPECT_EQ(0u, check.Outstanding()) << check.Describe();
}

// Counts no client could back with real arrays: every method refuses them
// before it reads beyond the first element, and hands out nothing. Reads
// refuse them as more entries than one reply holds.
TEST_F(ServerAllocationTest, HugeCountsAreRefusedBeforeTheArraysAreRead)
{
    const DWORD huge = 0xFFFFFFFF;
    std::vector<OPCHANDLE> handles = client.Handles({L"Plant/Temp"});
    // Each array argument below has a single element behind it, so a method that went on to the
    // second one would read past a local variable.
    LPCWSTR ids[] = {L"Plant/Temp"};
    LPWSTR* itemIds = const_cast<LPWSTR*>(ids);
    OPCHANDLE clientHandle = 1;
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    FILETIME stamp = ToFileTime(BASE);
    VARIANT value;
    // A double owns no memory, so the variant needs no clearing afterwards.
    value.vt = VT_R8;
    value.dblVal = 1.0;
    DWORD quality = GOOD;
    DWORD id = OPCHDA_ITEMID;
    OPCHDA_OPERATORCODES op = OPCHDA_EQUAL;
    OPCHDA_ANNOTATION annotation = {};
    // With a handler in place an update that got through would reach the host, which gives the
    // check for empty host.updates below its meaning.
    TestHost::SetUpdateHandler(&HistorianTest::FakeHost::Update);

    CTaskMemoryCheck check;
    // One untyped pointer serves all the reads, whatever struct they return, so a single
    // comparison at the end covers them.
    void* results = nullptr;
    HRESULT* errors = nullptr;
    OPCHANDLE* serverHandles = nullptr;
    IOPCHDA_Browser* browser = nullptr;
    struct Case
    {
        const char* name;
        HRESULT expected;
        HRESULT result;
    };
    // An error array for 0xFFFFFFFF entries alone would take just under 16 GB, so the calls that
    // are not reads answer E_OUTOFMEMORY. The reads stop at the reply limit.
    const HRESULT NOMEMORY = E_OUTOFMEMORY, TOOMANY = OPC_E_MAXEXCEEDED;
    // The calls are made while this table is initialised, in the order written. By the time the
    // loop starts they have all returned and only their results are compared.
    const Case cases[] = {
        {"GetItemHandles", NOMEMORY,
         client.server->GetItemHandles(huge, itemIds, &clientHandle, &serverHandles, &errors)},
        {"ReleaseItemHandles", NOMEMORY, client.server->ReleaseItemHandles(huge, handles.data(), &errors)},
        {"ValidateItemIDs", NOMEMORY, client.server->ValidateItemIDs(huge, itemIds, &errors)},
        {"CreateBrowse", NOMEMORY, client.server->CreateBrowse(huge, &id, &op, &value, &browser, &errors)},
        {"ReadRaw", TOOMANY,
         client.read->ReadRaw(&start, &end, 0, FALSE, huge, handles.data(),
                              reinterpret_cast<OPCHDA_ITEM**>(&results), &errors)},
        {"ReadProcessed", TOOMANY,
         client.read->ReadProcessed(&start, &end, ToFileTime(MINUTE), huge, handles.data(), &id,
                                    reinterpret_cast<OPCHDA_ITEM**>(&results), &errors)},
        {"ReadAtTime", TOOMANY,
         client.read->ReadAtTime(1, &stamp, huge, handles.data(), reinterpret_cast<OPCHDA_ITEM**>(&results),
                                 &errors)},
        {"ReadModified", TOOMANY,
         client.read->ReadModified(&start, &end, 0, huge, handles.data(),
                                   reinterpret_cast<OPCHDA_MODIFIEDITEM**>(&results), &errors)},
        {"ReadAttribute", TOOMANY,
         client.read->ReadAttribute(&start, &end, handles[0], huge, &id,
                                    reinterpret_cast<OPCHDA_ATTRIBUTE**>(&results), &errors)},
        {"Insert", NOMEMORY, client.update->Insert(huge, handles.data(), &stamp, &value, &quality, &errors)},
        {"DeleteAtTime", NOMEMORY, client.update->DeleteAtTime(huge, handles.data(), &stamp, &errors)},
        {"DeleteRaw", NOMEMORY, client.update->DeleteRaw(&start, &end, huge, handles.data(), &errors)},
        {"annotation Read", TOOMANY,
         client.annotations->Read(&start, &end, huge, handles.data(),
                                  reinterpret_cast<OPCHDA_ANNOTATION**>(&results), &errors)},
        {"annotation Insert", NOMEMORY,
         client.annotations->Insert(huge, handles.data(), &stamp, &annotation, &errors)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.result) << c.name;
    EXPECT_EQ(nullptr, results);
    EXPECT_EQ(nullptr, errors);
    EXPECT_EQ(nullptr, serverHandles);
    EXPECT_EQ(nullptr, browser);
    // No refused update or deletion got as far as the host, not even for its first element.
    EXPECT_TRUE(host.updates.empty());
    EXPECT_EQ(0u, check.Outstanding()) << check.Describe();
}

// The catalogue and status calls copy texts for the client: with any one of
// their allocations refused they answer E_OUTOFMEMORY with every out-pointer
// null and nothing left allocated, and otherwise hand out whole copies.
TEST_F(ServerAllocationTest, CatalogueAndStatusCopiesWithoutMemoryHandOutNothing)
{
    // Gathers the out-parameters of the three calls in one place, so that the same checks and the
    // same cleanup fit each of them. A call fills only its own members and the rest stay null.
    struct Out
    {
        DWORD count = 0;
        DWORD* ids = nullptr;
        LPWSTR* names = nullptr;
        LPWSTR* descriptions = nullptr;
        VARTYPE* types = nullptr;
        OPCHDA_SERVERSTATUS status = OPCHDA_UP;
        FILETIME* now = nullptr;
        FILETIME* started = nullptr;
        LPWSTR statusText = nullptr;
        LPWSTR vendor = nullptr;

        // The status value is left out: it owns no memory, and its default is not a sign of an
        // empty answer.
        bool HoldsNothing() const
        {
            return count == 0 && ids == nullptr && names == nullptr && descriptions == nullptr && types == nullptr &&
                   now == nullptr && started == nullptr && statusText == nullptr && vendor == nullptr;
        }
        // Works after a refused call too, as CoTaskMemFree accepts null. The final assignment
        // clears the pointers, so the next run starts empty and nothing is freed twice.
        void Free()
        {
            // The count says how many texts to free, so it must still be intact here.
            FreeStrings(names, count);
            FreeStrings(descriptions, count);
            ::CoTaskMemFree(ids);
            ::CoTaskMemFree(types);
            ::CoTaskMemFree(now);
            ::CoTaskMemFree(started);
            ::CoTaskMemFree(statusText);
            ::CoTaskMemFree(vendor);
            *this = Out();
        }
    };
    IOPCHDA_Server* server = client.server.Get();
    struct Case
    {
        const char* name;
        std::function<HRESULT(Out&)> call;
        // Tells whether a successful answer is really filled; for the lists, the first text stands
        // for the rest.
        std::function<bool(const Out&)> whole;
    };
    const Case cases[] = {
        {"GetItemAttributes",
         [&](Out& out) {
             return server->GetItemAttributes(&out.count, &out.ids, &out.names, &out.descriptions, &out.types);
         },
         [](const Out& out) { return out.count > 0 && out.names != nullptr && out.names[0] != nullptr; }},
        {"GetAggregates",
         [&](Out& out) { return server->GetAggregates(&out.count, &out.ids, &out.names, &out.descriptions); },
         [](const Out& out) { return out.count > 0 && out.descriptions != nullptr && out.descriptions[0] != nullptr; }},
        {"GetHistorianStatus",
         [&](Out& out) {
             // Plain numbers with nothing to free, so they stay out of the struct.
             WORD major = 0, minor = 0, build = 0;
             DWORD maxValues = 0;
             return server->GetHistorianStatus(&out.status, &out.now, &out.started, &major, &minor, &build,
                                               &maxValues, &out.statusText, &out.vendor);
         },
         [](const Out& out) { return out.now != nullptr && out.started != nullptr; }},
    };
    for (const Case& c : cases)
    {
        // A fresh check for each case keeps a leak in one from being blamed on the next.
        CTaskMemoryCheck check;
        Out out;
        // Judges one run and cleans up after it. It refers to the same struct the call writes to,
        // so it sees exactly what that run handed out.
        auto verify = [&](HRESULT hr, bool refused) {
            if (refused)
            {
                EXPECT_EQ(E_OUTOFMEMORY, hr) << c.name;
                EXPECT_TRUE(out.HoldsNothing()) << c.name;
            }
            else
            {
                EXPECT_EQ(S_OK, hr) << c.name;
                EXPECT_TRUE(c.whole(out)) << c.name;
            }
            // Frees the client's share before counting, so that whatever remains is a block the
            // server allocated but did not hand out.
            out.Free();
            EXPECT_EQ(0u, check.Outstanding()) << c.name << ": " << check.Describe();
        };
        // Repeats the call with a different allocation refused each time and passes the result of
        // each run to verify.
        const size_t allocations = check.RefuseEachAllocation([&] { return c.call(out); }, verify);
        // Zero would mean that no allocation was ever refused, and the case would have tested
        // nothing.
        EXPECT_GT(allocations, 0u) << c.name;
    }
}

TEST_F(ServerAllocationTest, AWholeClientLifeLeavesNothingBehind)
{
    // From before the historian exists to after it has gone.
    client.Reset();
    ASSERT_EQ(nullptr, GetHistorian());
    {
        // Created before the historian, so here the historian's own blocks count as well, the
        // stored annotations among them.
        CTaskMemoryCheck check;
        Client session = Connect();
        ASSERT_TRUE(session.IsValid());
        // The new historian starts without these items. The names must match those the helpers ask
        // for; Plant/Nothing is left out on purpose, as they rely on one unknown handle.
        ASSERT_NE(nullptr, GetHistorian()->CreateItem(L"Plant/Temp", 1));
        ASSERT_NE(nullptr, GetHistorian()->CreateItem(L"Plant/Flow", 2));
        InsertAnnotations(session);
        ReadEverything(session);
        FailEverything(session);
        // Handles still open at the end go with the object.
        session.Handles({L"Plant/Temp", L"Plant/Flow"});
        // The session must end before the count, since its server object keeps the historian
        // alive.
        session.Reset();
        ASSERT_EQ(nullptr, GetHistorian());
        EXPECT_EQ(0u, check.Outstanding()) << check.Describe();
    }
}

} // namespace
