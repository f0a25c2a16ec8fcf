/*
 * Puts fake host handlers into the test slots, runs the fetch functions on one item and compares
 * the containers with what the handlers delivered. The handlers receive no context pointer, so
 * tests talk to them through globals: a test fills g_behaviour, the fetch reaches Answer through
 * the installed handler, and g_seen records what arrived there. The fixture resets those two and
 * both slots before each test. Later tests install handlers of their own, for borrowed strings,
 * references, failing allocations and nested fetches, and set the globals those need before
 * fetching.
 */
#include <windows.h>
#include <oleauto.h>
#include <gtest/gtest.h>

#include "historian/OpcHdaBridge.h"
#include "historian/OpcHdaItem.h"
#include "historian/TestHandlerSlots.h"
#include "processing/OpcHdaAttributeValues.h"
#include "processing/OpcHdaItemValues.h"
#include "support/TaskMemoryCheck.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

// The bridge against handlers that follow the protocol and handlers that do
// not: whatever a handler does, the bridge reads only what it allocated for
// that call and always hands back a container.

namespace {

// The item under test is built with this handle and handlers get it back as their first argument.
// ReenteringHandler relies on it to tell the outer call from the nested one, which uses 7.
const DWORD HOST_HANDLE = 0x1234;

// One record the fake host delivers: time in ticks, tag and a VT_I4 value.
struct HostRecord
{
    // Signed here but split into two unsigned halves for the record, so -1 becomes the largest
    // possible timestamp.
    LONGLONG time;
    // The same record field is read as the quality in a value fetch and as the attribute ID in an
    // attribute fetch.
    DWORD tag;
    LONG value;
};

// How the fake host answers one call.
struct HostBehaviour
{
    // Also caps how many entries of records are written, so a case may supply fewer records than
    // it allocates but cannot write past the array.
    LONG allocate = 0;                 // records requested from the allocator
    bool callAllocator = true;
    // The marker has to be a count that no case wants to leave behind, which is why the negative
    // case uses -7.
    LONG countAfter = -2;              // what the handler leaves in the count (-2: untouched)
    bool allocateTwice = false;
    bool returnNull = false;
    // Takes precedence over returnNull, because Answer tests it first.
    bool returnForeignArray = false;   // returns its own array, never the allocated one
    std::vector<HostRecord> records;
};

// What the fake host saw.
struct HostObservation
{
    int calls = 0;
    DWORD hostHandle = 0;
    ULONGLONG start = 0;
    ULONGLONG end = 0;
    LONG countOnEntry = 0;
    // Stays false when the allocator was not called, so it says something only together with
    // callAllocator.
    bool firstAllocationNull = false;
    bool secondAllocationNull = false;
    LONG countAfterSecondAllocation = 0;
};

HostBehaviour g_behaviour;
HostObservation g_seen;
// Static storage keeps the array valid after the handler has returned. Its four entries agree with
// the count of 4 that the case without an allocation reports, so there only the pointer gives the
// array away.
OpcHdaRecord g_foreignArray[4];

// Plays the host for both handlers. The order matters: the count is sampled before the allocator
// can write it, and countAfter is applied last so that it overrides whatever the allocator stored.
OpcHdaRecord* Answer(DWORD hostHandle, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocator, LONG* count)
{
    ++g_seen.calls;
    g_seen.hostHandle = hostHandle;
    g_seen.start = start;
    g_seen.end = end;
    g_seen.countOnEntry = *count;

    OpcHdaRecord* records = nullptr;
    if (g_behaviour.callAllocator)
    {
        records = allocator(g_behaviour.allocate, count);
        g_seen.firstAllocationNull = (records == nullptr);
    }
    if (g_behaviour.allocateTwice)
    {
        // Asks again with the same count variable and keeps only the outcome; the records of the
        // first request are still the ones filled and returned.
        g_seen.secondAllocationNull = (allocator(2, count) == nullptr);
        g_seen.countAfterSecondAllocation = *count;
    }
    if (records != nullptr)
    {
        // The cast is harmless for a negative request only because this block is skipped when the
        // allocator returned null. With 2 allocated and 1 supplied, the second record stays as the
        // allocator left it.
        const size_t filled = std::min<size_t>(g_behaviour.records.size(), static_cast<size_t>(g_behaviour.allocate));
        for (size_t i = 0; i < filled; ++i)
        {
            const HostRecord& r = g_behaviour.records[i];
            records[i].tag = r.tag;
            // Splits the ticks into the two halves of the timestamp: 10 gives low 10 and high 0,
            // while -1 gives 0xFFFFFFFF in both.
            records[i].timestamp.dwLowDateTime = static_cast<DWORD>(r.time);
            records[i].timestamp.dwHighDateTime = static_cast<DWORD>(r.time >> 32);
            V_VT(&records[i].value) = VT_I4;
            V_I4(&records[i].value) = r.value;
        }
    }
    if (g_behaviour.countAfter != -2) *count = g_behaviour.countAfter;
    if (g_behaviour.returnForeignArray)
    {
        // Refilled on each such call, so the check for 99 after the table looks at values written
        // before the bridge got the pointer back.
        for (OpcHdaRecord& r : g_foreignArray)
        {
            V_VT(&r.value) = VT_I4;
            V_I4(&r.value) = 99;
        }
        return g_foreignArray;
    }
    return g_behaviour.returnNull ? nullptr : records;
}

// Both slots forward to Answer, so one g_behaviour drives value and attribute fetches alike and
// g_seen.calls counts the two together.
OpcHdaRecord* OPCHDA_CALL ValuesHandler(DWORD h, ULONGLONG s, ULONGLONG e, OpcHdaRecordAllocator a, LONG* c)
{
    return Answer(h, s, e, a, c);
}

OpcHdaRecord* OPCHDA_CALL AttributesHandler(DWORD h, ULONGLONG s, ULONGLONG e, OpcHdaRecordAllocator a, LONG* c)
{
    return Answer(h, s, e, a, c);
}

class BridgeTest : public ::testing::Test
{
protected:
    BridgeTest() : m_item(COpcSharedString(L"Plant.Boiler.Temperature"), HOST_HANDLE, nullptr) {}

    void SetUp() override
    {
        // Whole-object assignment restores the defaults, so nothing bent or observed in one test
        // reaches the next.
        g_behaviour = HostBehaviour();
        g_seen = HostObservation();
        TestHost::SetValuesHandler(ValuesHandler);
        TestHost::SetAttributesHandler(AttributesHandler);
    }

    void TearDown() override
    {
        TestHost::SetValuesHandler(nullptr);
        TestHost::SetAttributesHandler(nullptr);
    }

    // The container's (time, quality, value) triples.
    std::vector<HostRecord> FetchValues(ULONGLONG start = 100, ULONGLONG end = 900)
    {
        std::unique_ptr<COpcHdaItemValues> values(FetchItemValues(TestHost::Slots(), m_item, start, end));
        EXPECT_NE(nullptr, values);
        EXPECT_EQ(&m_item, values->GetItem());
        std::vector<HostRecord> result;
        for (LONG i = 0; i < values->GetCount(); ++i)
        {
            const VARIANT& value = values->ValueAt(i);
            // A value of another type is reported as -1 instead of reading the wrong union member.
            // No expected record uses -1, so such a value fails the comparison.
            result.push_back(HostRecord{values->TimeAt(i), values->QualityAt(i),
                                        V_VT(&value) == VT_I4 ? V_I4(&value) : -1});
        }
        return result;
    }

    COpcHdaItem m_item;
};

// Needed for comparing vectors of records in the EXPECT_EQ calls; it sits in the same namespace as
// HostRecord so that argument-dependent lookup finds it.
bool operator==(const HostRecord& a, const HostRecord& b)
{
    return a.time == b.time && a.tag == b.tag && a.value == b.value;
}

std::ostream& operator<<(std::ostream& out, const HostRecord& r)
{
    // The base is set back to decimal because the stream keeps it; otherwise the value after the
    // tag would print in hexadecimal.
    return out << "{" << r.time << ", 0x" << std::hex << r.tag << std::dec << ", " << r.value << "}";
}

// Times ascend, values differ and the last tag differs from the others, so a lost, swapped or
// half-copied record shows in the comparison.
const std::vector<HostRecord> THREE = {{10, 0xC0, 1}, {20, 0xC0, 2}, {30, 0x40, 3}};

} // namespace

TEST_F(BridgeTest, PassesTheCallToTheHostAndCopiesTheRecords)
{
    g_behaviour.allocate = 3;
    g_behaviour.records = THREE;
    EXPECT_EQ(THREE, FetchValues(900, 100));   // a reverse-order read passes start and end as given
    EXPECT_EQ(1, g_seen.calls);
    EXPECT_EQ(HOST_HANDLE, g_seen.hostHandle);
    EXPECT_EQ(900u, g_seen.start);
    EXPECT_EQ(100u, g_seen.end);
    // The count is already -1 when the handler starts, which lets an untouched count be told from
    // an answer of zero records.
    EXPECT_EQ(-1, g_seen.countOnEntry);
}

// Each case replaces g_behaviour and fetches 100 to 900. The record times 10, 20 and 30 lie
// outside that range yet are expected back, so the range is passed on to the host and not used to
// filter its answer.
TEST_F(BridgeTest, HandlersThatBendTheProtocolGiveWhatWasReallyDelivered)
{
    struct Case
    {
        const char* name;
        HostBehaviour behaviour;
        std::vector<HostRecord> expected;
    };
    auto behave = [](LONG allocate, std::vector<HostRecord> records) {
        HostBehaviour b;
        b.allocate = allocate;
        b.records = std::move(records);
        return b;
    };
    // The host that answers three records, or the default one, bent by change.
    const HostBehaviour three = behave(3, THREE);
    // Works on a copy, so three stays intact for the next case. The changes are lambdas without
    // captures, which convert to the plain function pointer taken here.
    auto bent = [](HostBehaviour b, void (*change)(HostBehaviour&)) {
        change(b);
        return b;
    };
    // The count is limited by the allocation: with 3 records allocated, 2 yields two, 1000 yields
    // three and -7 yields none. A record earlier than the last one kept is dropped, so times 10,
    // 30, 20 give 10 and 30. A time of -1 is dropped without holding back the 10 and 20 after it.
    const Case cases[] = {
        {"count lowered to 2", bent(three, [](HostBehaviour& b) { b.countAfter = 2; }), {THREE[0], THREE[1]}},
        {"count raised past the allocation", bent(three, [](HostBehaviour& b) { b.countAfter = 1000; }), THREE},
        {"count made negative", bent(three, [](HostBehaviour& b) { b.countAfter = -7; }), {}},
        {"allocates, then returns null", bent(three, [](HostBehaviour& b) { b.returnNull = true; }), {}},
        {"never allocates, returns its own array", bent(HostBehaviour(), [](HostBehaviour& b) {
             // Starts from the default behaviour, so no allocation exists for this call and the
             // plausible count of 4 has nothing to refer to.
             b.callAllocator = false;
             b.countAfter = 4;
             b.returnForeignArray = true;
         }),
         {}},
        {"allocates, returns another array", bent(three, [](HostBehaviour& b) { b.returnForeignArray = true; }), {}},
        {"never allocates, returns null", bent(HostBehaviour(), [](HostBehaviour& b) { b.callAllocator = false; }),
         {}},
        {"zero records", behave(0, {}), {}},
        {"out of order", behave(3, {{10, 0xC0, 1}, {30, 0xC0, 3}, {20, 0xC0, 2}}), {{10, 0xC0, 1}, {30, 0xC0, 3}}},
        {"stamped beyond the latest time", behave(3, {{-1, 0xC0, 1}, {10, 0xC0, 2}, {20, 0xC0, 3}}),
         {{10, 0xC0, 2}, {20, 0xC0, 3}}},
        {"equal timestamps kept in order", behave(3, {{10, 0xC0, 1}, {10, 0x00, 2}, {20, 0xC0, 3}}),
         {{10, 0xC0, 1}, {10, 0x00, 2}, {20, 0xC0, 3}}},
        // The unfilled second record reads as an empty value at time 0 and falls
        // behind the first: nothing uninitialised is ever copied.
        {"fewer records filled than allocated", behave(2, {{10, 0xC0, 1}}), {{10, 0xC0, 1}}},
    };

    for (const Case& c : cases)
    {
        g_behaviour = c.behaviour;
        EXPECT_EQ(c.expected, FetchValues()) << c.name;
    }
    EXPECT_EQ(99, V_I4(&g_foreignArray[0].value));   // the host's own array is never touched
}

TEST_F(BridgeTest, TheAllocatorHandsOutOneArrayPerCall)
{
    g_behaviour.allocate = 3;
    g_behaviour.records = THREE;
    g_behaviour.allocateTwice = true;
    EXPECT_EQ(THREE, FetchValues());
    EXPECT_TRUE(g_seen.secondAllocationNull);
    // The refused request for 2 must not overwrite the 3 stored by the first one, or the last
    // record would be cut off.
    EXPECT_EQ(3, g_seen.countAfterSecondAllocation);
}

TEST_F(BridgeTest, TheAllocatorRefusesImpossibleRequests)
{
    // A negative count, 134,217,728 records and the largest LONG. At 32 bytes a record the middle
    // one would need exactly 2^32 bytes, which is zero in 32-bit arithmetic. The casts give the
    // list a single element type.
    for (LONG request : {-1L, static_cast<LONG>(0x8000000), static_cast<LONG>(0x7FFFFFFF)})
    {
        g_behaviour = HostBehaviour();
        g_behaviour.allocate = request;
        EXPECT_TRUE(FetchValues().empty()) << request;
        EXPECT_TRUE(g_seen.firstAllocationNull) << request;
    }

    // Outside a handler call, or with another count variable, there is nothing to allocate for.
    LONG count = -1;
    // No fetch is running here, so the allocator must return null and leave the count as it was.
    EXPECT_EQ(nullptr, OpcHdaAllocateRecords(1, &count));
    EXPECT_EQ(-1, count);
}

TEST_F(BridgeTest, WithoutAHandlerEveryFetchIsEmpty)
{
    TestHost::SetValuesHandler(nullptr);
    TestHost::SetAttributesHandler(nullptr);
    // The behaviour would deliver three records if anything still reached Answer, so the empty
    // results and zero calls prove that the cleared slots were respected.
    g_behaviour.allocate = 3;
    g_behaviour.records = THREE;
    EXPECT_TRUE(FetchValues().empty());
    std::unique_ptr<COpcHdaAttributeValues> attributes(FetchItemAttributes(TestHost::Slots(), m_item, 0, 100));
    ASSERT_NE(nullptr, attributes);
    EXPECT_EQ(0u, attributes->GetCount());
    EXPECT_EQ(0, g_seen.calls);
}

TEST_F(BridgeTest, AttributeRecordsCarryTheAttributeId)
{
    g_behaviour.allocate = 3;
    // Two attributes may share time 10, but the third record goes back to 5 and is dropped, which
    // leaves 2 of the 3.
    g_behaviour.records = {{10, 13, 1}, {10, 14, 2}, {5, 13, 3}};
    std::unique_ptr<COpcHdaAttributeValues> attributes(FetchItemAttributes(TestHost::Slots(), m_item, 0, 100));
    ASSERT_NE(nullptr, attributes);
    EXPECT_EQ(&m_item, attributes->GetItem());
    ASSERT_EQ(2u, attributes->GetCount());
    const COpcHdaAttributeValues::Buffer& buffer = attributes->GetBuffer();
    EXPECT_EQ(13u, buffer[0].attributeId);
    EXPECT_EQ(14u, buffer[1].attributeId);
    EXPECT_EQ(2, V_I4(&buffer[1].value));
    EXPECT_EQ(10u, buffer[1].timestamp.dwLowDateTime);
}

namespace {

// Owned by the test, which allocates and frees it; the handler only lends the pointer.
BSTR g_hostText = nullptr;
LONG g_hostLong = 0;

OpcHdaRecord* OPCHDA_CALL TextHandler(DWORD, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator allocate, LONG* count)
{
    OpcHdaRecord* records = allocate(2, count);
    if (records == nullptr) return nullptr;
    records[0].timestamp.dwLowDateTime = 10;
    V_VT(&records[0].value) = VT_BSTR;
    // Hands over the bare pointer without copying it, so the bridge has to copy the string and
    // must not free this one.
    V_BSTR(&records[0].value) = g_hostText;
    records[1].timestamp.dwLowDateTime = 20;
    V_VT(&records[1].value) = VT_I4 | VT_BYREF;
    V_I4REF(&records[1].value) = &g_hostLong;
    return records;
}

} // namespace

TEST_F(BridgeTest, ValuesAreTheLibrarysOwnCopies)
{
    g_hostText = SysAllocString(L"open");
    g_hostLong = 42;
    TestHost::SetValuesHandler(TextHandler);
    std::unique_ptr<COpcHdaItemValues> values(FetchItemValues(TestHost::Slots(), m_item, 0, 100));
    ASSERT_EQ(2, values->GetCount());

    const VARIANT& text = values->ValueAt(0);
    ASSERT_EQ(VT_BSTR, V_VT(&text));
    EXPECT_STREQ(L"open", V_BSTR(&text));
    // Equal text at a different address: the container holds its own string.
    EXPECT_NE(g_hostText, V_BSTR(&text));
    EXPECT_STREQ(L"open", g_hostText);   // the host's string is left alone

    // A by-reference value is resolved: nothing in the container points into the host.
    const VARIANT& number = values->ValueAt(1);
    EXPECT_EQ(VT_I4, V_VT(&number));
    EXPECT_EQ(42, V_I4(&number));
    // The container goes first, freeing its copy, and the host's string is then freed separately.
    // A shared string would be freed twice.
    values.reset();
    SysFreeString(g_hostText);
}

namespace {

// Points at the checker of the running case. AddRef and the handler use it without a null check,
// so it must be set before the fetch starts.
CTaskMemoryCheck* g_memory = nullptr;

// A value whose every copy makes the next task allocation fail: a host value
// arriving while memory is about to run out.
class CMemoryEater : public IUnknown
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Copying a VT_UNKNOWN variant calls AddRef, which is how each copied value arms the next
    // failure. The returned counts are constants because the object is static and is not destroyed
    // by Release.
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        g_memory->RefuseAllocation(0);
        return 2;
    }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

CMemoryEater g_memoryEater;

// More records than one growth step of the containers, with no memory left for
// the reservation that would have held them all.
OpcHdaRecord* OPCHDA_CALL MemoryEatingHandler(DWORD, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator allocate,
                                              LONG* count)
{
    const LONG n = 40;
    OpcHdaRecord* records = allocate(n, count);
    if (records == nullptr) return nullptr;
    for (LONG i = 0; i < n; ++i)
    {
        // Times run from 10 to 400 in ascending order, so none of the 40 records may be dropped
        // for its time and a shorter result could only mean a loss.
        records[i].timestamp.dwLowDateTime = 10 * (i + 1);
        V_VT(&records[i].value) = VT_UNKNOWN;
        V_UNKNOWN(&records[i].value) = &g_memoryEater;
    }
    // Armed after the record array was obtained, so the first task allocation made once the
    // handler has returned is the one that fails.
    g_memory->RefuseAllocation(0);
    return records;
}

} // namespace

TEST_F(BridgeTest, RecordsLostToALackOfMemoryFailTheFetchInsteadOfGoingMissing)
{
    TestHost::SetValuesHandler(MemoryEatingHandler);
    TestHost::SetAttributesHandler(MemoryEatingHandler);
    struct Case
    {
        const char* name;
        // The number of records the fetch delivered.
        LONG (*fetch)(COpcHdaItem& item);
    };
    const Case cases[] = {
        {"values",
         [](COpcHdaItem& item) {
             std::unique_ptr<COpcHdaItemValues> values(FetchItemValues(TestHost::Slots(), item, 0, 1000));
             return values->GetCount();
         }},
        {"attributes",
         [](COpcHdaItem& item) {
             std::unique_ptr<COpcHdaAttributeValues> attributes(FetchItemAttributes(TestHost::Slots(), item, 0, 1000));
             return static_cast<LONG>(attributes->GetCount());
         }},
    };
    for (const Case& c : cases)
    {
        // A checker per case, so that the outstanding count covers that fetch alone.
        CTaskMemoryCheck check;
        ASSERT_TRUE(check.IsRegistered());
        g_memory = &check;
        EXPECT_THROW(c.fetch(m_item), std::bad_alloc) << c.name << ": a part of the 40 records would be lost";
        check.StopRefusing();
        // The exception must not leak: the record array and any partly filled container have to be
        // released on the way out.
        EXPECT_EQ(0u, check.Outstanding()) << c.name << ": " << check.Describe();
        g_memory = nullptr;
    }
}

namespace {

// These live outside the handler because the bridge follows the references after the handler has
// returned.
VARIANT g_selfReference;
VARIANT g_innerReference;

// References that lead nowhere, around one that leads to a value.
OpcHdaRecord* OPCHDA_CALL ReferenceHandler(DWORD, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator allocate, LONG* count)
{
    OpcHdaRecord* records = allocate(4, count);
    if (records == nullptr) return nullptr;
    for (LONG i = 0; i < 4; ++i) records[i].timestamp.dwLowDateTime = 10 * (i + 1);

    V_VT(&records[0].value) = VT_I4 | VT_BYREF;
    V_I4REF(&records[0].value) = nullptr;

    // Points at itself, so following it until a plain value turns up would not end.
    V_VT(&g_selfReference) = VT_VARIANT | VT_BYREF;
    V_VARIANTREF(&g_selfReference) = &g_selfReference;
    records[1].value = g_selfReference;

    // Two steps to a value: the record refers to g_innerReference, which refers to g_hostLong.
    V_VT(&g_innerReference) = VT_I4 | VT_BYREF;
    V_I4REF(&g_innerReference) = &g_hostLong;
    V_VT(&records[2].value) = VT_VARIANT | VT_BYREF;
    V_VARIANTREF(&records[2].value) = &g_innerReference;

    V_VT(&records[3].value) = VT_VARIANT | VT_BYREF;
    V_VARIANTREF(&records[3].value) = nullptr;
    return records;
}

} // namespace

TEST_F(BridgeTest, ReferencesAreFollowedOnlyWhereTheyLead)
{
    g_hostLong = 42;
    TestHost::SetValuesHandler(ReferenceHandler);
    std::unique_ptr<COpcHdaItemValues> values(FetchItemValues(TestHost::Slots(), m_item, 0, 100));
    ASSERT_EQ(1, values->GetCount());
    // Time 30 belongs to the record at index 2, the one whose chain ends in a value; the other
    // three are left out.
    EXPECT_EQ(30, values->TimeAt(0));
    const VARIANT& number = values->ValueAt(0);
    EXPECT_EQ(VT_I4, V_VT(&number)) << "resolved through both references";
    EXPECT_EQ(42, V_I4(&number));

    TestHost::SetAttributesHandler(ReferenceHandler);
    std::unique_ptr<COpcHdaAttributeValues> attributes(FetchItemAttributes(TestHost::Slots(), m_item, 0, 100));
    ASSERT_EQ(1u, attributes->GetCount());
    EXPECT_EQ(VT_I4, V_VT(&attributes->GetBuffer()[0].value));
}

namespace {

COpcHdaItem* g_nestedItem = nullptr;
// Stays at -1 if the nested fetch never ran, which the test would report.
LONG g_nestedCount = -1;
LONG* g_outerCountVariable = nullptr;
bool g_outerCountRefusedInside = false;

// Asks the library for another item's values from inside its own call, as a
// host that reads through its own server object might, then answers.
OpcHdaRecord* OPCHDA_CALL ReenteringHandler(DWORD handle, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator allocate,
                                            LONG* count)
{
    if (handle == HOST_HANDLE)
    {
        // Stored before the nested fetch, because the nested handler call tries it. The variable
        // is still alive then, as the outer call has not returned.
        g_outerCountVariable = count;
        // The nested item has handle 7, so its handler call takes the other branch and the
        // recursion ends at one level.
        std::unique_ptr<COpcHdaItemValues> inner(FetchItemValues(TestHost::Slots(), *g_nestedItem, 0, 100));
        g_nestedCount = inner->GetCount();
    }
    else
    {
        // The outer call's count variable belongs to the outer call.
        g_outerCountRefusedInside = allocate(1, g_outerCountVariable) == nullptr;
    }
    // For the outer call this runs after the nested fetch has finished, so the allocator must have
    // gone back to serving the outer count variable.
    OpcHdaRecord* records = allocate(1, count);
    if (records == nullptr) return nullptr;
    records[0].timestamp.dwLowDateTime = handle == HOST_HANDLE ? 10 : 20;
    V_VT(&records[0].value) = VT_I4;
    V_I4(&records[0].value) = static_cast<LONG>(handle);
    return records;
}

} // namespace

TEST_F(BridgeTest, AHandlerMayReadThroughTheLibraryFromInsideItsCall)
{
    COpcHdaItem nested(COpcSharedString(L"Nested"), 7, nullptr);
    g_nestedItem = &nested;
    TestHost::SetValuesHandler(ReenteringHandler);
    std::unique_ptr<COpcHdaItemValues> values(FetchItemValues(TestHost::Slots(), m_item, 0, 100));
    EXPECT_EQ(1, g_nestedCount) << "the nested call got its own array";
    EXPECT_TRUE(g_outerCountRefusedInside);
    ASSERT_EQ(1, values->GetCount()) << "and the outer call still gets its own";
    EXPECT_EQ(10, values->TimeAt(0));
    // The value is the handle, so 0x1234 shows that the outer record was delivered and not the
    // nested one, which would hold 7.
    EXPECT_EQ(static_cast<LONG>(HOST_HANDLE), V_I4(&values->ValueAt(0)));
    g_nestedItem = nullptr;
}
