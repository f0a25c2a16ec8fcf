// opchda_demo.exe: a small simulated historian that becomes an OPC HDA server
// through opchda.dll. "-regserver" / "-unregserver" register or remove it; COM
// starts it with "-Embedding" when a client asks for it.

#include "OpcDemoCatalogue.h"
#include "OpcDemoHandlers.h"
#include "OpcHdaServer.h"

#include <cstdio>

int main()
{
    COpcDemoCatalogue::DeclareAttributes();
    COpcDemoHandlers::Register();
    OpcHdaInitialize();
    if (!COpcDemoCatalogue::DeclareItems())
    {
        std::fprintf(stderr, "opchda_demo: the server library did not start; "
                             "opchda_demo.config.xml must lie beside the executable\n");
        return 1;
    }
    OpcHdaStart();
    return 0;
}
