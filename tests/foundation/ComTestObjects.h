#pragma once

// Small COM objects the tests of the base classes build on.
#include "foundation/OpcCPContainer.h"
#include "foundation/OpcComObject.h"
#include "foundation/OpcCommon.h"
#include "foundation/OpcComPtr.h"

#include "opccomn.h"
#include "opchda.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

// QueryInterface of an object with one interface: IUnknown and 'own' give the
// object's pointer, 'foreign' gives E_NOINTERFACE with a null out pointer, and
// a null out pointer gives E_POINTER.
inline void ExpectOnlyInterface(IUnknown* object, REFIID own, REFIID foreign)
{
    const IID* answered[] = { &IID_IUnknown, &own };
    for (const IID* iid : answered) {
        COpcComPtr<IUnknown> found;
        EXPECT_EQ(S_OK, object->QueryInterface(*iid, reinterpret_cast<void**>(found.ReleaseAndGetAddressOf())));
        EXPECT_EQ(object, found.Get());
    }
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, object->QueryInterface(foreign, &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(E_POINTER, object->QueryInterface(own, nullptr));
}

// A client's shutdown sink: answers IOPCShutdown only.
class CTestSink : public COpcComClass<IOPCShutdown>
{
public:
    CTestSink() { ++Live(); }
    ~CTestSink() override { --Live(); }

    // Sinks in existence, to show that failure paths free what they made.
    static int& Live()
    {
        static int live = 0;
        return live;
    }

    HRESULT InternalQueryInterface(REFIID iid, void** out) override
    {
        static const OpcInterfaceEntry interfaces[] = {
            OpcInterfaceOf<CTestSink, IOPCShutdown>(IID_IOPCShutdown),
        };
        return QueryInterfaceFromTable(interfaces, iid, out);
    }

    STDMETHODIMP ShutdownRequest(LPCWSTR) override { return S_OK; }

    // The current count, without changing it.
    ULONG References()
    {
        AddRef();
        return Release();
    }
};

// A container with the two points the server object has; it records the hook
// calls and may run a test's action inside them.
class CTestContainer : public COpcComClass<COpcCPContainer>
{
public:
    struct Event
    {
        bool advised;
        IID iid;
        DWORD cookie;
    };

    CTestContainer()
    {
        AddConnectionPoint(IID_IOPCShutdown);
        AddConnectionPoint(IID_IOPCHDA_DataCallback);
    }

    HRESULT InternalQueryInterface(REFIID iid, void** out) override
    {
        static const OpcInterfaceEntry interfaces[] = {
            OpcInterfaceOf<CTestContainer, IConnectionPointContainer>(IID_IConnectionPointContainer),
        };
        return QueryInterfaceFromTable(interfaces, iid, out);
    }

    // The server object's way: the last release may leave the deletion for later.
    bool OnFinalRelease() override
    {
        ++finalReleases;
        return !keepOnFinalRelease;
    }

    void OnAdvise(REFIID iid, DWORD cookie) override { Record(true, iid, cookie); }
    void OnUnadvise(REFIID iid, DWORD cookie) override { Record(false, iid, cookie); }

    COpcComPtr<IConnectionPoint> Point(REFIID iid)
    {
        COpcComPtr<IConnectionPoint> point;
        FindConnectionPoint(iid, point.ReleaseAndGetAddressOf());
        return point;
    }

    std::vector<Event> events;
    std::function<void()> hook;
    bool keepOnFinalRelease = false;
    int finalReleases = 0;

private:
    void Record(bool advised, REFIID iid, DWORD cookie)
    {
        events.push_back({ advised, iid, cookie });
        if (hook) hook();
    }
};

// An OPC server object's IOPCCommon part: texts from the named module's
// message table (null: the executable's), and the given extra locales.
class CTestCommon : public COpcComClass<COpcCommon>
{
public:
    explicit CTestCommon(const wchar_t* messageModule = nullptr, const LCID* extraLocales = nullptr)
        : m_messageModule(messageModule), m_extraLocales(extraLocales)
    {
    }

    HRESULT InternalQueryInterface(REFIID iid, void** out) override
    {
        static const OpcInterfaceEntry interfaces[] = {
            OpcInterfaceOf<CTestCommon, IOPCCommon>(IID_IOPCCommon),
        };
        return QueryInterfaceFromTable(interfaces, iid, out);
    }

    HRESULT GetErrorText(HRESULT error, LCID locale, LPWSTR* text) override
    {
        return FormatErrorText(m_messageModule, static_cast<DWORD>(error), locale, text);
    }

    const LCID* GetExtraLocales() override { return m_extraLocales; }

private:
    const wchar_t* m_messageModule;
    const LCID* m_extraLocales;
};
