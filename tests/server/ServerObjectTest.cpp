// The server object as a COM object: its interfaces, its creation and end,
// the historian it shares, the relay that defers its destruction, IOPCCommon
// and its connection points.
#include "server/ServerTestSupport.h"

#include "foundation/ComTestObjects.h"
#include "foundation/OpcComObject.h"
#include "foundation/OpcMessage.h"

#include <olectl.h>

#include <string>

namespace
{

using namespace ServerTest;

// Checks the server object from outside, through its COM interfaces, mostly on the connected
// client the fixture supplies. This cast reaches the class behind the interface for what COM does
// not offer, the relay and the class pointer; it is unchecked, so it fits only server objects
// created in this process. Lifetimes are read from three signs: GetHistorian() turns null when the
// last server object is released, Release returns the remaining references, and a sink's count
// shows whether the connection points still exist.
COpcHdaServer& ServerOf(IOPCHDA_Server* server)
{
    return *static_cast<COpcHdaServer*>(server);
}

// Drops whatever out held before asking. The result is kept as IUnknown whatever the IID, which
// works because COM interfaces derive from it, but only a query for IID_IUnknown yields the
// object's identity.
HRESULT Query(IUnknown* object, REFIID iid, COpcComPtr<IUnknown>& out)
{
    return object->QueryInterface(iid, reinterpret_cast<void**>(out.ReleaseAndGetAddressOf()));
}

class ServerObjectTest : public ServerFixture
{
};

TEST_F(ServerObjectTest, AnswersExactlyTheImplementedInterfacesWithOneIdentity)
{
    COpcComPtr<IUnknown> identity;
    ASSERT_EQ(S_OK, Query(client.unknown.Get(), IID_IUnknown, identity));
    COpcComPtr<IUnknown> common;
    ASSERT_EQ(S_OK, Query(client.unknown.Get(), IID_IOPCCommon, common));
    // Stricter than COM's own rule, which fixes only the IUnknown pointer: the identity is here
    // the very pointer answered for IOPCCommon.
    EXPECT_EQ(identity.Get(), common.Get());

    const IID* answered[] = {&IID_IOPCCommon,         &IID_IConnectionPointContainer, &IID_IOPCHDA_Server,
                             &IID_IOPCHDA_SyncRead,    &IID_IOPCHDA_SyncUpdate,        &IID_IOPCHDA_SyncAnnotations,
                             &IID_IOPCHDA_AsyncRead,   &IID_IOPCHDA_AsyncUpdate,       &IID_IOPCHDA_AsyncAnnotations,
                             &IID_IOPCHDA_Playback};
    for (const IID* iid : answered)
    {
        COpcComPtr<IUnknown> found;
        ASSERT_EQ(S_OK, Query(client.unknown.Get(), *iid, found));
        // Every interface leads back to the same identity.
        COpcComPtr<IUnknown> back;
        ASSERT_EQ(S_OK, Query(found.Get(), IID_IUnknown, back));
        EXPECT_EQ(identity.Get(), back.Get());
    }

    // Browsers are objects of their own.
    const IID* refused[] = {&IID_IOPCHDA_Browser, &IID_IClassFactory, &IID_IOPCShutdown};
    for (const IID* iid : refused)
    {
        // Starting from Untouched instead of nullptr lets the check below show that the refusal
        // itself cleared the pointer.
        IUnknown* found = Untouched<IUnknown>();
        EXPECT_EQ(E_NOINTERFACE, client.unknown->QueryInterface(*iid, reinterpret_cast<void**>(&found)));
        EXPECT_EQ(nullptr, found);
    }
    EXPECT_EQ(E_POINTER, client.unknown->QueryInterface(IID_IOPCHDA_Server, nullptr));
}

TEST_F(ServerObjectTest, CreateChecksItsResultPointer)
{
    EXPECT_EQ(E_POINTER, COpcHdaServerImpl::Create(nullptr, &CLSID_TestServer));

    IUnknown* object = nullptr;
    ASSERT_EQ(S_OK, COpcHdaServerImpl::Create(&object, &CLSID_TestServer));
    ASSERT_NE(nullptr, object);
    COpcComPtr<IOPCHDA_Server> server;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_IOPCHDA_Server,
                                           reinterpret_cast<void**>(server.ReleaseAndGetAddressOf())));
    // Compares addresses, not CLSID values: the object keeps the pointer it was given, so the
    // CLSID must live as long as the object does.
    EXPECT_EQ(&CLSID_TestServer, static_cast<COpcHdaServerImpl&>(ServerOf(server.Get())).GetClass());
    // Gives back the queried reference first, so that the one Create handed out is the last and
    // its Release returns 0.
    server.Reset();
    EXPECT_EQ(0u, object->Release());
}

TEST_F(ServerObjectTest, HistorianLivesWhileAnyServerObjectDoes)
{
    Client second = Connect();
    ASSERT_TRUE(second.IsValid());
    // The second connection found the fixture's historian and did not make another.
    EXPECT_EQ(historian, GetHistorian());

    client.Reset();
    EXPECT_EQ(historian, GetHistorian()) << "the second object still uses the historian";
    // Opening a handle shows that the historian still works for the remaining object, beyond its
    // pointer merely being set.
    std::vector<OPCHANDLE> handles = second.Handles({L"Plant/Temp"});
    ASSERT_EQ(1u, handles.size());
    EXPECT_NE(0u, handles[0]);

    second.Reset();
    EXPECT_EQ(nullptr, GetHistorian());
}

TEST_F(ServerObjectTest, NoServerObjectWithoutConfigurationAndNothingLeftBehind)
{
    client.Reset();
    ASSERT_EQ(nullptr, GetHistorian());
    // The historian had to go first: while one exists, a new server object would share it and
    // could succeed without the file.
    config.Remove();

    // Counts only the failed creation, since the old session has already ended.
    CTaskMemoryCheck check;
    IUnknown* object = Untouched<IUnknown>();
    EXPECT_EQ(E_FAIL, factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(nullptr, GetHistorian());
    EXPECT_EQ(0u, check.Outstanding());

    // The failed attempt left no user behind: with the file back the next client succeeds.
    config.Write("<?xml version=\"1.0\"?>\n<Config/>\n");
    client = Connect();
    EXPECT_TRUE(client.IsValid());
    EXPECT_NE(nullptr, GetHistorian());
}

TEST_F(ServerObjectTest, TwoObjectsKeepTheirOwnHandlesAndLocales)
{
    Client second = Connect();
    ASSERT_TRUE(second.IsValid());

    ASSERT_EQ(S_OK, client.common->SetLocaleID(1033));
    LCID firstLocale = 0, secondLocale = 0;
    ASSERT_EQ(S_OK, client.common->GetLocaleID(&firstLocale));
    ASSERT_EQ(S_OK, second.common->GetLocaleID(&secondLocale));
    EXPECT_EQ(1033u, firstLocale);
    // The second object still has its default, so the locale set on the first is not shared.
    EXPECT_EQ(static_cast<LCID>(LOCALE_SYSTEM_DEFAULT), secondLocale);

    std::vector<OPCHANDLE> mine = client.Handles({L"Plant/Temp"});
    std::vector<OPCHANDLE> theirs = second.Handles({L"Plant/Temp"});
    ASSERT_NE(0u, mine[0]);
    ASSERT_NE(0u, theirs[0]);
    // Both handles stand for the same item and yet differ, so the first cannot happen to be valid
    // in the second object.
    EXPECT_NE(mine[0], theirs[0]);

    // A handle of one object is unknown to the other, for reads and releases alike.
    OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    // A foreign handle is an error of that one item: the call still returns S_FALSE with result
    // and error arrays, and both must be freed.
    ASSERT_EQ(S_FALSE, second.read->ReadRaw(&start, &end, 0, FALSE, 1, &mine[0], &items, &errors));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[0]);
    FreeResults(items, 1, errors);

    ASSERT_EQ(S_FALSE, second.server->ReleaseItemHandles(1, &mine[0], &errors));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[0]);
    ::CoTaskMemFree(errors);
    // Comes after the refused release, to show that the other object's attempt left the handle
    // open for its owner.
    ASSERT_EQ(S_OK, client.server->ReleaseItemHandles(1, &mine[0], &errors));
    ::CoTaskMemFree(errors);
    ASSERT_EQ(S_OK, second.server->ReleaseItemHandles(1, &theirs[0], &errors));
    ::CoTaskMemFree(errors);
}

TEST_F(ServerObjectTest, RelayKeepsTheReleasedObjectUntilItsLastReference)
{
    CTestSink sink;  // its references show whether a connection point still holds it
    {
        // The scope drops the container and point references. If they lasted, the reset below
        // would not be the client's last reference. The sink is never unadvised, so only the
        // object's destruction can release it.
        COpcComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(S_OK, client.unknown.As(IID_IConnectionPointContainer, container));
        COpcComPtr<IConnectionPoint> point;
        ASSERT_EQ(S_OK, container->FindConnectionPoint(IID_IOPCShutdown, point.ReleaseAndGetAddressOf()));
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, point->Advise(static_cast<IOPCShutdown*>(&sink), &cookie));
    }
    // Taken after Advise, so it includes the connection point's reference.
    const ULONG advised = sink.References();

    // A pending request's hold on the relay, as a transaction has it.
    IOpcMessageCallback* relay = ServerOf(client.server.Get()).GetRelay();
    ASSERT_NE(nullptr, relay);

    client.Reset();
    EXPECT_EQ(nullptr, GetHistorian()) << "the historian use ends with the client's last reference";
    EXPECT_EQ(advised, sink.References()) << "the object, with its connection points, is still there";

    // A message reaching the released object is not delivered, and does no harm.
    {
        // The message is destroyed at the end of this scope, before the relay's final Release is
        // counted.
        COpcMessage message(1, relay);
        message.Execute();
    }

    // Zero means the object no longer held the relay itself; compare the test below, where one
    // reference remains.
    EXPECT_EQ(0u, relay->Release());
    EXPECT_EQ(advised - 1, sink.References()) << "the last relay reference destroyed the object";
}

TEST_F(ServerObjectTest, RelayAnswersNoInterface)
{
    IOpcMessageCallback* relay = ServerOf(client.server.Get()).GetRelay();
    ASSERT_NE(nullptr, relay);
    IUnknown* other = Untouched<IUnknown>();
    // Even IUnknown is refused, so holders of the relay can only count references and pass
    // messages to it.
    EXPECT_EQ(E_NOINTERFACE, relay->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&other)));
    EXPECT_EQ(nullptr, other);
    // The reference left over is the live server object's own.
    EXPECT_EQ(1u, relay->Release());
}

TEST_F(ServerObjectTest, HasTheShutdownAndDataCallbackPoints)
{
    COpcComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(S_OK, client.unknown.As(IID_IConnectionPointContainer, container));

    for (const IID* iid : {&IID_IOPCShutdown, &IID_IOPCHDA_DataCallback})
    {
        COpcComPtr<IConnectionPoint> point;
        ASSERT_EQ(S_OK, container->FindConnectionPoint(*iid, point.ReleaseAndGetAddressOf()));
        IID reported = {};
        ASSERT_EQ(S_OK, point->GetConnectionInterface(&reported));
        EXPECT_TRUE(IsEqualIID(*iid, reported));
    }
    // An interface the object does implement, but not one it calls back on, so there is no point
    // for it.
    IConnectionPoint* none = Untouched<IConnectionPoint>();
    EXPECT_EQ(CONNECT_E_NOCONNECTION, container->FindConnectionPoint(IID_IOPCHDA_Server, &none));
    EXPECT_EQ(nullptr, none);

    COpcComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(S_OK, container->EnumConnectionPoints(points.ReleaseAndGetAddressOf()));
    IConnectionPoint* fetched[3] = {};
    ULONG count = 0;
    // Asks for three although two are expected, so that a count of 2 rules out a third point. The
    // enumerator then reports fewer than requested, which is why the count is checked and not the
    // result.
    points->Next(3, fetched, &count);
    EXPECT_EQ(2u, count);
    // Next hands out each point with a reference of its own.
    for (ULONG i = 0; i < count; ++i) fetched[i]->Release();
}

TEST_F(ServerObjectTest, CommonKeepsLocaleAndNameAndFindsErrorTexts)
{
    EXPECT_EQ(E_INVALIDARG, client.common->SetLocaleID(0x12345678));
    EXPECT_EQ(E_INVALIDARG, client.common->GetLocaleID(nullptr));
    EXPECT_EQ(S_OK, client.common->SetClientName(L"test client"));
    // A null name is accepted, unlike the null pointers for results above and below.
    EXPECT_EQ(S_OK, client.common->SetClientName(nullptr));

    DWORD count = 0;
    LCID* locales = nullptr;
    ASSERT_EQ(S_OK, client.common->QueryAvailableLocaleIDs(&count, &locales));
    EXPECT_NE(0u, count);
    ::CoTaskMemFree(locales);
    EXPECT_EQ(E_INVALIDARG, client.common->GetErrorString(OPC_E_INVALIDHANDLE, nullptr));

    // The OPC HDA texts come from the proxy/stub module's message table once it is loaded.
    HMODULE proxy = ::LoadLibraryW(L"opchda_ps.dll");
    // The skip leaves only the text lookups out, as the checks above have already run. There is no
    // module to free on this path.
    if (proxy == nullptr) GTEST_SKIP() << "opchda_ps.dll not beside the tests";
    // Fixes the language to US English, so that the lookup does not depend on the system's default
    // locale.
    ASSERT_EQ(S_OK, client.common->SetLocaleID(1033));
    for (HRESULT code : {OPC_E_INVALIDHANDLE, OPC_S_NODATA, OPC_E_MAXEXCEEDED})
    {
        LPWSTR text = nullptr;
        EXPECT_EQ(S_OK, client.common->GetErrorString(code, &text)) << std::hex << code;
        ASSERT_NE(nullptr, text);
        EXPECT_NE(L'\0', text[0]);
        // Texts in a message table usually end with a line break, which has to be cut off before
        // the client gets them.
        EXPECT_EQ(nullptr, wcschr(text, L'\n')) << "no final line break";
        ::CoTaskMemFree(text);
    }
    LPWSTR text = Untouched<WCHAR>();
    // A code without a text fails the lookup and must clear the pointer, so there is nothing to
    // free here.
    EXPECT_EQ(E_INVALIDARG, client.common->GetErrorString(static_cast<HRESULT>(0xC004FFFF), &text));
    EXPECT_EQ(nullptr, text);
    ::FreeLibrary(proxy);
}

} // namespace
