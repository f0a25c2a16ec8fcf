#pragma once

// The class a stand-in local server registers for the client's process tests:
// it starts under COM like any server but offers none of the OPC interfaces.
#include <windows.h>

// {7E664223-AF4D-4A2D-BB7A-E500DAAD63CF}
static const CLSID CLSID_OpcClientStubServer = {
    0x7e664223, 0xaf4d, 0x4a2d, {0xbb, 0x7a, 0xe5, 0x00, 0xda, 0xad, 0x63, 0xcf}};
