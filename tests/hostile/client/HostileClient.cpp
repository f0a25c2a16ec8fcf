// A hostile client process, started (and sometimes killed mid-call) by the
// hostile scenarios:
//   hostile_client mix <seed> <calls>     seeded malformed calls on every synchronous method
//   hostile_client oversized <rounds>     the oversized raw read, again and again
//   hostile_client heavy <rounds>         the reads that keep the historian busiest
// Exit code: 0 when every answer kept the rules, 1 when one broke them, 2 when
// no server object could be created.
#include "HostileSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Mix(OpcHostile::Session& session, unsigned seed, int calls)
{
    OpcHostile::CHostileCaller caller(seed);
    for (int i = 0; i < calls; ++i)
    {
        std::string problem;
        if (!caller.CallOnce(session, problem))
        {
            std::fprintf(stderr, "hostile_client: seed %u, call %d: %s\n", seed, i, problem.c_str());
            return 1;
        }
    }
    return 0;
}

int Oversized(OpcHostile::Session& session, int rounds)
{
    for (int i = 0; i < rounds; ++i)
    {
        HRESULT result = E_FAIL;
        OpcHostile::OversizedRead(session, result);
        if (FAILED(result))
        {
            std::fprintf(stderr, "hostile_client: the oversized read failed with 0x%08lX\n",
                         static_cast<unsigned long>(result));
            return 1;
        }
    }
    return 0;
}

int Heavy(OpcHostile::Session& session, int rounds)
{
    for (int i = 0; i < rounds; ++i) OpcHostile::HeavyReads(session);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    int exitCode = 2;
    {
        OpcHostile::Session session;
        if (SUCCEEDED(session.Connect()))
        {
            if (std::strcmp(argv[1], "mix") == 0 && argc >= 4)
                exitCode = Mix(session, static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)), std::atoi(argv[3]));
            else if (std::strcmp(argv[1], "oversized") == 0)
                exitCode = Oversized(session, std::atoi(argv[2]));
            else if (std::strcmp(argv[1], "heavy") == 0)
                exitCode = Heavy(session, std::atoi(argv[2]));
        }
    }
    ::CoUninitialize();
    return exitCode;
}
