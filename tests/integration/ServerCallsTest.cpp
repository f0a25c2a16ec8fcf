// Every client-facing call of the real server, made from this process through
// the proxy/stub DLL into one launched integration host. The host serves a
// fixed history (see host/IntegrationHost.cpp), so every field that crosses
// the process boundary is asserted exactly.
#include "com/OpcComModule.h"
#include "foundation/OpcComPtr.h"
#include "processing/OpcHdaAggregates.h"

#include "IntegrationSupport.h"
#include "OpcHdaDefs.h"
#include "support/TaskMemoryCheck.h"
#include "opccomn.h"
#include "opchda.h"

#include <gtest/gtest.h>

#include <ocidl.h>
#include <olectl.h>

#include <string>
#include <vector>

using namespace OpcIntegrationTest;

namespace {

// The host's series: five values 10 s apart from 2020-01-01 00:00:00 UTC,
// value = host item handle * 100 + index.
const ULONGLONG T0 = 132223104000000000ULL;
// FILETIME counts ticks of 100 ns, so one second is 10,000,000 of them. Times and durations in the
// tests are built in this unit, which lets them be added to T0 without conversion: two steps of
// S10 are 200,000,000 ticks, or 20 s.
const ULONGLONG kSecond = 10000000ULL;
const ULONGLONG S10 = 10 * kSecond;
// Indexed by the position in the series, so an index passed to Series() must lie in 0..4. Indices
// 2 and 3 differ from the rest on purpose: raw reads must return those qualities unchanged, while
// the ReadAtTime test asks for positions 0, 1 and 4 only, the three that carry 0xC0.
const DWORD kQualities[] = { 0xC0, 0xC0, 0x40, 0x00, 0xC0 };

// Host item handles of the declared items.
const DWORD kSpeed = 3;  // Line_Pump_Speed, the item with an attribute history
const DWORD kPower = 4;  // Line_Pump_Power
const DWORD kTank = 5;   // Line_Tank

// Splits the 64-bit tick count into the two halves a FILETIME holds. Negative durations survive as
// two's complement: -10,000,000 (minus one second) becomes low 0xFF676980 and high 0xFFFFFFFF,
// which is how the negative interval reaches ReadProcessed.
FILETIME Ft(ULONGLONG time) { return { static_cast<DWORD>(time), static_cast<DWORD>(time >> 32) }; }
// The inverse of Ft. The high half has to be widened before the shift, because shifting a 32-bit
// DWORD by 32 is undefined. Comparing the joined number also gives a plain numeric order, which
// two separate halves do not.
ULONGLONG Ticks(const FILETIME& time) { return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

// A task-allocator copy: in-out strings may be freed and replaced by the proxy.
LPWSTR TaskCopy(const WCHAR* text)
{
    // Counts the terminating zero as well, so "NOW" takes (3 + 1) * 2 = 8 bytes. Copying only
    // wcslen characters would leave the string without an end.
    const size_t bytes = (wcslen(text) + 1) * sizeof(WCHAR);
    auto copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy != nullptr) memcpy(copy, text, bytes);
    return copy;
}

// A time the server cannot resolve. An absolute time is always valid (0 reads
// as the earliest tick), so a client sends an unreadable string.
const ULONGLONG kInvalid = ~0ULL;

// An absolute time, or for kInvalid a string the caller frees (the proxy may
// have replaced it on the way back).
OPCHDA_TIME At(ULONGLONG time)
{
    // Zeroing sets bString to FALSE and szTime to null. An absolute time therefore owns no memory,
    // and FreeTimes may be called on it just as on a string time, since CoTaskMemFree ignores
    // null.
    OPCHDA_TIME result = {};
    if (time == kInvalid)
    {
        // With bString TRUE the string is the time and ftTime is not used. The string is a
        // task-allocator copy and not the literal itself, because the literal could be neither
        // freed nor replaced during the call.
        result.bString = TRUE;
        result.szTime = TaskCopy(L"NOT A TIME");
        return result;
    }
    result.ftTime = Ft(time);
    return result;
}

// Call this after the read, when szTime holds whatever pointer the call left there; a pointer
// remembered from before could already be freed. Setting both to null makes a second call
// harmless.
void FreeTimes(OPCHDA_TIME& start, OPCHDA_TIME& end)
{
    CoTaskMemFree(start.szTime);
    CoTaskMemFree(end.szTime);
    start.szTime = end.szTime = nullptr;
}

// UTC in the same ticks as the series, so the result can be compared directly with the times the
// server returns. The tests take it before a call and allow a tolerance around it.
ULONGLONG NowTicks()
{
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    return Ticks(now);
}

// Null becomes "(null)" so that a missing string fails a comparison with a readable message
// instead of crashing. It also keeps null and empty apart: the browser's root position has to
// equal L"", which a null pointer would not satisfy.
std::wstring Text(LPCWSTR text) { return text == nullptr ? std::wstring(L"(null)") : std::wstring(text); }

// Frees what a read handed out, inner arrays included.
void FreeItems(OPCHDA_ITEM* items, DWORD count)
{
    // A null array is accepted whatever the count, so callers can use this after a call that
    // failed and handed out nothing.
    for (DWORD i = 0; items != nullptr && i < count; ++i)
    {
        // The VARIANTs must be cleared before the array holding them is freed, as a VARIANT may
        // own memory of its own, such as a BSTR. An item that failed has a null array, which the
        // loop condition skips.
        for (DWORD v = 0; items[i].pvDataValues != nullptr && v < items[i].dwCount; ++v)
            VariantClear(&items[i].pvDataValues[v]);
        CoTaskMemFree(items[i].pftTimeStamps);
        CoTaskMemFree(items[i].pdwQualities);
        CoTaskMemFree(items[i].pvDataValues);
    }
    CoTaskMemFree(items);
}

// Each string is an allocation of its own, apart from the array of pointers, so the strings go
// first and the array last. A null array with count 0, as an annotation result without values has,
// is fine.
void FreeStrings(LPWSTR* strings, DWORD count)
{
    for (DWORD i = 0; strings != nullptr && i < count; ++i) CoTaskMemFree(strings[i]);
    CoTaskMemFree(strings);
}

// One value the host serves: index into the series, or a missing bound.
struct SeriesValue
{
    // In ticks, the same unit as Ticks() returns. For a missing bound this is the requested start
    // or end time, not the time of a value.
    ULONGLONG time;
    DWORD quality;
    double value;  // ignored for a missing bound (VT_EMPTY)
    bool missingBound;
};

// The expected value at one position of an item's series. For kSpeed and index 2 that is T0 + 20
// s, quality 0x40 and 3 * 100 + 2 = 302. The values are small whole numbers, which a double holds
// exactly, so they can be compared without a tolerance.
SeriesValue Series(DWORD item, int index)
{
    return { T0 + S10 * index, kQualities[index], item * 100.0 + index, false };
}

// A bound that was asked for but does not exist in the history: the requested time, the quality
// OPCHDA_NOBOUND and an empty VARIANT. The 0.0 is a filler that ExpectValues does not look at.
SeriesValue NoBound(ULONGLONG time) { return { time, OPCHDA_NOBOUND, 0.0, true }; }

// Returns void because the ASSERT macros need it. A failed ASSERT in here leaves only this helper,
// so the calling test goes on and still frees its items; the failure is recorded all the same.
void ExpectValues(const OPCHDA_ITEM& item, const std::vector<SeriesValue>& expected)
{
    // Must come first: the loop below indexes the server's arrays by the expected size, which
    // would run past their end if the server returned fewer values.
    ASSERT_EQ(expected.size(), item.dwCount);
    if (expected.empty())
    {
        EXPECT_EQ(nullptr, item.pftTimeStamps);
        return;
    }
    ASSERT_NE(nullptr, item.pftTimeStamps);
    ASSERT_NE(nullptr, item.pdwQualities);
    ASSERT_NE(nullptr, item.pvDataValues);
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(expected[i].time, Ticks(item.pftTimeStamps[i])) << "value " << i;
        EXPECT_EQ(expected[i].quality, item.pdwQualities[i]) << "value " << i;
        if (expected[i].missingBound)
        {
            EXPECT_EQ(VT_EMPTY, V_VT(&item.pvDataValues[i])) << "value " << i;
        }
        else
        {
            // The type is checked beside the value because V_R8 merely reads the union. With
            // another type in the VARIANT it would interpret unrelated bytes as a double.
            EXPECT_EQ(VT_R8, V_VT(&item.pvDataValues[i])) << "value " << i;
            EXPECT_EQ(expected[i].value, V_R8(&item.pvDataValues[i])) << "value " << i;
        }
    }
}

// A COM object in this process that the server calls back; counts nothing,
// answers every call.
class CSink : public IOPCShutdown, public IOPCHDA_DataCallback
{
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** result) override
    {
        if (result == nullptr) return E_POINTER;
        *result = nullptr;
        // Both base interfaces derive from IUnknown, so the object contains two IUnknown parts at
        // different addresses. COM identifies an object by its IUnknown pointer, so that query has
        // to give the same part each time, here the IOPCShutdown one. The static_cast picks the
        // matching part; a plain void* of this would carry the wrong method table for the second
        // interface.
        if (iid == IID_IUnknown || iid == IID_IOPCShutdown) *result = static_cast<IOPCShutdown*>(this);
        else if (iid == IID_IOPCHDA_DataCallback) *result = static_cast<IOPCHDA_DataCallback*>(this);
        else return E_NOINTERFACE;
        // The pointer handed out carries a reference that the caller must release. It is taken
        // only after an interface matched, so a failed query leaves the count untouched.
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_references); }
    // Reaching zero does not delete anything: the sink lives on the test's stack and the count
    // exists only to be checked. The interlocked operations keep the count right when calls arrive
    // on different threads.
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_references); }
    LONG References() const { return m_references; }

    // The callbacks accept their data and drop it. The test that uses this sink checks the
    // connection and its references, not what is delivered.
    STDMETHODIMP ShutdownRequest(LPCWSTR) override { return S_OK; }
    STDMETHODIMP OnDataChange(DWORD, HRESULT, DWORD, OPCHDA_ITEM*, HRESULT*) override { return S_OK; }
    STDMETHODIMP OnReadComplete(DWORD, HRESULT, DWORD, OPCHDA_ITEM*, HRESULT*) override { return S_OK; }
    STDMETHODIMP OnReadModifiedComplete(DWORD, HRESULT, DWORD, OPCHDA_MODIFIEDITEM*, HRESULT*) override
    {
        return S_OK;
    }
    STDMETHODIMP OnReadAttributeComplete(DWORD, HRESULT, OPCHANDLE, DWORD, OPCHDA_ATTRIBUTE*, HRESULT*) override
    {
        return S_OK;
    }
    STDMETHODIMP OnReadAnnotations(DWORD, HRESULT, DWORD, OPCHDA_ANNOTATION*, HRESULT*) override { return S_OK; }
    STDMETHODIMP OnInsertAnnotations(DWORD, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    STDMETHODIMP OnPlayback(DWORD, HRESULT, DWORD, OPCHDA_ITEM**, HRESULT*) override { return S_OK; }
    STDMETHODIMP OnUpdateComplete(DWORD, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    STDMETHODIMP OnCancelComplete(DWORD) override { return S_OK; }

private:
    // The initial 1 stands for the test that owns the object. Once the server side has let go,
    // References() must be back at exactly this number.
    LONG m_references = 1;
};

// One launched host for the whole suite: a wine process start is expensive.
class ServerCallsTest : public ::testing::Test
{
protected:
    // The order matters: the proxy has to be registered before an interface can cross the process
    // boundary, and the host has to be registered before COM can launch it. Any step that fails
    // returns early and leaves s_server null. SetUp then turns that into a failure of each test.
    static void SetUpTestSuite()
    {
        s_proxy = LoadLibraryW((BinaryDirectory() + L"opchda_ps.dll").c_str());
        if (s_proxy == nullptr) return;
        using Entry = HRESULT(STDAPICALLTYPE*)();
        auto registerProxy = reinterpret_cast<Entry>(GetProcAddress(s_proxy, "DllRegisterServer"));
        if (registerProxy == nullptr || FAILED(registerProxy())) return;

        // A manual-reset event that starts unsignalled. If the named event already exists,
        // CreateEvent opens it in its present state and ignores the initial state given here. The
        // ResetEvent that follows clears a leftover signal, which would otherwise end the new host
        // at once.
        s_stop = CreateEventW(nullptr, TRUE, FALSE, kStopEventName);
        ResetEvent(s_stop);
        // The host writes this file when it starts, and TearDownTestSuite finds the process
        // through it. Removing the old one keeps a stale ID from being read if the launch fails.
        DeleteFileW(PidPath(L"integration_host").c_str());
        // Has to happen before the host is launched. The annotation test expects exactly two
        // annotations at its time, so ones kept from an earlier run would break its counts.
        RemoveJournal(L"integration_host");
        OpcModuleTest::WriteFileText(ConfigPath(L"integration_host"), "<?xml version=\"1.0\"?>\n<Configuration/>\n");
        if (RunHost(L"integration_host", L"-regserver") != S_OK) return;
        // The result is not looked at here. A failure shows as a null s_server, which SetUp
        // reports for each test.
        CreateServer(&s_server);
    }

    // Undoes the setup in reverse: release the last interface, stop the host, unregister it, and
    // unload the proxy library at the end, when no interface from the host is held any more. It
    // also runs after a setup that stopped halfway, so each pointer and handle is checked first.
    static void TearDownTestSuite()
    {
        if (s_server != nullptr) s_server->Release();
        s_server = nullptr;
        if (s_stop != nullptr)
        {
            // Finds the host through its PID file. Stop signals the event and waits up to 30 s for
            // the process; if it is still running after that, the destructor at the end of this
            // block terminates it, so a hanging host does not outlive the suite.
            CLaunchedHost host(L"integration_host");
            if (host.Found()) host.Stop(s_stop);
            CloseHandle(s_stop);
            s_stop = nullptr;
        }
        RunHost(L"integration_host", L"-unregserver");
        RemoveJournal(L"integration_host");
        if (s_proxy != nullptr) FreeLibrary(s_proxy);
        s_proxy = nullptr;
    }

    // CLSCTX_LOCAL_SERVER permits only a server in another process, which is what forces the calls
    // through the proxy. Each call creates a separate server object with its own item handles,
    // locale and client name, and the caller owns the reference returned.
    static HRESULT CreateServer(IOPCHDA_Server** server)
    {
        return CoCreateInstance(CLSID_OpcHdaServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCHDA_Server,
                                reinterpret_cast<void**>(server));
    }

    // A browser without filters, as a client creates one through the proxy.
    static HRESULT CreateUnfilteredBrowser(COpcComPtr<IOPCHDA_Browser>& browser)
    {
        HRESULT* errors = nullptr;
        // The count passed is 0, so the contents of these arrays are not used, but they give the
        // proxy valid addresses. One element is the least an array can have in C++.
        DWORD noIds[1] = {};
        OPCHDA_OPERATORCODES noOperators[1] = {};
        VARIANT noValues[1] = {};
        const HRESULT hr =
            s_server->CreateBrowse(0, noIds, noOperators, noValues, browser.ReleaseAndGetAddressOf(), &errors);
        CoTaskMemFree(errors);
        return hr;
    }

    // A fatal failure in SetUp skips the test body, so the tests may use s_server without checking
    // it.
    void SetUp() override { ASSERT_NE(nullptr, s_server) << "the host was not registered and launched"; }

    void TearDown() override
    {
        // The check does two things. It avoids a release with count 0, which the server answers
        // with E_INVALIDARG, and it keeps s_server from being used when SetUp failed, since
        // TearDown runs then too and no handle can have been collected.
        if (!m_handles.empty())
        {
            HRESULT* errors = nullptr;
            s_server->ReleaseItemHandles(static_cast<DWORD>(m_handles.size()), m_handles.data(), &errors);
            CoTaskMemFree(errors);
        }
    }

    // Uses EXPECT because ASSERT is not possible in a function that returns a value. After a
    // failed query the failure is recorded but the pointer returned is empty, so the interface
    // asked for has to be one the server supports.
    template <class T>
    COpcComPtr<T> Query(REFIID iid)
    {
        COpcComPtr<T> result;
        EXPECT_EQ(S_OK, s_server->QueryInterface(iid, reinterpret_cast<void**>(result.ReleaseAndGetAddressOf())));
        return result;
    }

    // A server handle for the item, client handle = 1000 + host handle; released after the test.
    OPCHANDLE Handle(const WCHAR* itemId, OPCHANDLE client)
    {
        // The cast is needed only because the interface declares the strings as non-const; they
        // are input.
        LPWSTR ids[] = { const_cast<LPWSTR>(itemId) };
        OPCHANDLE* servers = nullptr;
        HRESULT* errors = nullptr;
        EXPECT_EQ(S_OK, s_server->GetItemHandles(1, ids, &client, &servers, &errors));
        // 0 stands for "no handle" here, matching what the server puts in the slot of an item it
        // does not know. Only a real handle is queued for release in TearDown.
        const OPCHANDLE handle = servers != nullptr ? servers[0] : 0;
        CoTaskMemFree(servers);
        CoTaskMemFree(errors);
        if (handle != 0) m_handles.push_back(handle);
        return handle;
    }

    static HMODULE s_proxy;
    static HANDLE s_stop;
    // One server object serves all tests of the suite, so state left on it carries over to the
    // next test. Tests that change such state, like the one setting a locale, create their own
    // object with CreateServer.
    static IOPCHDA_Server* s_server;
    // GoogleTest builds a new fixture for each test, so this list starts empty every time. It
    // holds only handles obtained through Handle(); a test that calls GetItemHandles itself must
    // release them itself.
    std::vector<OPCHANDLE> m_handles;
};

HMODULE ServerCallsTest::s_proxy = nullptr;
HANDLE ServerCallsTest::s_stop = nullptr;
IOPCHDA_Server* ServerCallsTest::s_server = nullptr;

// Bogus server handle no object ever handed out.
const OPCHANDLE kUnknownHandle = 0x7A7A7A7A;

} // namespace

// ---- IOPCHDA_Server -------------------------------------------------------

TEST_F(ServerCallsTest, GetItemAttributesCopiesTheHostsDeclarations)
{
    CTaskMemoryCheck memory;
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* names = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    ASSERT_EQ(S_OK, s_server->GetItemAttributes(&count, &ids, &names, &descriptions, &types));
    // Fatal, because the loop below indexes both the server's arrays and the three-row table by
    // count. The rows also fix the order in which the attributes must arrive.
    ASSERT_EQ(3u, count);
    const struct { DWORD id; VARTYPE type; const WCHAR* name; const WCHAR* description; } expected[] = {
        { OPCHDA_DATA_TYPE, VT_I2, L"Data Type", L"Data type of the item" },
        { OPCHDA_DESCRIPTION, VT_BSTR, L"Description", L"What the item measures" },
        { OPCHDA_ITEMID, VT_BSTR, L"ItemID", L"The item's ID" },
    };
    for (DWORD i = 0; i < count; ++i)
    {
        EXPECT_EQ(expected[i].id, ids[i]);
        EXPECT_EQ(expected[i].type, types[i]);
        EXPECT_EQ(std::wstring(expected[i].name), Text(names[i]));
        EXPECT_EQ(std::wstring(expected[i].description), Text(descriptions[i]));
    }
    // The arrays were allocated for this client with the task allocator and are now its property.
    // Two are flat; the names and descriptions are arrays of separate strings and need
    // FreeStrings. The check at the end fails if one of them is forgotten.
    CoTaskMemFree(ids);
    CoTaskMemFree(types);
    FreeStrings(names, count);
    FreeStrings(descriptions, count);
    EXPECT_EQ(0u, memory.Outstanding()) << memory.Describe();
}

TEST_F(ServerCallsTest, GetAggregatesCopiesTheCatalogueInOrder)
{
    CTaskMemoryCheck memory;
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* names = nullptr;
    LPWSTR* descriptions = nullptr;
    ASSERT_EQ(S_OK, s_server->GetAggregates(&count, &ids, &names, &descriptions));
    // The expected list comes from the catalogue linked into this test, while the other side has
    // travelled from the host. Count, order and both texts must agree, so a damaged or shifted
    // array on the way shows up at its index.
    ASSERT_EQ(COpcHdaAggregates::GetCount(), count);
    const OpcHdaAggregateInfo* catalogue = COpcHdaAggregates::GetCatalogue();
    for (DWORD i = 0; i < count; ++i)
    {
        EXPECT_EQ(catalogue[i].id, ids[i]);
        EXPECT_EQ(Text(catalogue[i].name), Text(names[i]));
        EXPECT_EQ(Text(catalogue[i].description), Text(descriptions[i]));
    }
    CoTaskMemFree(ids);
    FreeStrings(names, count);
    FreeStrings(descriptions, count);
    EXPECT_EQ(0u, memory.Outstanding()) << memory.Describe();
}

TEST_F(ServerCallsTest, GetHistorianStatusReportsAServerThatIsUp)
{
    const ULONGLONG before = NowTicks();
    // Starts with a value other than the one expected, so OPCHDA_UP can only have come from the
    // server.
    OPCHDA_SERVERSTATUS status = OPCHDA_INDETERMINATE;
    FILETIME* now = nullptr;
    FILETIME* started = nullptr;
    WORD major = 0xFFFF, minor = 0xFFFF, build = 0xFFFF;
    DWORD maxValues = 0;
    LPWSTR statusText = nullptr;
    LPWSTR vendor = nullptr;
    ASSERT_EQ(S_OK, s_server->GetHistorianStatus(&status, &now, &started, &major, &minor, &build, &maxValues,
                                                 &statusText, &vendor));
    EXPECT_EQ(OPCHDA_UP, status);
    ASSERT_NE(nullptr, now);
    ASSERT_NE(nullptr, started);
    // Generous bounds: the server's clock is this machine's clock.
    EXPECT_GE(Ticks(*now) + 60 * kSecond, before);
    EXPECT_LE(Ticks(*now), NowTicks() + 60 * kSecond);
    EXPECT_LE(Ticks(*started), Ticks(*now));
    // This limit is the one the reads enforce: ReadRaw accepts a request for 10000 values and
    // answers OPC_E_MAXEXCEEDED to 10001. Changing it in the server means changing those cases
    // too.
    EXPECT_EQ(10000u, maxValues);
    CoTaskMemFree(now);
    CoTaskMemFree(started);
    CoTaskMemFree(statusText);
    CoTaskMemFree(vendor);
}

TEST_F(ServerCallsTest, ItemHandlesAreHandedOutValidatedAndReleasedPerItem)
{
    // Four kinds of request in one call: a known item, an unknown one, the first item again, and
    // the first item in the wrong case. The call as a whole gives S_FALSE because some succeed and
    // some fail, and each slot has to carry its own result.
    LPWSTR ids[] = { const_cast<LPWSTR>(L"Line_Pump_Speed"), const_cast<LPWSTR>(L"Line_Nothing"),
                     const_cast<LPWSTR>(L"Line_Pump_Speed"), const_cast<LPWSTR>(L"line_pump_speed") };
    OPCHANDLE clients[] = { 11, 12, 13, 14 };
    OPCHANDLE* servers = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, s_server->GetItemHandles(4, ids, clients, &servers, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, errors[1]);
    EXPECT_EQ(S_OK, errors[2]);
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, errors[3]) << "item IDs are case-sensitive";
    EXPECT_NE(0u, servers[0]);
    EXPECT_EQ(0u, servers[1]);
    EXPECT_NE(0u, servers[2]);
    EXPECT_NE(servers[0], servers[2]) << "two handles for one item are two records";
    EXPECT_EQ(0u, servers[3]);
    // The two handles are copied out before the array that holds them is freed; the rest of the
    // test works with these copies.
    OPCHANDLE first = servers[0], second = servers[2];
    CoTaskMemFree(servers);
    CoTaskMemFree(errors);

    // Another client's object knows none of them.
    IOPCHDA_Server* other = nullptr;
    ASSERT_EQ(S_OK, CreateServer(&other));
    // Offers a handle that is valid on s_server to a second object in the same host. The refusal
    // shows that handles belong to the object that gave them out, and the later release on
    // s_server shows that the attempt did no harm.
    OPCHANDLE foreign[] = { first };
    ASSERT_EQ(S_FALSE, other->ReleaseItemHandles(1, foreign, &errors));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[0]);
    CoTaskMemFree(errors);
    other->Release();

    // Releasing one leaves the other usable; a second release is an error.
    OPCHANDLE releaseFirst[] = { first, kUnknownHandle };
    ASSERT_EQ(S_FALSE, s_server->ReleaseItemHandles(2, releaseFirst, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    CoTaskMemFree(errors);
    // Count 1 passes only the first element of the array, the handle released a moment ago. All
    // items of this call fail, yet the call still returns S_FALSE and reports the reason in the
    // errors array.
    ASSERT_EQ(S_FALSE, s_server->ReleaseItemHandles(1, releaseFirst, &errors));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[0]);
    CoTaskMemFree(errors);

    auto read = Query<IOPCHDA_SyncRead>(IID_IOPCHDA_SyncRead);
    OPCHDA_TIME start = At(T0), end = At(T0 + S10);
    OPCHANDLE readHandles[] = { second };
    OPCHDA_ITEM* items = nullptr;
    ASSERT_EQ(S_OK, read->ReadRaw(&start, &end, 0, FALSE, 1, readHandles, &items, &errors));
    // Client handle 13 belongs to the second record of the item, 11 to the first. Getting 13 back
    // proves that the surviving record kept its own data. The range [T0, T0 + 10 s) excludes its
    // end, so only index 0 is returned.
    EXPECT_EQ(13u, items[0].hClient);
    ExpectValues(items[0], { Series(kSpeed, 0) });
    FreeItems(items, 1);
    CoTaskMemFree(errors);

    // This handle did not come from Handle(), so TearDown does not know of it and it has to be
    // released here.
    OPCHANDLE releaseSecond[] = { second };
    ASSERT_EQ(S_OK, s_server->ReleaseItemHandles(1, releaseSecond, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    CoTaskMemFree(errors);

    // Validation reports without handing anything out.
    ASSERT_EQ(S_FALSE, s_server->ValidateItemIDs(4, ids, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, errors[1]);
    EXPECT_EQ(S_OK, errors[2]);
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, errors[3]);
    CoTaskMemFree(errors);
    ASSERT_EQ(S_OK, s_server->ValidateItemIDs(1, ids, &errors));
    CoTaskMemFree(errors);

    // Count 0 with the (never null) arrays a remote client passes.
    errors = nullptr;
    servers = nullptr;
    // A failure of the whole call hands out no arrays, so both pointers must be null afterwards
    // and there is nothing to free. Contrast this with S_FALSE above, where the arrays exist and
    // report item by item.
    EXPECT_EQ(E_INVALIDARG, s_server->GetItemHandles(0, ids, clients, &servers, &errors));
    EXPECT_EQ(nullptr, servers);
    EXPECT_EQ(nullptr, errors);
    EXPECT_EQ(E_INVALIDARG, s_server->ReleaseItemHandles(0, releaseFirst, &errors));
    EXPECT_EQ(E_INVALIDARG, s_server->ValidateItemIDs(0, ids, &errors));
}

// ---- browsing -------------------------------------------------------------

namespace {

// Collects what the browser lists at its present position, one name per call until Next no longer
// returns S_OK. The expected result is a parameter because an empty list is reported as S_FALSE,
// still with an enumerator the loop can run on and find nothing.
std::vector<std::wstring> Names(IOPCHDA_Browser* browser, OPCHDA_BROWSETYPE type, HRESULT expected)
{
    std::vector<std::wstring> names;
    COpcComPtr<IEnumString> enumerator;
    EXPECT_EQ(expected, browser->GetEnum(type, enumerator.ReleaseAndGetAddressOf()));
    if (!enumerator) return names;
    LPWSTR name = nullptr;
    ULONG fetched = 0;
    while (enumerator->Next(1, &name, &fetched) == S_OK && fetched == 1)
    {
        names.push_back(Text(name));
        CoTaskMemFree(name);
    }
    return names;
}

using NameList = std::vector<std::wstring>;

// Passes the position through Text(), so a null pointer would come out as "(null)" and not be
// mistaken for the root, whose position is the empty string.
std::wstring Position(IOPCHDA_Browser* browser)
{
    LPWSTR position = nullptr;
    EXPECT_EQ(S_OK, browser->GetBranchPosition(&position));
    std::wstring result = Text(position);
    CoTaskMemFree(position);
    return result;
}

} // namespace

TEST_F(ServerCallsTest, BrowserWalksTheTreeAcrossTheProcessBoundary)
{
    COpcComPtr<IOPCHDA_Browser> browser;
    ASSERT_EQ(S_OK, CreateUnfilteredBrowser(browser));
    ASSERT_TRUE(browser);

    EXPECT_EQ(L"", Position(browser.Get())) << "an empty, non-null string at the root";
    EXPECT_EQ(NameList({ L"Line" }), Names(browser.Get(), OPCHDA_BRANCH, S_OK));
    EXPECT_EQ(NameList({ L"Plant.Flow", L"Plant.Level" }), Names(browser.Get(), OPCHDA_LEAF, S_OK));
    EXPECT_EQ(NameList({ L"Plant.Flow", L"Plant.Level", L"Line_Pump_Speed", L"Line_Pump_Power", L"Line_Tank" }),
              Names(browser.Get(), OPCHDA_FLAT, S_OK));
    EXPECT_EQ(NameList({ L"Plant.Flow", L"Plant.Level" }), Names(browser.Get(), OPCHDA_ITEMS, S_OK));

    // The rows form one walk: each starts where the previous one ended, so they cannot be
    // reordered or removed singly. A refused move must leave the position as it was. For example,
    // going down to "Tank" from "_Line" fails because Tank is a leaf, and the position is still
    // "_Line". A direct move accepts a path with or without the leading underscore.
    const struct
    {
        OPCHDA_BROWSEDIRECTION direction;
        const WCHAR* name;
        HRESULT result;
        const WCHAR* position;
    } moves[] = {
        { OPCHDA_BROWSE_UP, L"", E_FAIL, L"" },
        { OPCHDA_BROWSE_DOWN, L"Line", S_OK, L"_Line" },
        { OPCHDA_BROWSE_DOWN, L"Tank", E_INVALIDARG, L"_Line" },
        { OPCHDA_BROWSE_DOWN, L"Nowhere", E_INVALIDARG, L"_Line" },
        { OPCHDA_BROWSE_DOWN, L"", E_INVALIDARG, L"_Line" },
        { OPCHDA_BROWSE_DOWN, L"Pump", S_OK, L"_Line_Pump" },
        { OPCHDA_BROWSE_UP, L"", S_OK, L"_Line" },
        { OPCHDA_BROWSE_DIRECT, L"Line_Pump", S_OK, L"_Line_Pump" },
        { OPCHDA_BROWSE_DIRECT, L"Line_Tank", E_INVALIDARG, L"_Line_Pump" },
        { static_cast<OPCHDA_BROWSEDIRECTION>(9), L"Line", E_INVALIDARG, L"_Line_Pump" },
        { OPCHDA_BROWSE_DIRECT, L"", S_OK, L"" },
        { OPCHDA_BROWSE_DIRECT, L"_Line", S_OK, L"_Line" },
    };
    for (const auto& move : moves)
    {
        EXPECT_EQ(move.result, browser->ChangeBrowsePosition(move.direction, move.name))
            << move.direction << " " << Text(move.name);
        EXPECT_EQ(std::wstring(move.position), Position(browser.Get())) << move.direction << " " << Text(move.name);
    }

    // The walk ended at "_Line", so these lists cover only what lies below it. The flat list
    // descends into Pump as well and gives full item IDs, while the leaf list names just the
    // direct child.
    EXPECT_EQ(NameList({ L"Pump" }), Names(browser.Get(), OPCHDA_BRANCH, S_OK));
    EXPECT_EQ(NameList({ L"Tank" }), Names(browser.Get(), OPCHDA_LEAF, S_OK));
    EXPECT_EQ(NameList({ L"Line_Pump_Speed", L"Line_Pump_Power", L"Line_Tank" }),
              Names(browser.Get(), OPCHDA_FLAT, S_OK));

    LPWSTR itemId = nullptr;
    // The name is taken relative to the present position: "Pump_Power" at "_Line" gives
    // "Line_Pump_Power". An unknown name fails with E_INVALIDARG and leaves the pointer null.
    ASSERT_EQ(S_OK, browser->GetItemID(L"Pump_Power", &itemId));
    EXPECT_EQ(L"Line_Pump_Power", Text(itemId));
    CoTaskMemFree(itemId);
    itemId = nullptr;
    EXPECT_EQ(E_INVALIDARG, browser->GetItemID(L"Nothing", &itemId));
    EXPECT_EQ(nullptr, itemId);
    EXPECT_EQ(E_FAIL, browser->GetItemID(L"", &itemId));

    // Nothing below a leaf's parent's leaves: an empty enumerator and S_FALSE.
    ASSERT_EQ(S_OK, browser->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, L"Pump"));
    EXPECT_EQ(NameList(), Names(browser.Get(), OPCHDA_BRANCH, S_FALSE));
    COpcComPtr<IEnumString> none;
    EXPECT_EQ(E_INVALIDARG, browser->GetEnum(static_cast<OPCHDA_BROWSETYPE>(5), none.ReleaseAndGetAddressOf()));
}

// Follows one cursor over the five names of the flat list. Two are fetched and one is skipped,
// which puts the cursor on index 3; the clone is taken there. The original then runs to its end
// and is reset, and neither may move the clone.
TEST_F(ServerCallsTest, IEnumStringFetchesSkipsResetsAndClonesAcrossProcesses)
{
    COpcComPtr<IOPCHDA_Browser> browser;
    ASSERT_EQ(S_OK, CreateUnfilteredBrowser(browser));
    COpcComPtr<IEnumString> names;
    ASSERT_EQ(S_OK, browser->GetEnum(OPCHDA_FLAT, names.ReleaseAndGetAddressOf()));

    LPWSTR batch[4] = {};
    ULONG fetched = 0;
    ASSERT_EQ(S_OK, names->Next(2, batch, &fetched));
    ASSERT_EQ(2u, fetched);
    EXPECT_EQ(L"Plant.Flow", Text(batch[0]));
    EXPECT_EQ(L"Plant.Level", Text(batch[1]));
    CoTaskMemFree(batch[0]);
    CoTaskMemFree(batch[1]);

    EXPECT_EQ(S_OK, names->Skip(1));
    COpcComPtr<IEnumString> clone;
    ASSERT_EQ(S_OK, names->Clone(clone.ReleaseAndGetAddressOf()));

    // Two remain of five; asking for four gives them with S_FALSE.
    ASSERT_EQ(S_FALSE, names->Next(4, batch, &fetched));
    ASSERT_EQ(2u, fetched);
    EXPECT_EQ(L"Line_Pump_Power", Text(batch[0]));
    EXPECT_EQ(L"Line_Tank", Text(batch[1]));
    CoTaskMemFree(batch[0]);
    CoTaskMemFree(batch[1]);
    // The cursor is at the end, so not even one name can be skipped, and that is reported as
    // S_FALSE like a short fetch.
    EXPECT_EQ(S_FALSE, names->Skip(1));

    // The clone kept the position of its original.
    ASSERT_EQ(S_OK, clone->Next(1, batch, &fetched));
    EXPECT_EQ(L"Line_Pump_Power", Text(batch[0]));
    CoTaskMemFree(batch[0]);

    ASSERT_EQ(S_OK, names->Reset());
    ASSERT_EQ(S_OK, names->Next(1, batch, &fetched));
    EXPECT_EQ(L"Plant.Flow", Text(batch[0]));
    CoTaskMemFree(batch[0]);
}

TEST_F(ServerCallsTest, CreateBrowseJudgesEveryFilterAndBrowsesWithTheAcceptedOnes)
{
    // The three arrays run in parallel, one filter per index: an item ID pattern that is valid, an
    // attribute the server does not have, a known attribute with an operator that is refused, and
    // a known attribute whose value cannot be converted to its type. Each has to get its own error
    // code.
    DWORD ids[] = { OPCHDA_ITEMID, 99, OPCHDA_DATA_TYPE, OPCHDA_DATA_TYPE };
    OPCHDA_OPERATORCODES operators[] = { OPCHDA_EQUAL, OPCHDA_EQUAL, OPCHDA_GREATER, OPCHDA_EQUAL };
    VARIANT values[4];
    for (VARIANT& value : values) VariantInit(&value);
    V_VT(&values[0]) = VT_BSTR;
    V_BSTR(&values[0]) = SysAllocString(L"s*");
    V_VT(&values[1]) = VT_I4;
    V_I4(&values[1]) = 1;
    V_VT(&values[2]) = VT_I2;
    V_I2(&values[2]) = VT_R8;
    V_VT(&values[3]) = VT_BSTR;
    V_BSTR(&values[3]) = SysAllocString(L"not a number");

    COpcComPtr<IOPCHDA_Browser> browser;
    HRESULT* errors = nullptr;
    // Rejected filters do not fail the call. It returns S_FALSE, a usable browser and one code per
    // filter, and the browser works with the filters that were accepted.
    ASSERT_EQ(S_FALSE, s_server->CreateBrowse(4, ids, operators, values, browser.ReleaseAndGetAddressOf(), &errors));
    ASSERT_NE(nullptr, errors);
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_UNKNOWNATTRID, errors[1]);
    EXPECT_EQ(E_INVALIDARG, errors[2]);
    EXPECT_EQ(OPC_E_INVALIDDATATYPE, errors[3]);
    CoTaskMemFree(errors);
    // Frees the two BSTRs allocated above; for the numeric values it only resets the type. The
    // browser is used after this point, so it must not depend on the client's values.
    for (VARIANT& value : values) VariantClear(&value);
    ASSERT_TRUE(browser);

    // Only the item ID pattern applies, case-insensitively, to the names.
    ASSERT_EQ(S_OK, browser->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, L"Line_Pump"));
    // Below "_Line_Pump" lie Speed and Power, and the pattern "s*" lets only Speed through. Had
    // the rejected filters been applied as well, this list could differ.
    EXPECT_EQ(NameList({ L"Speed" }), Names(browser.Get(), OPCHDA_ITEMS, S_OK));
    EXPECT_EQ(NameList({ L"Speed" }), Names(browser.Get(), OPCHDA_LEAF, S_OK));
}

// ---- IOPCHDA_SyncRead -----------------------------------------------------

TEST_F(ServerCallsTest, ReadRawSelectsFromTheHostsSeries)
{
    auto read = Query<IOPCHDA_SyncRead>(IID_IOPCHDA_SyncRead);
    const OPCHANDLE speed = Handle(L"Line_Pump_Speed", 1003);
    const OPCHANDLE power = Handle(L"Line_Pump_Power", 1004);

    // Bounds in numbers: with the start at T0 - 5 s nothing lies at or before it, so a missing
    // bound is stamped with the start, and the value at T0 + 20 s is included as the ending bound.
    // With the start at T0 + 35 s the starting bound is index 3 at 30 s, then comes index 4 at 40
    // s, and the end at 100 s has no value.
    const struct
    {
        const char* name;
        ULONGLONG start, end;
        // 0 means no limit. If a limit stops the read before a given end time, the item reports
        // OPC_S_MOREDATA; with the end left open the limit is itself the end of the request, so
        // reaching it is plain S_OK.
        DWORD numValues;
        BOOL bounds;
        HRESULT itemCode;
        std::vector<int> indices;  // -1: missing bound stamped start, -2: stamped end
    } cases[] = {
        { "forward, end excluded", T0, T0 + 4 * S10, 0, FALSE, S_OK, { 0, 1, 2, 3 } },
        { "forward with bounds", T0, T0 + 4 * S10, 0, TRUE, S_OK, { 0, 1, 2, 3, 4 } },
        { "missing starting bound", T0 - 5 * kSecond, T0 + 2 * S10, 0, TRUE, S_OK, { -1, 0, 1, 2 } },
        { "missing ending bound", T0 + 35 * kSecond, T0 + 100 * kSecond, 0, TRUE, S_OK, { 3, 4, -2 } },
        { "backward, end excluded", T0 + 4 * S10, T0, 0, FALSE, S_OK, { 4, 3, 2, 1 } },
        { "limit cuts short", T0, T0 + 4 * S10, 2, FALSE, OPC_S_MOREDATA, { 0, 1 } },
        { "limit with open end", T0, kInvalid, 3, FALSE, S_OK, { 0, 1, 2 } },
        { "start equals end", T0 + S10, T0 + S10, 0, FALSE, S_OK, { 1 } },
        { "nothing in range", T0 + 100 * kSecond, T0 + 200 * kSecond, 0, FALSE, OPC_S_NODATA, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Declared inside the loop and before the times are built, so each case has to balance by
        // itself, including the strings made by At(). Everything must be freed before the check at
        // the end of the loop body.
        CTaskMemoryCheck memory;
        OPCHDA_TIME start = At(c.start), end = At(c.end);
        // The unknown handle sits in the middle on purpose. The slot after it must still hold the
        // data of the power item, which would fail if an error shifted the results. It is also why
        // the call returns S_FALSE in each case.
        OPCHANDLE handles[] = { speed, kUnknownHandle, power };
        OPCHDA_ITEM* items = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_EQ(S_FALSE, read->ReadRaw(&start, &end, c.numValues, c.bounds, 3, handles, &items, &errors));
        ASSERT_NE(nullptr, items);
        ASSERT_NE(nullptr, errors);
        EXPECT_EQ(c.itemCode, errors[0]);
        EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
        EXPECT_EQ(c.itemCode, errors[2]);
        EXPECT_EQ(1003u, items[0].hClient);
        // With no valid handle there is no client handle to return, so the failed slot has zeros
        // and null pointers, which FreeItems skips over.
        EXPECT_EQ(0u, items[1].hClient);
        EXPECT_EQ(0u, items[1].dwCount);
        EXPECT_EQ(nullptr, items[1].pvDataValues);
        EXPECT_EQ(1004u, items[2].hClient);
        for (DWORD host : { kSpeed, kPower })
        {
            // Turns the position list into full expectations for each item. Position 2 becomes 302
            // for speed and 402 for power, so results swapped between the two items would be
            // noticed.
            std::vector<SeriesValue> expected;
            for (int index : c.indices)
                expected.push_back(index == -1 ? NoBound(c.start) : index == -2 ? NoBound(c.end) : Series(host, index));
            // Slot 0 is speed and slot 2 is power; slot 1 belongs to the unknown handle.
            ExpectValues(items[host == kSpeed ? 0 : 2], expected);
        }
        FreeItems(items, 3);
        CoTaskMemFree(errors);
        FreeTimes(start, end);
        EXPECT_EQ(0u, memory.Outstanding()) << memory.Describe();
    }

    // Every item complete: S_OK.
    OPCHDA_TIME start = At(T0), end = At(T0 + S10);
    OPCHANDLE handles[] = { speed };
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, read->ReadRaw(&start, &end, 0, FALSE, 1, handles, &items, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    FreeItems(items, 1);
    CoTaskMemFree(errors);
}

TEST_F(ServerCallsTest, ReadRawRejectsRequestsItCannotServe)
{
    auto read = Query<IOPCHDA_SyncRead>(IID_IOPCHDA_SyncRead);
    const OPCHANDLE speed = Handle(L"Line_Pump_Speed", 1003);
    const struct
    {
        const char* name;
        ULONGLONG start, end;
        DWORD numValues;
        HRESULT result;
    } cases[] = {
        { "no times", kInvalid, kInvalid, 0, E_INVALIDARG },
        { "no times with a limit", kInvalid, kInvalid, 5, E_INVALIDARG },
        { "one time without a limit", T0, kInvalid, 0, E_INVALIDARG },
        { "10001 values", T0, T0 + S10, 10001, OPC_E_MAXEXCEEDED },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        OPCHDA_TIME start = At(c.start), end = At(c.end);
        OPCHANDLE handles[] = { speed };
        // A non-null marker that is never dereferenced. A rejected call must overwrite it with
        // null; starting from null would not show whether the out-pointers were written at all.
        OPCHDA_ITEM* items = reinterpret_cast<OPCHDA_ITEM*>(1);
        HRESULT* errors = reinterpret_cast<HRESULT*>(1);
        EXPECT_EQ(c.result, read->ReadRaw(&start, &end, c.numValues, FALSE, 1, handles, &items, &errors));
        EXPECT_EQ(nullptr, items);
        EXPECT_EQ(nullptr, errors);
        EXPECT_TRUE(c.start != kInvalid || start.bString) << "an unresolved time stays as the client gave it";
        FreeTimes(start, end);
    }

    // The limits themselves are accepted: 10000 values, and only an end with a limit.
    for (const auto& times : { std::make_pair(T0, T0 + S10), std::make_pair(kInvalid, T0 + 25 * kSecond) })
    {
        OPCHDA_TIME start = At(times.first), end = At(times.second);
        OPCHANDLE handles[] = { speed };
        OPCHDA_ITEM* items = nullptr;
        HRESULT* errors = nullptr;
        // HRESULTs are signed and failures are negative, so "S_OK <= result" accepts any success
        // code. This part cares only that the request is not refused, not whether the read also
        // reports more data or none.
        EXPECT_LE(S_OK, read->ReadRaw(&start, &end, times.first == kInvalid ? 5 : 10000, FALSE, 1, handles, &items, &errors));
        ASSERT_NE(nullptr, items);
        EXPECT_EQ(1003u, items[0].hClient);
        EXPECT_LE(S_OK, errors[0]);
        FreeItems(items, 1);
        CoTaskMemFree(errors);
        FreeTimes(start, end);
    }
}

TEST_F(ServerCallsTest, ARelativeTimeIsResolvedAndComesBackRewritten)
{
    auto read = Query<IOPCHDA_SyncRead>(IID_IOPCHDA_SyncRead);
    const OPCHANDLE speed = Handle(L"Line_Pump_Speed", 1003);
    OPCHDA_TIME start = {};
    start.bString = TRUE;
    start.szTime = TaskCopy(L"NOW-1D");
    OPCHDA_TIME end = {};
    end.bString = TRUE;
    end.szTime = TaskCopy(L"NOW");
    OPCHANDLE handles[] = { speed };
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    // Taken just before the call, since the server resolves "NOW" at its own moment during the
    // call. The comparison below therefore allows 120 s of difference.
    const ULONGLONG before = NowTicks();
    ASSERT_EQ(S_FALSE, read->ReadRaw(&start, &end, 0, FALSE, 1, handles, &items, &errors));
    EXPECT_EQ(OPC_S_NODATA, errors[0]) << "the series lies in 2020";
    EXPECT_EQ(1003u, items[0].hClient);
    EXPECT_EQ(0u, items[0].dwCount);
    FreeItems(items, 1);
    CoTaskMemFree(errors);

    // The server wrote the resolved times back into the client's structures.
    const ULONGLONG aDay = 24 * 3600 * kSecond;
    // Ticks of today are too large for a double to hold exactly, but the rounding is a few ticks
    // against a tolerance of 1.2 billion, so it does not matter here.
    EXPECT_NEAR(static_cast<double>(before), static_cast<double>(Ticks(end.ftTime)), 120.0 * kSecond);
    // Compared exactly, in integers. The difference is one day to the tick only if both strings
    // were resolved against the same "now"; reading the clock once per string would make it drift.
    EXPECT_EQ(aDay, Ticks(end.ftTime) - Ticks(start.ftTime));
    // The in-out strings are the client's, whether the proxy kept or replaced them.
    CoTaskMemFree(start.szTime);
    CoTaskMemFree(end.szTime);
}

TEST_F(ServerCallsTest, ReadProcessedTakesTheIntervalByValue)
{
    auto read = Query<IOPCHDA_SyncRead>(IID_IOPCHDA_SyncRead);
    const OPCHANDLE speed = Handle(L"Line_Pump_Speed", 1003);
    const OPCHANDLE power = Handle(L"Line_Pump_Power", 1004);

    // Two 20-second intervals over [T0, T0 + 40 s): the number of values in each.
    OPCHDA_TIME start = At(T0), end = At(T0 + 4 * S10);
    OPCHANDLE handles[] = { speed, power, kUnknownHandle };
    // Runs parallel to the handles: each item is computed with the aggregate at its own index, and
    // the server returns that aggregate in haAggregate.
    DWORD aggregates[] = { OPCHDA_COUNT, OPCHDA_MAXIMUM, OPCHDA_COUNT };
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    // The interval is a FILETIME holding a duration, not a point in time: 2 * S10 is 200,000,000
    // ticks. It is passed by value, unlike the times, so this call also checks that the proxy
    // marshals the structure correctly.
    const HRESULT result = read->ReadProcessed(&start, &end, Ft(2 * S10), 3, handles, aggregates, &items, &errors);
    ASSERT_EQ(S_FALSE, result);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[2]);
    EXPECT_LE(S_OK, errors[0]);
    EXPECT_LE(S_OK, errors[1]);
    EXPECT_EQ(1003u, items[0].hClient);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_COUNT), items[0].haAggregate);
    EXPECT_EQ(1004u, items[1].hClient);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_MAXIMUM), items[1].haAggregate);
    for (int i = 0; i < 2; ++i)
    {
        // 40 s divided by 20 s gives two results per item, stamped with the start of their
        // interval: T0 and T0 + 20 s.
        ASSERT_EQ(2u, items[i].dwCount) << "item " << i;
        EXPECT_EQ(T0, Ticks(items[i].pftTimeStamps[0]));
        EXPECT_EQ(T0 + 2 * S10, Ticks(items[i].pftTimeStamps[1]));
    }
    VARIANT count;
    VariantInit(&count);
    // Converted first so that the test does not depend on the numeric type the server uses for a
    // count. The first interval [T0, T0 + 20 s) holds the values at 0 s and 10 s, hence 2.
    ASSERT_EQ(S_OK, VariantChangeType(&count, &items[0].pvDataValues[0], 0, VT_R8));
    EXPECT_EQ(2.0, V_R8(&count));
    FreeItems(items, 3);
    CoTaskMemFree(errors);

    // The limit is 10000 intervals. One hour of seconds gives 3600 and passes. 20001 s / 2 is
    // 10000.5 s, and the half interval already counts as exceeding the limit. Three hours give
    // 10800. An interval of 0 makes the whole range a single result, so even a million seconds are
    // accepted.
    const struct
    {
        const char* name;
        ULONGLONG start, end;
        // Signed, so that a negative interval can be written in the table. The cast to unsigned
        // before Ft() keeps the bit pattern.
        LONGLONG interval;
        HRESULT result;
    } cases[] = {
        { "one hour of seconds", T0, T0 + 3600 * kSecond, static_cast<LONGLONG>(kSecond), S_OK },
        { "backward", T0 + 4 * S10, T0, static_cast<LONGLONG>(S10), S_OK },
        { "interval 0 spans all", T0, T0 + 1000000 * kSecond, 0, S_OK },
        { "10000.5 intervals", T0, T0 + 20001 * kSecond / 2, static_cast<LONGLONG>(kSecond), OPC_E_MAXEXCEEDED },
        { "three hours of seconds", T0, T0 + 3 * 3600 * kSecond, static_cast<LONGLONG>(kSecond),
          OPC_E_MAXEXCEEDED },
        { "start equals end", T0, T0, static_cast<LONGLONG>(kSecond), E_INVALIDARG },
        { "no start", kInvalid, T0, static_cast<LONGLONG>(kSecond), E_INVALIDARG },
        { "negative interval", T0, T0 + S10, -static_cast<LONGLONG>(kSecond), E_INVALIDARG },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTaskMemoryCheck memory;
        OPCHDA_TIME caseStart = At(c.start), caseEnd = At(c.end);
        OPCHANDLE one[] = { speed };
        DWORD average[] = { OPCHDA_AVERAGE };
        items = nullptr;
        errors = nullptr;
        const FILETIME interval = Ft(static_cast<ULONGLONG>(c.interval));
        const HRESULT caseResult = read->ReadProcessed(&caseStart, &caseEnd, interval, 1, one, average, &items, &errors);
        // S_OK in the table stands for any success, as the quality of the data may lead to another
        // success code. A failure is compared exactly and must leave both out-pointers null.
        if (c.result == S_OK)
        {
            EXPECT_LE(S_OK, caseResult);
            ASSERT_NE(nullptr, items);
            EXPECT_EQ(1003u, items[0].hClient);
            EXPECT_LE(S_OK, errors[0]);
        }
        else
        {
            EXPECT_EQ(c.result, caseResult);
            EXPECT_EQ(nullptr, items);
            EXPECT_EQ(nullptr, errors);
        }
        // Runs after failed cases as well; with both pointers null these calls do nothing.
        FreeItems(items, 1);
        CoTaskMemFree(errors);
        FreeTimes(caseStart, caseEnd);
        EXPECT_EQ(0u, memory.Outstanding()) << memory.Describe();
    }
}

TEST_F(ServerCallsTest, ReadAtTimeFindsTheValuesAndReadModifiedHasNoHistory)
{
    auto read = Query<IOPCHDA_SyncRead>(IID_IOPCHDA_SyncRead);
    const OPCHANDLE tank = Handle(L"Line_Tank", 1005);
    OPCHANDLE handles[] = { tank, kUnknownHandle };

    // Good values at exactly the requested times, in the requested order.
    FILETIME times[] = { Ft(T0 + 4 * S10), Ft(T0), Ft(T0 + S10) };
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    // The times apply to all items, so each valid item gets three values. S_FALSE comes from the
    // unknown handle alone; the next call leaves that handle out and gets S_OK.
    ASSERT_EQ(S_FALSE, read->ReadAtTime(3, times, 2, handles, &items, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    EXPECT_EQ(1005u, items[0].hClient);
    // In the order requested, not in time order: 504, 500, 501. A server that sorted the times
    // first would fail here.
    ExpectValues(items[0], { Series(kTank, 4), Series(kTank, 0), Series(kTank, 1) });
    EXPECT_EQ(0u, items[1].dwCount);
    FreeItems(items, 2);
    CoTaskMemFree(errors);
    ASSERT_EQ(S_OK, read->ReadAtTime(2, times, 1, handles, &items, &errors));
    FreeItems(items, 1);
    CoTaskMemFree(errors);
    EXPECT_EQ(E_INVALIDARG, read->ReadAtTime(0, times, 1, handles, &items, &errors));

    OPCHDA_TIME start = At(T0), end = At(T0 + 4 * S10);
    OPCHDA_MODIFIEDITEM* modified = nullptr;
    // An item without modified values is not an error and not OPC_S_NODATA either: it reports S_OK
    // with a count of 0 and null arrays.
    ASSERT_EQ(S_FALSE, read->ReadModified(&start, &end, 0, 2, handles, &modified, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    EXPECT_EQ(1005u, modified[0].hClient);
    EXPECT_EQ(0u, modified[0].dwCount);
    EXPECT_EQ(nullptr, modified[0].pftTimeStamps);
    EXPECT_EQ(nullptr, modified[0].szUser);
    CoTaskMemFree(modified);
    CoTaskMemFree(errors);
    // The limit of 10000 values applies to this read too and is checked for the whole call, so no
    // per-item results come back.
    EXPECT_EQ(OPC_E_MAXEXCEEDED, read->ReadModified(&start, &end, 10001, 1, handles, &modified, &errors));
    EXPECT_EQ(nullptr, modified);
    OPCHDA_TIME badStart = At(kInvalid), badEnd = At(kInvalid);
    EXPECT_EQ(E_INVALIDARG, read->ReadModified(&badStart, &badEnd, 0, 1, handles, &modified, &errors));
    FreeTimes(badStart, badEnd);
}

TEST_F(ServerCallsTest, ReadAttributeCombinesHistoryAndCurrentValues)
{
    auto read = Query<IOPCHDA_SyncRead>(IID_IOPCHDA_SyncRead);
    const OPCHANDLE speed = Handle(L"Line_Pump_Speed", 1003);
    const OPCHANDLE power = Handle(L"Line_Pump_Power", 1004);

    // The past range [T0, T0 + 30 s] of the item with a history.
    OPCHDA_TIME start = At(T0), end = At(T0 + 3 * S10);
    // This call takes one item and many attributes, so results and errors are indexed by
    // attribute. The unknown 99 is last and makes the whole call S_FALSE.
    DWORD ids[] = { OPCHDA_DESCRIPTION, OPCHDA_DATA_TYPE, 99 };
    OPCHDA_ATTRIBUTE* attributes = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, read->ReadAttribute(&start, &end, speed, 3, ids, &attributes, &errors));
    for (DWORD i = 0; i < 3; ++i)
    {
        // The client handle and the attribute ID must be filled in even for an entry without
        // values, so that a client can tell which attribute it belongs to.
        EXPECT_EQ(1003u, attributes[i].hClient);
        EXPECT_EQ(ids[i], attributes[i].dwAttributeID);
    }
    // The description in force at T0 (stamped T0), then its change at T0 + 15 s.
    EXPECT_EQ(S_OK, errors[0]);
    ASSERT_EQ(2u, attributes[0].dwNumValues);
    EXPECT_EQ(T0, Ticks(attributes[0].ftTimeStamps[0]));
    EXPECT_EQ(T0 + 15 * kSecond, Ticks(attributes[0].ftTimeStamps[1]));
    ASSERT_EQ(VT_BSTR, V_VT(&attributes[0].vAttributeValues[0]));
    EXPECT_EQ(L"Speed of the pump", Text(V_BSTR(&attributes[0].vAttributeValues[0])));
    ASSERT_EQ(VT_BSTR, V_VT(&attributes[0].vAttributeValues[1]));
    EXPECT_EQ(L"Pump speed (rpm)", Text(V_BSTR(&attributes[0].vAttributeValues[1])));
    // The data type set an hour before is in force at T0.
    EXPECT_EQ(S_OK, errors[1]);
    // A value set before the range is carried forward to its start and stamped T0, not with the
    // time it was set. Without that a client could not tell what applied at the beginning of the
    // range.
    ASSERT_EQ(1u, attributes[1].dwNumValues);
    EXPECT_EQ(T0, Ticks(attributes[1].ftTimeStamps[0]));
    ASSERT_EQ(VT_I2, V_VT(&attributes[1].vAttributeValues[0]));
    // The attribute's value is itself a type code: a VT_I2 VARIANT holding the number of VT_R8. So
    // the VARIANT's own type and the number inside it are two separate checks.
    EXPECT_EQ(VT_R8, V_I2(&attributes[1].vAttributeValues[0]));
    // No history and no value for an attribute the host never gave.
    EXPECT_EQ(OPC_S_NODATA, errors[2]);
    EXPECT_EQ(0u, attributes[2].dwNumValues);
    for (DWORD i = 0; i < 3; ++i)
    {
        // The values may own BSTRs, as the descriptions here do, so they are cleared before their
        // array is freed. The entry for attribute 99 has no values and null arrays pass through
        // harmlessly.
        for (DWORD v = 0; v < attributes[i].dwNumValues; ++v) VariantClear(&attributes[i].vAttributeValues[v]);
        CoTaskMemFree(attributes[i].ftTimeStamps);
        CoTaskMemFree(attributes[i].vAttributeValues);
    }
    CoTaskMemFree(attributes);
    CoTaskMemFree(errors);

    // An item without history answers with its current value, stamped now.
    DWORD currentIds[] = { OPCHDA_DESCRIPTION, OPCHDA_DATA_TYPE };
    const ULONGLONG before = NowTicks();
    ASSERT_EQ(S_FALSE, read->ReadAttribute(&start, &end, power, 2, currentIds, &attributes, &errors));
    // The range lies in 2020, yet the answer is stamped with the present. The success code
    // OPC_S_CURRENTVALUE is what tells a client that the value is not from the range it asked for.
    EXPECT_EQ(OPC_S_CURRENTVALUE, errors[0]);
    ASSERT_EQ(1u, attributes[0].dwNumValues);
    EXPECT_NEAR(static_cast<double>(before), static_cast<double>(Ticks(attributes[0].ftTimeStamps[0])),
                120.0 * kSecond);
    ASSERT_EQ(VT_BSTR, V_VT(&attributes[0].vAttributeValues[0]));
    EXPECT_EQ(L"A description of an item.", Text(V_BSTR(&attributes[0].vAttributeValues[0])));
    // The power item has no data type to answer with, neither history nor current value, and gets
    // an error code. Attribute 99 on the speed item gave the success code OPC_S_NODATA instead, so
    // the two cases must not be merged.
    EXPECT_EQ(OPC_E_INVALIDATTRID, errors[1]);
    EXPECT_EQ(0u, attributes[1].dwNumValues);
    VariantClear(&attributes[0].vAttributeValues[0]);
    CoTaskMemFree(attributes[0].ftTimeStamps);
    CoTaskMemFree(attributes[0].vAttributeValues);
    CoTaskMemFree(attributes);
    CoTaskMemFree(errors);

    // Whole-call failures leave the out-pointers null.
    attributes = reinterpret_cast<OPCHDA_ATTRIBUTE*>(1);
    errors = reinterpret_cast<HRESULT*>(1);
    // The handle is the only item of the call, so there is no item-by-item result to put the error
    // in: it becomes the result of the call itself. The markers set above must be replaced by
    // null.
    EXPECT_EQ(OPC_E_INVALIDHANDLE, read->ReadAttribute(&start, &end, kUnknownHandle, 2, currentIds, &attributes,
                                                       &errors));
    EXPECT_EQ(nullptr, attributes);
    EXPECT_EQ(nullptr, errors);
    OPCHDA_TIME badStart = At(kInvalid), badEnd = At(kInvalid);
    EXPECT_EQ(E_INVALIDARG, read->ReadAttribute(&badStart, &badEnd, speed, 2, currentIds, &attributes, &errors));
    FreeTimes(badStart, badEnd);
}

// ---- IOPCHDA_SyncUpdate ---------------------------------------------------

TEST_F(ServerCallsTest, UpdatesFailPerItemWithoutAnUpdateHandler)
{
    auto update = Query<IOPCHDA_SyncUpdate>(IID_IOPCHDA_SyncUpdate);
    OPCHDA_UPDATECAPABILITIES capabilities = static_cast<OPCHDA_UPDATECAPABILITIES>(0);
    ASSERT_EQ(S_OK, update->QueryCapabilities(&capabilities));
    EXPECT_EQ(0, static_cast<int>(capabilities)) << "no edit can succeed without the host's update handler";

    const OPCHANDLE tank = Handle(L"Line_Tank", 1005);
    OPCHANDLE handles[] = { tank, kUnknownHandle };
    FILETIME times[] = { Ft(T0), Ft(T0 + S10) };
    // Plain doubles own no memory, so these VARIANTs need no VariantClear after the call.
    VARIANT values[2];
    for (VARIANT& value : values)
    {
        VariantInit(&value);
        V_VT(&value) = VT_R8;
        V_R8(&value) = 1.5;
    }
    DWORD qualities[] = { 0xC0, 0xC0 };
    HRESULT* errors = nullptr;
    // The handle is judged before the missing handler: the valid one gets E_NOTIMPL, while the
    // unknown one still gets OPC_E_INVALIDHANDLE.
    ASSERT_EQ(S_FALSE, update->Insert(2, handles, times, values, qualities, &errors));
    EXPECT_EQ(E_NOTIMPL, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    CoTaskMemFree(errors);

    OPCHDA_TIME start = At(T0), end = At(T0 + 4 * S10);
    ASSERT_EQ(S_FALSE, update->DeleteRaw(&start, &end, 2, handles, &errors));
    EXPECT_EQ(E_NOTIMPL, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    CoTaskMemFree(errors);
    OPCHDA_TIME none = At(kInvalid);
    errors = reinterpret_cast<HRESULT*>(1);
    // Deleting needs both ends of the range. An unresolved end rejects the whole call before any
    // item is looked at, so there is no errors array.
    EXPECT_EQ(E_INVALIDARG, update->DeleteRaw(&start, &none, 1, handles, &errors));
    EXPECT_EQ(nullptr, errors);
    CoTaskMemFree(none.szTime);

    // Nothing changed: the series reads as before.
    auto read = Query<IOPCHDA_SyncRead>(IID_IOPCHDA_SyncRead);
    OPCHDA_ITEM* items = nullptr;
    ASSERT_EQ(S_OK, read->ReadRaw(&start, &end, 0, FALSE, 1, handles, &items, &errors));
    // The four values from 0 s to 30 s; the one at 40 s is missing only because the end of the
    // range is excluded. The rejected insert would have put 1.5 at T0, where the series still has
    // 500.
    ExpectValues(items[0], { Series(kTank, 0), Series(kTank, 1), Series(kTank, 2), Series(kTank, 3) });
    FreeItems(items, 1);
    CoTaskMemFree(errors);
}

// ---- IOPCHDA_SyncAnnotations ----------------------------------------------

TEST_F(ServerCallsTest, AnnotationsAreInsertedAndReadBack)
{
    auto annotations = Query<IOPCHDA_SyncAnnotations>(IID_IOPCHDA_SyncAnnotations);
    OPCHDA_ANNOTATIONCAPABILITIES capabilities = static_cast<OPCHDA_ANNOTATIONCAPABILITIES>(0);
    ASSERT_EQ(S_OK, annotations->QueryCapabilities(&capabilities));
    EXPECT_EQ(0xF, static_cast<int>(capabilities)) << "reads and inserts, synchronous and asynchronous";

    const OPCHANDLE tank = Handle(L"Line_Tank", 1005);
    // T0 + 120 s, well past the last value at 40 s. An annotation therefore does not need a value
    // at its time.
    const ULONGLONG at = T0 + 12 * S10;  // after everything other tests might have written
    LPWSTR texts[] = { const_cast<LPWSTR>(L"Level alarm checked"), const_cast<LPWSTR>(L"Sensor cleaned") };
    LPWSTR users[] = { const_cast<LPWSTR>(L"operator"), const_cast<LPWSTR>(L"maintenance") };
    FILETIME annotationTimes[] = { Ft(T0 + 1000 * kSecond), Ft(T0 + 2000 * kSecond) };
    // Both annotations get the same time stamp, so time cannot tell them apart and the comparison
    // below relies on them being returned in the order they were inserted.
    FILETIME stamps[] = { Ft(at), Ft(at) };
    OPCHDA_ANNOTATION input[2] = {};
    input[0].dwNumValues = 2;
    input[0].ftTimeStamps = stamps;
    input[0].szAnnotation = texts;
    input[0].ftAnnotationTime = annotationTimes;
    input[0].szUser = users;
    // Copies the pointers, not the arrays, so both entries share the same texts. The second goes
    // with the unknown handle and is rejected, and its count of 1 makes it differ from the first.
    // All of this memory is the test's own and is not freed.
    input[1] = input[0];
    input[1].dwNumValues = 1;
    OPCHANDLE handles[] = { tank, kUnknownHandle };
    FILETIME itemTimes[] = { Ft(at), Ft(at) };
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, annotations->Insert(2, handles, itemTimes, input, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    CoTaskMemFree(errors);

    OPCHDA_TIME start = At(at), end = At(at + S10);
    OPCHDA_ANNOTATION* results = nullptr;
    ASSERT_EQ(S_FALSE, annotations->Read(&start, &end, 2, handles, &results, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    EXPECT_EQ(1005u, results[0].hClient);
    ASSERT_EQ(2u, results[0].dwNumValues);
    for (DWORD i = 0; i < 2; ++i)
    {
        EXPECT_EQ(at, Ticks(results[0].ftTimeStamps[i]));
        EXPECT_EQ(Text(texts[i]), Text(results[0].szAnnotation[i]));
        EXPECT_EQ(Ticks(annotationTimes[i]), Ticks(results[0].ftAnnotationTime[i]));
        EXPECT_EQ(Text(users[i]), Text(results[0].szUser[i]));
    }
    EXPECT_EQ(0u, results[1].dwNumValues);
    // Both entries are freed alike. The second has no values, so its string loops do not run.
    for (DWORD i = 0; i < 2; ++i)
    {
        FreeStrings(results[i].szAnnotation, results[i].dwNumValues);
        FreeStrings(results[i].szUser, results[i].dwNumValues);
        CoTaskMemFree(results[i].ftTimeStamps);
        CoTaskMemFree(results[i].ftAnnotationTime);
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);

    // A range holding none of them.
    OPCHDA_TIME emptyStart = At(at + S10), emptyEnd = At(at + 2 * S10);
    ASSERT_EQ(S_FALSE, annotations->Read(&emptyStart, &emptyEnd, 1, handles, &results, &errors));
    EXPECT_EQ(OPC_S_NODATA, errors[0]);
    EXPECT_EQ(0u, results[0].dwNumValues);
    EXPECT_EQ(nullptr, results[0].szAnnotation);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);

    OPCHDA_TIME none = At(kInvalid);
    results = reinterpret_cast<OPCHDA_ANNOTATION*>(1);
    EXPECT_EQ(E_INVALIDARG, annotations->Read(&none, &end, 1, handles, &results, &errors));
    EXPECT_EQ(nullptr, results);
    CoTaskMemFree(none.szTime);
}

// ---- IOPCCommon -----------------------------------------------------------

TEST_F(ServerCallsTest, IOPCCommonKeepsLocaleAndNameAndFindsTheErrorTexts)
{
    // A fresh object: locale and client name belong to each client's object.
    IOPCHDA_Server* server = nullptr;
    ASSERT_EQ(S_OK, CreateServer(&server));
    COpcComPtr<IOPCCommon> common;
    ASSERT_EQ(S_OK, server->QueryInterface(IID_IOPCCommon, reinterpret_cast<void**>(common.ReleaseAndGetAddressOf())));
    // Gives up the first reference only. The object lives on through the IOPCCommon pointer, which
    // the rest of the test uses.
    server->Release();

    LCID locale = 0;
    ASSERT_EQ(S_OK, common->GetLocaleID(&locale));
    EXPECT_EQ(static_cast<LCID>(LOCALE_SYSTEM_DEFAULT), locale);

    DWORD count = 0;
    LCID* locales = nullptr;
    ASSERT_EQ(S_OK, common->QueryAvailableLocaleIDs(&count, &locales));
    ASSERT_EQ(4u, count);
    EXPECT_EQ(1033u, locales[0]);
    EXPECT_EQ(9u, locales[1]);
    EXPECT_EQ(0u, locales[2]);
    EXPECT_EQ(127u, locales[3]);
    CoTaskMemFree(locales);

    // 1031 is not in the list of available locales, so it is refused, and the following read shows
    // that the previous locale stays in force. 1033 is in the list and is accepted.
    EXPECT_EQ(E_INVALIDARG, common->SetLocaleID(1031));
    ASSERT_EQ(S_OK, common->GetLocaleID(&locale));
    EXPECT_EQ(static_cast<LCID>(LOCALE_SYSTEM_DEFAULT), locale);
    ASSERT_EQ(S_OK, common->SetLocaleID(1033));
    ASSERT_EQ(S_OK, common->GetLocaleID(&locale));
    EXPECT_EQ(1033u, locale);

    const struct
    {
        HRESULT code;
        const WCHAR* text;
    } texts[] = {
        { OPC_E_INVALIDHANDLE, L"The handle passed to the server does not name one of its objects." },
        { OPC_E_UNKNOWNITEMID, L"The item ID is not known to the server's address space." },
    };
    for (const auto& expected : texts)
    {
        LPWSTR text = nullptr;
        ASSERT_EQ(S_OK, common->GetErrorString(expected.code, &text)) << std::hex << expected.code;
        ASSERT_NE(nullptr, text);
        // The text must begin with the expected sentence, which is what position 0 means; anything
        // may follow it. An equality check would fail on a trailing addition.
        EXPECT_EQ(0u, Text(text).find(expected.text)) << Text(text).c_str();
        CoTaskMemFree(text);
    }
    LPWSTR text = nullptr;
    // A code without a text is an error and not an empty string. The pointer stays null, so there
    // is nothing to free.
    EXPECT_EQ(E_INVALIDARG, common->GetErrorString(static_cast<HRESULT>(0xC004FFFE), &text));
    EXPECT_EQ(nullptr, text);

    EXPECT_EQ(S_OK, common->SetClientName(L"Integration client"));
}

// ---- connection points ----------------------------------------------------

TEST_F(ServerCallsTest, ConnectionPointsAdviseASinkOfThisProcess)
{
    auto container = Query<IConnectionPointContainer>(IID_IConnectionPointContainer);
    ASSERT_TRUE(container);
    // Lives on the stack, so no reference from the server may remain when the test ends; the last
    // lines see to that.
    CSink sink;

    for (const IID* iid : { &IID_IOPCShutdown, &IID_IOPCHDA_DataCallback })
    {
        COpcComPtr<IConnectionPoint> point;
        ASSERT_EQ(S_OK, container->FindConnectionPoint(*iid, point.ReleaseAndGetAddressOf()));
        IID reported = GUID_NULL;
        ASSERT_EQ(S_OK, point->GetConnectionInterface(&reported));
        EXPECT_TRUE(IsEqualIID(*iid, reported));

        DWORD cookie = 0;
        // Advise takes an IUnknown pointer, and since the sink has two such parts the cast has to
        // choose one. The same pointer is used for both connection points: the server asks it for
        // the interface it needs, which CSink answers in QueryInterface.
        ASSERT_EQ(S_OK, point->Advise(static_cast<IOPCShutdown*>(&sink), &cookie));
        EXPECT_NE(0u, cookie);
        DWORD second = 0;
        EXPECT_EQ(CONNECT_E_ADVISELIMIT, point->Advise(static_cast<IOPCShutdown*>(&sink), &second))
            << "one sink per connection point";
        // Must succeed although the second Advise was refused in between, which shows that the
        // refusal left the first connection alone. After it the cookie is no longer valid, so the
        // same call then fails.
        EXPECT_EQ(S_OK, point->Unadvise(cookie));
        EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(cookie));
    }

    COpcComPtr<IConnectionPoint> none;
    EXPECT_EQ(CONNECT_E_NOCONNECTION, container->FindConnectionPoint(IID_IOPCHDA_Browser, none.ReleaseAndGetAddressOf()));
    EXPECT_FALSE(none);

    COpcComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(S_OK, container->EnumConnectionPoints(points.ReleaseAndGetAddressOf()));
    IConnectionPoint* fetched[3] = {};
    ULONG count = 0;
    // Asks for one more than exist: the two connection points arrive with S_FALSE. The array holds
    // raw pointers, each with a reference the test has to release.
    EXPECT_EQ(S_FALSE, points->Next(3, fetched, &count));
    EXPECT_EQ(2u, count);
    for (ULONG i = 0; i < count; ++i) fetched[i]->Release();

    // The server let go of every reference it took on the sink.
    CoDisconnectObject(static_cast<IOPCShutdown*>(&sink), 0);
    EXPECT_EQ(1, sink.References());
}
