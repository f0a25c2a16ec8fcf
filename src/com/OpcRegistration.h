#pragma once

#include <windows.h>
#include <comcat.h>

#include <vector>

#include "foundation/OpcClassEntry.h"
#include "foundation/OpcSharedString.h"

// One row of the module's category table: a class and a component category it
// implements. A table ends at the first row whose CLSID pointer is null.
struct OpcCategoryEntry
{
    const CLSID* clsid;
    const CATID* catid;
    LPCWSTR description;
};

// What a registration writes into the registry, all under HKEY_CLASSES_ROOT.
struct OpcServerRegistration
{
    HMODULE module;
    LPCWSTR vendorName;
    LPCWSTR applicationName;
    LPCWSTR applicationDescription;
    GUID appId;
    const OpcClassEntry* classes;
    const OpcCategoryEntry* categories;
};

// Who a registration grants DCOM access and launch under the AppID, beyond
// the defaults of a new permission: Everyone (unauthenticated remote access,
// with the authentication level lowered to none) only when asked, and the
// named accounts (names or SID strings) always.
struct OpcAppIdPermissions
{
    bool everyone = false;
    std::vector<COpcSharedString> accounts;
};

// Registers the AppID, every class with its ProgIDs and its component
// categories, and with asService the Windows service. A failure removes what
// was written and returns SELFREG_E_CLASS (or the failing code of the AppID).
HRESULT RegisterServerModule(const OpcServerRegistration& server, bool asService,
                             const OpcAppIdPermissions& permissions);
inline HRESULT RegisterServerModule(const OpcServerRegistration& server, bool asService, bool everyoneAccess)
{
    OpcAppIdPermissions permissions;
    permissions.everyone = everyoneAccess;
    return RegisterServerModule(server, asService, permissions);
}

// Removes what a registration writes (the component categories and a type
// library stay registered). Always S_OK.
HRESULT UnregisterServerModule(const OpcServerRegistration& server);

// The AppID keys ("AppID\<base name>.exe" and "AppID\{AppID}") and, with
// asService, the service values and the service itself; the permissions
// go into "AccessPermission" and "LaunchPermission". Unregistration
// deletes the service only when it runs the module at modulePath.
HRESULT RegisterAppID(const WCHAR* baseName, const WCHAR* modulePath, const WCHAR* applicationName,
                      const WCHAR* applicationDescription, const GUID& appId, bool asService, const OpcAppIdPermissions& permissions);
void UnregisterAppID(const WCHAR* baseName, const WCHAR* modulePath, const WCHAR* applicationName, const GUID& appId);

// Membership of a class in a component category, through the system's
// component categories manager. E_INVALIDARG for the zero CATID.
HRESULT RegisterClassInCategory(const CLSID& clsid, const CATID& catid, const WCHAR* description);
HRESULT UnregisterClassFromCategory(const CLSID& clsid, const CATID& catid);

// The classes the OPC server list on the machine (null: this one) names in
// the category; S_FALSE when the enumeration ended normally.
HRESULT GetServersOfCategory(const WCHAR* machineName, const CATID& catid, std::vector<CLSID>* servers);

// The registry names of one class entry.
struct OpcClassNames
{
    COpcSharedString clsid;                 // braced upper-case form
    COpcSharedString progId;                // vendor.class.version
    COpcSharedString versionIndependentId;  // vendor.class
    COpcSharedString description;           // the entry's, or the ProgID
};
OpcClassNames GetClassNames(const WCHAR* vendorName, const OpcClassEntry& entry);

