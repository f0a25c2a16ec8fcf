// The tick of the subscriptions, in process (--only subscriptions):
//   due       1000 raw advises of 1000 items, each due at the tick: the
//             tick's window reads and the deliveries of every window to a
//             relay that completes them as a server object does, against the
//             100 ms tick (at most half of it)
//   not due   the same 1000 subscriptions on a tick where none is due,
//             against the tick (at most 1 % of it)
#include "OpcBenchHarness.h"
#include "OpcBenchHistorian.h"

#include "historian/OpcHdaHost.h"
#include "historian/OpcHdaSubscription.h"
#include "processing/OpcHdaTime.h"

#include <memory>
#include <vector>

namespace {

const DWORD kSubscriptions = 1000;
const ULONGLONG kSecond = 10000000;
const double kTickSeconds = 0.1;
// 2020-01-01 00:00:00 UTC.
const ULONGLONG kBase = 132223104000000000ull;

ULONGLONG g_now = kBase;

void WINAPI ReadBenchClock(LPSYSTEMTIME now)
{
    FILETIME time = UInt64ToFileTime(g_now);
    FileTimeToSystemTime(&time, now);
}

// Two values a second for every item, computed for the range asked.
class CTickingHost final : public IOpcHdaHost
{
public:
    bool Answers(OpcHdaHostCall call) const override { return call == OpcHdaHostCall::Values; }

    OpcHdaRecord* ReadValues(DWORD, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocator,
                             LONG* countVariable) override
    {
        const ULONGLONG step = kSecond / 2;
        const ULONGLONG first = (start + step - 1) / step * step;
        const LONG count = end > first ? static_cast<LONG>((end - first + step - 1) / step) : 0;
        OpcHdaRecord* records = count > 0 ? allocator(count, countVariable) : nullptr;
        for (LONG i = 0; records != nullptr && i < count; ++i)
        {
            records[i].tag = 0xC0;
            records[i].timestamp = UInt64ToFileTime(first + static_cast<ULONGLONG>(i) * step);
            VariantInit(&records[i].value);
            records[i].value.vt = VT_R8;
            records[i].value.dblVal = static_cast<double>(i);
        }
        return records;
    }
    OpcHdaRecord* ReadAttributes(DWORD, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator, LONG*) override
    {
        return nullptr;
    }
    HRESULT Update(DWORD, DWORD, ULONGLONG, ULONGLONG, const VARIANT*, DWORD) override { return E_NOTIMPL; }
    HRESULT Annotations(DWORD, DWORD, ULONGLONG, ULONGLONG, const OpcHdaAnnotation*, DWORD, OpcHdaAnnotationSink,
                        void*) override
    {
        return E_NOTIMPL;
    }
};

// Completes each window as a server object does and counts it.
class CCountingRelay final : public IOpcMessageCallback
{
public:
    explicit CCountingRelay(COpcHdaHistorian& historian) : m_historian(historian) {}

    STDMETHODIMP QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnMessage(COpcMessage& message) override
    {
        m_historian.CompleteTransaction(message.GetId(), false);
        InterlockedIncrement(&m_delivered);
        return S_OK;
    }

    LONG Delivered() const { return m_delivered; }

private:
    COpcHdaHistorian& m_historian;
    LONG volatile m_delivered = 0;
};

} // namespace

void BenchSubscriptions(std::vector<OpcBenchResult>& results)
{
    CScratchConfig config;
    CTickingHost host;
    COpcHdaHistorian historian(host);
    if (!historian.Start()) return;
    historian.SetClock(&ReadBenchClock);
    CCountingRelay relay(historian);

    g_now = kBase;
    for (DWORD i = 0; i < kSubscriptions; ++i)
    {
        WCHAR name[32];
        swprintf(name, 32, L"Tag%04lu", static_cast<unsigned long>(i));
        COpcHdaItem* item = historian.CreateItem(name, i + 1);
        OpcHdaSubscriptionParameters parameters;
        parameters.start = kBase;
        parameters.end = OPCHDA_TIME_OPEN_END;
        parameters.step = kSecond;
        std::unique_ptr<COpcHdaSubscriptionTransaction> advise(
            new COpcHdaSubscriptionTransaction(OpcHdaTransactionType::AdviseRaw, &relay, i, parameters));
        advise->AddItem(item, i, i + 1);
        historian.QueueTransaction(std::move(advise), false);
    }
    while (historian.GetSubscriptionCount() < kSubscriptions) Sleep(1);

    // Each tick a second later: every subscription has one new window.
    LONG expected = 0;
    const double due = OpcBenchBest(
        10, [&] { g_now += kSecond; expected += kSubscriptions; },
        [&] {
            historian.RunSubscriptionTick();
            while (relay.Delivered() < expected) Sleep(0);
        },
        [] {});
    // The clock stands still: nothing is due.
    const double notDue = OpcBenchBest(
        5, [] { Sleep(5); }, [&] { historian.RunSubscriptionTick(); }, [] {});

    historian.Stop();
    results.push_back({"1000 advises due, of the tick", due, kTickSeconds, 0.5});
    results.push_back({"1000 advises not due, of the tick", notDue, kTickSeconds, 0.01});
}
