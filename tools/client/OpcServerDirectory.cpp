/*
 * Collects the COM classes registered in the OPC HDA server category and turns them into a
 * printable table. List opens a COM apartment, asks the OPC server list first, and falls back to
 * the component categories manager when that list is not registered and no host is named. Both
 * paths append to the same vector, which List then sorts and labels with the source used. Table
 * works on the finished listing alone; its host argument serves just the title, so pass the one
 * given to List.
 */
#include "OpcServerDirectory.h"

#include "OpcClientError.h"
#include "OpcClientText.h"
#include "OpcResultCodes.h"
#include "foundation/OpcComPtr.h"
#include "foundation/OpcMtaScope.h"
#include "opccomn.h"
#include "opchda.h"

#include <comcat.h>

#include <algorithm>

namespace
{
    // No machine has more OPC HDA servers than this; a list that never ends is cut here.
    const size_t kMaxServers = 10000;

    std::string Text(const GUID& guid)
    {
        // A GUID in braces takes 38 characters plus the terminator, so 40 is enough.
        WCHAR text[40] = {};
        StringFromGUID2(guid, text, ARRAYSIZE(text));
        return COpcClientText::Utf8(text);
    }

    // Takes ownership of a string COM allocated: copies it, then frees the original. Null gives an
    // empty string, and CoTaskMemFree accepts null, so an output that was not filled in can be
    // passed as it is.
    std::wstring TakeTaskText(LPOLESTR text)
    {
        std::wstring copy = text != nullptr ? text : L"";
        CoTaskMemFree(text);
        return copy;
    }

    // Every CLSID an enumerator yields, up to the bound.
    std::vector<CLSID> Drain(IEnumGUID* classes)
    {
        std::vector<CLSID> found;
        CLSID clsid;
        ULONG fetched = 0;
        // Asking for one class at a time makes S_OK mean exactly one was delivered. The end of the
        // list (S_FALSE) and an error both end the loop, keeping the classes read so far.
        while (found.size() < kMaxServers && classes->Next(1, &clsid, &fetched) == S_OK && fetched == 1)
            found.push_back(clsid);
        return found;
    }

    // Shared by both sources, so they list the same category.
    CATID HdaCategory() { return CATID_OPCHDAServer10; }

    // Through the OPC server list of the machine; false when it is not registered there.
    bool ListThroughServerList(const std::wstring& host, std::vector<COpcServerDirectory::Server>& servers)
    {
        // The ProgID is looked up in this machine's registry even when host names another one; the
        // CLSID found here is then activated there.
        CLSID serverList = GUID_NULL;
        if (FAILED(CLSIDFromProgID(L"OPC.ServerList.1", &serverList))) return false;

        COSERVERINFO machine = {};
        machine.pwszName = const_cast<LPWSTR>(host.c_str());
        MULTI_QI query = { &IID_IOPCServerList, nullptr, S_OK };
        const DWORD context = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
        // A null server info activates on this machine; otherwise machine points into host, which
        // has to stay alive during the call.
        HRESULT hr = CoCreateInstanceEx(serverList, nullptr, context, host.empty() ? nullptr : &machine, 1, &query);
        COpcComPtr<IOPCServerList> list;
        // Attached before any check, so the smart pointer owns the interface on the throwing paths
        // too.
        list.Attach(static_cast<IOPCServerList*>(query.pItf));
        // The call can succeed as a whole while the one interface asked for has its own result.
        if (SUCCEEDED(hr)) hr = query.hr;
        if (FAILED(hr))
            throw COpcClientError::Failed("cannot reach the OPC server list" +
                                              (host.empty() ? std::string() : " on '" + COpcClientText::Utf8(host) + "'") +
                                              ": " + COpcResultCodes::Label(hr),
                                          hr);

        CATID category = HdaCategory();
        COpcComPtr<IEnumGUID> classes;
        hr = list->EnumClassesOfCategories(1, &category, 0, nullptr, classes.ReleaseAndGetAddressOf());
        // A success code without an enumerator also counts as a failure, reported as E_UNEXPECTED
        // because hr itself would read as success.
        if (FAILED(hr) || !classes)
            throw COpcClientError::Failed("the OPC server list cannot enumerate the OPC HDA servers: " +
                                              COpcResultCodes::Label(hr),
                                          FAILED(hr) ? hr : E_UNEXPECTED);
        for (const CLSID& clsid : Drain(classes.Get()))
        {
            // Both start as null, so details that are not filled in end up as empty strings.
            LPOLESTR progId = nullptr;
            LPOLESTR userType = nullptr;
            list->GetClassDetails(clsid, &progId, &userType);
            servers.push_back({ TakeTaskText(progId), clsid, TakeTaskText(userType) });
        }
        return true;
    }

    // The class's default value, its user type name.
    std::wstring ClassDescription(const CLSID& clsid)
    {
        WCHAR text[40] = {};
        StringFromGUID2(clsid, text, ARRAYSIZE(text));
        WCHAR description[256] = {};
        // The size is in bytes and holds back one character of the zeroed buffer, so the text
        // stays terminated. A longer description makes the query fail and comes back empty.
        LONG size = sizeof(description) - sizeof(WCHAR);
        const std::wstring key = std::wstring(L"CLSID\\") + text;
        if (RegQueryValueW(HKEY_CLASSES_ROOT, key.c_str(), description, &size) != ERROR_SUCCESS) return std::wstring();
        return description;
    }

    void ListThroughCategories(std::vector<COpcServerDirectory::Server>& servers)
    {
        COpcComPtr<ICatInformation> catalogue;
        // Created in-process without a server info, so it can describe this machine alone.
        HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_ICatInformation, reinterpret_cast<void**>(catalogue.ReleaseAndGetAddressOf()));
        CATID category = HdaCategory();
        COpcComPtr<IEnumGUID> classes;
        // A required count of -1: whatever categories the servers require.
        if (SUCCEEDED(hr))
            hr = catalogue->EnumClassesOfCategories(1, &category, static_cast<ULONG>(-1), nullptr,
                                                    classes.ReleaseAndGetAddressOf());
        if (FAILED(hr) || !classes)
            throw COpcClientError::Failed("cannot enumerate the component category of OPC HDA servers: " +
                                              COpcResultCodes::Label(hr),
                                          FAILED(hr) ? hr : E_UNEXPECTED);
        for (const CLSID& clsid : Drain(classes.Get()))
        {
            // Stays null for a class without a ProgID, which is then listed with an empty one.
            LPOLESTR progId = nullptr;
            ProgIDFromCLSID(clsid, &progId);
            servers.push_back({ TakeTaskText(progId), clsid, ClassDescription(clsid) });
        }
    }
}

COpcServerDirectory::Listing COpcServerDirectory::List(const std::wstring& host)
{
    // Must come before the first COM call and outlive the interface pointers; those are locals of
    // the two helpers and are released before this scope ends, also when one of them throws.
    COpcMtaScope apartment;
    if (FAILED(apartment.Result()))
        throw COpcClientError::Failed("COM is not available: " + COpcResultCodes::Label(apartment.Result()),
                                      apartment.Result());
    Listing listing{ {}, true };
    std::vector<Server>& servers = listing.servers;
    // A false result means not registered and leads to the fallback. A registered list that fails
    // throws instead, so its error is not hidden by a local listing.
    if (!ListThroughServerList(host, servers))
    {
        listing.throughServerList = false;
        if (!host.empty())
            throw COpcClientError::Failed("the OPC server list is not registered on this machine, so the servers of '" +
                                              COpcClientText::Utf8(host) +
                                              "' cannot be listed; install the OPC Core Components",
                                          REGDB_E_CLASSNOTREG);
        ListThroughCategories(servers);
    }
    // Compares character codes: servers without a ProgID come first, and upper case sorts before
    // lower case.
    std::sort(servers.begin(), servers.end(),
              [](const Server& a, const Server& b) { return a.progId < b.progId; });
    return listing;
}

COpcResultTable COpcServerDirectory::Table(const Listing& listing, const std::wstring& host)
{
    const std::vector<Server>& servers = listing.servers;
    COpcResultTable table("OPC HDA servers" +
                          (host.empty() ? std::string(" on this machine") : " on " + COpcClientText::Utf8(host)));
    table.AddColumn("ProgID").AddColumn("CLSID").AddColumn("Description");
    for (const Server& server : servers)
    {
        // Cells follow the order of the columns added above. A missing ProgID becomes a cell
        // without a value rather than an empty text.
        table.AddRow({ server.progId.empty() ? COpcResultCell() : COpcResultCell::Text(COpcClientText::Utf8(server.progId)),
                       COpcResultCell::Text(Text(server.clsid)),
                       COpcResultCell::Text(COpcClientText::Utf8(server.description)) });
    }
    std::string note = listing.throughServerList ? "through the OPC server list"
                                                 : "through the component categories manager (no OPC server list is registered)";
    if (servers.empty()) note = "no OPC HDA server is registered; " + note;
    table.SetNote(note);
    return table;
}
