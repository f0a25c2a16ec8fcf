#pragma once

#include "OpcHdaServer.h"

class COpcHdaItem;
class COpcHdaItemValues;
class COpcHdaAttributeValues;

// The host data bridge: one call of the host's handler per item and read, its
// records copied into a fresh container for that read. The caller holds the
// historian lock, so handler calls never overlap, and deletes the container.
// Never null: without a handler, or when the handler delivers nothing usable,
// the container is empty. Memory running out for the container or for any
// record the host delivered throws std::bad_alloc (nothing is left allocated),
// so that no read answers with part of what the host gave.

COpcHdaItemValues* FetchItemValues(COpcHdaItem& item, ULONGLONG start, ULONGLONG end);
COpcHdaAttributeValues* FetchItemAttributes(COpcHdaItem& item, ULONGLONG start, ULONGLONG end);

// The allocator handed to every handler call (one array per call).
OpcHdaRecord* OPCHDA_CALL OpcHdaAllocateRecords(LONG count, LONG* countVariable);
