#pragma once

// Symbolic names of the HRESULTs an OPC HDA client meets: the OPC and OPC
// HDA codes and the COM and RPC codes of activation and calls.

#include <windows.h>

#include <string>

class COpcResultCodes
{
public:
    // "OPC_S_NODATA", or "" for a code without a known name.
    static std::string Name(HRESULT result);
    // "OPC_S_NODATA (0x40041002)", or just the number.
    static std::string Label(HRESULT result);
};
