// IOPCHDA_Server: item handles, item ID validation, the catalogues, the
// historian's status and browsers, with their argument checks.
#include "server/ServerTestSupport.h"

#include "processing/OpcHdaAggregates.h"

#include <string>
#include <thread>

namespace
{

using namespace ServerTest;

// The tests act as a client that reaches the server through its COM interfaces and checks what
// comes back: the HRESULT, the per-item error array and the returned data. Out-pointers that a
// rejected call must leave alone start as the Untouched marker, so any write shows up as a changed
// pointer. Successful calls hand over task-allocated arrays, which a test frees before it reuses
// the same variable for the next call.
class ServerMethodsTest : public ServerFixture
{
protected:
    // Names come back in enumeration order. A failed GetEnum and a browser with no matches both
    // give an empty vector, so callers compare against the names they expect instead of treating
    // an empty result as success.
    std::vector<std::wstring> BrowseFlat(IOPCHDA_Browser* browser)
    {
        std::vector<std::wstring> names;
        COpcComPtr<IEnumString> strings;
        if (FAILED(browser->GetEnum(OPCHDA_FLAT, strings.ReleaseAndGetAddressOf())) || !strings) return names;
        LPOLESTR text = nullptr;
        ULONG fetched = 0;
        // Strings are fetched one at a time until Next stops returning S_OK. Each string belongs
        // to the caller, so it is copied into the vector before its memory is freed.
        while (strings->Next(1, &text, &fetched) == S_OK && fetched == 1)
        {
            names.emplace_back(text);
            ::CoTaskMemFree(text);
        }
        return names;
    }

    // A catalogue method called once with each of its out-arguments null in
    // turn (the ID array is the second): E_INVALIDARG every time, and the ID
    // array, when there is one, as the client left it.
    template <class TCall>
    static void ExpectEachMissingOutArgumentRejected(int arguments, TCall call)
    {
        // The helper passes the ID array's address itself, and the callable nulls the argument
        // whose index it is given. With four arguments, missing runs from 0 to 3: at 1 the
        // callable receives a null ids, and at 3 it nulls its own last out-argument.
        for (int missing = 0; missing < arguments; ++missing)
        {
            DWORD* ids = Untouched<DWORD>();
            EXPECT_EQ(E_INVALIDARG, call(missing, missing == 1 ? nullptr : &ids)) << missing;
            // At index 1 the address of ids was never passed, so this check matters for the other
            // rounds, where a method that wrote the ID array before noticing the gap would be
            // caught.
            EXPECT_EQ(Untouched<DWORD>(), ids) << missing;
        }
    }
};

TEST_F(ServerMethodsTest, GetItemHandlesReportsUnknownItemsPerItem)
{
    // One known item, one unknown and one null pointer: a null entry inside the array is an error
    // of that item alone, unlike a null array, which rejects the whole call.
    LPCWSTR ids[] = {L"Plant/Temp", L"Plant/Nothing", nullptr};
    OPCHANDLE clientHandles[] = {7, 8, 9};
    OPCHANDLE* serverHandles = nullptr;
    HRESULT* errors = nullptr;
    // S_FALSE means that at least one item failed while both arrays were still returned, with one
    // entry per requested item in request order.
    ASSERT_EQ(S_FALSE, client.server->GetItemHandles(3, const_cast<LPWSTR*>(ids), clientHandles, &serverHandles,
                                                     &errors));
    EXPECT_NE(0u, serverHandles[0]);
    EXPECT_EQ(S_OK, errors[0]);
    // A failed item gets server handle 0, so a client can tell it from an open handle even without
    // looking at the errors.
    EXPECT_EQ(0u, serverHandles[1]);
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, errors[1]);
    EXPECT_EQ(0u, serverHandles[2]);
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, errors[2]);
    ::CoTaskMemFree(serverHandles);
    ::CoTaskMemFree(errors);

    LPCWSTR known[] = {L"Plant/Temp", L"Plant/Flow"};
    ASSERT_EQ(S_OK, client.server->GetItemHandles(2, const_cast<LPWSTR*>(known), clientHandles, &serverHandles,
                                                  &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(S_OK, errors[1]);
    EXPECT_NE(serverHandles[0], serverHandles[1]);
    ::CoTaskMemFree(serverHandles);
    ::CoTaskMemFree(errors);
}

TEST_F(ServerMethodsTest, HandlesForOneItemAreIndependentRecords)
{
    // The second argument becomes the client handle of the record, so the two records for the same
    // item can be told apart later by the values 1 and 2.
    std::vector<OPCHANDLE> first = client.Handles({L"Plant/Temp"}, 1);
    std::vector<OPCHANDLE> second = client.Handles({L"Plant/Temp"}, 2);
    ASSERT_NE(0u, first[0]);
    ASSERT_NE(first[0], second[0]);

    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, client.server->ReleaseItemHandles(1, &first[0], &errors));
    EXPECT_EQ(S_OK, errors[0]);
    ::CoTaskMemFree(errors);

    // The other record still reads, with its own client handle.
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    OPCHDA_ITEM* items = nullptr;
    // FALSE asks for no bounding values, and the 0 before it sets no limit on the number of
    // values, so the count below is what the historian holds within the hour.
    ASSERT_EQ(S_OK, client.read->ReadRaw(&start, &end, 0, FALSE, 1, &second[0], &items, &errors));
    // Client handle 2 shows that the read used the second record; releasing the first must not
    // drop state that is kept per item.
    EXPECT_EQ(2u, items[0].hClient);
    EXPECT_EQ(3u, items[0].dwCount);
    FreeResults(items, 1, errors);

    // Released twice, and never-issued handles, are not open.
    OPCHANDLE stale[] = {first[0], 0, 0xFFFFFFFF, second[0]};
    // The open handle stands last on purpose: the three failures before it must not stop the loop
    // over the handles, so it is still released and reports S_OK.
    ASSERT_EQ(S_FALSE, client.server->ReleaseItemHandles(4, stale, &errors));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[2]);
    EXPECT_EQ(S_OK, errors[3]);
    ::CoTaskMemFree(errors);
}

TEST_F(ServerMethodsTest, HandleMethodsRejectMissingArgumentsWithoutWriting)
{
    LPCWSTR ids[] = {L"Plant/Temp"};
    LPWSTR* itemIds = const_cast<LPWSTR*>(ids);
    OPCHANDLE clientHandle = 1;
    OPCHANDLE serverHandle = client.Handles({L"Plant/Temp"})[0];

    // A false flag means that a null pointer is passed for that argument; each case breaks exactly
    // one argument, so the rejection can only come from that one.
    struct Case
    {
        const char* name;
        DWORD count;
        bool ids;
        bool clientHandles;
        bool serverOut;
        bool errorsOut;
    };
    const Case getCases[] = {
        {"count 0", 0, true, true, true, true},          {"no item IDs", 1, false, true, true, true},
        {"no client handles", 1, true, false, true, true}, {"no server handles out", 1, true, true, false, true},
        {"no errors out", 1, true, true, true, false},
    };
    for (const Case& c : getCases)
    {
        // The markers are set anew for every case, so a write in one case cannot hide or imitate a
        // write in the next.
        OPCHANDLE* serverHandles = Untouched<OPCHANDLE>();
        HRESULT* errors = Untouched<HRESULT>();
        EXPECT_EQ(E_INVALIDARG, client.server->GetItemHandles(c.count, c.ids ? itemIds : nullptr,
                                                              c.clientHandles ? &clientHandle : nullptr,
                                                              c.serverOut ? &serverHandles : nullptr,
                                                              c.errorsOut ? &errors : nullptr))
            << c.name;
        EXPECT_EQ(Untouched<OPCHANDLE>(), serverHandles) << c.name;
        EXPECT_EQ(Untouched<HRESULT>(), errors) << c.name;

        HRESULT* validateErrors = Untouched<HRESULT>();
        // ValidateItemIDs takes neither client handles nor a server handle array. Those two cases
        // would be valid calls to it and would return S_OK, so they are left out here.
        if (!c.clientHandles || !c.serverOut) continue;
        EXPECT_EQ(E_INVALIDARG, client.server->ValidateItemIDs(c.count, c.ids ? itemIds : nullptr,
                                                               c.errorsOut ? &validateErrors : nullptr))
            << c.name;
        EXPECT_EQ(Untouched<HRESULT>(), validateErrors) << c.name;
    }

    HRESULT* errors = Untouched<HRESULT>();
    // One marker serves all three calls, since none of them may write it. The handle passed here
    // is open, so a call that released it before checking its arguments would be noticed by the
    // final release.
    EXPECT_EQ(E_INVALIDARG, client.server->ReleaseItemHandles(0, &serverHandle, &errors));
    EXPECT_EQ(E_INVALIDARG, client.server->ReleaseItemHandles(1, nullptr, &errors));
    EXPECT_EQ(E_INVALIDARG, client.server->ReleaseItemHandles(1, &serverHandle, nullptr));
    EXPECT_EQ(Untouched<HRESULT>(), errors);

    // None of the rejected calls released the open handle.
    ASSERT_EQ(S_OK, client.server->ReleaseItemHandles(1, &serverHandle, &errors));
    ::CoTaskMemFree(errors);
}

TEST_F(ServerMethodsTest, HandlesStayConsistentUnderConcurrentClients)
{
    // Several threads share one object, as RPC threads of one client do, and a
    // second object runs beside them.
    Client other = Connect();
    // Threads 0 to 2 use the same server object and so compete for one set of handles, while
    // thread 3 works on the second object.
    std::vector<Client*> clients = {&client, &client, &client, &other};
    // The vector has its full size before the threads start, and each thread changes its own
    // element only. No lock is needed, and the main thread reads the counts after joining.
    std::vector<int> failures(clients.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < clients.size(); ++t)
    {
        // The index t is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because every thread is joined before these locals go
        // out of scope.
        threads.emplace_back([&, t] {
            ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            Client& session = *clients[t];
            OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
            for (int round = 0; round < 100; ++round)
            {
                // The client handle encodes thread and round: thread 2 in round 5 uses 2005. With
                // 100 rounds the ranges of the threads never meet, so a result that belongs to
                // another thread is recognisable.
                std::vector<OPCHANDLE> handles = session.Handles({L"Plant/Temp", L"Plant/Flow"},
                                                                 static_cast<OPCHANDLE>(t * 1000 + round));
                OPCHDA_ITEM* items = nullptr;
                HRESULT* errors = nullptr;
                // The order of the two conditions matters: items is looked into only after ReadRaw
                // has returned S_OK. Failures are counted here and reported by the main thread.
                if (session.read->ReadRaw(&start, &end, 0, FALSE, 2, handles.data(), &items, &errors) != S_OK ||
                    items[0].hClient != t * 1000 + round)
                {
                    ++failures[t];
                }
                FreeResults(items, 2, errors);
                // Both handles are released in every round, so adding and removing records keeps
                // interleaving between the threads. The errors of the read must be freed before
                // this call reuses the variable.
                if (session.server->ReleaseItemHandles(2, handles.data(), &errors) != S_OK) ++failures[t];
                ::CoTaskMemFree(errors);
            }
            ::CoUninitialize();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < clients.size(); ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
    // Both server objects work on the same host, so this covers calls from different objects as
    // well as from threads of one object.
    EXPECT_EQ(0, host.overlappingCalls) << "host handler calls never overlap";
}

TEST_F(ServerMethodsTest, ValidateItemIDsChecksEachID)
{
    LPCWSTR ids[] = {L"Plant/Flow", L"plant/flow", L"", L"Plant/Temp"};
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, client.server->ValidateItemIDs(4, const_cast<LPWSTR*>(ids), &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, errors[1]) << "item IDs are case-sensitive";
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, errors[2]);
    EXPECT_EQ(S_OK, errors[3]);
    ::CoTaskMemFree(errors);

    // With a count of 1 only the first ID of the same array is examined. It is valid, so the
    // result is S_OK instead of S_FALSE.
    ASSERT_EQ(S_OK, client.server->ValidateItemIDs(1, const_cast<LPWSTR*>(ids), &errors));
    ::CoTaskMemFree(errors);
}

TEST_F(ServerMethodsTest, GetItemAttributesCopiesTheDeclaredCatalogue)
{
    ClientCatalogue attributes;
    ASSERT_EQ(S_OK, attributes.GetAttributes(client.server.Get()));
    // A fatal check, because the lines below index entries 0 and 1 of every returned array.
    ASSERT_GE(attributes.count, 2u);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_ITEMID), attributes.ids[0]);
    EXPECT_STREQ(L"ItemID", attributes.names[0]);
    EXPECT_STREQ(L"Item ID", attributes.descriptions[0]);
    EXPECT_EQ(VT_BSTR, attributes.types[0]);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_ENG_UNITS), attributes.ids[1]);
    EXPECT_EQ(nullptr, attributes.descriptions[1]) << "an empty description is a null string";

    ClientCatalogue none;
    // The argument positions are count 0, IDs 1, names 2, descriptions 3 and types 4. The helper
    // handles position 1, so the lambda has no case for it. Nothing is expected to be stored in
    // none.
    ExpectEachMissingOutArgumentRejected(5, [&](int missing, DWORD** ids) {
        return client.server->GetItemAttributes(missing == 0 ? nullptr : &none.count, ids,
                                                missing == 2 ? nullptr : &none.names,
                                                missing == 3 ? nullptr : &none.descriptions,
                                                missing == 4 ? nullptr : &none.types);
    });
}

TEST_F(ServerMethodsTest, GetAggregatesCopiesTheCatalogue)
{
    ClientCatalogue aggregates;
    ASSERT_EQ(S_OK, aggregates.GetAggregates(client.server.Get()));
    // The counts must agree before the loop starts: it indexes the static catalogue by the
    // returned count, and a larger count would read past the table's end.
    ASSERT_EQ(COpcHdaAggregates::GetCount(), aggregates.count);
    const OpcHdaAggregateInfo* catalogue = COpcHdaAggregates::GetCatalogue();
    for (DWORD i = 0; i < aggregates.count; ++i)
    {
        EXPECT_EQ(catalogue[i].id, aggregates.ids[i]);
        ASSERT_NE(nullptr, aggregates.names[i]);
        EXPECT_STREQ(catalogue[i].name, aggregates.names[i]);
    }

    ClientCatalogue none;
    // Aggregates have no type array, so there are four out-arguments instead of the five of
    // GetItemAttributes.
    ExpectEachMissingOutArgumentRejected(4, [&](int missing, DWORD** ids) {
        return client.server->GetAggregates(missing == 0 ? nullptr : &none.count, ids,
                                            missing == 2 ? nullptr : &none.names,
                                            missing == 3 ? nullptr : &none.descriptions);
    });
}

TEST_F(ServerMethodsTest, GetHistorianStatusReportsTheRunningHistorian)
{
    // The status starts as OPCHDA_DOWN, so the expected OPCHDA_UP can only come from the call.
    OPCHDA_SERVERSTATUS status = OPCHDA_DOWN;
    FILETIME* now = nullptr;
    FILETIME* started = nullptr;
    WORD major = 0, minor = 0, build = 0;
    DWORD maxValues = 0;
    // The running historian has no status text and returns null. Starting from the marker instead
    // of null proves that the call really wrote the null.
    LPWSTR statusText = Untouched<WCHAR>();
    LPWSTR vendor = nullptr;
    ASSERT_EQ(S_OK, client.server->GetHistorianStatus(&status, &now, &started, &major, &minor, &build, &maxValues,
                                                      &statusText, &vendor));
    EXPECT_EQ(OPCHDA_UP, status);
    EXPECT_EQ(10000u, maxValues);
    EXPECT_EQ(nullptr, statusText);
    ASSERT_NE(nullptr, now);
    ASSERT_NE(nullptr, started);
    // Equal times are accepted, since the historian may have started within the same clock step as
    // the call.
    EXPECT_LE(Ticks(*started), Ticks(*now));
    ::CoTaskMemFree(now);
    ::CoTaskMemFree(started);
    ::CoTaskMemFree(vendor);

    // Every out-parameter is required; a missing one changes nothing.
    FILETIME* nowOut = Untouched<FILETIME>();
    // The missing argument is the second to last, so this also shows that all pointers are checked
    // before the first result is allocated or written.
    EXPECT_EQ(E_INVALIDARG, client.server->GetHistorianStatus(&status, &nowOut, &started, &major, &minor, &build,
                                                              &maxValues, nullptr, &vendor));
    EXPECT_EQ(Untouched<FILETIME>(), nowOut);
    EXPECT_EQ(E_INVALIDARG, client.server->GetHistorianStatus(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                              nullptr, nullptr, nullptr));
}

TEST_F(ServerMethodsTest, CreateBrowseWithoutFiltersBrowsesEverything)
{
    COpcComPtr<IOPCHDA_Browser> browser;
    HRESULT* errors = Untouched<HRESULT>();
    // The three filter arrays may be null because the count is 0; with a count of 1 the same nulls
    // are rejected.
    ASSERT_EQ(S_OK, client.server->CreateBrowse(0, nullptr, nullptr, nullptr, browser.ReleaseAndGetAddressOf(),
                                                &errors));
    ASSERT_TRUE(browser);
    // Without filters there is nothing to report, so the error array comes back as null and needs
    // no freeing.
    EXPECT_EQ(nullptr, errors);
    std::vector<std::wstring> names = BrowseFlat(browser.Get());
    EXPECT_EQ((std::vector<std::wstring>{L"Plant/Temp", L"Plant/Flow"}), names);

    // The browser holds the historian on its own: it outlives the client's server object.
    client.Reset();
    EXPECT_NE(nullptr, GetHistorian());
    // Each call asks the browser for a new enumerator, which starts at the first item again
    // although the names were already listed once.
    EXPECT_EQ(2u, BrowseFlat(browser.Get()).size());
    browser.Reset();
}

TEST_F(ServerMethodsTest, CreateBrowseReportsEachFilter)
{
    DWORD attributes[] = {OPCHDA_ITEMID, 0x7777};
    OPCHDA_OPERATORCODES operators[] = {OPCHDA_EQUAL, OPCHDA_EQUAL};
    // The variants are filled in by hand. Only the first one owns memory, its BSTR, and it has to
    // stay valid until the server has taken the filters; the second holds a plain integer and
    // needs no clearing.
    VARIANT filters[2];
    filters[0].vt = VT_BSTR;
    filters[0].bstrVal = ::SysAllocString(L"*Temp");
    filters[1].vt = VT_I4;
    filters[1].lVal = 1;

    COpcComPtr<IOPCHDA_Browser> browser;
    HRESULT* errors = nullptr;
    // One usable filter and one with an unknown attribute ID give S_FALSE, and the browser is
    // created all the same with the filter that was accepted.
    ASSERT_EQ(S_FALSE, client.server->CreateBrowse(2, attributes, operators, filters,
                                                   browser.ReleaseAndGetAddressOf(), &errors));
    ASSERT_TRUE(browser);
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_UNKNOWNATTRID, errors[1]);
    ::CoTaskMemFree(errors);
    // OPCHDA_EQUAL takes wildcards for strings: *Temp matches Plant/Temp and leaves out
    // Plant/Flow. The rejected filter has no effect; if it matched nothing, the list would be
    // empty.
    EXPECT_EQ((std::vector<std::wstring>{L"Plant/Temp"}), BrowseFlat(browser.Get()));
    ::VariantClear(&filters[0]);
}

TEST_F(ServerMethodsTest, CreateBrowseRejectsMissingArguments)
{
    DWORD attribute = OPCHDA_ITEMID;
    OPCHDA_OPERATORCODES op = OPCHDA_EQUAL;
    VARIANT value;
    value.vt = VT_I4;
    value.lVal = 0;
    struct Case
    {
        const char* name;
        DWORD count;
        DWORD* attributes;
        OPCHDA_OPERATORCODES* operators;
        VARIANT* values;
        bool browserOut;
        bool errorsOut;
    };
    // The first two cases use a count of 0 with null arrays, which is otherwise a valid call, so
    // only the missing out-pointer can cause the rejection. The other three use a count of 1,
    // which makes every filter array required.
    const Case cases[] = {
        {"no browser out", 0, nullptr, nullptr, nullptr, false, true},
        {"no errors out", 0, nullptr, nullptr, nullptr, true, false},
        {"no attribute IDs", 1, nullptr, &op, &value, true, true},
        {"no operators", 1, &attribute, nullptr, &value, true, true},
        {"no filter values", 1, &attribute, &op, nullptr, true, true},
    };
    for (const Case& c : cases)
    {
        IOPCHDA_Browser* browser = Untouched<IOPCHDA_Browser>();
        HRESULT* errors = Untouched<HRESULT>();
        EXPECT_EQ(E_INVALIDARG, client.server->CreateBrowse(c.count, c.attributes, c.operators, c.values,
                                                            c.browserOut ? &browser : nullptr,
                                                            c.errorsOut ? &errors : nullptr))
            << c.name;
        // The browser pointer is raw here, not a smart pointer, because the marker is no real
        // object and must never be released.
        EXPECT_EQ(Untouched<IOPCHDA_Browser>(), browser) << c.name;
        EXPECT_EQ(Untouched<HRESULT>(), errors) << c.name;
    }
}

} // namespace
