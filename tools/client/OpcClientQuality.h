#pragma once

// OPC HDA quality words in words: the OPC quality (good, uncertain, bad) with
// its substatus and limit, then the OPC HDA flags of the high 16 bits.
//   0x000400C0 -> "good [raw]"
//   0x00040010 -> "bad, sensor failure [raw]"
//   0x00100000 -> "bad [no bound]"

#include <windows.h>

#include <string>

class COpcClientQuality
{
public:
    static std::string Describe(DWORD quality);
    static bool IsGood(DWORD quality) { return (quality & 0xC0) == 0xC0; }

private:
    static std::string Substatus(DWORD quality);
    static std::string Flags(DWORD quality);
};
