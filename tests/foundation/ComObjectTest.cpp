// COpcComObject and its interface tables: identity, table order, one shared
// count over all interfaces, and the final-release decision.
#include "ComTestObjects.h"
#include "DeletionWatch.h"

#include "foundation/OpcCommon.h"

#include <gtest/gtest.h>

namespace {

// The shape of the server object: IOPCCommon and a container in one object.
// The table order is a constructor argument, to show that it decides identity.
class CTwoInterfaces : public COpcComClass<COpcCommon, COpcCPContainer>
{
public:
    // The flags are fixed per object, so one class covers both table orders and both outcomes of
    // the final release.
    explicit CTwoInterfaces(bool commonFirst, bool deleteOnFinalRelease = true)
        : m_commonFirst(commonFirst), m_deleteOnFinalRelease(deleteOnFinalRelease)
    {
    }

    HRESULT InternalQueryInterface(REFIID iid, void** out) override
    {
        // Both tables are static and shared by all instances; m_commonFirst only selects which of
        // them a given object searches.
        static const OpcInterfaceEntry commonFirst[] = {
            OpcInterfaceOf<CTwoInterfaces, IOPCCommon>(IID_IOPCCommon),
            OpcInterfaceOf<CTwoInterfaces, IConnectionPointContainer>(IID_IConnectionPointContainer),
        };
        static const OpcInterfaceEntry containerFirst[] = {
            OpcInterfaceOf<CTwoInterfaces, IConnectionPointContainer>(IID_IConnectionPointContainer),
            OpcInterfaceOf<CTwoInterfaces, IOPCCommon>(IID_IOPCCommon),
        };
        return m_commonFirst ? QueryInterfaceFromTable(commonFirst, iid, out)
                             : QueryInterfaceFromTable(containerFirst, iid, out);
    }

    HRESULT GetErrorText(HRESULT, LCID, LPWSTR*) override { return E_NOTIMPL; }

    // The result decides whether the object is deleted once its count is zero. With false it stays
    // allocated, and whoever asked for that must delete it later.
    bool OnFinalRelease() override
    {
        ++finalReleases;
        return m_deleteOnFinalRelease;
    }

    int finalReleases = 0;

private:
    bool m_commonFirst;
    bool m_deleteOnFinalRelease;
};

// The reference added by QueryInterface belongs to the returned pointer. In the comparisons below
// that pointer is a temporary, so the reference is gone again at the end of the statement.
template <class T>
COpcComPtr<T> Query(IUnknown* object, REFIID iid)
{
    COpcComPtr<T> result;
    EXPECT_EQ(S_OK, object->QueryInterface(iid, reinterpret_cast<void**>(result.ReleaseAndGetAddressOf())));
    return result;
}

TEST(ComObject, TheFirstTableRowIsTheIdentity)
{
    for (bool commonFirst : { true, false }) {
        COpcComPtr<CTwoInterfaces> object;
        // A new object already carries one reference. Attach takes that one over without adding
        // another.
        object.Attach(new CTwoInterfaces(commonFirst));
        IOPCCommon* common = object.Get();
        IConnectionPointContainer* container = object.Get();
        // Both interfaces derive from IUnknown, so the object holds two IUnknown bases and a
        // direct conversion would be ambiguous. Going through one interface names the base that is
        // meant.
        IUnknown* expected = commonFirst ? static_cast<IUnknown*>(common) : static_cast<IUnknown*>(container);

        // The same identity whichever interface is asked.
        EXPECT_EQ(expected, Query<IUnknown>(common, IID_IUnknown).Get());
        EXPECT_EQ(expected, Query<IUnknown>(container, IID_IUnknown).Get());
        EXPECT_EQ(common, Query<IOPCCommon>(container, IID_IOPCCommon).Get());
        EXPECT_EQ(container, Query<IConnectionPointContainer>(common, IID_IConnectionPointContainer).Get());
    }
}

TEST(ComObject, UnknownInterfacesAndNullOutPointers)
{
    COpcComPtr<CTwoInterfaces> object;
    object.Attach(new CTwoInterfaces(true));
    void* out = reinterpret_cast<void*>(1);
    const IID* unsupported[] = { &IID_IOPCShutdown, &IID_IClassFactory, &IID_IOPCHDA_Browser, &IID_NULL };
    for (const IID* iid : unsupported) {
        // The non-null start value shows that the failing call itself writes null, and it must be
        // set again for each interface.
        out = reinterpret_cast<void*>(1);
        EXPECT_EQ(E_NOINTERFACE, object->QueryInterface(*iid, &out));
        EXPECT_EQ(nullptr, out);
    }
    EXPECT_EQ(E_POINTER, object->QueryInterface(IID_IUnknown, nullptr));
}

TEST(ComObject, AllInterfacesShareOneCount)
{
    auto* object = new CTwoInterfaces(true);
    CDeletionWatch watch(object);
    IOPCCommon* common = object;
    IConnectionPointContainer* container = object;
    // The count starts at 1 and runs 2, 3, 2, 1, 0, whichever interface makes the call.
    EXPECT_EQ(2u, common->AddRef());
    EXPECT_EQ(3u, container->AddRef());
    EXPECT_EQ(2u, common->Release());
    EXPECT_EQ(1u, container->Release());
    EXPECT_FALSE(watch.Deleted());
    // From here on the object is gone. Only the watch may be asked, because it compares addresses
    // and does not touch the object.
    EXPECT_EQ(0u, container->Release());
    EXPECT_TRUE(watch.Deleted());
}

TEST(ComObject, FinalReleaseMayKeepTheObject)
{
    auto* object = new CTwoInterfaces(true, false);
    CDeletionWatch watch(object);
    EXPECT_EQ(0u, object->Release());
    EXPECT_FALSE(watch.Deleted());
    // Reading the member is still allowed, since OnFinalRelease returned false and the memory was
    // kept.
    EXPECT_EQ(1, object->finalReleases);
    delete static_cast<COpcComObject*>(object);  // the object's own later deletion
    EXPECT_TRUE(watch.Deleted());
}

DWORD WINAPI AddAndRelease(void* parameter)
{
    auto* object = static_cast<IOPCCommon*>(parameter);
    // The test holds its own reference throughout, so these pairs move the count between 1 and 5
    // with four threads and never reach zero.
    for (int i = 0; i < 20000; ++i) {
        object->AddRef();
        object->Release();
    }
    return 0;
}

TEST(ComObject, CountsStayExactUnderConcurrentUse)
{
    auto* object = new CTwoInterfaces(true);
    CDeletionWatch watch(object);
    HANDLE threads[4] = {};
    // The cast comes before the conversion to void*, because the thread casts back to IOPCCommon*
    // and a void* carries no base adjustment.
    for (HANDLE& thread : threads) thread = CreateThread(nullptr, 0, AddAndRelease, static_cast<IOPCCommon*>(object), 0, nullptr);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, threads, TRUE, 60000));
    for (HANDLE thread : threads) CloseHandle(thread);
    EXPECT_FALSE(watch.Deleted());
    EXPECT_EQ(0, object->finalReleases);
    // After 4 x 20000 pairs only the first reference is left. One lost update would give another
    // result here or an early final release.
    EXPECT_EQ(0u, static_cast<IOPCCommon*>(object)->Release());
    EXPECT_TRUE(watch.Deleted());
}

}  // namespace
