#include "com/OpcRegistration.h"

#include "com/OpcDcomPermissions.h"
#include "com/OpcRegistry.h"
#include "com/OpcServerService.h"
#include "foundation/OpcBoundaryGuard.h"
#include "foundation/OpcComPtr.h"

#include "opccomn.h"

#include <olectl.h>

#include <cwchar>
#include <initializer_list>
#include <new>
#include <string>

namespace
{

const WCHAR kServerListProgId[] = L"OPC.ServerList.1";

// Joins category and server-list calls to a COM apartment for their duration;
// a thread already in another apartment keeps it and is not uninitialised.
class CComCallScope
{
public:
    CComCallScope() : m_initialised(SUCCEEDED(CoInitialize(nullptr))) {}
    ~CComCallScope()
    {
        if (m_initialised) CoUninitialize();
    }
    CComCallScope(const CComCallScope&) = delete;
    CComCallScope& operator=(const CComCallScope&) = delete;

private:
    bool m_initialised;
};

bool IsZero(const GUID& guid)
{
    return IsEqualGUID(guid, GUID_NULL) != FALSE;
}

// Names that become registry key paths must stay one key: a "\" in them would
// reach keys that are not the server's, which unregistration would then delete.
bool IsSingleKeyName(const WCHAR* text)
{
    return text == nullptr || wcschr(text, L'\\') == nullptr;
}

bool HasSafeKeyNames(const WCHAR* vendorName, const OpcClassEntry& entry)
{
    return IsSingleKeyName(vendorName) && IsSingleKeyName(entry.className) && IsSingleKeyName(entry.version);
}

// The parts joined in one copy; running out of memory throws, so a key name
// never comes out with a part missing (".exe" for "AppID\host.exe" is not the
// server's key to write or delete).
COpcSharedString Join(std::initializer_list<const WCHAR*> parts)
{
    std::wstring joined;
    for (const WCHAR* part : parts)
    {
        if (part != nullptr) joined += part;
    }
    return COpcSharedString(joined.c_str());
}

COpcSharedString AppIdKey(const COpcSharedString& appIdText)
{
    return appIdText.IsEmpty() ? COpcSharedString() : Join({ L"AppID\\", appIdText });
}

COpcSharedString ModuleAppIdKey(const WCHAR* baseName)
{
    return Join({ L"AppID\\", baseName, L".exe" });
}

// Installs of one executable name share "AppID\<name>.exe": it is ours to
// delete only while it names our AppID (the named value, or the default value
// alone as older installs wrote it).
bool ModuleKeyNamesAppId(const COpcSharedString& moduleKey, const GUID& appId)
{
    GUID registered = GUID_NULL;
    if (!ReadRegistryGuid(HKEY_CLASSES_ROOT, moduleKey, L"AppID", registered) &&
        !ReadRegistryGuid(HKEY_CLASSES_ROOT, moduleKey, nullptr, registered))
        return false;
    return IsEqualGUID(registered, appId) != FALSE;
}

// A ProgID that another class has taken since (an install of other GUIDs
// under the same names) is that class's now. One without a class is ours to
// remove: a registration that failed half-way leaves it so.
bool NamesAnotherClass(const COpcSharedString& progId, const CLSID& clsid)
{
    GUID registered = GUID_NULL;
    return ReadRegistryGuid(HKEY_CLASSES_ROOT, Join({ progId, L"\\CLSID" }), nullptr, registered) &&
           !IsEqualGUID(registered, clsid);
}

// The class rows of the registry layout, in the order written.
bool WriteClassEntry(const WCHAR* vendorName, const OpcClassEntry& entry, const COpcSharedString& appIdText,
                     const COpcSharedString& modulePath, bool localServer)
{
    if (!HasSafeKeyNames(vendorName, entry)) return false;
    const OpcClassNames names = GetClassNames(vendorName, entry);
    const COpcSharedString classKey = Join({ L"CLSID\\", names.clsid });
    const COpcSharedString serverKey = Join({ classKey, localServer ? L"\\LocalServer32" : L"\\InprocServer32" });
    const COpcSharedString serverPath = localServer ? Join({ L"\"", modulePath, L"\"" }) : modulePath;

    return WriteRegistryString(HKEY_CLASSES_ROOT, classKey, nullptr, names.description) &&
           (appIdText.IsEmpty() || WriteRegistryString(HKEY_CLASSES_ROOT, classKey, L"AppID", appIdText)) &&
           WriteRegistryString(HKEY_CLASSES_ROOT, Join({ classKey, L"\\ProgID" }), nullptr, names.progId) &&
           WriteRegistryString(HKEY_CLASSES_ROOT, Join({ classKey, L"\\VersionIndependentProgID" }), nullptr,
                               names.versionIndependentId) &&
           WriteRegistryString(HKEY_CLASSES_ROOT, serverKey, nullptr, serverPath) &&
           WriteRegistryString(HKEY_CLASSES_ROOT, serverKey, L"ThreadingModel", L"Free") &&
           WriteRegistryString(HKEY_CLASSES_ROOT, names.progId, nullptr, names.description) &&
           WriteRegistryString(HKEY_CLASSES_ROOT, Join({ names.progId, L"\\CLSID" }), nullptr, names.clsid) &&
           WriteRegistryString(HKEY_CLASSES_ROOT, names.versionIndependentId, nullptr, names.description) &&
           WriteRegistryString(HKEY_CLASSES_ROOT, Join({ names.versionIndependentId, L"\\CLSID" }), nullptr,
                               names.clsid) &&
           WriteRegistryString(HKEY_CLASSES_ROOT, Join({ names.versionIndependentId, L"\\CurVer" }), nullptr,
                               names.progId);
}

void DeleteClassEntry(const WCHAR* vendorName, const OpcClassEntry& entry)
{
    if (!HasSafeKeyNames(vendorName, entry)) return;
    const OpcClassNames names = GetClassNames(vendorName, entry);
    DeleteRegistryTree(HKEY_CLASSES_ROOT, Join({ L"CLSID\\", names.clsid }));
    for (const COpcSharedString& progId : { names.versionIndependentId, names.progId })
    {
        if (!NamesAnotherClass(progId, *entry.clsid)) DeleteRegistryTree(HKEY_CLASSES_ROOT, progId);
    }
}

// Registers the module's type library when it has one; whether it has one
// does not matter to the registration.
void RegisterTypeLibrary(const COpcSharedString& modulePath)
{
    ITypeLib* library = nullptr;
    if (SUCCEEDED(LoadTypeLibEx(modulePath, REGKIND_REGISTER, &library)) && library != nullptr) library->Release();
}

bool GrantAccount(const COpcSharedString& appIdText, const WCHAR* account)
{
    const LONG error = GrantAppIDPermissions(appIdText, account);
    if (error == ERROR_SUCCESS) return true;
    ReportPrincipalError(L"DCOM access and launch cannot be granted, nothing was registered", account, error);
    return false;
}

// Everyone only when asked for, then each configured account; an account
// that cannot be granted (an unknown name, say) is named on stderr.
bool GrantPermissions(const COpcSharedString& appIdText, const OpcAppIdPermissions& permissions)
{
    if (permissions.everyone)
    {
        if (!WriteRegistryDword(HKEY_CLASSES_ROOT, AppIdKey(appIdText), L"AuthenticationLevel", RPC_C_AUTHN_LEVEL_NONE))
            return false;
        if (!GrantAccount(appIdText, L"Everyone")) return false;
    }
    for (const COpcSharedString& account : permissions.accounts)
    {
        if (!GrantAccount(appIdText, account)) return false;
    }
    return true;
}

HRESULT CreateCategoryManager(COpcComPtr<ICatRegister>& manager)
{
    return CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                            reinterpret_cast<void**>(manager.ReleaseAndGetAddressOf()));
}

// The module's AppID and class entries; SELFREG_E_CLASS when one cannot be written.
HRESULT WriteServerEntries(const OpcServerRegistration& server, bool asService, const OpcAppIdPermissions& permissions)
{
    COpcSharedString path;
    COpcSharedString baseName;
    COpcSharedString extension;
    if (FAILED(GetModuleNames(server.module, path, baseName, extension))) return SELFREG_E_CLASS;

    const bool localServer = (extension == L"EXE");
    const bool hasAppId = !IsZero(server.appId);
    if (hasAppId)
    {
        const HRESULT result = RegisterAppID(baseName, path, server.applicationName, server.applicationDescription,
                                             server.appId, asService, permissions);
        if (FAILED(result)) return result;
    }
    RegisterTypeLibrary(path);
    const COpcSharedString appIdText = hasAppId ? COpcSharedString(server.appId) : COpcSharedString();
    for (const OpcClassEntry* entry = server.classes; entry != nullptr && entry->className != nullptr; ++entry)
    {
        if (entry->clsid == nullptr || !WriteClassEntry(server.vendorName, *entry, appIdText, path, localServer))
        {
            return SELFREG_E_CLASS;
        }
    }
    return S_OK;
}

// Runs one part of an unregistration; a part that runs out of memory ends alone.
template <class TPart>
void AsFarAsMemoryAllows(TPart part)
{
    OpcGuardedCall(false, false, [&] {
        part();
        return true;
    });
}

} // namespace

OpcClassNames GetClassNames(const WCHAR* vendorName, const OpcClassEntry& entry)
{
    OpcClassNames names;
    names.clsid = (entry.clsid != nullptr) ? COpcSharedString(*entry.clsid) : COpcSharedString();
    names.versionIndependentId = Join({ vendorName, L".", entry.className });
    names.progId = Join({ names.versionIndependentId, L".", entry.version });
    names.description = (entry.description != nullptr && *entry.description != L'\0')
                            ? COpcSharedString(entry.description)
                            : names.progId;
    return names;
}

HRESULT RegisterServerModule(const OpcServerRegistration& server, bool asService,
                             const OpcAppIdPermissions& permissions)
{
    // Running out of memory half-way registers nothing, as any other failure.
    const HRESULT result = OpcGuardedCall(HRESULT(SELFREG_E_CLASS), HRESULT(SELFREG_E_CLASS),
                                          [&] { return WriteServerEntries(server, asService, permissions); });
    if (FAILED(result))
    {
        UnregisterServerModule(server);
        return result;
    }

    for (const OpcCategoryEntry* row = server.categories; row != nullptr && row->clsid != nullptr; ++row)
    {
        if (row->catid == nullptr) continue;
        AsFarAsMemoryAllows([&] { RegisterClassInCategory(*row->clsid, *row->catid, row->description); });
    }
    return S_OK;
}

HRESULT UnregisterServerModule(const OpcServerRegistration& server)
{
    // Each part goes as far as memory allows: what is left stays for the
    // next unregistration, and no other program's key is touched.
    for (const OpcCategoryEntry* row = server.categories; row != nullptr && row->clsid != nullptr; ++row)
    {
        if (row->catid == nullptr) continue;
        AsFarAsMemoryAllows([&] { UnregisterClassFromCategory(*row->clsid, *row->catid); });
    }
    for (const OpcClassEntry* entry = server.classes; entry != nullptr && entry->className != nullptr; ++entry)
    {
        if (entry->clsid != nullptr) AsFarAsMemoryAllows([&] { DeleteClassEntry(server.vendorName, *entry); });
    }
    AsFarAsMemoryAllows([&] {
        COpcSharedString path;
        COpcSharedString baseName;
        COpcSharedString extension;
        if (SUCCEEDED(GetModuleNames(server.module, path, baseName, extension)))
        {
            UnregisterAppID(baseName, path, server.applicationName, server.appId);
        }
    });
    return S_OK;
}

HRESULT RegisterAppID(const WCHAR* baseName, const WCHAR* modulePath, const WCHAR* applicationName,
                      const WCHAR* applicationDescription, const GUID& appId, bool asService,
                      const OpcAppIdPermissions& permissions)
{
    const COpcSharedString appIdText(appId);
    const COpcSharedString appKey = AppIdKey(appIdText);
    const WCHAR* title =
        (applicationDescription != nullptr && *applicationDescription != L'\0') ? applicationDescription
                                                                                  : applicationName;

    // Windows reads the named value; the default one stays for installs that read it.
    const COpcSharedString moduleKey = ModuleAppIdKey(baseName);
    bool written = WriteRegistryString(HKEY_CLASSES_ROOT, moduleKey, nullptr, appIdText) &&
                   WriteRegistryString(HKEY_CLASSES_ROOT, moduleKey, L"AppID", appIdText) &&
                   WriteRegistryString(HKEY_CLASSES_ROOT, appKey, nullptr, title);
    if (written) written = GrantPermissions(appIdText, permissions);
    if (written && asService)
    {
        written = WriteRegistryString(HKEY_CLASSES_ROOT, appKey, L"LocalService", applicationName) &&
                  WriteRegistryString(HKEY_CLASSES_ROOT, appKey, L"ServiceParameters", L"-Service");
        if (written) CreateServerService(applicationName, applicationDescription, modulePath);
    }

    if (written) return S_OK;
    UnregisterAppID(baseName, modulePath, applicationName, appId);
    return SELFREG_E_CLASS;
}

void UnregisterAppID(const WCHAR* baseName, const WCHAR* modulePath, const WCHAR* applicationName, const GUID& appId)
{
    DeleteServerService(applicationName, modulePath);
    const COpcSharedString moduleKey = ModuleAppIdKey(baseName);
    if (ModuleKeyNamesAppId(moduleKey, appId)) DeleteRegistryTree(HKEY_CLASSES_ROOT, moduleKey);
    if (!IsZero(appId)) DeleteRegistryTree(HKEY_CLASSES_ROOT, AppIdKey(COpcSharedString(appId)));
}

HRESULT RegisterClassInCategory(const CLSID& clsid, const CATID& catid, const WCHAR* description)
{
    CComCallScope com;
    if (IsZero(catid)) return E_INVALIDARG;

    COpcComPtr<ICatRegister> manager;
    HRESULT hr = CreateCategoryManager(manager);
    if (FAILED(hr)) return hr;

    CATEGORYINFO info = {};
    info.catid = catid;
    info.lcid = LOCALE_USER_DEFAULT;
    if (description != nullptr) wcsncpy(info.szDescription, description, ARRAYSIZE(info.szDescription) - 1);
    hr = manager->RegisterCategories(1, &info);
    if (FAILED(hr)) return hr;

    CATID implemented = catid;
    return manager->RegisterClassImplCategories(clsid, 1, &implemented);
}

HRESULT UnregisterClassFromCategory(const CLSID& clsid, const CATID& catid)
{
    CComCallScope com;
    if (IsZero(catid)) return E_INVALIDARG;

    COpcComPtr<ICatRegister> manager;
    HRESULT hr = CreateCategoryManager(manager);
    if (FAILED(hr)) return hr;

    CATID implemented = catid;
    return manager->UnRegisterClassImplCategories(clsid, 1, &implemented);
}

HRESULT GetServersOfCategory(const WCHAR* machineName, const CATID& catid, std::vector<CLSID>* servers)
{
    if (servers == nullptr) return E_INVALIDARG;
    CComCallScope com;

    CLSID serverList = GUID_NULL;
    HRESULT hr = CLSIDFromProgID(kServerListProgId, &serverList);
    if (FAILED(hr)) return hr;

    COSERVERINFO machine = {};
    machine.pwszName = const_cast<WCHAR*>(machineName);
    MULTI_QI query = { &IID_IOPCServerList, nullptr, S_OK };
    hr = CoCreateInstanceEx(serverList, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                            machineName != nullptr ? &machine : nullptr, 1, &query);
    if (FAILED(hr)) return hr;
    COpcComPtr<IOPCServerList> list;
    list.Attach(static_cast<IOPCServerList*>(query.pItf));
    if (FAILED(query.hr)) return query.hr;

    CATID implemented = catid;
    COpcComPtr<IEnumGUID> classes;
    hr = list->EnumClassesOfCategories(1, &implemented, 0, nullptr, classes.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    if (!classes) return E_UNEXPECTED;

    servers->clear();
    try
    {
        for (;;)
        {
            CLSID clsid = GUID_NULL;
            ULONG fetched = 0;
            hr = classes->Next(1, &clsid, &fetched);
            if (hr != S_OK) break;
            if (fetched == 1) servers->push_back(clsid);
        }
    }
    catch (const std::bad_alloc&)
    {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) servers->clear();
    return hr;
}
