#pragma once

// The host of historian and server tests: one handler of each kind, set by the
// test, given to every historian the process creates.

#include "historian/OpcHdaHistorianUsers.h"
#include "historian/OpcHdaHost.h"

#include <atomic>

namespace TestHost
{

class CHandlerSlots : public COpcHdaHandlerHost
{
public:
    std::atomic<OpcHdaValuesHandler> values{nullptr};
    std::atomic<OpcHdaAttributesHandler> attributes{nullptr};
    std::atomic<OpcHdaUpdateHandler> update{nullptr};
    std::atomic<OpcHdaAnnotationHandler> annotations{nullptr};

protected:
    OpcHdaHandlers Handlers() const override
    {
        OpcHdaHandlers handlers;
        handlers.values = values.load();
        handlers.attributes = attributes.load();
        handlers.update = update.load();
        handlers.annotations = annotations.load();
        return handlers;
    }
};

inline CHandlerSlots& Slots()
{
    static CHandlerSlots slots;
    return slots;
}

// Every test executable that includes this serves its historians from Slots.
inline const bool g_installed = (SetHistorianHost(&Slots()), true);

inline void SetValuesHandler(OpcHdaValuesHandler handler) { Slots().values = handler; }
inline void SetAttributesHandler(OpcHdaAttributesHandler handler) { Slots().attributes = handler; }
inline void SetUpdateHandler(OpcHdaUpdateHandler handler) { Slots().update = handler; }
inline void SetAnnotationHandler(OpcHdaAnnotationHandler handler) { Slots().annotations = handler; }

} // namespace TestHost
