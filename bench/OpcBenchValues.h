/*
 * Copies host records in their given order into a newly owned item-values buffer, and releases the
 * arrays held by one read result.
 */
#pragma once

#include "processing/OpcHdaItemValues.h"
#include "OpcHdaServer.h"

#include <cstring>
#include <memory>
#include <vector>

// What the values bridge does with the host's answer.
inline std::unique_ptr<COpcHdaItemValues> Fill(const std::vector<OpcHdaRecord>& records)
{
    std::unique_ptr<COpcHdaItemValues> values(new COpcHdaItemValues(nullptr, static_cast<DWORD>(records.size())));
    for (const OpcHdaRecord& r : records) values->Append(r.value, r.timestamp, r.tag);
    return values;
}

inline void FreeItem(OPCHDA_ITEM& item)
{
    // Each VARIANT may own a string, so it is cleared before its array goes; the closing memset
    // makes a second call harmless.
    for (DWORD i = 0; i < item.dwCount; ++i) VariantClear(&item.pvDataValues[i]);
    CoTaskMemFree(item.pftTimeStamps);
    CoTaskMemFree(item.pdwQualities);
    CoTaskMemFree(item.pvDataValues);
    memset(&item, 0, sizeof(item));
}
