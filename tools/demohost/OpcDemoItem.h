#pragma once

// One simulated item of the demo historian. Its history is a deterministic
// function of time, so any range can be served at any moment and two reads of
// the same range always agree.

#include <windows.h>
#include <oaidl.h>

// Time base of the demo: FILETIME ticks (100 ns since 1601-01-01 UTC).
const ULONGLONG kDemoTicksPerSecond = 10000000ULL;
// The demo's history begins on 2000-01-01 00:00:00 UTC.
const ULONGLONG kDemoHistoryStart = 125911584000000000ULL;

class COpcDemoItem
{
public:
    // How the value evolves.
    enum class Shape
    {
        Wave,      // offset + amplitude·sin(t/period) + ripple·sin(t/ripple period), VT_R8
        Energy,    // the running integral of a daily load curve, VT_R8, never decreasing
        Switch,    // on for the first part of every cycle, VT_BOOL
        Counter,   // the number of whole cycles since the history began, VT_I4
        Steps,     // one of five positions (0..100 %), a new one every cycle, VT_R8
        Recipe     // the name of the recipe of the current cycle, VT_BSTR
    };

    // A stretch that repeats every cycle: the instrument reports a quality
    // other than good, or nothing at all (a gap in the history).
    struct Disturbance
    {
        ULONGLONG cycleSeconds;  // 0 = the item has no disturbance
        ULONGLONG fromSecond;    // offset of the stretch inside the cycle
        ULONGLONG toSecond;      // first second after the stretch
        bool gap;                // true: no samples; false: samples with quality
        DWORD quality;           // OPC quality byte of the samples in the stretch
    };

    struct Definition
    {
        const WCHAR* itemId;
        Shape shape;
        ULONGLONG samplePeriodSeconds;
        double offset;               // wave offset, base load of a meter, on-fraction of a switch
        double amplitude;
        double periodSeconds;        // wave period, or the cycle of the other shapes
        double rippleAmplitude;
        double ripplePeriodSeconds;
        const WCHAR* description;
        const WCHAR* engineeringUnits;
        double normalMinimum;
        double normalMaximum;
        Disturbance disturbance;
    };

    explicit COpcDemoItem(const Definition& definition) : m_definition(definition) {}

    const WCHAR* ItemId() const { return m_definition.itemId; }
    const Definition& Describe() const { return m_definition; }
    ULONGLONG SamplePeriod() const { return m_definition.samplePeriodSeconds * kDemoTicksPerSecond; }
    VARTYPE DataType() const;
    bool IsStepped() const;

    // The sample at a time of the item's sampling grid: false inside a gap.
    // The value is valid as long as the item exists (strings are shared, not
    // owned by the caller), so it can be handed over without being cleared.
    bool Sample(ULONGLONG time, DWORD& quality, VARIANT& value) const;

private:
    double Seconds(ULONGLONG time) const;
    LONGLONG CycleIndex(ULONGLONG time) const;
    double Evaluate(ULONGLONG time) const;
    const Disturbance* DisturbanceAt(ULONGLONG time) const;

    Definition m_definition;
};
