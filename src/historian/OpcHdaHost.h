#pragma once

#include "OpcHdaServer.h"

// IOpcHdaHost
//
// The program whose history the historian serves, as the historian sees it:
// the four calls of the public handlers, with their protocols unchanged. The
// historian asks Answers before a call and makes the call only then; a host
// that stops answering meanwhile returns null or E_NOTIMPL. Every call is made
// under the historian lock, so calls never overlap.
enum class OpcHdaHostCall
{
    Values,
    Attributes,
    Update,
    Annotations
};

class IOpcHdaHost
{
public:
    virtual ~IOpcHdaHost() = default;

    virtual bool Answers(OpcHdaHostCall call) const = 0;

    virtual OpcHdaRecord* ReadValues(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                     OpcHdaRecordAllocator allocator, LONG* countVariable) = 0;
    virtual OpcHdaRecord* ReadAttributes(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                         OpcHdaRecordAllocator allocator, LONG* countVariable) = 0;
    virtual HRESULT Update(DWORD hostItemHandle, DWORD editKind, ULONGLONG timestampOrStart, ULONGLONG end,
                           const VARIANT* value, DWORD quality) = 0;
    virtual HRESULT Annotations(DWORD hostItemHandle, DWORD operation, ULONGLONG start, ULONGLONG end,
                                const OpcHdaAnnotation* annotations, DWORD count, OpcHdaAnnotationSink sink,
                                void* readContext) = 0;
};

// A host that answers nothing: what a historian serves before a host is given.
IOpcHdaHost& OpcHdaAbsentHost();

// COpcHdaHandlerHost
//
// A host made of one handler of each kind, the form the exports register; the
// handler slots stay with whoever owns them (Handlers reads them once per call,
// so a handler swapped meanwhile serves the next call).
struct OpcHdaHandlers
{
    OpcHdaValuesHandler values = nullptr;
    OpcHdaAttributesHandler attributes = nullptr;
    OpcHdaUpdateHandler update = nullptr;
    OpcHdaAnnotationHandler annotations = nullptr;
};

class COpcHdaHandlerHost : public IOpcHdaHost
{
public:
    bool Answers(OpcHdaHostCall call) const override;
    OpcHdaRecord* ReadValues(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocator,
                             LONG* countVariable) override;
    OpcHdaRecord* ReadAttributes(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                 OpcHdaRecordAllocator allocator, LONG* countVariable) override;
    HRESULT Update(DWORD hostItemHandle, DWORD editKind, ULONGLONG timestampOrStart, ULONGLONG end,
                   const VARIANT* value, DWORD quality) override;
    HRESULT Annotations(DWORD hostItemHandle, DWORD operation, ULONGLONG start, ULONGLONG end,
                        const OpcHdaAnnotation* annotations, DWORD count, OpcHdaAnnotationSink sink,
                        void* readContext) override;

protected:
    virtual OpcHdaHandlers Handlers() const = 0;
};
