#pragma once

// The demo historian's plant: a dozen simulated items in a few levels of item
// IDs, and the standard attributes it serves. Host item handles are the
// positions in the table, counted from 1.

#include "OpcDemoItem.h"

class COpcDemoCatalogue
{
public:
    static size_t Count();
    // The item with this host item handle, or null.
    static const COpcDemoItem* Find(DWORD hostItemHandle);

    // Declares the standard attributes with their data types; allowed before
    // the library is initialised.
    static void DeclareAttributes();
    // Declares every item; false when the library took none (not initialised).
    static bool DeclareItems();
};
