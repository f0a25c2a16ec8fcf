#pragma once

// Small value buffers for the aggregate calculation tests: a list of raw
// entries {time, value, quality} turned into a COpcHdaItemValues.

#include "processing/OpcHdaItemValues.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace AggregateBuffers
{
    // 10:00 on some day, and minutes/seconds from it, in 100-ns ticks.
    const LONGLONG T0 = 133000000000000000LL;
    const LONGLONG SECOND = 10000000LL;
    const LONGLONG MINUTE = 60 * SECOND;

    inline LONGLONG At(double minutes) { return T0 + static_cast<LONGLONG>(minutes * MINUTE); }

    const DWORD GOOD = 0xC0;
    const DWORD UNCERTAIN = 0x40;
    const DWORD CLASS80 = 0x80;
    const DWORD BAD = 0x00;

    // A VARIANT owned by the test; cleared on destruction.
    class Value
    {
    public:
        Value() { VariantInit(&m_v); }
        Value(double d) : Value() { m_v.vt = VT_R8; m_v.dblVal = d; }
        Value(const Value& other) : Value() { VariantCopy(&m_v, const_cast<VARIANT*>(&other.m_v)); }
        Value& operator=(const Value& other)
        {
            if (this != &other) VariantCopy(&m_v, const_cast<VARIANT*>(&other.m_v));
            return *this;
        }
        ~Value() { VariantClear(&m_v); }

        static Value Text(const wchar_t* text)
        {
            Value v;
            v.m_v.vt = VT_BSTR;
            v.m_v.bstrVal = SysAllocString(text);
            return v;
        }

        static Value Empty() { return Value(); }

        static Value DoubleArray(std::initializer_list<double> items)
        {
            Value v;
            SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(items.size()));
            LONG index = 0;
            for (double item : items)
            {
                SafeArrayPutElement(array, &index, &item);
                ++index;
            }
            v.m_v.vt = VT_ARRAY | VT_R8;
            v.m_v.parray = array;
            return v;
        }

        const VARIANT& Get() const { return m_v; }
        VARIANT& Get() { return m_v; }

    private:
        VARIANT m_v;
    };

    struct Raw
    {
        LONGLONG time;
        Value value;
        DWORD quality;
    };

    // The entries in order, with the summary current (unsummarized: the buffer as
    // the host bridge delivers it).
    inline std::unique_ptr<COpcHdaItemValues> Make(const std::vector<Raw>& raws, bool summarize = true)
    {
        auto values = std::make_unique<COpcHdaItemValues>(nullptr, static_cast<DWORD>(raws.size()));
        for (const Raw& raw : raws) values->Append(raw.value.Get(), raw.time, raw.quality);
        if (summarize) values->UpdateSummary();
        return values;
    }

    // The raws followed by one more good value at time after: the item's data goes
    // on past the intervals under test, so none of them ends the data.
    inline std::vector<Raw> GoingOn(std::vector<Raw> raws, LONGLONG after)
    {
        raws.push_back({after, 0.0, GOOD});
        return raws;
    }

    inline ULONGLONG Bits(double d)
    {
        ULONGLONG bits;
        memcpy(&bits, &d, sizeof bits);
        return bits;
    }
}
