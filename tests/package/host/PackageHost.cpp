// A small host built from the installed package alone: a flow with 30 s of bad
// quality every five minutes, and a valve position that steps every two
// minutes. Values lie every 10 s and follow from the time alone, so any range
// can be served and a test knows what to expect.
#include "OpcHdaServer.h"
#include "OpcHdaDefs.h"

#include <cmath>

namespace
{
    const ULONGLONG kStep = 10 * 10000000ULL;  // 10 s
    const ULONGLONG kDay = 86400 * 10000000ULL;
    const LONG kMostPerCall = 20000;
    enum : DWORD { kFlow = 1, kValve = 2 };

    ULONGLONG Now()
    {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    }

    FILETIME FileTime(ULONGLONG ticks)
    {
        FILETIME time;
        time.dwLowDateTime = static_cast<DWORD>(ticks);
        time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        return time;
    }

    void Value(DWORD item, ULONGLONG time, OpcHdaRecord& record)
    {
        const ULONGLONG step = time / kStep;
        record.timestamp = FileTime(time);
        VariantInit(&record.value);
        record.value.vt = VT_R8;
        if (item == kFlow)
        {
            const bool bad = step % 30 >= 12 && step % 30 < 15;
            record.tag = OPCHDA_RAW | (bad ? OPC_QUALITY_BAD : OPC_QUALITY_GOOD);
            record.value.dblVal = 50 + 10 * std::sin(static_cast<double>(step % 60) * 6.283185307179586 / 60);
        }
        else
        {
            static const double positions[] = {0, 25, 50, 100};
            record.tag = OPCHDA_RAW | OPC_QUALITY_GOOD;
            record.value.dblVal = positions[(step / 12) % 4];
        }
    }

    OpcHdaRecord* OPCHDA_CALL Values(DWORD item, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocate,
                                     LONG* count)
    {
        // Open ends reach a day back or up to now; one value beyond each end feeds the bounds.
        ULONGLONG from = start < end ? start : end;
        ULONGLONG to = start < end ? end : start;
        if (start == 0 && end == 0)
        {
            to = Now();
            from = to - kDay;
        }
        else if (start == 0 || end == 0)
        {
            const ULONGLONG known = start != 0 ? start : end;
            from = start == 0 ? known - kDay : known;
            to = start == 0 ? known : (Now() > known ? Now() : known);
        }
        from = from / kStep * kStep - kStep;
        to = to / kStep * kStep + kStep;
        LONG wanted = static_cast<LONG>((to - from) / kStep + 1);
        if (wanted > kMostPerCall) wanted = kMostPerCall;
        OpcHdaRecord* records = allocate(wanted, count);
        if (records == nullptr) return nullptr;
        for (LONG i = 0; i < wanted; ++i) Value(item, from + i * kStep, records[i]);
        return records;
    }

    OpcHdaRecord* OPCHDA_CALL Attributes(DWORD item, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator allocate, LONG* count)
    {
        OpcHdaRecord* records = allocate(2, count);
        if (records == nullptr) return nullptr;
        const FILETIME since = FileTime(125911584000000000ULL);  // 2000-01-01
        records[0].tag = OPCHDA_ENG_UNITS;
        records[0].timestamp = since;
        VariantInit(&records[0].value);
        records[0].value.vt = VT_BSTR;
        // The strings stay the host's: the library copies them and never frees them.
        static const BSTR flowUnits = SysAllocString(L"m3/h");
        static const BSTR valveUnits = SysAllocString(L"%");
        records[0].value.bstrVal = item == kFlow ? flowUnits : valveUnits;
        records[1].tag = OPCHDA_STEPPED;
        records[1].timestamp = since;
        VariantInit(&records[1].value);
        records[1].value.vt = VT_BOOL;
        records[1].value.boolVal = item == kValve ? VARIANT_TRUE : VARIANT_FALSE;
        return records;
    }
}

int main()
{
    if (const int failed = OpcHdaInitialize()) return failed;  // the configuration file names what is wrong
    OpcHdaCreateAttribute(OPCHDA_ITEMID, VT_BSTR, OPCHDA_ATTRNAME_ITEMID, L"Item ID");
    OpcHdaCreateAttribute(OPCHDA_ENG_UNITS, VT_BSTR, OPCHDA_ATTRNAME_ENG_UNITS, L"Units");
    OpcHdaCreateAttribute(OPCHDA_STEPPED, VT_BOOL, OPCHDA_ATTRNAME_STEPPED, L"Stepped");
    OpcHdaRegisterValuesHandler(Values);
    OpcHdaRegisterAttributesHandler(Attributes);
    if (!OpcHdaCreateItem(L"Line1_Flow", kFlow) || !OpcHdaCreateItem(L"Line1_Valve", kValve)) return 1;
    return OpcHdaStart();  // -regserver, -unregserver, or serve until the last client leaves
}
