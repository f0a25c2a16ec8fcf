/*
 * Keeps the host's four callbacks in process-wide atomic slots and presents them to the historian
 * as one host object. The setters fill the slots, and the registered host gathers them into a
 * handler set each time it is asked. The processed fixed mode is only passed through to
 * COpcHdaItemValues.
 */
#include "api/OpcHdaHostHandlers.h"

#include "historian/OpcHdaHost.h"
#include "processing/OpcHdaItemValues.h"

#include <atomic>

namespace
{
    // The slots start out null, and a getter hands that null on, so a caller must expect a handler
    // that was never set.
    std::atomic<OpcHdaValuesHandler> g_valuesHandler{nullptr};
    std::atomic<OpcHdaAttributesHandler> g_attributesHandler{nullptr};
    std::atomic<OpcHdaUpdateHandler> g_updateHandler{nullptr};
    std::atomic<OpcHdaAnnotationHandler> g_annotationHandler{nullptr};
}

OpcHdaValuesHandler GetValuesHandler() { return g_valuesHandler.load(); }
OpcHdaAttributesHandler GetAttributesHandler() { return g_attributesHandler.load(); }
OpcHdaUpdateHandler GetUpdateHandler() { return g_updateHandler.load(); }
OpcHdaAnnotationHandler GetAnnotationHandler() { return g_annotationHandler.load(); }

namespace
{
    // The historian's host in a process of the exports: the registered handlers.
    class COpcHdaRegisteredHost : public COpcHdaHandlerHost
    {
    protected:
        // Four separate loads: a registration running at the same time can leave old and new
        // handlers side by side in one set.
        OpcHdaHandlers Handlers() const override
        {
            OpcHdaHandlers handlers;
            handlers.values = GetValuesHandler();
            handlers.attributes = GetAttributesHandler();
            handlers.update = GetUpdateHandler();
            handlers.annotations = GetAnnotationHandler();
            return handlers;
        }
    };
}

IOpcHdaHost& RegisteredHost()
{
    static COpcHdaRegisteredHost host;
    return host;
}

void SetValuesHandler(OpcHdaValuesHandler handler) { g_valuesHandler.store(handler); }
void SetAttributesHandler(OpcHdaAttributesHandler handler) { g_attributesHandler.store(handler); }
void SetUpdateHandler(OpcHdaUpdateHandler handler) { g_updateHandler.store(handler); }
void SetAnnotationHandler(OpcHdaAnnotationHandler handler) { g_annotationHandler.store(handler); }

bool IsProcessedFixedMode()
{
    return COpcHdaItemValues::IsProcessedFixedMode();
}

// Only the lowest eight bits are tested, so 257 leaves 1 and turns the mode on.
void SetProcessedFixedMode(int flag)
{
    // Only the low byte of the host's argument is the flag: 256 means off.
    COpcHdaItemValues::SetProcessedFixedMode((flag & 0xFF) != 0);
}
