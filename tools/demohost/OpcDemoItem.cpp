/*
 * Computes samples of a simulated item purely from its definition and the time asked for, so no
 * history is stored. Sample first checks for a disturbance, then picks the value by shape: the
 * smooth and stepped numbers go through Evaluate, the others come from the cycle number or the
 * phase within the cycle. Times are converted to seconds since the start of the history before any
 * of this arithmetic.
 */
#include "OpcDemoItem.h"

#include "OpcHdaDefs.h"

#include <cmath>

namespace
{
    const double kTwoPi = 6.283185307179586;

    // The recipes a batch runs, in turn. The strings live for the whole process,
    // so the samples may point at them without handing ownership to anyone.
    BSTR RecipeName(LONGLONG batch)
    {
        static const BSTR names[] = {
            SysAllocString(L"Pale Ale"), SysAllocString(L"Lager"), SysAllocString(L"Stout"),
            SysAllocString(L"Cleaning in place"), SysAllocString(L"Wheat Beer")};
        const LONGLONG count = ARRAYSIZE(names);
        // The remainder takes the sign of the dividend in C++, so count is added to keep the index
        // in range: batch -1 gives -1 + 5 = 4, the last name.
        return names[((batch % count) + count) % count];
    }

    // Five valve positions, visited in an order that looks irregular.
    double StepPosition(LONGLONG cycle)
    {
        static const double positions[] = {0.0, 50.0, 25.0, 100.0, 75.0, 50.0, 0.0, 75.0};
        const LONGLONG count = ARRAYSIZE(positions);
        // Cycle 1 gives index 5, position 50.0; cycle 3 gives 15 + 1 = 16, which wraps to 0,
        // position 0.0.
        return positions[((cycle * 5 + cycle / 3) % count + count) % count];
    }
}

VARTYPE COpcDemoItem::DataType() const
{
    switch (m_definition.shape)
    {
    case Shape::Switch:  return VT_BOOL;
    case Shape::Counter: return VT_I4;
    case Shape::Recipe:  return VT_BSTR;
    default:             return VT_R8;
    }
}

bool COpcDemoItem::IsStepped() const
{
    return m_definition.shape != Shape::Wave && m_definition.shape != Shape::Energy;
}

double COpcDemoItem::Seconds(ULONGLONG time) const
{
    // Seconds since the history began: small numbers keep the phases exact.
    return static_cast<double>(static_cast<LONGLONG>(time - kDemoHistoryStart)) / kDemoTicksPerSecond;
}

LONGLONG COpcDemoItem::CycleIndex(ULONGLONG time) const
{
    // Floor rather than a plain cast, which would round towards zero and put the cycle just before
    // the start into cycle 0 too.
    return static_cast<LONGLONG>(std::floor(Seconds(time) / m_definition.periodSeconds));
}

double COpcDemoItem::Evaluate(ULONGLONG time) const
{
    const Definition& d = m_definition;
    const double s = Seconds(time);
    switch (d.shape)
    {
    case Shape::Wave:
        return d.offset + d.amplitude * std::sin(kTwoPi * s / d.periodSeconds) +
               d.rippleAmplitude * std::sin(kTwoPi * s / d.ripplePeriodSeconds);
    // After one full day at offset 450 the cosine term cancels, leaving 450 * 86400 / 3600 = 10800
    // kWh. The reading can't fall as long as the offset is at least the amplitude.
    case Shape::Energy:
        // Load offset + amplitude·sin(2πs/P) integrated over hours: the meter reading.
        return (d.offset * s + d.amplitude * d.periodSeconds / kTwoPi * (1.0 - std::cos(kTwoPi * s / d.periodSeconds))) /
               3600.0;
    case Shape::Steps:
        return StepPosition(CycleIndex(time));
    default:
        return 0.0;
    }
}

const COpcDemoItem::Disturbance* COpcDemoItem::DisturbanceAt(ULONGLONG time) const
{
    const Disturbance& d = m_definition.disturbance;
    // The time test also keeps the unsigned subtraction below from wrapping.
    if (d.cycleSeconds == 0 || time < kDemoHistoryStart) return nullptr;
    // For a gap from 2400 to 2820 in a 3600-second cycle, 00:45:00 is offset 2700 and inside;
    // 00:47:00 is 2820 and already outside.
    const ULONGLONG offset = ((time - kDemoHistoryStart) / kDemoTicksPerSecond) % d.cycleSeconds;
    return (offset >= d.fromSecond && offset < d.toSecond) ? &d : nullptr;
}

bool COpcDemoItem::Sample(ULONGLONG time, DWORD& quality, VARIANT& value) const
{
    const Disturbance* disturbance = DisturbanceAt(time);
    // Leaves quality and value untouched, so the caller can reuse the same record for the next
    // sample.
    if (disturbance && disturbance->gap) return false;
    quality = OPCHDA_RAW | (disturbance ? disturbance->quality : OPC_QUALITY_GOOD);

    VariantInit(&value);
    value.vt = DataType();
    switch (m_definition.shape)
    {
    case Shape::Switch:
    {
        const double phase = std::fmod(Seconds(time), m_definition.periodSeconds);
        // The offset is the on-fraction here: 0.8 of an 1800-second cycle means 1440 seconds on,
        // then 360 off.
        value.boolVal = (phase < m_definition.offset * m_definition.periodSeconds) ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    }
    case Shape::Counter:
        value.lVal = static_cast<LONG>(CycleIndex(time));
        break;
    case Shape::Recipe:
        value.bstrVal = RecipeName(CycleIndex(time));
        break;
    default:
        // Three decimals, as the instruments deliver them.
        value.dblVal = std::round(Evaluate(time) * 1000.0) / 1000.0;
        break;
    }
    return true;
}
