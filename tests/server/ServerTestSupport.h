#pragma once

// Server objects made through the class factory over a fake host, and the
// helpers that free what the server hands to a client.

#include "foundation/OpcClassFactory.h"
#include "foundation/OpcComPtr.h"
#include "historian/HistorianTestHost.h"
#include "historian/OpcHdaHistorian.h"
#include "historian/OpcHdaHistorianUsers.h"
#include "server/OpcHdaServerImpl.h"
#include "support/TaskMemoryCheck.h"

#include "OpcHdaDefs.h"
#include "opchda.h"

#include <gtest/gtest.h>

#include <vector>

namespace ServerTest
{

using HistorianTest::BASE;
using HistorianTest::HOUR;
using HistorianTest::MINUTE;
using HistorianTest::SECOND;
using HistorianTest::ToFileTime;
using HistorianTest::Ticks;

// {7F1C2A9E-3B41-4C8D-9E55-0A6B2C3D4E5F}: the CLSID the test factory creates under.
const CLSID CLSID_TestServer = {0x7f1c2a9e, 0x3b41, 0x4c8d, {0x9e, 0x55, 0x0a, 0x6b, 0x2c, 0x3d, 0x4e, 0x5f}};

const DWORD GOOD = 0xC0;

// Sentinels for out-parameters that a rejected call must leave alone.
template <class T>
T* Untouched()
{
    return reinterpret_cast<T*>(static_cast<UINT_PTR>(0x5A5A5A50));
}

inline OPCHDA_TIME AbsoluteTime(ULONGLONG ticks)
{
    OPCHDA_TIME time = {};
    time.bString = FALSE;
    time.ftTime = ToFileTime(ticks);
    return time;
}

// A time that does not resolve (an absolute FILETIME never fails: 0 reads as 1).
// The conversion leaves a string it cannot read as it is, so a literal will do.
inline OPCHDA_TIME InvalidTime()
{
    OPCHDA_TIME time = {};
    time.bString = TRUE;
    time.szTime = const_cast<LPWSTR>(L"NOT A TIME");
    return time;
}

// An absolute time, or an invalid one for 0.
inline OPCHDA_TIME RequestTime(ULONGLONG ticks)
{
    return ticks != 0 ? AbsoluteTime(ticks) : InvalidTime();
}

// A relative time string the conversion rewrites in place; the caller frees it.
inline OPCHDA_TIME StringTime(const WCHAR* text)
{
    OPCHDA_TIME time = {};
    time.bString = TRUE;
    size_t bytes = (wcslen(text) + 1) * sizeof(WCHAR);
    time.szTime = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    memcpy(time.szTime, text, bytes);
    return time;
}

inline void FreeTime(OPCHDA_TIME& time)
{
    if (time.bString) ::CoTaskMemFree(time.szTime);
    time.szTime = nullptr;
}

inline void FreeVariants(VARIANT* values, DWORD count)
{
    for (DWORD i = 0; values != nullptr && i < count; ++i) ::VariantClear(&values[i]);
    ::CoTaskMemFree(values);
}

inline void FreeStrings(LPWSTR* texts, DWORD count)
{
    for (DWORD i = 0; texts != nullptr && i < count; ++i) ::CoTaskMemFree(texts[i]);
    ::CoTaskMemFree(texts);
}

// Frees what a client owns after a read: each entry's arrays, then the entry
// and error arrays themselves.
template <class TEntry, class TFreeEntry>
void FreeEntries(TEntry* entries, DWORD count, HRESULT* errors, TFreeEntry freeEntry)
{
    for (DWORD i = 0; entries != nullptr && i < count; ++i) freeEntry(entries[i]);
    ::CoTaskMemFree(entries);
    ::CoTaskMemFree(errors);
}

// The arrays every entry of values carries, read or modified.
template <class TEntry>
void FreeValueArrays(TEntry& entry)
{
    ::CoTaskMemFree(entry.pftTimeStamps);
    ::CoTaskMemFree(entry.pdwQualities);
    FreeVariants(entry.pvDataValues, entry.dwCount);
}

inline void FreeResults(OPCHDA_ITEM* items, DWORD count, HRESULT* errors)
{
    FreeEntries(items, count, errors, [](OPCHDA_ITEM& item) { FreeValueArrays(item); });
}

inline void FreeResults(OPCHDA_MODIFIEDITEM* items, DWORD count, HRESULT* errors)
{
    FreeEntries(items, count, errors, [](OPCHDA_MODIFIEDITEM& item) {
        FreeValueArrays(item);
        ::CoTaskMemFree(item.pftModificationTime);
        ::CoTaskMemFree(item.pEditType);
        FreeStrings(item.szUser, item.dwCount);
    });
}

inline void FreeResults(OPCHDA_ATTRIBUTE* attributes, DWORD count, HRESULT* errors)
{
    FreeEntries(attributes, count, errors, [](OPCHDA_ATTRIBUTE& attribute) {
        ::CoTaskMemFree(attribute.ftTimeStamps);
        FreeVariants(attribute.vAttributeValues, attribute.dwNumValues);
    });
}

inline void FreeResults(OPCHDA_ANNOTATION* annotations, DWORD count, HRESULT* errors)
{
    FreeEntries(annotations, count, errors, [](OPCHDA_ANNOTATION& annotation) {
        ::CoTaskMemFree(annotation.ftTimeStamps);
        FreeStrings(annotation.szAnnotation, annotation.dwNumValues);
        ::CoTaskMemFree(annotation.ftAnnotationTime);
        FreeStrings(annotation.szUser, annotation.dwNumValues);
    });
}

// The attribute and aggregate catalogues as a client receives them, freed at
// the end of the scope.
struct ClientCatalogue
{
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* names = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;

    HRESULT GetAttributes(IOPCHDA_Server* server)
    {
        return server->GetItemAttributes(&count, &ids, &names, &descriptions, &types);
    }
    HRESULT GetAggregates(IOPCHDA_Server* server) { return server->GetAggregates(&count, &ids, &names, &descriptions); }

    ~ClientCatalogue()
    {
        FreeStrings(names, count);
        FreeStrings(descriptions, count);
        ::CoTaskMemFree(ids);
        ::CoTaskMemFree(types);
    }
};

// One client's server object with all its synchronous interfaces.
struct Client
{
    COpcComPtr<IUnknown> unknown;
    COpcComPtr<IOPCHDA_Server> server;
    COpcComPtr<IOPCHDA_SyncRead> read;
    COpcComPtr<IOPCHDA_SyncUpdate> update;
    COpcComPtr<IOPCHDA_SyncAnnotations> annotations;
    COpcComPtr<IOPCCommon> common;

    bool IsValid() const { return server && read && update && annotations && common; }

    void Reset()
    {
        common.Reset();
        annotations.Reset();
        update.Reset();
        read.Reset();
        server.Reset();
        unknown.Reset();
    }

    // One server handle per item ID (0 for unknown ones), with client handles 100, 101, ...
    std::vector<OPCHANDLE> Handles(std::vector<const WCHAR*> itemIds, OPCHANDLE firstClientHandle = 100)
    {
        std::vector<OPCHANDLE> clientHandles;
        for (size_t i = 0; i < itemIds.size(); ++i) clientHandles.push_back(firstClientHandle + (OPCHANDLE)i);
        OPCHANDLE* serverHandles = nullptr;
        HRESULT* errors = nullptr;
        server->GetItemHandles(static_cast<DWORD>(itemIds.size()), const_cast<LPWSTR*>(itemIds.data()),
                               clientHandles.data(), &serverHandles, &errors);
        std::vector<OPCHANDLE> handles;
        for (size_t i = 0; serverHandles != nullptr && i < itemIds.size(); ++i) handles.push_back(serverHandles[i]);
        ::CoTaskMemFree(serverHandles);
        ::CoTaskMemFree(errors);
        return handles;
    }
};

// A started historian over the fake host through the first server object of
// each test; the last release ends it again.
class ServerFixture : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        COpcHdaHistorian::CreateAttribute(OPCHDA_ITEMID, VT_BSTR, L"ItemID", L"Item ID");
        COpcHdaHistorian::CreateAttribute(OPCHDA_ENG_UNITS, VT_BSTR, L"Units", nullptr);
    }

    void SetUp() override
    {
        HistorianTest::FakeHost::Current() = &host;
        TestHost::SetValuesHandler(&HistorianTest::FakeHost::Values);
        TestHost::SetAttributesHandler(&HistorianTest::FakeHost::Attributes);
        TestHost::SetUpdateHandler(nullptr);
        factory = new COpcClassFactory(entry);

        client = Connect();
        ASSERT_TRUE(client.IsValid());
        historian = GetHistorian();
        ASSERT_NE(nullptr, historian);
        ASSERT_NE(nullptr, historian->CreateItem(L"Plant/Temp", 1));
        ASSERT_NE(nullptr, historian->CreateItem(L"Plant/Flow", 2));
        host.values[1] = {{GOOD, BASE + 1 * MINUTE, 10.0}, {GOOD, BASE + 2 * MINUTE, 20.0},
                          {GOOD, BASE + 3 * MINUTE, 30.0}};
        host.values[2] = {{GOOD, BASE + 1 * MINUTE, 1.0}, {GOOD, BASE + 5 * MINUTE, 5.0}};
    }

    void TearDown() override
    {
        client.Reset();
        factory->Release();
        EXPECT_EQ(nullptr, GetHistorian()) << "a server object was left behind";
        TestHost::SetValuesHandler(nullptr);
        TestHost::SetAttributesHandler(nullptr);
        TestHost::SetUpdateHandler(nullptr);
        HistorianTest::FakeHost::Current() = nullptr;
    }

    // A new server object through the class factory, as a client gets one.
    Client Connect()
    {
        Client made;
        HRESULT created = factory->CreateInstance(nullptr, IID_IUnknown,
                                                   reinterpret_cast<void**>(made.unknown.ReleaseAndGetAddressOf()));
        EXPECT_EQ(S_OK, created);
        if (FAILED(created)) return made;
        made.unknown.As(IID_IOPCHDA_Server, made.server);
        made.unknown.As(IID_IOPCHDA_SyncRead, made.read);
        made.unknown.As(IID_IOPCHDA_SyncUpdate, made.update);
        made.unknown.As(IID_IOPCHDA_SyncAnnotations, made.annotations);
        made.unknown.As(IID_IOPCCommon, made.common);
        return made;
    }

    HistorianTest::ConfigFile config;
    HistorianTest::FakeHost host;
    OpcClassEntry entry = {&CLSID_TestServer, L"Test.Server", nullptr, nullptr, &COpcHdaServerImpl::Create};
    COpcClassFactory* factory = nullptr;
    Client client;
    COpcHdaHistorian* historian = nullptr;
};

// ServerFixture with the client's handles open for both items: client
// handle 100 for Plant/Temp (host item 1), 101 for Plant/Flow (host item 2).
class OpenHandlesFixture : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        handles = client.Handles({L"Plant/Temp", L"Plant/Flow"});
        ASSERT_EQ(2u, handles.size());
    }

    std::vector<OPCHANDLE> handles;
};

} // namespace ServerTest
