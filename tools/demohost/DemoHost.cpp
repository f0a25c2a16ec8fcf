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
    // The library has said on standard error why it cannot serve.
    if (const int failed = OpcHdaInitialize()) return failed;
    if (!COpcDemoCatalogue::DeclareItems())
    {
        std::fprintf(stderr, "opchda_demo: the items could not be declared\n");
        return 1;
    }
    return OpcHdaStart();  // the registration's result for a switch, else 0 after shutdown
}
