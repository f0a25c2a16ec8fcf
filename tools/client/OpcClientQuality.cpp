/*
 * Puts an OPC HDA quality word into words. Describe names the major quality, then adds the
 * substatus and limit after a comma and the HDA flags in brackets, leaving out whichever is empty.
 * Bits the tables do not name are printed in hex, so no set bit of the substatus or the high half
 * goes unnoticed.
 */
#include "OpcClientQuality.h"

#include "OpcClientText.h"
#include "OpcHdaDefs.h"

namespace
{
    // The tables use value in two ways: kSubstatus and kLimits are compared for equality, kFlags
    // is tested bit by bit.
    struct Word
    {
        DWORD value;
        const char* text;
    };

    // The values include the major quality bits, since the same substatus bits differ in meaning
    // between qualities: 0x14 is the last known value under bad, 0x54 is units exceeded under
    // uncertain.
    const Word kSubstatus[] = {
        {OPC_QUALITY_CONFIG_ERROR, "configuration error"},
        {OPC_QUALITY_NOT_CONNECTED, "not connected"},
        {OPC_QUALITY_DEVICE_FAILURE, "device failure"},
        {OPC_QUALITY_SENSOR_FAILURE, "sensor failure"},
        {OPC_QUALITY_LAST_KNOWN, "last known value"},
        {OPC_QUALITY_COMM_FAILURE, "communication failure"},
        {OPC_QUALITY_OUT_OF_SERVICE, "out of service"},
        {OPC_QUALITY_WAITING_FOR_INITIAL_DATA, "waiting for initial data"},
        {OPC_QUALITY_LAST_USABLE, "last usable value"},
        {OPC_QUALITY_SENSOR_CAL, "sensor not accurate"},
        {OPC_QUALITY_EGU_EXCEEDED, "units exceeded"},
        {OPC_QUALITY_SUB_NORMAL, "sub-normal"},
        {OPC_QUALITY_LOCAL_OVERRIDE, "local override"},
    };

    // Low is 1, high 2 and constant 3, so a bit test would report constant as all three. No limit,
    // 0, has no row and adds no text.
    const Word kLimits[] = {{OPC_LIMIT_LOW, "low limited"}, {OPC_LIMIT_HIGH, "high limited"}, {OPC_LIMIT_CONST, "constant"}};

    const Word kFlags[] = {
        {OPCHDA_EXTRADATA, "extra data"},   {OPCHDA_INTERPOLATED, "interpolated"}, {OPCHDA_RAW, "raw"},
        {OPCHDA_CALCULATED, "calculated"},  {OPCHDA_NOBOUND, "no bound"},         {OPCHDA_NODATA, "no data"},
        {OPCHDA_DATALOST, "data lost"},     {OPCHDA_CONVERSION, "conversion"},     {OPCHDA_PARTIAL, "partial"},
    };
}

// 0x00040054 gives "uncertain" from 0x40, "units exceeded" from 0x54 and the flag 0x00040000,
// hence "uncertain, units exceeded [raw]".
std::string COpcClientQuality::Describe(DWORD quality)
{
    const DWORD q = quality & OPC_QUALITY_MASK;
    // Two bits allow four values; the fourth, 0x80, is no defined quality.
    std::string text = (q == OPC_QUALITY_GOOD) ? "good" : (q == OPC_QUALITY_UNCERTAIN) ? "uncertain"
                                                        : (q == OPC_QUALITY_BAD)       ? "bad"
                                                                                       : "invalid quality";
    const std::string substatus = Substatus(quality);
    if (!substatus.empty()) text += ", " + substatus;
    const std::string flags = Flags(quality);
    if (!flags.empty()) text += " [" + flags + "]";
    return text;
}

std::string COpcClientQuality::Substatus(DWORD quality)
{
    std::string text;
    const DWORD status = quality & OPC_STATUS_MASK;
    // Plain good, uncertain and bad have no substatus bits and skip this.
    if ((status & ~OPC_QUALITY_MASK) != 0)
    {
        // The hex form is the default; a matching row replaces it.
        text = "substatus " + COpcClientText::Hex(status);
        for (const Word& word : kSubstatus)
            if (word.value == status) text = word.text;
    }
    for (const Word& word : kLimits)
        if (word.value == (quality & OPC_LIMIT_MASK)) text += (text.empty() ? "" : ", ") + std::string(word.text);
    // Bits 8-15 carry nothing in OPC HDA; show them rather than hide them.
    if ((quality & 0x0000FF00) != 0) text += (text.empty() ? "" : ", ") + std::string("vendor bits ") + COpcClientText::Hex(quality & 0xFF00);
    return text;
}

std::string COpcClientQuality::Flags(DWORD quality)
{
    std::string text;
    // Collects the bits that have a name, so a row added to kFlags drops out of the unknown bits
    // by itself.
    DWORD known = 0;
    for (const Word& word : kFlags)
    {
        known |= word.value;
        if (quality & word.value) text += (text.empty() ? "" : ", ") + std::string(word.text);
    }
    // The low 16 bits are masked off because Describe and Substatus cover them.
    const DWORD unknown = quality & 0xFFFF0000 & ~known;
    if (unknown != 0) text += (text.empty() ? "" : ", ") + std::string("flags ") + COpcClientText::Hex(unknown);
    return text;
}
