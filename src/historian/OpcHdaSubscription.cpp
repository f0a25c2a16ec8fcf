#include "historian/OpcHdaSubscription.h"

#include "historian/OpcHdaHistorian.h"
#include "processing/OpcHdaTime.h"

#include "OpcHdaDefs.h"

#include <algorithm>

bool IsSubscriptionType(DWORD code)
{
    switch (static_cast<OpcHdaTransactionType>(code))
    {
    case OpcHdaTransactionType::AdviseRaw:
    case OpcHdaTransactionType::ReadRawWithUpdate:
    case OpcHdaTransactionType::AdviseProcessed:
    case OpcHdaTransactionType::ReadProcessedWithUpdate:
        return true;
    default:
        return false;
    }
}

// ---- schedule ---------------------------------------------------------------------------

COpcHdaSubscriptionSchedule::COpcHdaSubscriptionSchedule(OpcHdaTransactionType type,
                                                         const OpcHdaSubscriptionParameters& parameters)
    : m_type(type),
      m_parameters(parameters),
      m_covered(parameters.start),
      m_lastRead(0),
      m_read(false),
      m_finished(false)
{
    if (m_parameters.step == 0) m_parameters.step = 1;
    m_parameters.maxIntervalsPerWindow = std::min<DWORD>(std::max<DWORD>(m_parameters.maxIntervalsPerWindow, 1),
                                                         COpcHdaHistorian::MAX_RETURN_VALUES);
    m_parameters.intervalsPerWindow = std::min<DWORD>(std::max<DWORD>(m_parameters.intervalsPerWindow, 1),
                                                      m_parameters.maxIntervalsPerWindow);
}

bool COpcHdaSubscriptionSchedule::IsPlayback() const
{
    return m_type == OpcHdaTransactionType::ReadRawWithUpdate ||
           m_type == OpcHdaTransactionType::ReadProcessedWithUpdate;
}

bool COpcHdaSubscriptionSchedule::IsRaw() const
{
    return m_type == OpcHdaTransactionType::AdviseRaw || m_type == OpcHdaTransactionType::ReadRawWithUpdate;
}

ULONGLONG COpcHdaSubscriptionSchedule::RawAdviseEnd(ULONGLONG now) const
{
    // The last grid point real time has passed: all of the backlog at once.
    if (now < m_parameters.start) return m_covered;
    const ULONGLONG step = m_parameters.step;
    const ULONGLONG grid = m_parameters.start + (now - m_parameters.start) / step * step;
    return std::max(grid, m_covered);
}

bool COpcHdaSubscriptionSchedule::ProcessedAdviseEnd(ULONGLONG now, ULONGLONG& end) const
{
    if (now < m_covered) return false;
    const ULONGLONG step = m_parameters.step;
    const ULONGLONG perWindow = m_parameters.intervalsPerWindow;
    // Whole callbacks' worth of complete intervals, at most the most one callback carries.
    const ULONGLONG complete = (now - m_covered) / step;
    const ULONGLONG windows = std::min<ULONGLONG>(complete / perWindow, m_parameters.maxIntervalsPerWindow / perWindow);
    if (windows == 0) return false;
    end = m_covered + windows * perWindow * step;
    return true;
}

ULONGLONG COpcHdaSubscriptionSchedule::PlaybackEnd(ULONGLONG span) const
{
    const ULONGLONG left = m_parameters.end > m_covered ? m_parameters.end - m_covered : 0;
    return m_covered + std::min(span, left);
}

bool COpcHdaSubscriptionSchedule::NextWindowEnd(ULONGLONG now, bool lagging, ULONGLONG& end) const
{
    if (m_finished) return false;
    switch (m_type)
    {
    case OpcHdaTransactionType::AdviseRaw:
        end = RawAdviseEnd(now);
        return end > m_covered || lagging;

    case OpcHdaTransactionType::AdviseProcessed:
        return ProcessedAdviseEnd(now, end);

    default:
        break;
    }

    // Playback: not before the update interval has passed since the last read.
    if (m_read && (now < m_lastRead || now - m_lastRead < m_parameters.updateInterval)) return false;
    ULONGLONG span = m_parameters.step;
    if (!IsRaw())
    {
        // step x intervals, saturated: the end cuts it anyway.
        const ULONGLONG perWindow = m_parameters.intervalsPerWindow;
        span = span > ~0ull / perWindow ? ~0ull : span * perWindow;
    }
    end = PlaybackEnd(span);
    // A window whose end real time has not reached yet waits for it; raw
    // items cut by the limit catch up meanwhile.
    if (end > now)
    {
        if (!IsRaw()) return false;
        end = m_covered;
    }
    // An empty range still gets its one callback.
    return end > m_covered || lagging || (!m_read && m_covered >= m_parameters.end);
}

void COpcHdaSubscriptionSchedule::Advance(ULONGLONG end, ULONGLONG now, bool lagging)
{
    m_covered = end;
    m_lastRead = now;
    m_read = true;
    m_finished = IsPlayback() && end >= m_parameters.end && !lagging;
}

// ---- raw window ----------------------------------------------------------------------------

COpcHdaRawWindowTransaction::COpcHdaRawWindowTransaction(const COpcHdaTransaction& subscription, ULONGLONG start,
                                                         ULONGLONG end, DWORD valueLimit, bool playback)
    : COpcHdaReadTransaction(ContinuationOf{subscription}), m_valueLimit(valueLimit), m_playback(playback)
{
    SetRange(start, end);
}

void COpcHdaRawWindowTransaction::AddEntry(COpcHdaItem* item, OPCHANDLE clientHandle, DWORD entry, ULONGLONG from,
                                           DWORD skip)
{
    OpcReserveOneMore(m_entries);
    COpcHdaTransaction::AddItem(item, clientHandle);
    m_entries.push_back(CEntry{entry, from, skip, false});
}

HRESULT COpcHdaRawWindowTransaction::ExecuteItem(COpcHdaHistorian& historian, DWORD index)
{
    CEntry& entry = m_entries[index];
    entry.cut = false;
    // An item that delivered everything up to the window's end already.
    if (entry.from >= GetEnd()) return OPC_S_NODATA;

    OPCHDA_ITEM& result = ResultAt(index);
    const HRESULT code = Share().ReadWindow(m_valueLimit, result, entry.cut, [&](DWORD limit) {
        return historian.ReadRaw(entry.from, GetEnd(), limit, false, entry.skip, GetItem(index), result);
    });
    // The next window goes on from the last value; a playback goes on by
    // itself without telling the client.
    if (code == OPC_S_MOREDATA && (!entry.cut || m_playback)) return S_OK;
    return code;
}

// ---- subscription ----------------------------------------------------------------------------

COpcHdaSubscriptionTransaction::COpcHdaSubscriptionTransaction(OpcHdaTransactionType type,
                                                               IOpcMessageCallback* callback,
                                                               DWORD clientTransactionId,
                                                               const OpcHdaSubscriptionParameters& parameters)
    : COpcHdaTransaction(type, callback, clientTransactionId),
      m_parameters(parameters),
      m_schedule(type, parameters)
{
    SetRange(parameters.start, parameters.end);
}

void COpcHdaSubscriptionTransaction::AddItem(COpcHdaItem* item, OPCHANDLE clientHandle, OPCHANDLE serverHandle,
                                             DWORD aggregate)
{
    OpcReserveOneMore(m_entries);
    COpcHdaTransaction::AddItem(item, clientHandle);
    m_entries.push_back(CEntry{serverHandle, aggregate, m_parameters.start, 0, false, true});
}

bool COpcHdaSubscriptionTransaction::AnyLagging() const
{
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [](const CEntry& entry) { return entry.enabled && entry.lagging; });
}

DWORD COpcHdaSubscriptionTransaction::GetEnabledCount() const
{
    return static_cast<DWORD>(
        std::count_if(m_entries.begin(), m_entries.end(), [](const CEntry& entry) { return entry.enabled; }));
}

bool COpcHdaSubscriptionTransaction::DisableEntries(OPCHANDLE serverHandle)
{
    bool found = false;
    for (CEntry& entry : m_entries)
    {
        if (!entry.enabled || entry.serverHandle != serverHandle) continue;
        entry.enabled = false;
        entry.lagging = false;
        found = true;
    }
    if (found) ++m_entriesVersion;
    return found;
}

std::unique_ptr<COpcHdaReadTransaction> COpcHdaSubscriptionTransaction::CutWindow(ULONGLONG now) const
{
    // A subscription whose every item was released waits for its cancel.
    if (GetEnabledCount() == 0) return nullptr;
    ULONGLONG end = 0;
    if (!m_schedule.NextWindowEnd(now, AnyLagging(), end)) return nullptr;
    return m_schedule.IsRaw() ? CutRawWindow(end) : CutProcessedWindow(end);
}

std::unique_ptr<COpcHdaReadTransaction> COpcHdaSubscriptionTransaction::CutRawWindow(ULONGLONG end) const
{
    const DWORD cap = COpcHdaHistorian::MAX_RETURN_VALUES;
    const DWORD limit = (m_parameters.numValues == 0 || m_parameters.numValues > cap) ? cap : m_parameters.numValues;
    std::unique_ptr<COpcHdaRawWindowTransaction> window(
        new COpcHdaRawWindowTransaction(*this, m_schedule.Covered(), end, limit, m_schedule.IsPlayback()));
    for (DWORD e = 0; e < m_entries.size(); ++e)
    {
        const CEntry& entry = m_entries[e];
        if (entry.enabled) window->AddEntry(GetItem(e), GetClientHandle(e), e, entry.from, entry.skip);
    }
    return window;
}

std::unique_ptr<COpcHdaReadTransaction> COpcHdaSubscriptionTransaction::CutProcessedWindow(ULONGLONG end) const
{
    std::unique_ptr<COpcHdaProcessedReadTransaction> window(new COpcHdaProcessedReadTransaction(
        *this, m_schedule.Covered(), end, static_cast<LONGLONG>(m_parameters.step)));
    for (DWORD e = 0; e < m_entries.size(); ++e)
    {
        const CEntry& entry = m_entries[e];
        if (entry.enabled) window->AddItem(GetItem(e), GetClientHandle(e), entry.aggregate);
    }
    return window;
}

void COpcHdaSubscriptionTransaction::AdvanceRawEntries(const COpcHdaRawWindowTransaction& window)
{
    const ULONGLONG end = window.GetEnd();
    for (DWORD i = 0; i < window.GetItemCount(); ++i)
    {
        CEntry& entry = m_entries[window.EntryOf(i)];
        entry.lagging = window.WasCut(i);
        if (!entry.lagging)
        {
            // Everything before the end was delivered (or failed, as the code told the client).
            entry.from = std::max(entry.from, end);
            entry.skip = 0;
            continue;
        }
        // Go on after the last value: skip the values of its timestamp the
        // client has, so a run of equal timestamps is neither cut nor repeated.
        const OPCHDA_ITEM& result = window.GetResults()[i];
        if (result.dwCount == 0) continue;
        const ULONGLONG last = FileTimeToUInt64(result.pftTimeStamps[result.dwCount - 1]);
        DWORD atLast = 0;
        while (atLast < result.dwCount &&
               FileTimeToUInt64(result.pftTimeStamps[result.dwCount - 1 - atLast]) == last)
            ++atLast;
        if (last == entry.from)
        {
            entry.skip += atLast;
        }
        else
        {
            entry.from = last;
            entry.skip = atLast;
        }
    }
}

void COpcHdaSubscriptionTransaction::Advance(const COpcHdaReadTransaction& window, ULONGLONG now)
{
    if (m_schedule.IsRaw()) AdvanceRawEntries(static_cast<const COpcHdaRawWindowTransaction&>(window));
    m_schedule.Advance(window.GetEnd(), now, AnyLagging());
}
