#pragma once

// Random host values for the model tests: a seeded generator, values of a few
// VARIANT types (strings included) that a test can build, read back, compare
// and print, and quality words of every class.

#include <oleauto.h>

#include "OpcHdaDefs.h"

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace RandomSamples
{

class Random
{
public:
    explicit Random(unsigned seed) : m_engine(seed) {}

    DWORD Below(DWORD n) { return n == 0 ? 0 : static_cast<DWORD>(m_engine() % n); }
    bool Chance(DWORD percent) { return Below(100) < percent; }
    template <class T, size_t N>
    const T& Of(const T (&choices)[N])
    {
        return choices[Below(N)];
    }

private:
    std::mt19937 m_engine;
};

// The seed named by an environment variable, else the default: a failure's
// printed seed replays the run.
inline unsigned SeedFrom(const char* variable, unsigned fallback)
{
    const char* text = std::getenv(variable);
    return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 0)) : fallback;
}

// A host value the test can describe, build and compare.
struct Sample
{
    VARTYPE vt = VT_EMPTY;
    double number = 0.0;  // VT_R8, VT_I4, and VT_BOOL as 1 (true) or 0
    std::wstring text;    // VT_BSTR

    static Sample Real(double value)
    {
        Sample s;
        s.vt = VT_R8;
        s.number = value;
        return s;
    }

    // A new VARIANT for the sample; the caller clears it.
    VARIANT Make() const
    {
        VARIANT v;
        ::VariantInit(&v);
        v.vt = vt;
        switch (vt)
        {
        case VT_R8: v.dblVal = number; break;
        case VT_I4: v.lVal = static_cast<LONG>(number); break;
        case VT_BOOL: v.boolVal = number != 0.0 ? VARIANT_TRUE : VARIANT_FALSE; break;
        case VT_BSTR: v.bstrVal = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); break;
        default: v.vt = VT_EMPTY; break;
        }
        return v;
    }

    // The sample a result value holds; false for a value no sample makes.
    static bool From(const VARIANT& v, Sample& s)
    {
        s = Sample{};
        s.vt = v.vt;
        switch (v.vt)
        {
        case VT_R8: s.number = v.dblVal; return true;
        case VT_I4: s.number = v.lVal; return true;
        case VT_BOOL:
            s.number = v.boolVal == VARIANT_TRUE ? 1.0 : 0.0;
            return v.boolVal == VARIANT_TRUE || v.boolVal == VARIANT_FALSE;
        case VT_BSTR:
            if (v.bstrVal == nullptr) return false;
            s.text.assign(v.bstrVal, ::SysStringLen(v.bstrVal));
            return true;
        case VT_EMPTY: return true;
        default: return false;
        }
    }

    bool operator==(const Sample& other) const
    {
        return vt == other.vt && number == other.number && text == other.text;
    }

    std::string Describe() const
    {
        std::ostringstream out;
        switch (vt)
        {
        case VT_R8: out << number; break;
        case VT_I4: out << "i" << number; break;
        case VT_BOOL: out << (number != 0.0 ? "true" : "false"); break;
        case VT_BSTR: out << '"' << std::string(text.begin(), text.end()) << '"'; break;
        default: out << "empty"; break;
        }
        return out.str();
    }
};

// Good (also with a sub-status), bad, uncertain and the class that is neither,
// with and without the raw flag.
const DWORD QUALITIES[] = {
    OPC_QUALITY_GOOD, OPCHDA_RAW | OPC_QUALITY_GOOD, 0xD8,
    0x00, 0x04, OPCHDA_RAW | 0x18,
    0x40, 0x58, OPCHDA_RAW | 0x54,
    0x80,
};

inline bool IsGood(DWORD quality)
{
    return (quality & 0xC0) == 0xC0;
}

// Reals in quarters, integers, booleans, short strings (also empty) and empty values.
inline Sample RandomSample(Random& random)
{
    Sample s;
    static const VARTYPE types[] = {VT_R8, VT_R8, VT_I4, VT_BOOL, VT_BSTR, VT_BSTR, VT_EMPTY};
    s.vt = random.Of(types);
    const double number = static_cast<double>(static_cast<LONG>(random.Below(2001)) - 1000) / 4.0;
    if (s.vt == VT_R8) s.number = number;
    if (s.vt == VT_I4) s.number = static_cast<LONG>(number);
    if (s.vt == VT_BOOL) s.number = random.Chance(50) ? 1.0 : 0.0;
    if (s.vt == VT_BSTR)
    {
        const DWORD length = random.Below(6);
        for (DWORD i = 0; i < length; ++i) s.text += static_cast<wchar_t>(L'a' + random.Below(26));
    }
    return s;
}

// One answered value of a read, and a whole answer, as the model tests compare
// them; TTime is the time type of the read under test.
template <class TTime>
struct AnswerRow
{
    TTime time;
    DWORD quality;
    Sample value;
};

template <class TTime>
struct ModelAnswer
{
    HRESULT hr;
    std::vector<AnswerRow<TTime>> rows;
};

// Same result code, and the same time, quality and value in every row.
template <class TTime>
bool SameAnswer(const ModelAnswer<TTime>& a, const ModelAnswer<TTime>& b)
{
    if (a.hr != b.hr || a.rows.size() != b.rows.size()) return false;
    for (size_t i = 0; i < a.rows.size(); ++i)
    {
        const AnswerRow<TTime>& x = a.rows[i];
        const AnswerRow<TTime>& y = b.rows[i];
        if (x.time != y.time || x.quality != y.quality || !(x.value == y.value)) return false;
    }
    return true;
}

} // namespace RandomSamples
