// Connection points and their container: one sink per point, cookies, hooks
// outside the point's lock, enumeration, and lifetimes of sinks and points.
#include "ComTestObjects.h"
#include "DeletionWatch.h"

#include "foundation/OpcConnectionPoint.h"

#include <gtest/gtest.h>

namespace {

// Each test starts with a fresh container and sink, each held by one reference, plus a separate
// reference to the shutdown point. Tests drop these members on purpose to see which object keeps
// which alive.
class ConnectionPointTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        container.Attach(new CTestContainer);
        sink.Attach(new CTestSink);
        shutdown = container->Point(IID_IOPCShutdown);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // point without checking it.
        ASSERT_TRUE(shutdown);
    }

    COpcComPtr<CTestContainer> container;
    COpcComPtr<CTestSink> sink;
    COpcComPtr<IConnectionPoint> shutdown;
};

// The expected cookie is the low 32 bits of the sink's IOPCShutdown pointer. In a 64-bit build,
// 0x000001F012345678 gives 0x12345678. The parameter type matters: it converts the object to the
// interface whose address is used.
DWORD CookieOf(IOPCShutdown* sink)
{
    return static_cast<DWORD>(reinterpret_cast<DWORD_PTR>(sink));
}

TEST_F(ConnectionPointTest, AdviseStoresOneSinkAndUnadviseNeedsItsCookie)
{
    ULONG before = sink->References();
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, shutdown->Advise(sink.Get(), &cookie));
    EXPECT_EQ(CookieOf(sink.Get()), cookie);
    EXPECT_EQ(before + 1, sink->References());

    COpcComPtr<CTestSink> second;
    second.Attach(new CTestSink);
    // Starting from 77 shows that the refused Advise sets the cookie to 0 and does not leave it as
    // it was.
    DWORD secondCookie = 77;
    EXPECT_EQ(CONNECT_E_ADVISELIMIT, shutdown->Advise(second.Get(), &secondCookie));
    EXPECT_EQ(0u, secondCookie);
    // The refused sink keeps a count of 1, so the point holds on to nothing after
    // CONNECT_E_ADVISELIMIT.
    EXPECT_EQ(1u, second->References());

    // Zero, a near miss and the cookie of a sink that was refused: none of them may remove the
    // stored sink.
    const DWORD wrongCookies[] = { 0, cookie + 4, CookieOf(second.Get()) };
    for (DWORD wrong : wrongCookies) EXPECT_EQ(CONNECT_E_NOCONNECTION, shutdown->Unadvise(wrong)) << wrong;

    EXPECT_EQ(S_OK, shutdown->Unadvise(cookie));
    EXPECT_EQ(before, sink->References());
    // A cookie is good for one Unadvise. The second call finds no sink and must not release it
    // again.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, shutdown->Unadvise(cookie));

    // The point is free again for another client.
    EXPECT_EQ(S_OK, shutdown->Advise(second.Get(), &secondCookie));
    EXPECT_EQ(CookieOf(second.Get()), secondCookie);
}

TEST_F(ConnectionPointTest, AdviseRefusesBadArguments)
{
    DWORD cookie = 5;
    EXPECT_EQ(E_POINTER, shutdown->Advise(nullptr, &cookie));
    EXPECT_EQ(E_POINTER, shutdown->Advise(sink.Get(), nullptr));

    // A sink without the point's interface is refused and nothing is stored.
    COpcComPtr<IConnectionPoint> data = container->Point(IID_IOPCHDA_DataCallback);
    // Set again so that the 0 expected below can only come from this call.
    cookie = 5;
    EXPECT_EQ(E_NOINTERFACE, data->Advise(sink.Get(), &cookie));
    EXPECT_EQ(0u, cookie);
    // Back to the test's own reference: the failed query for the data callback interface left none
    // behind.
    EXPECT_EQ(1u, sink->References());
    COpcComPtr<IUnknown> callback;
    EXPECT_EQ(E_FAIL, container->GetCallback(IID_IOPCHDA_DataCallback, callback));
    // A refused Advise must not run the hook either, so none of the three calls above has left an
    // event.
    EXPECT_TRUE(container->events.empty());
}

TEST_F(ConnectionPointTest, HooksReportAdviseAndUnadviseWithTheCookie)
{
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, shutdown->Advise(sink.Get(), &cookie));
    ASSERT_EQ(S_OK, shutdown->Unadvise(cookie));
    // This failing call is there for the event count: the list must still hold two entries, one
    // for each call that succeeded.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, shutdown->Unadvise(cookie));

    ASSERT_EQ(2u, container->events.size());
    EXPECT_TRUE(container->events[0].advised);
    EXPECT_FALSE(container->events[1].advised);
    for (const auto& event : container->events) {
        EXPECT_TRUE(IsEqualIID(IID_IOPCShutdown, event.iid));
        EXPECT_EQ(cookie, event.cookie);
    }
}

// GetSink is called only because it needs the point's lock. Its result does not matter, just that
// the call returns.
DWORD WINAPI ReadSinkOnOtherThread(void* point)
{
    static_cast<COpcConnectionPoint*>(point)->GetSink();
    return 0;
}

// Another thread can take the point's lock while a hook runs: the hook is
// called after the point has left its lock.
TEST_F(ConnectionPointTest, HooksRunOutsideThePointsLock)
{
    // GetSink belongs to the class and not to IConnectionPoint, hence the cast down.
    auto* point = static_cast<COpcConnectionPoint*>(shutdown.Get());
    int hooks = 0;
    container->hook = [&] {
        ++hooks;
        HANDLE thread = CreateThread(nullptr, 0, ReadSinkOnOtherThread, point, 0, nullptr);
        // Inside the lambda a failed ASSERT leaves only the lambda, not the test.
        ASSERT_NE(nullptr, thread);
        // The hook waits for the thread before it returns. If the point still held its lock, the
        // thread could not finish and the wait would end in a timeout after 20 seconds. A second
        // thread is needed because a lock that its owner may enter again would let the hook's own
        // thread pass.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
        CloseHandle(thread);
    };
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, shutdown->Advise(sink.Get(), &cookie));
    ASSERT_EQ(S_OK, shutdown->Unadvise(cookie));
    // One hook call for the Advise and one for the Unadvise.
    EXPECT_EQ(2, hooks);
}

TEST_F(ConnectionPointTest, AHookMayCallBackIntoThePoint)
{
    DWORD cookie = 0;
    HRESULT inner = E_UNEXPECTED;
    container->hook = [&] {
        container->hook = nullptr;
        // Advise has not returned yet at this point, so the cookie is worked out from the sink and
        // not read from the local variable.
        inner = shutdown->Unadvise(CookieOf(sink.Get()));
    };
    ASSERT_EQ(S_OK, shutdown->Advise(sink.Get(), &cookie));
    EXPECT_EQ(S_OK, inner);
    // The sink was already removed when the outer Advise returned S_OK, so only the test's
    // reference remains.
    EXPECT_EQ(1u, sink->References());
}

TEST_F(ConnectionPointTest, QueriesOfThePoint)
{
    IID iid = IID_NULL;
    // The error for a null pointer differs by method: E_INVALIDARG for the two getters, E_POINTER
    // for EnumConnections. Clients can see the difference, so the tests pin it.
    EXPECT_EQ(E_INVALIDARG, shutdown->GetConnectionInterface(nullptr));
    EXPECT_EQ(S_OK, shutdown->GetConnectionInterface(&iid));
    EXPECT_TRUE(IsEqualIID(IID_IOPCShutdown, iid));

    EXPECT_EQ(E_INVALIDARG, shutdown->GetConnectionPointContainer(nullptr));
    COpcComPtr<IConnectionPointContainer> owner;
    EXPECT_EQ(S_OK, shutdown->GetConnectionPointContainer(owner.ReleaseAndGetAddressOf()));
    EXPECT_EQ(static_cast<IConnectionPointContainer*>(container.Get()), owner.Get());

    EXPECT_EQ(E_POINTER, shutdown->EnumConnections(nullptr));
    IEnumConnections* connections = reinterpret_cast<IEnumConnections*>(1);
    // Connections cannot be enumerated. The call answers E_NOINTERFACE and clears the out pointer,
    // which starts as a non-null dummy to show it.
    EXPECT_EQ(E_NOINTERFACE, shutdown->EnumConnections(&connections));
    EXPECT_EQ(nullptr, connections);

    ExpectOnlyInterface(shutdown.Get(), IID_IConnectionPoint, IID_IConnectionPointContainer);
}

TEST_F(ConnectionPointTest, FindConnectionPointByInterface)
{
    EXPECT_EQ(E_POINTER, container->FindConnectionPoint(IID_IOPCShutdown, nullptr));
    IConnectionPoint* point = reinterpret_cast<IConnectionPoint*>(1);
    // The container is asked for an interface it has no point for, and the dummy pointer must come
    // back as null.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, container->FindConnectionPoint(IID_IOPCCommon, &point));
    EXPECT_EQ(nullptr, point);

    COpcComPtr<IConnectionPoint> again = container->Point(IID_IOPCShutdown);
    // Repeated lookups give the same point object. A sink advised through one pointer is therefore
    // found through the other.
    EXPECT_EQ(shutdown.Get(), again.Get());
    COpcComPtr<IConnectionPoint> data = container->Point(IID_IOPCHDA_DataCallback);
    ASSERT_TRUE(data);
    EXPECT_NE(shutdown.Get(), data.Get());
}

TEST_F(ConnectionPointTest, GetCallbackHandsOutTheAdvisedSink)
{
    COpcComPtr<IOPCShutdown> callback;
    EXPECT_EQ(E_FAIL, container->GetCallback(IID_IOPCShutdown, callback));
    EXPECT_FALSE(callback);
    // The cast selects the overload that takes a plain void**, since a bare nullptr would not say
    // which one is meant.
    EXPECT_EQ(E_POINTER, container->GetCallback(IID_IOPCShutdown, static_cast<void**>(nullptr)));

    DWORD cookie = 0;
    ASSERT_EQ(S_OK, shutdown->Advise(sink.Get(), &cookie));
    ASSERT_EQ(S_OK, container->GetCallback(IID_IOPCShutdown, callback));
    EXPECT_EQ(static_cast<IOPCShutdown*>(sink.Get()), callback.Get());
    EXPECT_EQ(3u, sink->References());  // ours, the point's and the callback's
    // Drops the third reference and leaves the smart pointer empty for the last check.
    callback.Reset();

    COpcComPtr<IUnknown> none;
    // Each point keeps its own sink, so advising the shutdown point gives the data callback point
    // nothing.
    EXPECT_EQ(E_FAIL, container->GetCallback(IID_IOPCHDA_DataCallback, none));
    ASSERT_EQ(S_OK, shutdown->Unadvise(cookie));
    EXPECT_EQ(E_FAIL, container->GetCallback(IID_IOPCShutdown, callback));
}

TEST_F(ConnectionPointTest, ContainerReleasesPointsAndTheirSinks)
{
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, shutdown->Advise(sink.Get(), &cookie));
    // The watch compares the address given to operator delete, so it gets the pointer to the
    // object's class and not the interface pointer.
    CDeletionWatch watch(static_cast<COpcConnectionPoint*>(shutdown.Get()));
    // This was the last reference to the container. Its OnFinalRelease returns true by default, so
    // the container is deleted here.
    container.Reset();

    // The point we still hold outlives its container but no longer reaches it.
    EXPECT_FALSE(watch.Deleted());
    IConnectionPointContainer* owner = reinterpret_cast<IConnectionPointContainer*>(1);
    EXPECT_EQ(E_FAIL, shutdown->GetConnectionPointContainer(&owner));
    EXPECT_EQ(nullptr, owner);
    // The point works on without its container: the stored sink can be removed and advised again,
    // only without any hook.
    EXPECT_EQ(S_OK, shutdown->Unadvise(cookie));
    EXPECT_EQ(S_OK, shutdown->Advise(sink.Get(), &cookie));

    // The sink is still advised at this moment, so deleting the point has to release it.
    shutdown.Reset();
    EXPECT_TRUE(watch.Deleted());
    EXPECT_EQ(1u, sink->References());  // the point's reference went with it
}

// Once the container's last reference has gone (its deletion may still be on
// the way), a point never brings it back: no hook, no container handed out,
// no second final release.
TEST_F(ConnectionPointTest, AReleasedContainerIsNeverReachedAgain)
{
    CTestContainer* released = container.Get();
    // Must be set before the Reset below. Otherwise the last release would delete the container
    // and the raw pointer taken above would dangle.
    released->keepOnFinalRelease = true;
    container.Reset();
    ASSERT_EQ(1, released->finalReleases);

    DWORD cookie = 0;
    // The client's call still succeeds, but the container is not told, which the empty event list
    // shows further down.
    EXPECT_EQ(S_OK, shutdown->Advise(sink.Get(), &cookie));
    IConnectionPointContainer* owner = reinterpret_cast<IConnectionPointContainer*>(1);
    EXPECT_EQ(E_FAIL, shutdown->GetConnectionPointContainer(&owner));
    EXPECT_EQ(nullptr, owner);
    EXPECT_EQ(S_OK, shutdown->Unadvise(cookie));
    EXPECT_TRUE(released->events.empty());
    // If a point took even a short reference, the count would go from 0 to 1 and back to 0, and
    // finalReleases would become 2.
    EXPECT_EQ(1, released->finalReleases);

    CDeletionWatch watch(released);
    delete static_cast<COpcComObject*>(released);  // the object's own later deletion
    EXPECT_TRUE(watch.Deleted());
    // The answer stays the same after the real deletion, so the point does not touch the
    // container's old address.
    EXPECT_EQ(E_FAIL, shutdown->GetConnectionPointContainer(&owner));
}

// ---- IEnumConnectionPoints -------------------------------------------------

class EnumConnectionPointsTest : public ConnectionPointTest
{
protected:
    void SetUp() override
    {
        // The base version creates the container that the next lines use, and GoogleTest calls
        // only the overriding SetUp.
        ConnectionPointTest::SetUp();
        data = container->Point(IID_IOPCHDA_DataCallback);
        ASSERT_EQ(S_OK, container->EnumConnectionPoints(enumerator.ReleaseAndGetAddressOf()));
    }

    // The points Next hands out, each released again.
    std::vector<IConnectionPoint*> Next(IEnumConnectionPoints* from, ULONG requested, HRESULT expected)
    {
        // The extra slot keeps data() a valid pointer when 0 items are requested, so that case
        // does not turn into a null pointer test.
        std::vector<IConnectionPoint*> slots(requested + 1, nullptr);
        ULONG fetched = 99;
        EXPECT_EQ(expected, from->Next(requested, slots.data(), &fetched));
        EXPECT_LE(fetched, requested);
        slots.resize(fetched);
        for (IConnectionPoint* point : slots) point->Release();
        return slots;
    }

    COpcComPtr<IConnectionPoint> data;
    COpcComPtr<IEnumConnectionPoints> enumerator;
};

typedef std::vector<IConnectionPoint*> Points;

TEST_F(EnumConnectionPointsTest, ListsThePointsInTheOrderAdded)
{
    EXPECT_EQ(E_POINTER, container->EnumConnectionPoints(nullptr));
    ExpectOnlyInterface(enumerator.Get(), IID_IEnumConnectionPoints, IID_IEnumString);
    // Asking for none is S_OK and moves nothing. After one point is taken, asking for 3 finds a
    // single one left and gives S_FALSE together with it.
    EXPECT_EQ(Points{}, Next(enumerator.Get(), 0, S_OK));
    EXPECT_EQ(Points{ shutdown.Get() }, Next(enumerator.Get(), 1, S_OK));
    EXPECT_EQ(Points{ data.Get() }, Next(enumerator.Get(), 3, S_FALSE));
    EXPECT_EQ(Points{}, Next(enumerator.Get(), 1, S_FALSE));

    EXPECT_EQ(S_OK, enumerator->Reset());
    // The inner parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ((Points{ shutdown.Get(), data.Get() }), Next(enumerator.Get(), 2, S_OK));
}

TEST_F(EnumConnectionPointsTest, SkipStopsAtTheEnd)
{
    EXPECT_EQ(S_OK, enumerator->Skip(0));
    // Skipping both points lands exactly on the end and is still S_OK. Only a step beyond it gives
    // S_FALSE.
    EXPECT_EQ(S_OK, enumerator->Skip(2));
    EXPECT_EQ(S_FALSE, enumerator->Skip(1));
    EXPECT_EQ(S_OK, enumerator->Reset());
    // A count far beyond the list leaves the cursor at the end, so the following Next finds
    // nothing.
    EXPECT_EQ(S_FALSE, enumerator->Skip(0xFFFFFFFFu));
    EXPECT_EQ(Points{}, Next(enumerator.Get(), 1, S_FALSE));
    EXPECT_EQ(S_OK, enumerator->Reset());
    EXPECT_EQ(S_OK, enumerator->Skip(1));
    EXPECT_EQ(Points{ data.Get() }, Next(enumerator.Get(), 1, S_OK));
}

TEST_F(EnumConnectionPointsTest, NextRefusesNullPointers)
{
    IConnectionPoint* point = nullptr;
    ULONG fetched = 3;
    // The fetched count is required even when a single item is requested.
    EXPECT_EQ(E_INVALIDARG, enumerator->Next(1, &point, nullptr));
    EXPECT_EQ(nullptr, point);
    EXPECT_EQ(E_INVALIDARG, enumerator->Next(1, nullptr, &fetched));
    EXPECT_EQ(0u, fetched);
    // The first point is still next, so the refused calls have not moved the cursor.
    EXPECT_EQ(Points{ shutdown.Get() }, Next(enumerator.Get(), 1, S_OK));
}

TEST_F(EnumConnectionPointsTest, CloneKeepsTheCursorAndMovesOnItsOwn)
{
    EXPECT_EQ(S_OK, enumerator->Skip(1));
    EXPECT_EQ(E_POINTER, enumerator->Clone(nullptr));
    COpcComPtr<IEnumConnectionPoints> clone;
    ASSERT_EQ(S_OK, enumerator->Clone(clone.ReleaseAndGetAddressOf()));

    // Both start at position 1 and each delivers the data point, so reading from the clone does
    // not advance the source.
    EXPECT_EQ(Points{ data.Get() }, Next(clone.Get(), 1, S_OK));
    EXPECT_EQ(Points{ data.Get() }, Next(enumerator.Get(), 1, S_OK));
    EXPECT_EQ(S_OK, clone->Reset());
    EXPECT_EQ(Points{ shutdown.Get() }, Next(clone.Get(), 1, S_OK));
    // Resetting the clone has not moved the source, which is still at the end.
    EXPECT_EQ(Points{}, Next(enumerator.Get(), 1, S_FALSE));
}

TEST_F(EnumConnectionPointsTest, EnumeratorKeepsItsPointsAlive)
{
    CDeletionWatch watch(static_cast<COpcConnectionPoint*>(data.Get()));
    // These three resets leave the enumerator as the only holder of the points.
    data.Reset();
    shutdown.Reset();
    container.Reset();
    EXPECT_FALSE(watch.Deleted());
    EXPECT_EQ(S_OK, enumerator->Skip(1));
    IConnectionPoint* point = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(S_OK, enumerator->Next(1, &point, &fetched));
    IID iid = IID_NULL;
    EXPECT_EQ(S_OK, point->GetConnectionInterface(&iid));
    EXPECT_TRUE(IsEqualIID(IID_IOPCHDA_DataCallback, iid));
    // The reference from Next must go first, or the point would outlive the enumerator and the
    // last check would fail.
    point->Release();
    enumerator.Reset();
    EXPECT_TRUE(watch.Deleted());
}

}  // namespace
