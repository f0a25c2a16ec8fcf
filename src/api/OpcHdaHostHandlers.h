#pragma once

#include "OpcHdaServer.h"

class IOpcHdaHost;

// The host's handler slots, process-wide. Each slot is one machine word,
// replaced whole by the registration exports; a reader takes the pointer once
// per call and uses that copy, so a handler swapped meanwhile serves the next
// call.

OpcHdaValuesHandler GetValuesHandler();
OpcHdaAttributesHandler GetAttributesHandler();
OpcHdaUpdateHandler GetUpdateHandler();
OpcHdaAnnotationHandler GetAnnotationHandler();

void SetValuesHandler(OpcHdaValuesHandler handler);
void SetAttributesHandler(OpcHdaAttributesHandler handler);
void SetUpdateHandler(OpcHdaUpdateHandler handler);
void SetAnnotationHandler(OpcHdaAnnotationHandler handler);

// The host made of these slots, which the exports give the historian.
IOpcHdaHost& RegisteredHost();

// Processed fixed mode; the flag itself lives with the processed-read driver.
bool IsProcessedFixedMode();
void SetProcessedFixedMode(int flag);
