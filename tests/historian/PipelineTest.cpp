// The historian's request pipeline with a recording relay in place of a
// server object: queueing, dispatch, execution, delivery, completion,
// cancellation in every stage, continuation and stop with work pending.
#include "HistorianTestHost.h"

#include "historian/OpcHdaReadTransaction.h"

#include "OpcHdaDefs.h"

#include <memory>
#include <string>
#include <vector>

using namespace HistorianTest;

namespace
{

const DWORD GOOD = 0xC0;
// The upper limit for a single wait, in milliseconds. A wait that runs into it returns false, so a
// broken pipeline fails a test instead of hanging it.
const DWORD WAIT_MS = 10000;

// An event handle closed with its owner.
class CEvent
{
public:
    // Manual reset and not signalled at first: once set, the event stays set, so a wait that
    // begins after Set returns at once and one Set lets every waiter through.
    CEvent() : m_handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~CEvent() { ::CloseHandle(m_handle); }
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set() { ::SetEvent(m_handle); }
    // False on a timeout as well as on a failed wait, so tests assert the result wherever the next
    // step depends on it.
    bool Wait(DWORD ms = WAIT_MS) { return ::WaitForSingleObject(m_handle, ms) == WAIT_OBJECT_0; }
    bool IsSet() { return Wait(0); }

private:
    HANDLE m_handle;
};

// Holds a transaction's execution until opened (outside every lock, as an
// execution between its host calls is), so that later requests wait behind it.
struct CExecutionGate
{
    // Set by the executing thread when it reaches the gate. The test waits for it, to know that
    // the request is executing and no longer queued.
    CEvent entered;
    // Set by the test to let the held execution go on.
    CEvent open;
};

// What the relay saw of one delivery.
struct Delivery
{
    DWORD id;
    COpcHdaHistorian::Completion completion;
    DWORD clientTransactionId;
    HRESULT status;
    std::vector<HRESULT> errors;
    std::vector<OPCHANDLE> clientHandles;
    std::vector<std::vector<ULONGLONG>> times;  // per item, for reads of OPCHDA_ITEM entries
    std::vector<std::vector<double>> values;    // the same entries' VT_R8 values (-1 for others)
    std::vector<std::vector<DWORD>> qualities;
};

// Stands in for a server object's relay: completes each delivery as the
// server object does, records it, and queues the continuation of a read
// with more data. Counts its references, so a test sees every transaction
// go.
class CRecordingRelay : public IOpcMessageCallback
{
public:
    // Keeps a reference to the historian, because a delivery calls back into it to complete the
    // transaction and to queue its continuation.
    explicit CRecordingRelay(COpcHdaHistorian& historian) : m_historian(historian) {}

    STDMETHODIMP QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Counting only: the relay is a member of the fixture, so Release deletes nothing, even at
    // zero.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_references)); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(::InterlockedDecrement(&m_references)); }

    // Completes the transaction first, then copies what it carries, and last queues a continuation
    // if there is more. Deliveries can overlap on different threads, hence the interlocked
    // counters and the lock around the list. The entry counter rises before the gate and the
    // delivery counter after the continuation was queued or refused, so a test can tell a delivery
    // that has arrived from one that is finished.
    HRESULT STDMETHODCALLTYPE OnMessage(COpcMessage& message) override
    {
        ::InterlockedIncrement(&m_entries);
        if (m_gated) open.Wait();
        auto& transaction = static_cast<COpcHdaTransaction&>(message);
        // Read before completion, because CompleteTransaction needs it: with more data to come the
        // id stays pending for the continuation, otherwise the request ends there.
        const bool more = transaction.HasMoreData();
        // Braced initialisers are evaluated from left to right, so the transaction is completed
        // before its status and errors are read. The copies keep the record valid after the
        // transaction has gone.
        Delivery delivery{transaction.GetId(),
                          m_historian.CompleteTransaction(transaction.GetId(), more),
                          transaction.GetClientTransactionId(),
                          transaction.GetStatus(),
                          transaction.GetErrors(),
                          {},
                          {},
                          {},
                          {}};
        for (DWORD i = 0; i < transaction.GetItemCount(); ++i)
            delivery.clientHandles.push_back(transaction.GetClientHandle(i));
        // Plain transactions have no results to copy. Their times, values and qualities stay
        // empty, so code that reads them by item has to check the size first.
        if (auto read = dynamic_cast<COpcHdaReadTransaction*>(&transaction))
        {
            for (size_t i = 0; i < read->GetResults().Count(); ++i)
            {
                const OPCHDA_ITEM& item = read->GetResults()[i];
                std::vector<ULONGLONG> times;
                std::vector<double> values;
                std::vector<DWORD> qualities;
                for (DWORD v = 0; v < item.dwCount; ++v)
                {
                    times.push_back(Ticks(item.pftTimeStamps[v]));
                    values.push_back(item.pvDataValues[v].vt == VT_R8 ? item.pvDataValues[v].dblVal : -1.0);
                    qualities.push_back(item.pdwQualities[v]);
                }
                delivery.times.push_back(times);
                delivery.values.push_back(values);
                delivery.qualities.push_back(qualities);
            }
        }
        // A cancelled request is recorded too, but it is not continued, even if it has more data.
        const bool delivered = delivery.completion == COpcHdaHistorian::Completion::Deliver;
        {
            // Held only for the push, not while the relay waits at an event or calls the
            // historian.
            COpcLock lock(m_lock);
            m_deliveries.push_back(delivery);
        }
        if (delivered && more)
        {
            if (m_gatedContinuation)
            {
                completed.Set();
                proceed.Wait();
            }
            Continue(transaction);
        }
        ::InterlockedIncrement(&m_deliveryCount);
        return S_OK;
    }

    // Every delivery waits for open before it completes.
    void Gate() { m_gated = true; }
    // A delivery with more data sets completed and waits for proceed before it continues.
    void GateContinuation() { m_gatedContinuation = true; }

    // Counts every delivery since the relay was made, not those of one request, so a test with
    // several reads passes a running total.
    bool WaitForDeliveries(LONG count) { return WaitFor(m_deliveryCount, count); }
    bool WaitForEntries(LONG count) { return WaitFor(m_entries, count); }

    // Returns a copy made under the lock, because another delivery may add to the list while the
    // test looks at it.
    std::vector<Delivery> Deliveries()
    {
        COpcLock lock(m_lock);
        return m_deliveries;
    }

    LONG References() const { return m_references; }
    // What CompleteTransaction answered for each continuation that the historian refused. It is
    // filled before the delivery is counted, so it can be read after WaitForDeliveries.
    std::vector<COpcHdaHistorian::Completion> refusedContinuations;

    CEvent open;
    CEvent completed;
    CEvent proceed;

private:
    // Polls every 5 ms, about 2000 times at most. A counter past the expected count passes too, so
    // tests that care about surplus deliveries check the list afterwards.
    static bool WaitFor(LONG volatile& counter, LONG count)
    {
        for (DWORD waited = 0; waited < WAIT_MS; waited += 5)
        {
            if (counter >= count) return true;
            ::Sleep(5);
        }
        return false;
    }

    // QueueTransaction hands a refused transaction back and returns null for one it took. After a
    // refusal no later delivery would end the request, so it is completed here with no more data,
    // which removes the id that was kept for the continuation.
    void Continue(const COpcHdaTransaction& delivered)
    {
        std::unique_ptr<COpcHdaTransaction> refused =
            m_historian.QueueTransaction(delivered.CreateContinuation(), true);
        if (refused) refusedContinuations.push_back(m_historian.CompleteTransaction(delivered.GetId(), false));
    }

    COpcHdaHistorian& m_historian;
    COpcSynchObject m_lock;
    std::vector<Delivery> m_deliveries;
    // Starts at one for the fixture's own hold. Each living transaction adds to it, so a count of
    // one means that none is left.
    LONG volatile m_references = 1;
    LONG volatile m_deliveryCount = 0;
    LONG volatile m_entries = 0;
    bool m_gated = false;
    bool m_gatedContinuation = false;
};

// A transaction of no particular kind whose copies keep its id, for the
// pipeline's own rules; its execution may wait at a gate.
class CPlainTransaction final : public COpcHdaTransaction
{
public:
    // The gate is kept as a plain pointer, so it has to outlive the execution that waits at it.
    explicit CPlainTransaction(IOpcMessageCallback* callback, CExecutionGate* gate = nullptr)
        : COpcHdaTransaction(OpcHdaTransactionType::ReadRaw, callback, 0), m_gate(gate)
    {
    }
    // Copies by way of the base class's continuation constructor, which keeps the id. That gives
    // tests a second transaction with a pending id. The copy gets no gate and would run straight
    // through.
    CPlainTransaction(const CPlainTransaction& other) : COpcHdaTransaction(ContinuationOf{other}), m_gate(nullptr) {}

    // Signals before it waits, so a test that saw entered knows that the message thread is held
    // here until open is set or the wait times out.
    void ExecuteItems(COpcHdaHistorian& historian) override
    {
        if (m_gate != nullptr)
        {
            m_gate->entered.Set();
            m_gate->open.Wait();
        }
        COpcHdaTransaction::ExecuteItems(historian);
    }
    HRESULT Deliver(IOPCHDA_DataCallback&) override { return S_OK; }

protected:
    HRESULT ExecuteItem(COpcHdaHistorian&, DWORD) override { return S_OK; }

private:
    CExecutionGate* m_gate;
};

// Text for failure messages. Codes are printed as unsigned decimals, so E_FAIL shows as
// 2147500037. The size check covers deliveries that have errors but no recorded values.
std::string Describe(const std::vector<Delivery>& deliveries)
{
    std::string text;
    for (const Delivery& d : deliveries)
    {
        text += "[id " + std::to_string(d.id) + " completion " + std::to_string(static_cast<int>(d.completion));
        for (size_t i = 0; i < d.errors.size(); ++i)
            text += " code " + std::to_string(static_cast<unsigned long>(d.errors[i])) + " values " +
                    std::to_string(i < d.times.size() ? d.times[i].size() : 0);
        text += "]";
    }
    return text;
}

// Thread entry for a test that has to act while Stop is still blocking.
DWORD WINAPI StopHistorian(LPVOID historian)
{
    static_cast<COpcHdaHistorian*>(historian)->Stop();
    return 0;
}

// Joins the fixture's historian and host to a recording relay. The relay is a member of this class
// and so is destroyed before the historian in the base class, which is why TearDown stops the
// historian first.
class PipelineTest : public HistorianFixture
{
protected:
    void SetUp() override
    {
        HistorianFixture::SetUp();
        // The number given here is the index of the item's records in host.values: 1 for Temp and
        // 2 for Flow.
        temp = Declare(L"Plant/Temp", 1);
        flow = Declare(L"Plant/Flow", 2);
        // Three values a minute apart, all within the hour that most reads ask for. Flow gets
        // none, so a test that needs Flow's values sets them itself.
        host.values[1] = {{GOOD, BASE + 1 * MINUTE, 10.0}, {GOOD, BASE + 2 * MINUTE, 20.0},
                          {GOOD, BASE + 3 * MINUTE, 30.0}};
    }

    // Also runs after tests that stopped the historian themselves, so a second Stop has to be
    // harmless. The reference check comes after Stop, when no transaction should be left to hold
    // the relay.
    void TearDown() override
    {
        // Whatever a test left on its way ends before the relay goes.
        historian.Stop();
        EXPECT_EQ(1, relay.References()) << "a transaction was left behind";
        HistorianFixture::TearDown();
    }

    // Builds a raw read without bounds. Client handles count up from 100 in the order of the
    // items, so a handle less 100 gives an item's position even in a callback that carries only
    // some of them.
    std::unique_ptr<COpcHdaRawReadTransaction> RawRead(DWORD clientTransactionId, ULONGLONG start, ULONGLONG end,
                                                       DWORD numValues, std::vector<COpcHdaItem*> items)
    {
        std::unique_ptr<COpcHdaRawReadTransaction> read(
            new COpcHdaRawReadTransaction(&relay, clientTransactionId, start, end, numValues, false));
        OPCHANDLE clientHandle = 100;
        for (COpcHdaItem* item : items) read->AddItem(item, clientHandle++);
        return read;
    }

    // Queues a raw read of Plant/Temp; its id.
    DWORD QueueRead(DWORD clientTransactionId)
    {
        auto read = RawRead(clientTransactionId, BASE, BASE + HOUR, 0, {temp});
        // Taken before the move, since the pointer is empty once the historian owns the
        // transaction.
        const DWORD id = read->GetId();
        EXPECT_EQ(nullptr, historian.QueueTransaction(std::move(read), false));
        return id;
    }

    // Holds the message thread in the execution of a first request, so that
    // later requests wait behind it.
    DWORD HoldMessageThread(CExecutionGate& gate)
    {
        std::unique_ptr<COpcHdaTransaction> held(new CPlainTransaction(&relay, &gate));
        const DWORD id = held->GetId();
        EXPECT_EQ(nullptr, historian.QueueTransaction(std::move(held), false));
        EXPECT_TRUE(gate.entered.Wait());
        return id;
    }

    CRecordingRelay relay{historian};
    COpcHdaItem* temp = nullptr;
    COpcHdaItem* flow = nullptr;
};

// Follows two reads from queue to relay. The first mixes an item with values and one without, the
// second has values only, which shows that the overall status is worked out from the codes of the
// items.
TEST_F(PipelineTest, ExecutedRequestsAreDeliveredOnceWithTheirCodesAndStatus)
{
    // Flow has no values: OPC_S_NODATA makes the answer partial.
    auto read = RawRead(7, BASE, BASE + HOUR, 0, {temp, flow});
    const DWORD id = read->GetId();
    ASSERT_EQ(nullptr, historian.QueueTransaction(std::move(read), false));
    ASSERT_TRUE(relay.WaitForDeliveries(1));

    const std::vector<Delivery> deliveries = relay.Deliveries();
    ASSERT_EQ(1u, deliveries.size());
    EXPECT_EQ(id, deliveries[0].id);
    EXPECT_EQ(COpcHdaHistorian::Completion::Deliver, deliveries[0].completion);
    EXPECT_EQ(7u, deliveries[0].clientTransactionId);
    EXPECT_EQ(S_FALSE, deliveries[0].status);
    EXPECT_EQ((std::vector<HRESULT>{S_OK, OPC_S_NODATA}), deliveries[0].errors);
    EXPECT_EQ((std::vector<OPCHANDLE>{100, 101}), deliveries[0].clientHandles);
    EXPECT_EQ((std::vector<ULONGLONG>{BASE + MINUTE, BASE + 2 * MINUTE, BASE + 3 * MINUTE}), deliveries[0].times[0]);
    EXPECT_EQ(0u, historian.GetPendingCount()) << "a completed request leaves the map";
    EXPECT_FALSE(historian.CancelTransaction(id)) << "nothing to cancel after completion";

    // S_OK codes only: S_OK.
    ASSERT_EQ(nullptr, historian.QueueTransaction(RawRead(8, BASE, BASE + HOUR, 0, {temp}), false));
    // Two in all, counting the delivery of the first read.
    ASSERT_TRUE(relay.WaitForDeliveries(2));
    EXPECT_EQ(S_OK, relay.Deliveries()[1].status);
    EXPECT_EQ((std::vector<HRESULT>{S_OK}), relay.Deliveries()[1].errors);
}

// Holds the message thread so that the first request surely still waits while the others are
// tried. Each refusal comes back as a non-null pointer, which the caller then owns and which is
// destroyed at the end of its statement.
TEST_F(PipelineTest, RefusedRequestsGoBackToTheCallerWithNothingPending)
{
    CExecutionGate gate;
    const DWORD held = HoldMessageThread(gate);
    std::unique_ptr<CPlainTransaction> first(new CPlainTransaction(&relay));
    // The copies are made before the original is moved into the queue. Both share its id, while
    // the stray has an id that was never queued.
    std::unique_ptr<COpcHdaTransaction> twin(new CPlainTransaction(*first));
    std::unique_ptr<COpcHdaTransaction> continuation(new CPlainTransaction(*first));
    std::unique_ptr<COpcHdaTransaction> stray(new CPlainTransaction(&relay));
    const DWORD id = first->GetId();
    ASSERT_EQ(nullptr, historian.QueueTransaction(std::move(first), false));

    EXPECT_NE(nullptr, historian.QueueTransaction(std::move(twin), false)) << "an id pending already";
    EXPECT_NE(nullptr, historian.QueueTransaction(std::move(continuation), true))
        << "a continuation of a request that is still waiting";
    EXPECT_NE(nullptr, historian.QueueTransaction(std::move(stray), true)) << "a continuation of nothing";
    // Null here means that nothing was handed back, and the count below shows that nothing was
    // added either.
    EXPECT_EQ(nullptr, historian.QueueTransaction(nullptr, false));
    // The held request and the first one. The three refused transactions left no trace.
    EXPECT_EQ(2u, historian.GetPendingCount());
    // This call must leave the request in place, as it is still expected to run and be delivered
    // below.
    EXPECT_EQ(COpcHdaHistorian::Completion::Unknown, historian.CompleteTransaction(id, false))
        << "a request still waiting is not on its way";

    gate.open.Set();
    ASSERT_TRUE(relay.WaitForDeliveries(2));
    EXPECT_EQ(held, relay.Deliveries()[0].id) << "requests run in the order they were queued";
    EXPECT_EQ(id, relay.Deliveries()[1].id);

    // A stopped historian takes nothing.
    historian.Stop();
    std::unique_ptr<COpcHdaTransaction> late(new CPlainTransaction(&relay));
    EXPECT_NE(nullptr, historian.QueueTransaction(std::move(late), false));
    EXPECT_EQ(0u, historian.GetPendingCount());
    EXPECT_FALSE(historian.CancelTransaction(id));
}

// Sets up three requests, one in each stage, behind a single held execution. The order matters:
// the relay's gate is closed while the message thread is held, so no delivery can slip past it
// before the cancels.
TEST_F(PipelineTest, CancelInEveryStage)
{
    CExecutionGate gate;
    const DWORD executing = HoldMessageThread(gate);
    const DWORD waiting = QueueRead(2);
    relay.Gate();
    const DWORD onItsWay = QueueRead(3);

    // Waiting for the message thread: destroyed at once, never delivered.
    const LONG referencesBefore = relay.References();
    EXPECT_TRUE(historian.CancelTransaction(waiting));
    EXPECT_EQ(referencesBefore - 1, relay.References()) << "the cancelled transaction went at once";
    EXPECT_FALSE(historian.CancelTransaction(waiting)) << "a second cancel finds nothing";

    // Executing: marked, and its delivery finds it cancelled.
    EXPECT_TRUE(historian.CancelTransaction(executing));
    EXPECT_FALSE(historian.CancelTransaction(executing)) << "cancelled once only";
    gate.open.Set();

    // On its way: executed, in the relay before its completion.
    ASSERT_TRUE(relay.WaitForEntries(2));
    EXPECT_TRUE(historian.CancelTransaction(onItsWay));
    relay.open.Set();
    ASSERT_TRUE(relay.WaitForDeliveries(2));

    const std::vector<Delivery> deliveries = relay.Deliveries();
    ASSERT_EQ(2u, deliveries.size()) << "the request cancelled while waiting is never delivered";
    for (const Delivery& delivery : deliveries)
    {
        EXPECT_NE(waiting, delivery.id);
        // Both cancels came before CompleteTransaction, so the relay is told not to deliver,
        // although both requests were executed.
        EXPECT_EQ(COpcHdaHistorian::Completion::Cancelled, delivery.completion) << delivery.id;
    }
    EXPECT_EQ(0u, historian.GetPendingCount());
    EXPECT_FALSE(historian.CancelTransaction(onItsWay)) << "after its end, nothing to cancel";
}

// Reads a long history under several client limits and puts the chunks together again. A limit of
// 12000 gives 10000 and then 2000 values. A limit of exactly 10000 ends with S_OK after one
// callback, although the host holds more.
TEST_F(PipelineTest, ContinuedReadsDeliverEveryValueOnceAndInOrder)
{
    // The client's limit is the item's total; one callback carries at most 10000 values.
    std::vector<HostRecord> many;
    // One value a second for 25000 seconds, which is less than the ten hours that are read, so the
    // time range cuts nothing off.
    for (ULONGLONG i = 0; i < 25000; ++i) many.push_back({GOOD, BASE + i * SECOND, static_cast<double>(i)});
    host.values[2] = many;

    struct Case
    {
        DWORD numValues;
        std::vector<size_t> chunks;
        std::vector<HRESULT> codes;
    };
    const Case cases[] = {
        {0, {10000, 10000, 5000}, {OPC_S_MOREDATA, OPC_S_MOREDATA, S_OK}},
        {12000, {10000, 2000}, {OPC_S_MOREDATA, S_OK}},
        {10000, {10000}, {S_OK}},
        {2, {2}, {S_OK}},
    };
    LONG expected = 0;
    for (const Case& c : cases)
    {
        auto read = RawRead(c.numValues, BASE, BASE + 10 * HOUR, c.numValues, {flow});
        const DWORD id = read->GetId();
        ASSERT_EQ(nullptr, historian.QueueTransaction(std::move(read), false));
        // The relay's list grows over all cases, so the totals to wait for are 3, 5, 6 and 7.
        expected += static_cast<LONG>(c.chunks.size());
        ASSERT_TRUE(relay.WaitForDeliveries(expected)) << c.numValues << " " << Describe(relay.Deliveries());
        ::Sleep(20);

        std::vector<ULONGLONG> received;
        size_t chunk = 0;
        for (const Delivery& delivery : relay.Deliveries())
        {
            // A continuation keeps the id of its read, so the id picks out all chunks of this case
            // and none of the earlier ones.
            if (delivery.id != id) continue;
            ASSERT_LT(chunk, c.chunks.size()) << c.numValues << ": a chunk too many";
            EXPECT_EQ(c.numValues, delivery.clientTransactionId);
            ASSERT_EQ(1u, delivery.times.size());
            EXPECT_EQ(c.chunks[chunk], delivery.times[0].size()) << c.numValues << " chunk " << chunk;
            EXPECT_EQ(c.codes[chunk], delivery.errors[0]) << c.numValues << " chunk " << chunk;
            received.insert(received.end(), delivery.times[0].begin(), delivery.times[0].end());
            ++chunk;
        }
        EXPECT_EQ(c.chunks.size(), chunk) << c.numValues;
        for (size_t i = 0; i < received.size(); ++i)
        {
            // The exact time at each position shows that no value is lost, repeated or out of
            // order where two chunks meet.
            ASSERT_EQ(BASE + i * SECOND, received[i]) << c.numValues << ": value " << i;
        }
        EXPECT_EQ(0u, historian.GetPendingCount()) << c.numValues;
    }
    EXPECT_TRUE(relay.refusedContinuations.empty());
}

// A bound of a few values per callback, as the server object's reply bound
// is of many.
class CValueBound final : public IOpcHdaReplyBound
{
public:
    // Static because Make takes no arguments and so cannot be given a size. A bound copies the
    // value when it is made, so a test sets it before it queues the read.
    static DWORD& Capacity()
    {
        static DWORD capacity = 0;
        return capacity;
    }
    static std::unique_ptr<IOpcHdaReplyBound> Make() { return std::unique_ptr<IOpcHdaReplyBound>(new CValueBound()); }

    // A requested count of 0 means no limit by the client. When the bound is tighter than the
    // item's maximum, one value more than fits is allowed, so that Keep can see that something was
    // cut. With 25 left, a request of 0 becomes 26 and a request of 10 stays 10.
    DWORD RawLimit(DWORD requested, DWORD maxPerItem) const override
    {
        if (m_left == 0) return 0;
        if (m_left >= maxPerItem) return requested;
        return requested != 0 && requested <= m_left ? requested : m_left + 1;
    }
    bool IsSpent() const override { return m_left == 0; }
    bool Overflowed() const override { return m_overflowed; }
    // Takes the entry's values off what is left, or cuts the entry to what fits. With 25 left, an
    // entry of 26 is cut to 25 and the bound is spent and overflowed. An entry of exactly 25 also
    // spends it, but does not count as overflow.
    bool Keep(OPCHDA_ITEM& entry) override
    {
        if (entry.dwCount <= m_left)
        {
            m_left -= entry.dwCount;
            return true;
        }
        // The values past the cut are cleared before the count is lowered, because a later release
        // goes by the count and would miss them.
        for (DWORD i = m_left; i < entry.dwCount; ++i) ::VariantClear(&entry.pvDataValues[i]);
        entry.dwCount = m_left;
        // With nothing kept, the arrays are released at once instead of travelling with an empty
        // entry.
        if (entry.dwCount == 0) OpcReleaseContents(entry);
        m_left = 0;
        m_overflowed = true;
        return false;
    }
    // Only raw values are counted here; the other kinds of entry pass unchanged.
    bool Keep(OPCHDA_MODIFIEDITEM&) override { return true; }
    bool Keep(OPCHDA_ATTRIBUTE&) override { return true; }
    bool Keep(OPCHDA_ANNOTATION&) override { return true; }

private:
    // Each new bound starts with the full capacity, so every callback has its own allowance and
    // not a share of one total.
    DWORD m_left = Capacity();
    bool m_overflowed = false;
};

// Two items of 40 values share one bound per callback. This checks how the bound is split between
// items, that finished items drop out of later callbacks, and that the parts still add up to 40
// values each.
TEST_F(PipelineTest, EachCallbackKeepsTheReplyBoundAndTheReadStillDeliversEverything)
{
    std::vector<HostRecord> forty;
    for (ULONGLONG i = 0; i < 40; ++i) forty.push_back({GOOD, BASE + i * SECOND, static_cast<double>(i)});
    host.values[1] = forty;
    host.values[2] = forty;

    struct Case
    {
        DWORD capacity;
        std::vector<std::vector<size_t>> chunks;  // values per item, per callback
        std::vector<std::vector<HRESULT>> codes;
    };
    // Traced for 25: the first callback takes 25 values of Temp and none of Flow, the second the
    // other 15 of Temp and 10 of Flow. Temp is then done, and Flow goes on alone with 25 and 5,
    // which makes 80 in all.
    const Case cases[] = {
        // The cut item and the one after it go on in the next callback.
        {25, {{25, 0}, {15, 10}, {25}, {5}},
         {{OPC_S_MOREDATA, OPC_S_MOREDATA}, {S_OK, OPC_S_MOREDATA}, {OPC_S_MOREDATA}, {S_OK}}},
        {100, {{40, 40}}, {{S_OK, S_OK}}},
        // Not one value fits: the read ends instead of going on empty.
        {0, {{0, 0}}, {{OPC_E_MAXEXCEEDED, OPC_E_MAXEXCEEDED}}},
    };
    LONG expected = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.capacity);
        CValueBound::Capacity() = c.capacity;
        auto read = RawRead(c.capacity, BASE, BASE + HOUR, 0, {temp, flow});
        read->SetReplyBound(&CValueBound::Make);
        const DWORD id = read->GetId();
        ASSERT_EQ(nullptr, historian.QueueTransaction(std::move(read), false));
        expected += static_cast<LONG>(c.chunks.size());
        ASSERT_TRUE(relay.WaitForDeliveries(expected)) << Describe(relay.Deliveries());
        ::Sleep(20);

        std::vector<std::vector<ULONGLONG>> received(2);
        size_t chunk = 0;
        for (const Delivery& delivery : relay.Deliveries())
        {
            if (delivery.id != id) continue;
            ASSERT_LT(chunk, c.chunks.size()) << "a callback too many";
            ASSERT_EQ(c.chunks[chunk].size(), delivery.times.size()) << chunk;
            EXPECT_EQ(c.codes[chunk], delivery.errors) << chunk;
            for (size_t i = 0; i < delivery.times.size(); ++i)
            {
                EXPECT_EQ(c.chunks[chunk][i], delivery.times[i].size()) << chunk << " item " << i;
                // The later callbacks carry only the items that go on.
                std::vector<ULONGLONG>& into = received[delivery.clientHandles[i] - 100];
                into.insert(into.end(), delivery.times[i].begin(), delivery.times[i].end());
            }
            ++chunk;
        }
        EXPECT_EQ(c.chunks.size(), chunk);
        // With no capacity the read ends with an error and no values, so there is nothing to put
        // together.
        if (c.capacity == 0) continue;
        for (const std::vector<ULONGLONG>& times : received)
        {
            ASSERT_EQ(40u, times.size());
            for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(BASE + i * SECOND, times[i]);
        }
    }
    EXPECT_EQ(0u, historian.GetPendingCount());
}

// Compares a read cut into tiny chunks with one direct read of the same range. A continuation that
// went by the timestamp alone would repeat or skip values inside a run of equal times, so the runs
// are the hard part.
TEST_F(PipelineTest, ContinuedReadsAnswerAsOneWholeReadInEveryDirectionAndWithBounds)
{
    // Runs of equal timestamps, which chunks of one to three values cut anywhere.
    std::vector<HostRecord> history;
    double value = 0;
    for (ULONGLONG k = 0; k < 30; ++k)
    {
        const int run = (k == 5) ? 3 : (k == 12 || k == 24) ? 4 : 1;
        // Each record gets its own value, so records with equal times can still be told apart. The
        // times alone would not show a swap within a run.
        for (int r = 0; r < run; ++r) history.push_back({GOOD, BASE + k * SECOND, value++});
    }
    host.values[1] = history;

    struct Case
    {
        ULONGLONG start;
        ULONGLONG end;
        bool bounds;
    };
    // Ranges in both directions, with and without bounds. Some start or end inside a run, some lie
    // between two values or reach back before the first one, and the last two give only one of the
    // two times.
    const Case cases[] = {
        {BASE + 2 * SECOND, BASE + 25 * SECOND, false}, {BASE + 2 * SECOND, BASE + 25 * SECOND, true},
        {BASE + 25 * SECOND, BASE + 2 * SECOND, false}, {BASE + 25 * SECOND, BASE + 2 * SECOND, true},
        {BASE + 2500, BASE + 24 * SECOND + 1, true},      {BASE + 24 * SECOND + 1, BASE - HOUR, true},
        {BASE + 12 * SECOND, 0, false},                   {0, BASE + 12 * SECOND, true},
    };
    LONG deliveries = 0;
    for (DWORD capacity : {1u, 3u})
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "capacity " << capacity << " from " << c.start << " to " << c.end
                                            << " bounds " << c.bounds);
            OPCHDA_ITEM whole = {};
            // The reference answer, read on the test's own thread without the queue or a reply
            // bound.
            const HRESULT wholeCode = historian.ReadRaw(c.start, c.end, 0, c.bounds, 0, temp, whole);
            ASSERT_EQ(S_OK, wholeCode);
            std::vector<ULONGLONG> wholeTimes;
            std::vector<double> wholeValues;
            std::vector<DWORD> wholeQualities;
            for (DWORD v = 0; v < whole.dwCount; ++v)
            {
                wholeTimes.push_back(Ticks(whole.pftTimeStamps[v]));
                wholeValues.push_back(whole.pvDataValues[v].vt == VT_R8 ? whole.pvDataValues[v].dblVal : -1.0);
                wholeQualities.push_back(whole.pdwQualities[v]);
            }
            // The contents were copied into vectors above, so the entry can go before the chunked
            // read starts.
            OpcReleaseContents(whole);

            CValueBound::Capacity() = capacity;
            // Built here and not with RawRead, which always reads without bounds.
            auto read = std::unique_ptr<COpcHdaRawReadTransaction>(
                new COpcHdaRawReadTransaction(&relay, 1, c.start, c.end, 0, c.bounds));
            read->AddItem(temp, 100);
            read->SetReplyBound(&CValueBound::Make);
            const DWORD id = read->GetId();
            ASSERT_EQ(nullptr, historian.QueueTransaction(std::move(read), false));
            // Rounds up to whole callbacks: 10 values at 3 per callback give (10 + 2) / 3 = 4.
            deliveries += static_cast<LONG>((wholeTimes.size() + capacity - 1) / capacity);
            ASSERT_TRUE(relay.WaitForDeliveries(deliveries));
            // The calculated count only says when to start looking. The read is over when its id
            // has left the map, which this waits for, up to half a second.
            for (int i = 0; i < 100 && historian.GetPendingCount() != 0; ++i) ::Sleep(5);

            std::vector<ULONGLONG> times;
            std::vector<double> values;
            std::vector<DWORD> qualities;
            // Starts as a failure, so a read without a single delivery cannot pass the check for
            // S_OK.
            HRESULT last = E_FAIL;
            for (const Delivery& delivery : relay.Deliveries())
            {
                if (delivery.id != id) continue;
                EXPECT_FALSE(delivery.times[0].empty()) << "no callback goes empty";
                times.insert(times.end(), delivery.times[0].begin(), delivery.times[0].end());
                values.insert(values.end(), delivery.values[0].begin(), delivery.values[0].end());
                qualities.insert(qualities.end(), delivery.qualities[0].begin(), delivery.qualities[0].end());
                last = delivery.errors[0];
            }
            EXPECT_EQ(wholeTimes, times);
            EXPECT_EQ(wholeValues, values);
            EXPECT_EQ(wholeQualities, qualities);
            EXPECT_EQ(S_OK, last);
            // Goes on from the number really seen, so a difference in this case does not make the
            // next wait return too early or too late.
            deliveries = static_cast<LONG>(relay.Deliveries().size());
        }
    }
}

// Here the host's small answers end a callback, not the limit on values. The test does not fix the
// number of callbacks, only that the read goes on to its end with every value in place.
TEST_F(PipelineTest, AReadOfAHostThatHandsOverLittlePerCallGoesOnToTheEnd)
{
    // Seven records a call: one answer's fetch reaches its most calls long
    // before its 10000 values, so the read goes on from its last value.
    host.cap = 7;
    std::vector<HostRecord> many;
    for (ULONGLONG i = 0; i < 20000; ++i) many.push_back({GOOD, BASE + i * SECOND, static_cast<double>(i)});
    host.values[2] = many;
    auto read = RawRead(1, BASE, BASE + 10 * HOUR, 0, {flow});
    const DWORD id = read->GetId();
    ASSERT_EQ(nullptr, historian.QueueTransaction(std::move(read), false));
    // Waits for the end of the read and not for a count, for at least 20 seconds before it gives
    // up. The check for an empty list keeps it from stopping before anything was recorded.
    for (int i = 0; i < 2000 && (historian.GetPendingCount() != 0 || relay.Deliveries().empty()); ++i) ::Sleep(10);
    ASSERT_EQ(0u, historian.GetPendingCount());

    std::vector<ULONGLONG> times;
    const std::vector<Delivery> deliveries = relay.Deliveries();
    for (const Delivery& delivery : deliveries)
    {
        ASSERT_EQ(id, delivery.id);
        times.insert(times.end(), delivery.times[0].begin(), delivery.times[0].end());
    }
    // Full callbacks of 10000 would need only two for 20000 values, so more than two shows that
    // some ended early and were continued.
    EXPECT_GT(deliveries.size(), 2u);
    EXPECT_EQ(S_OK, deliveries.back().errors[0]);
    ASSERT_EQ(20000u, times.size());
    for (size_t i = 0; i < times.size(); ++i) ASSERT_EQ(BASE + i * SECOND, times[i]) << i;
}

// Covers the gap between two chunks, when the first is complete and the next is not yet queued.
// The 15000 values make sure that there is a second chunk to refuse.
TEST_F(PipelineTest, AContinuationOfACancelledReadEndsIt)
{
    std::vector<HostRecord> many;
    for (ULONGLONG i = 0; i < 15000; ++i) many.push_back({GOOD, BASE + i * SECOND, 1.0});
    host.values[2] = many;
    relay.GateContinuation();
    auto read = RawRead(1, BASE, BASE + 10 * HOUR, 0, {flow});
    const DWORD id = read->GetId();
    ASSERT_EQ(nullptr, historian.QueueTransaction(std::move(read), false));

    // The first chunk is completed with its id kept; a cancel before its
    // continuation is queued refuses the continuation, which ends the request.
    ASSERT_TRUE(relay.completed.Wait());
    // Finds the request although no transaction of it is queued or executing, because its id was
    // kept for the continuation.
    EXPECT_TRUE(historian.CancelTransaction(id));
    relay.proceed.Set();
    ASSERT_TRUE(relay.WaitForDeliveries(1));
    ::Sleep(50);
    ASSERT_EQ(1u, relay.Deliveries().size());
    // The first chunk was completed before the cancel, so it still counts as delivered. The cancel
    // shows only in the answer to the refused continuation.
    EXPECT_EQ(COpcHdaHistorian::Completion::Deliver, relay.Deliveries()[0].completion);
    EXPECT_EQ((std::vector<COpcHdaHistorian::Completion>{COpcHdaHistorian::Completion::Cancelled}),
              relay.refusedContinuations);
    EXPECT_EQ(0u, historian.GetPendingCount());
}

// One request is executing and three are waiting when Stop is called. None of the four may reach
// the relay, and none may be left alive.
TEST_F(PipelineTest, StopDestroysWhatIsPendingWithoutDelivering)
{
    CExecutionGate gate;
    HoldMessageThread(gate);
    for (DWORD i = 0; i < 3; ++i) QueueRead(10 + i);
    EXPECT_EQ(4u, historian.GetPendingCount());

    // Stop waits for the message thread, which waits at the gate.
    HANDLE stopper = ::CreateThread(nullptr, 0, &StopHistorian, &historian, 0, nullptr);
    ASSERT_NE(nullptr, stopper);
    // Stop runs on its own thread because it would block this one before the gate could be opened.
    // The count has to reach 0 while the execution is still held, so Stop must empty the map
    // before it waits for the message thread.
    for (int i = 0; i < 200 && historian.GetPendingCount() != 0; ++i) ::Sleep(5);
    EXPECT_EQ(0u, historian.GetPendingCount());
    // Opened only now, so the held execution finishes after its request has left the map, and the
    // check below shows that it is not delivered either.
    gate.open.Set();
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(stopper, WAIT_MS));
    ::CloseHandle(stopper);

    EXPECT_TRUE(relay.Deliveries().empty()) << "nothing is delivered once the historian stops";
    EXPECT_EQ(1, relay.References()) << "every pending transaction was destroyed";
}

} // namespace
