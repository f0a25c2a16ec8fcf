// Asynchronous reads through the proxy from this process into the launched
// host: the exact callback of each read (transaction id, status, item count,
// the compacted results, the same values as the synchronous read), reads
// continued over several callbacks, and requests that queue nothing.
#include "AsyncTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace OpcAsyncTest;

namespace {

// The tests rely on the host having issued neither this value nor the next one, which the test
// with only unknown handles also uses.
const OPCHANDLE kUnknownHandle = 0x7A7A7A7A;

// When the assertion in SetUp fails, GoogleTest skips the test body, so the tests can take a
// registered host for granted.
class AsyncReadTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(HostRegistered()) << "the proxy or the host could not be registered"; }
};

// The callback's status as the rules give it: S_FALSE when any item code is not S_OK.
HRESULT StatusOf(const HRESULT* codes, DWORD count)
{
    // Success codes other than S_OK count as well: {S_OK, OPC_S_MOREDATA} gives S_FALSE. With no
    // items the result is S_OK.
    for (DWORD i = 0; i < count; ++i)
        if (codes[i] != S_OK) return S_FALSE;
    return S_OK;
}

// Client handles can be compared directly because both reads use item handles of the same session.
// The fatal count check leaves only this function, so the caller goes on with its next item.
void ExpectSameItem(const OPCHDA_ITEM& expected, const OPCHDA_ITEM& actual, const std::string& where)
{
    EXPECT_EQ(expected.hClient, actual.hClient) << where;
    EXPECT_EQ(expected.haAggregate, actual.haAggregate) << where;
    // Guards the loop below, which indexes both items' arrays up to the expected count.
    ASSERT_EQ(expected.dwCount, actual.dwCount) << where;
    for (DWORD v = 0; v < expected.dwCount; ++v)
    {
        EXPECT_EQ(Ticks(expected.pftTimeStamps[v]), Ticks(actual.pftTimeStamps[v])) << where << ", value " << v;
        EXPECT_EQ(expected.pdwQualities[v], actual.pdwQualities[v]) << where << ", value " << v;
        // VarCmp answers VARCMP_EQ for equal values, which is not zero. It compares numbers by
        // value, so it does not prove that both variants have the same type.
        EXPECT_EQ(VARCMP_EQ, VarCmp(&expected.pvDataValues[v], &actual.pvDataValues[v], LOCALE_USER_DEFAULT, 0))
            << where << ", value " << v;
    }
}

// One read made both ways: the synchronous call's answer, and the asynchronous
// request (transaction id in, cancel id and request errors out).
struct ReadCase
{
    const char* name;
    // A read cut at the client's limit: the asynchronous one has delivered all
    // that was asked for and says S_OK where the synchronous one says
    // OPC_S_MOREDATA to invite a continuation.
    bool limited;
    // Takes the whole session, and the host allocates both the items and the codes it returns.
    std::function<HRESULT(CAsyncSession&, std::vector<OPCHANDLE>&, OPCHDA_ITEM**, HRESULT**)> sync;
    // The error array holds one code per requested handle, known or not; the values come later
    // through the session's sink.
    std::function<HRESULT(CAsyncSession&, DWORD, std::vector<OPCHANDLE>&, DWORD*, HRESULT**)> async;
};

} // namespace

// Each case reads the two known items synchronously to get the expected answer, then sends the
// asynchronous request with an unknown handle between them. The single callback must match the
// synchronous answer item by item, with the unknown handle left out.
TEST_F(AsyncReadTest, EachReadCallsBackOnceWithTheCompactedResultsOfTheSynchronousRead)
{
    const ULONGLONG kBefore = T0 - 100 * kSecond;
    const ReadCase cases[] = {
        {"raw", false,
         [](CAsyncSession& s, std::vector<OPCHANDLE>& h, OPCHDA_ITEM** v, HRESULT** e) {
             // A maximum of 0 means no limit on the values. start and end are built for each call
             // because the server may write the resolved times back into them.
             OPCHDA_TIME start = At(T0), end = At(T0 + 40 * kSecond);
             return s.SyncRead()->ReadRaw(&start, &end, 0, FALSE, static_cast<DWORD>(h.size()), h.data(), v, e);
         },
         [](CAsyncSession& s, DWORD id, std::vector<OPCHANDLE>& h, DWORD* c, HRESULT** e) {
             OPCHDA_TIME start = At(T0), end = At(T0 + 40 * kSecond);
             return s.Read()->ReadRaw(id, &start, &end, 0, FALSE, static_cast<DWORD>(h.size()), h.data(), c, e);
         }},
        {"raw with bounds and a limit", true,
         [](CAsyncSession& s, std::vector<OPCHANDLE>& h, OPCHDA_ITEM** v, HRESULT** e) {
             // With at most 2 values per item, both items have more to give in these 30 s, so the
             // synchronous read must answer OPC_S_MOREDATA for each.
             OPCHDA_TIME start = At(T0 + 5 * kSecond), end = At(T0 + 35 * kSecond);
             return s.SyncRead()->ReadRaw(&start, &end, 2, TRUE, static_cast<DWORD>(h.size()), h.data(), v, e);
         },
         [](CAsyncSession& s, DWORD id, std::vector<OPCHANDLE>& h, DWORD* c, HRESULT** e) {
             OPCHDA_TIME start = At(T0 + 5 * kSecond), end = At(T0 + 35 * kSecond);
             return s.Read()->ReadRaw(id, &start, &end, 2, TRUE, static_cast<DWORD>(h.size()), h.data(), c, e);
         }},
        {"raw before the data (no data: status S_FALSE)", false,
         [=](CAsyncSession& s, std::vector<OPCHANDLE>& h, OPCHDA_ITEM** v, HRESULT** e) {
             // The range ends 90 s before T0. The items' own codes make the status S_FALSE here,
             // not the unknown handle.
             OPCHDA_TIME start = At(kBefore), end = At(kBefore + 10 * kSecond);
             return s.SyncRead()->ReadRaw(&start, &end, 0, FALSE, static_cast<DWORD>(h.size()), h.data(), v, e);
         },
         [=](CAsyncSession& s, DWORD id, std::vector<OPCHANDLE>& h, DWORD* c, HRESULT** e) {
             OPCHDA_TIME start = At(kBefore), end = At(kBefore + 10 * kSecond);
             return s.Read()->ReadRaw(id, &start, &end, 0, FALSE, static_cast<DWORD>(h.size()), h.data(), c, e);
         }},
        {"processed", false,
         [](CAsyncSession& s, std::vector<OPCHANDLE>& h, OPCHDA_ITEM** v, HRESULT** e) {
             // 50 s in steps of 25 s asks for two intervals per item. The step is a duration,
             // passed as a FILETIME like the times.
             OPCHDA_TIME start = At(T0), end = At(T0 + 50 * kSecond);
             std::vector<DWORD> aggregates(h.size(), OPCHDA_AVERAGE);
             aggregates.back() = OPCHDA_TIMEAVERAGE;
             return s.SyncRead()->ReadProcessed(&start, &end, Ft(25 * kSecond), static_cast<DWORD>(h.size()), h.data(),
                                                aggregates.data(), v, e);
         },
         [](CAsyncSession& s, DWORD id, std::vector<OPCHANDLE>& h, DWORD* c, HRESULT** e) {
             OPCHDA_TIME start = At(T0), end = At(T0 + 50 * kSecond);
             std::vector<DWORD> aggregates(h.size(), OPCHDA_AVERAGE);
             // Three handles give average, average, time average, against average, time average in
             // the synchronous call. The last known item must keep its own aggregate once the
             // unknown handle is dropped; a shift by one would show up in haAggregate.
             aggregates.back() = OPCHDA_TIMEAVERAGE;
             return s.Read()->ReadProcessed(id, &start, &end, Ft(25 * kSecond), static_cast<DWORD>(h.size()), h.data(),
                                            aggregates.data(), c, e);
         }},
        {"at time", false,
         [](CAsyncSession& s, std::vector<OPCHANDLE>& h, OPCHDA_ITEM** v, HRESULT** e) {
             FILETIME times[] = {Ft(T0), Ft(T0 + 15 * kSecond), Ft(T0 + 40 * kSecond)};
             return s.SyncRead()->ReadAtTime(3, times, static_cast<DWORD>(h.size()), h.data(), v, e);
         },
         [](CAsyncSession& s, DWORD id, std::vector<OPCHANDLE>& h, DWORD* c, HRESULT** e) {
             // The times array ends with the lambda, before the callback may have come, so the
             // request depends on the proxy marshalling it during the call.
             FILETIME times[] = {Ft(T0), Ft(T0 + 15 * kSecond), Ft(T0 + 40 * kSecond)};
             return s.Read()->ReadAtTime(id, 3, times, static_cast<DWORD>(h.size()), h.data(), c, e);
         }},
    };

    CAsyncSession session;
    ASSERT_EQ(S_OK, session.Connected());
    std::vector<OPCHANDLE> handles = {session.Handle(L"Async.Small.1", 11), kUnknownHandle,
                                      session.Handle(L"Async.Small.2", 12)};
    // Same order as in the request, so index i here matches index i of the compacted callback.
    std::vector<OPCHANDLE> known = {handles[0], handles[2]};
    DWORD transactionId = 100;
    for (const ReadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        COpcTaskArray<OPCHDA_ITEM> expected;
        COpcTaskArray<HRESULT> expectedErrors;
        // Accepts every success code, since the limited read and the read without data do not give
        // plain S_OK for their items.
        ASSERT_TRUE(SUCCEEDED(c.sync(session, known, expected.Out(), expectedErrors.Out())));
        expected.SetCount(2);
        expectedErrors.SetCount(2);
        // The loop runs for limited cases only. It checks that the synchronous read offered a
        // continuation, then rewrites the code to S_OK, which the asynchronous read must report
        // instead.
        for (DWORD i = 0; c.limited && i < 2; ++i)
        {
            EXPECT_EQ(OPC_S_MOREDATA, expectedErrors[i]);
            expectedErrors[i] = S_OK;
        }

        DWORD cancelId = 0;
        COpcTaskArray<HRESULT> errors;
        // S_FALSE because one of the three handles is unknown; the two others are queued under one
        // cancel id.
        ASSERT_EQ(S_FALSE, c.async(session, ++transactionId, handles, &cancelId, errors.Out()));
        errors.SetCount(3);
        EXPECT_NE(0u, cancelId);
        EXPECT_EQ(S_OK, errors[0]);
        EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
        EXPECT_EQ(S_OK, errors[2]);

        ASSERT_TRUE(session.WaitForEnd(transactionId));
        Records records = session.Sink().Take(transactionId);
        ASSERT_EQ(1u, records.size());
        const COpcCallbackRecord& callback = *records[0];
        EXPECT_EQ(Kind::ReadComplete, callback.summary.kind);
        ASSERT_EQ(2u, callback.summary.count) << "the unknown handle is left out";
        // Uses the rewritten codes: the limited case has {S_OK, S_OK} and expects S_OK, while the
        // case before the data expects S_FALSE.
        EXPECT_EQ(StatusOf(expectedErrors.Get(), 2), callback.summary.status);
        for (DWORD i = 0; i < 2; ++i)
        {
            EXPECT_EQ(expectedErrors[i], callback.errors[i]) << "item " << i;
            ExpectSameItem(expected[i], callback.items[i], "item " + std::to_string(i));
        }
    }
}

// Covers the reads that answer through callbacks of their own, and the two ways a request can be
// refused: per handle in ReadModified, as a whole in ReadAttribute.
TEST_F(AsyncReadTest, ModifiedAndAttributeReadsCallBackWithTheirOwnCallbacks)
{
    CAsyncSession session;
    ASSERT_EQ(S_OK, session.Connected());
    OPCHANDLE handles[] = {session.Handle(L"Async.Small.1", 21), kUnknownHandle};

    OPCHDA_TIME start = At(T0), end = At(T0 + 40 * kSecond);
    DWORD cancelId = 0;
    COpcTaskArray<HRESULT> errors;
    ASSERT_EQ(S_FALSE, session.Read()->ReadModified(7, &start, &end, 0, 2, handles, &cancelId, errors.Out()));
    errors.SetCount(2);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    ASSERT_TRUE(session.WaitForEnd(7));
    Records modified = session.Sink().Take(7);
    ASSERT_EQ(1u, modified.size());
    EXPECT_EQ(Kind::ReadModifiedComplete, modified[0]->summary.kind);
    ASSERT_EQ(1u, modified[0]->summary.count);
    EXPECT_EQ(21u, modified[0]->modified[0].hClient);

    // The attribute ids are judged when the request runs: the request itself answers S_OK.
    DWORD ids[] = {OPCHDA_DESCRIPTION, 0x7777};
    start = At(T0), end = At(T0 + 40 * kSecond);
    // Takes one item and several attribute ids, so the error array has one code per attribute and
    // not per handle.
    ASSERT_EQ(S_OK, session.Read()->ReadAttribute(8, &start, &end, handles[0], 2, ids, &cancelId, errors.Out()));
    errors.SetCount(2);
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(S_OK, errors[1]);
    COpcTaskArray<OPCHDA_ATTRIBUTE> expected;
    COpcTaskArray<HRESULT> expectedErrors;
    start = At(T0), end = At(T0 + 40 * kSecond);
    // The unknown attribute id fails, so the call may answer a success code other than S_OK.
    ASSERT_TRUE(SUCCEEDED(session.SyncRead()->ReadAttribute(&start, &end, handles[0], 2, ids, expected.Out(),
                                                            expectedErrors.Out())));
    expected.SetCount(2);
    expectedErrors.SetCount(2);
    ASSERT_TRUE(session.WaitForEnd(8));
    Records attributes = session.Sink().Take(8);
    ASSERT_EQ(1u, attributes.size());
    const COpcCallbackRecord& callback = *attributes[0];
    EXPECT_EQ(Kind::ReadAttributeComplete, callback.summary.kind);
    // The request names a single item, so the client handle belongs to the callback as a whole; a
    // modified read carries it in each item.
    EXPECT_EQ(21u, callback.summary.clientHandle);
    ASSERT_EQ(2u, callback.summary.count);
    EXPECT_EQ(S_FALSE, callback.summary.status) << "the unknown attribute fails";
    for (DWORD i = 0; i < 2; ++i)
    {
        EXPECT_EQ(expectedErrors[i], callback.errors[i]);
        EXPECT_EQ(expected[i].dwAttributeID, callback.attributes[i].dwAttributeID);
        EXPECT_EQ(expected[i].dwNumValues, callback.attributes[i].dwNumValues);
    }

    // An unknown handle fails the attribute request itself.
    start = At(T0), end = At(T0 + 40 * kSecond);
    // Set to a non-zero value so that the 0 expected below proves the failed call cleared it.
    cancelId = 99;
    EXPECT_EQ(OPC_E_INVALIDHANDLE, session.Read()->ReadAttribute(9, &start, &end, kUnknownHandle, 2, ids, &cancelId,
                                                                 errors.Out()));
    EXPECT_EQ(0u, cancelId);
}

// Nothing is left to run when every handle is unknown, so the cancel id must be 0 and no callback
// may follow.
TEST_F(AsyncReadTest, ARequestWithOnlyUnknownHandlesQueuesNothingAndNeverCallsBack)
{
    CAsyncSession session;
    ASSERT_EQ(S_OK, session.Connected());
    OPCHANDLE unknown[] = {kUnknownHandle, kUnknownHandle + 1};
    OPCHDA_TIME start = At(T0), end = At(T0 + 40 * kSecond);
    DWORD cancelId = 99;
    COpcTaskArray<HRESULT> errors;
    // Even with every handle refused, the call answers S_FALSE and not a failure code; the reasons
    // are in the error array.
    ASSERT_EQ(S_FALSE, session.Read()->ReadRaw(1, &start, &end, 0, FALSE, 2, unknown, &cancelId, errors.Out()));
    errors.SetCount(2);
    EXPECT_EQ(0u, cancelId);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);

    // A later request's callback is in: nothing came for the first one.
    OPCHANDLE known[] = {session.Handle(L"Async.Small.1", 1)};
    start = At(T0), end = At(T0 + 40 * kSecond);
    ASSERT_EQ(S_OK, session.Read()->ReadRaw(2, &start, &end, 0, FALSE, 1, known, &cancelId, errors.Out()));
    // An absent callback cannot be waited for, so the end of the second request marks the point at
    // which one for the first should already have come.
    ASSERT_TRUE(session.WaitForEnd(2));
    EXPECT_TRUE(session.Sink().Take(1).empty());
}

// Reads a long and a short series in one request and walks through all callbacks of the
// transaction. One running index over the long series reveals any gap, repeat or change of order,
// even between two callbacks.
TEST_F(AsyncReadTest, AContinuedReadDeliversEveryValueOnceInOrderUpToTheLimit)
{
    const struct { DWORD limit; LONG expected; } cases[] = {
        {0, kLongCount},  // every value: continued at the 10000-value cap
        {10000, 10000},   // the client's limit is the total, not a chunk size
        {3000, 3000},
    };
    CAsyncSession session;
    ASSERT_EQ(S_OK, session.Connected());
    OPCHANDLE handles[] = {session.Handle(L"Async.Long", 5), session.Handle(L"Async.Small.1", 6)};
    DWORD transactionId = 200;
    for (const auto& c : cases)
    {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        // Value i lies at T0 + i seconds, so the last one is a second before this end and the
        // range holds the whole series.
        OPCHDA_TIME start = At(T0), end = At(T0 + kLongCount * kSecond);
        DWORD cancelId = 0;
        COpcTaskArray<HRESULT> errors;
        ASSERT_EQ(S_OK, session.Read()->ReadRaw(++transactionId, &start, &end, c.limit, FALSE, 2, handles, &cancelId,
                                                errors.Out()));
        ASSERT_TRUE(session.WaitForEnd(transactionId));
        Records chunks = session.Sink().Take(transactionId);
        ASSERT_FALSE(chunks.empty());

        // Carried across chunks and never reset, so each chunk must start exactly where the one
        // before stopped.
        LONG next = 0;  // the long series' next index
        DWORD smallValues = 0;
        for (size_t k = 0; k < chunks.size(); ++k)
        {
            const COpcCallbackRecord& chunk = *chunks[k];
            const bool last = k + 1 == chunks.size();
            EXPECT_EQ(Kind::ReadComplete, chunk.summary.kind);
            // moreData must be set on every chunk except the last, which is how a client knows
            // that the read is over.
            EXPECT_EQ(last, !chunk.summary.moreData) << "chunk " << k;
            // A chunk to be continued holds an OPC_S_MOREDATA code, so its status is S_FALSE
            // although nothing failed.
            EXPECT_EQ(StatusOf(chunk.errors.Get(), chunk.summary.count), chunk.summary.status) << "chunk " << k;
            for (DWORD i = 0; i < chunk.summary.count; ++i)
            {
                const OPCHDA_ITEM& item = chunk.items[i];
                EXPECT_LE(item.dwCount, 10000u);
                // The short series has client handle 6. It must not come again with the later
                // chunks of the long one.
                if (item.hClient == 6)
                {
                    EXPECT_EQ(0u, k) << "the short item is complete in the first chunk";
                    EXPECT_EQ(S_OK, chunk.errors[i]);
                    smallValues += item.dwCount;
                    continue;
                }
                ASSERT_EQ(5u, item.hClient);
                // The last chunk says S_OK even when the client's limit cut the series, since all
                // that was asked for has been delivered.
                EXPECT_EQ(last ? S_OK : OPC_S_MOREDATA, chunk.errors[i]) << "chunk " << k;
                for (DWORD v = 0; v < item.dwCount; ++v, ++next)
                {
                    // Fatal, so that one lost value does not report a failure for each of the
                    // thousands after it.
                    ASSERT_EQ(T0 + static_cast<ULONGLONG>(next) * kSecond, Ticks(item.pftTimeStamps[v]))
                        << "chunk " << k << ", value " << v;
                    ASSERT_EQ(LongValue(next), V_R8(&item.pvDataValues[v]));
                }
            }
        }
        EXPECT_EQ(c.expected, next);
        // Holds for all three limits only while the short series has no more than 3000 values, the
        // smallest limit.
        EXPECT_EQ(static_cast<DWORD>(kSmallCount), smallValues);
        // Rounds up to whole chunks: 3000 values give 12999 / 10000 = 1, and 10000 give 19999 /
        // 10000 = 1. It is a lower bound, so the host may send smaller chunks.
        EXPECT_GE(chunks.size(), static_cast<size_t>((c.expected + 9999) / 10000));
    }
}
