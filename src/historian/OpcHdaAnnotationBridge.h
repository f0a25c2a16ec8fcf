#pragma once

#include "historian/OpcHdaAnnotationRecord.h"

#include <windows.h>

#include <vector>

class IOpcHdaHost;

// The host's annotation handler, when it registered one: the library passes
// it every insert and asks it on every read, and its answer is the truth.
// Each call is made under the historian lock, like every handler call.

bool HostKeepsAnnotations(const IOpcHdaHost& host);

// The values of one insert for the item, all stamped alike; the handler's
// HRESULT, or E_NOTIMPL when no handler is registered.
HRESULT PassAnnotationsToHost(IOpcHdaHost& host, DWORD hostHandle, const std::vector<OpcHdaAnnotationRecord>& records);

// The host's annotations of the item stamped within [lo, hi], in time order
// (equal times in the order the host gave them). The handler's failure,
// OPC_E_MAXEXCEEDED when it hands over more annotations, or longer texts,
// than the store's bounds allow, or E_NOTIMPL without a handler. Throws
// std::bad_alloc.
HRESULT FetchHostAnnotations(IOpcHdaHost& host, DWORD hostHandle, ULONGLONG lo, ULONGLONG hi,
                             std::vector<OpcHdaAnnotationRecord>& records);
