// COpcClassFactory: creation through the class entry, aggregation refused,
// failures passed on without leaks, and the lifetime rules of LockServer.
#include "ComTestObjects.h"
#include "DeletionWatch.h"

#include "foundation/OpcClassFactory.h"

#include <gtest/gtest.h>

namespace {

// {3C1A5B0E-7F0B-4C42-9C59-2C0F6A1E5D01}
const CLSID kTestClsid = { 0x3c1a5b0e, 0x7f0b, 0x4c42, { 0x9c, 0x59, 0x2c, 0x0f, 0x6a, 0x1e, 0x5d, 0x01 } };

// What the create function saw and made, and how it is told to behave.
struct CreationLog
{
    int calls = 0;
    const CLSID* clsid = nullptr;
    // A failing code makes CreateTestSink return it before any object exists.
    HRESULT failure = S_OK;
    // Not owned: it dangles once the last reference to the object is released.
    CTestSink* created = nullptr;
};
// Global because the class entry holds a plain function, which has no other way to reach the
// running test.
CreationLog g_log;

HRESULT CreateTestSink(IUnknown** object, const CLSID* clsid)
{
    ++g_log.calls;
    // Keeps the address, not a copy, so a test can check that the entry's own CLSID pointer was
    // passed.
    g_log.clsid = clsid;
    *object = nullptr;
    if (FAILED(g_log.failure)) return g_log.failure;
    g_log.created = new CTestSink;
    *object = static_cast<IOPCShutdown*>(g_log.created);  // the creation reference
    return S_OK;
}

const OpcClassEntry kEntry = { &kTestClsid, L"TestClass", L"1", L"Test class", CreateTestSink };

class ClassFactoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears the call count and any failure code a previous test left behind.
        g_log = CreationLog();
        factory = new COpcClassFactory(kEntry);
    }

    void TearDown() override
    {
        // A test that drops the creation reference itself must set factory to null, or this would
        // release a deleted object.
        if (factory != nullptr) factory->Release();
    }

    COpcClassFactory* factory = nullptr;  // holds the creation reference
};

TEST_F(ClassFactoryTest, CreatesObjectsThroughTheEntry)
{
    COpcComPtr<IOPCShutdown> object;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IOPCShutdown,
                                            reinterpret_cast<void**>(object.ReleaseAndGetAddressOf())));
    EXPECT_EQ(1, g_log.calls);
    EXPECT_EQ(&kTestClsid, g_log.clsid);
    EXPECT_EQ(static_cast<IOPCShutdown*>(g_log.created), object.Get());

    // The caller holds the only reference.
    CDeletionWatch watch(g_log.created);
    // The creation reference and the one for the requested interface must have come down to one by
    // now; a leftover would keep the object alive after Reset.
    object.Reset();
    EXPECT_TRUE(watch.Deleted());
}

TEST_F(ClassFactoryTest, CreateInstanceFailures)
{
    // A non-null marker that is never dereferenced: finding null afterwards proves that the
    // factory cleared the output.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IUnknown, nullptr));

    COpcComPtr<CTestSink> outer;
    outer.Attach(new CTestSink);
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer.Get(), IID_IUnknown, &object));
    EXPECT_EQ(nullptr, object);
    // Aggregation is refused before the create function runs, so there is nothing to clean up.
    EXPECT_EQ(0, g_log.calls);

    g_log.failure = E_OUTOFMEMORY;
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_OUTOFMEMORY, factory->CreateInstance(nullptr, IID_IUnknown, &object));
    EXPECT_EQ(nullptr, object);
}

TEST_F(ClassFactoryTest, AnUnsupportedInterfaceFreesTheNewObject)
{
    // Compared before and after, so sinks alive for other reasons do not matter. With one call
    // logged, an equal count means the sink was made and then freed.
    int live = CTestSink::Live();
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IOPCCommon, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(1, g_log.calls);
    EXPECT_EQ(live, CTestSink::Live());
}

TEST_F(ClassFactoryTest, QueryInterfaceAnswersTheFactoryInterfaces)
{
    EXPECT_EQ(E_POINTER, factory->QueryInterface(IID_IClassFactory, nullptr));
    const IID* supported[] = { &IID_IUnknown, &IID_IClassFactory };
    for (const IID* iid : supported) {
        void* out = nullptr;
        EXPECT_EQ(S_OK, factory->QueryInterface(*iid, &out));
        EXPECT_EQ(static_cast<IClassFactory*>(factory), out);
        // Gives back the reference QueryInterface added; otherwise TearDown's single Release would
        // not free the factory.
        factory->Release();
    }
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, factory->QueryInterface(IID_IOPCCommon, &out));
    EXPECT_EQ(nullptr, out);
}

TEST_F(ClassFactoryTest, CountsReferences)
{
    // The factory starts with one reference, so the first AddRef gives 2.
    EXPECT_EQ(2u, factory->AddRef());
    EXPECT_EQ(1u, factory->Release());
    CDeletionWatch watch(factory);
    EXPECT_EQ(0u, factory->Release());
    EXPECT_TRUE(watch.Deleted());
    factory = nullptr;
}

TEST_F(ClassFactoryTest, LockServerKeepsTheFactoryUntilUnlocked)
{
    CDeletionWatch watch(factory);
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    // Two locks show that they are counted: with a mere flag, the first unlock would already
    // delete the factory.
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(0u, factory->Release());
    EXPECT_FALSE(watch.Deleted());

    // The reference count is already 0 here, so the pointer is usable only because of the two
    // locks. This unlock leaves one, and the next leaves none and deletes the factory.
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_FALSE(watch.Deleted());
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_TRUE(watch.Deleted());
    factory = nullptr;
}

TEST_F(ClassFactoryTest, AnUnlockWithoutALockIsIgnored)
{
    CDeletionWatch watch(factory);
    // The lock count must stay at 0. If it dropped to -1, a test for zero locks in the Release
    // below would fail and the factory would leak.
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_FALSE(watch.Deleted());
    EXPECT_EQ(0u, factory->Release());
    EXPECT_TRUE(watch.Deleted());
    factory = nullptr;
}

}  // namespace
