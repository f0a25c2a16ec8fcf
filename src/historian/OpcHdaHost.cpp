/*
 * Forwards each host call to a function pointer, and supplies a host with none for use when no
 * other is set. Each call takes a fresh copy of the handler set from the derived class's Handlers,
 * picks one slot and passes its arguments through unchanged. Nothing is kept between calls, so a
 * true Answers does not guarantee that the slot is still filled later.
 */
#include "historian/OpcHdaHost.h"

namespace
{
    class COpcHdaNoHandlers : public COpcHdaHandlerHost
    {
    protected:
        OpcHdaHandlers Handlers() const override { return OpcHdaHandlers(); }
    };
}

IOpcHdaHost& OpcHdaAbsentHost()
{
    // Built on the first call and shared by later ones, so the reference outlives the call and
    // callers must not delete it.
    static COpcHdaNoHandlers host;
    return host;
}

bool COpcHdaHandlerHost::Answers(OpcHdaHostCall call) const
{
    const OpcHdaHandlers handlers = Handlers();
    switch (call)
    {
    case OpcHdaHostCall::Values: return handlers.values != nullptr;
    case OpcHdaHostCall::Attributes: return handlers.attributes != nullptr;
    case OpcHdaHostCall::Update: return handlers.update != nullptr;
    case OpcHdaHostCall::Annotations: return handlers.annotations != nullptr;
    }
    // Reached only by a value without a case; a new enumerator would count as unanswered until it
    // gets one.
    return false;
}

OpcHdaRecord* COpcHdaHandlerHost::ReadValues(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                             OpcHdaRecordAllocator allocator, LONG* countVariable)
{
    // The local copy makes the null test and the call use the same pointer.
    const OpcHdaValuesHandler handler = Handlers().values;
    // Without a handler countVariable is not written, so the null result must be checked before
    // the count.
    return handler != nullptr ? handler(hostItemHandle, start, end, allocator, countVariable) : nullptr;
}

OpcHdaRecord* COpcHdaHandlerHost::ReadAttributes(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                                 OpcHdaRecordAllocator allocator, LONG* countVariable)
{
    const OpcHdaAttributesHandler handler = Handlers().attributes;
    return handler != nullptr ? handler(hostItemHandle, start, end, allocator, countVariable) : nullptr;
}

HRESULT COpcHdaHandlerHost::Update(DWORD hostItemHandle, DWORD editKind, ULONGLONG timestampOrStart, ULONGLONG end,
                                   const VARIANT* value, DWORD quality)
{
    const OpcHdaUpdateHandler handler = Handlers().update;
    return handler != nullptr ? handler(hostItemHandle, editKind, timestampOrStart, end, value, quality) : E_NOTIMPL;
}

HRESULT COpcHdaHandlerHost::Annotations(DWORD hostItemHandle, DWORD operation, ULONGLONG start, ULONGLONG end,
                                        const OpcHdaAnnotation* annotations, DWORD count, OpcHdaAnnotationSink sink,
                                        void* readContext)
{
    const OpcHdaAnnotationHandler handler = Handlers().annotations;
    // Without a handler the sink is never called, and the failure code distinguishes this from a
    // read that found no annotations.
    return handler != nullptr ? handler(hostItemHandle, operation, start, end, annotations, count, sink, readContext)
                              : E_NOTIMPL;
}
