#pragma once

// The OPC HDA servers registered on a machine, for the client's "servers"
// command: asked of the OPC server list ("OPC.ServerList.1") when one is
// registered, which also reaches other machines, else of this machine's
// component categories manager.

#include "OpcResultTable.h"

#include <windows.h>

#include <string>
#include <vector>

class COpcServerDirectory
{
public:
    struct Server
    {
        std::wstring progId;       // empty when the class has none
        CLSID clsid;
        std::wstring description;  // the class's user type name
    };

    struct Listing
    {
        std::vector<Server> servers;  // sorted by ProgID
        bool throughServerList;       // else through the component categories manager
    };

    // Every class in the OPC HDA server category; throws a COpcClientError
    // when neither source can be asked.
    static Listing List(const std::wstring& host);

    // The listing as the client prints it: ProgID, CLSID and description,
    // with a note that says where it came from.
    static COpcResultTable Table(const Listing& listing, const std::wstring& host);
};
