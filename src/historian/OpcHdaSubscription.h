#pragma once

#include "historian/OpcHdaReadTransaction.h"

#include <memory>
#include <vector>

// True for the four kinds that live on as subscriptions (advise, playback).
bool IsSubscriptionType(DWORD code);

// What a subscription request asks for, in absolute times and tick counts.
struct OpcHdaSubscriptionParameters
{
    // The first window's start.
    ULONGLONG start = 0;
    // Playback: the requested end. Advise: open (OPCHDA_TIME_OPEN_END).
    ULONGLONG end = 0;
    // The grid of the windows: the update interval of a raw advise, the
    // update duration of a raw playback, the resample interval of the
    // processed kinds.
    ULONGLONG step = 0;
    // Processed kinds: resample intervals per callback, 1 to 10000, and the
    // most a backlog callback may carry (10000, or fewer where a reply of
    // that many would be too large).
    DWORD intervalsPerWindow = 1;
    DWORD maxIntervalsPerWindow = 10000;
    // Playback: the least time between two callbacks (0: every tick).
    ULONGLONG updateInterval = 0;
    // Raw playback: values per item and callback (0: the read's cap).
    DWORD numValues = 0;
};

// COpcHdaSubscriptionSchedule
//
// Where a subscription's windows are cut. Windows follow one another without
// gap or overlap ([start, end), each the previous one's end onwards) and end
// on the subscription's grid; a window is never cut past now, so data are
// read only once real time has passed them.
// - Raw advise: every grid point now has passed (the backlog of a start in
//   the past at once), then one window per update interval.
// - Processed advise: whole multiples of its intervals per callback, at most
//   10000 intervals each, as soon as that many are complete.
// - Raw playback: one update duration per callback, every update interval,
//   up to the requested end; processed playback the same in steps of its
//   intervals per callback.
// A raw subscription whose items were cut by the value limit ("lagging") is
// due again with the same window end, so that they catch up.
class COpcHdaSubscriptionSchedule
{
public:
    COpcHdaSubscriptionSchedule(OpcHdaTransactionType type, const OpcHdaSubscriptionParameters& parameters);

    // The end of the window due now (its start is Covered()); false when
    // nothing is due.
    bool NextWindowEnd(ULONGLONG now, bool lagging, ULONGLONG& end) const;

    // After a window up to end was read at now; lagging: some item still has
    // values before end.
    void Advance(ULONGLONG end, ULONGLONG now, bool lagging);

    // Everything read up to here (the next window's start).
    ULONGLONG Covered() const { return m_covered; }

    // A playback that delivered its last window.
    bool IsFinished() const { return m_finished; }

    bool IsPlayback() const;
    bool IsRaw() const;

private:
    ULONGLONG RawAdviseEnd(ULONGLONG now) const;
    bool ProcessedAdviseEnd(ULONGLONG now, ULONGLONG& end) const;
    ULONGLONG PlaybackEnd(ULONGLONG span) const;

    OpcHdaTransactionType m_type;
    OpcHdaSubscriptionParameters m_parameters;
    ULONGLONG m_covered;
    ULONGLONG m_lastRead;
    bool m_read;
    bool m_finished;
};

// COpcHdaRawWindowTransaction
//
// One window of a raw subscription: each item read from where it stands
// (the time of its last delivered value, skipping the values at that time it
// delivered already) to the window's end, at most the value limit. Its
// entries are the subscription's enabled ones, in order.
class COpcHdaRawWindowTransaction final : public COpcHdaReadTransaction
{
public:
    COpcHdaRawWindowTransaction(const COpcHdaTransaction& subscription, ULONGLONG start, ULONGLONG end,
                                DWORD valueLimit, bool playback);

    // Throws std::bad_alloc.
    void AddEntry(COpcHdaItem* item, OPCHANDLE clientHandle, DWORD entry, ULONGLONG from, DWORD skip);

    // The subscription's entry of window entry index.
    DWORD EntryOf(DWORD index) const { return m_entries[index].entry; }

    // True when the item was cut by the value limit before the window's end.
    bool WasCut(DWORD index) const { return m_entries[index].cut; }

protected:
    HRESULT ExecuteItem(COpcHdaHistorian& historian, DWORD index) override;

private:
    struct CEntry
    {
        DWORD entry;
        ULONGLONG from;
        DWORD skip;
        bool cut;
    };

    DWORD m_valueLimit;
    bool m_playback;
    std::vector<CEntry> m_entries;
    DWORD m_entriesVersion = 0;
};

// COpcHdaSubscriptionTransaction
//
// An advise or playback request. The server object queues it like any
// request; the message thread moves it into the historian's subscription
// map, where it stays until it is cancelled, its playback ends or the
// historian stops. It is never delivered itself: the tick cuts windows from
// it (COpcHdaRawWindowTransaction, or a processed read over the window), each
// a message with its id, kind, relay and client transaction id, and moves on
// once a window was read.
class COpcHdaSubscriptionTransaction final : public COpcHdaTransaction
{
public:
    COpcHdaSubscriptionTransaction(OpcHdaTransactionType type, IOpcMessageCallback* callback,
                                   DWORD clientTransactionId, const OpcHdaSubscriptionParameters& parameters);

    // An item of the request, with the server handle it was named by and its
    // aggregate (processed kinds); throws std::bad_alloc.
    void AddItem(COpcHdaItem* item, OPCHANDLE clientHandle, OPCHANDLE serverHandle, DWORD aggregate = 0);

    // The window due now, or null. Throws std::bad_alloc.
    std::unique_ptr<COpcHdaReadTransaction> CutWindow(ULONGLONG now) const;

    // Moves on past a window cut from this subscription and read at now.
    void Advance(const COpcHdaReadTransaction& window, ULONGLONG now);

    bool IsFinished() const { return m_schedule.IsFinished(); }

    // Entries named by the released server handle are read no more; true
    // when there was one.
    bool DisableEntries(OPCHANDLE serverHandle);

    // Entries still read.
    DWORD GetEnabledCount() const;

    // Changes whenever entries are disabled: a window cut before the change
    // is read again rather than delivered.
    DWORD GetEntriesVersion() const { return m_entriesVersion; }

    const COpcHdaSubscriptionSchedule& GetSchedule() const { return m_schedule; }
    const OpcHdaSubscriptionParameters& GetParameters() const { return m_parameters; }

    // Never delivered: its windows are.
    HRESULT Deliver(IOPCHDA_DataCallback&) override { return E_UNEXPECTED; }

protected:
    HRESULT ExecuteItem(COpcHdaHistorian&, DWORD) override { return E_UNEXPECTED; }

private:
    struct CEntry
    {
        OPCHANDLE serverHandle;
        DWORD aggregate;
        ULONGLONG from;  // raw: where the item's next read starts
        DWORD skip;      // raw: values at from delivered already
        bool lagging;    // raw: cut by the value limit in the last window
        bool enabled;
    };

    std::unique_ptr<COpcHdaReadTransaction> CutRawWindow(ULONGLONG end) const;
    std::unique_ptr<COpcHdaReadTransaction> CutProcessedWindow(ULONGLONG end) const;
    void AdvanceRawEntries(const COpcHdaRawWindowTransaction& window);
    bool AnyLagging() const;

    OpcHdaSubscriptionParameters m_parameters;
    COpcHdaSubscriptionSchedule m_schedule;
    std::vector<CEntry> m_entries;
    DWORD m_entriesVersion = 0;
};
