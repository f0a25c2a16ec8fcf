#include "com/OpcComModule.h"

#include "foundation/OpcClassFactory.h"
#include "com/OpcDcomPermissions.h"
#include "com/OpcRegistry.h"
#include "com/OpcSecurityDescriptor.h"
#include "com/OpcStartupReport.h"
#include "foundation/OpcComPtr.h"
#include "foundation/OpcConfigFile.h"
#include "foundation/OpcMtaScope.h"
#include "foundation/OpcSelfRegInfo.h"
#include "foundation/OpcSynchObject.h"
#include "foundation/OpcTokenReader.h"
#include "historian/OpcHdaHistorian.h"

#include <olectl.h>

#include <deque>
#include <new>

// {5182A8A0-39C2-4E2F-967A-6CA87D353519}
const CLSID CLSID_OpcHdaServer = { 0x5182a8a0, 0x39c2, 0x4e2f, { 0x96, 0x7a, 0x6c, 0xa8, 0x7d, 0x35, 0x35, 0x19 } };
// {291A76EB-0025-4AEC-95DF-DF1B59FE16B5}
const GUID APPID_OpcHdaServer = { 0x291a76eb, 0x0025, 0x4aec, { 0x95, 0xdf, 0xdf, 0x1b, 0x59, 0xfe, 0x16, 0xb5 } };
// {DA7C2662-B9F7-4D70-AD16-07964F8B3CBD}
const CATID CATID_OpcHdaWrappedServer = { 0xda7c2662, 0xb9f7, 0x4d70, { 0xad, 0x16, 0x07, 0x96, 0x4f, 0x8b, 0x3c, 0xbd } };

namespace
{

const WCHAR kServerWrapperOption[] = L"ServerWrapper";
const WCHAR kEveryoneAccessOption[] = L"AllowEveryoneAccess";
const WCHAR kDcomAccountsOption[] = L"DcomAccounts";
const DWORD kServerContext = CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// The running module: set and cleared by COpcRunningModule, read by PostQuit
// and the service callbacks from other threads, so every use holds the lock.
COpcSynchObject& RunningLock()
{
    static COpcSynchObject lock;
    return lock;
}

COpcComModule* g_runningModule = nullptr;

// Class objects registered with COM, revoked at the end of their scope.
class CClassObjects
{
public:
    CClassObjects() = default;
    ~CClassObjects() { Revoke(); }
    CClassObjects(const CClassObjects&) = delete;
    CClassObjects& operator=(const CClassObjects&) = delete;

    // Registers a factory for each entry; stops at the first failure.
    HRESULT Register(const OpcClassEntry* classes, DWORD context, DWORD flags)
    {
        try
        {
            // Room for every cookie first: a registration is never left without one.
            m_cookies.reserve(m_cookies.size() + CountClasses(classes));
            for (const OpcClassEntry* entry = classes; entry != nullptr && entry->className != nullptr; ++entry)
            {
                COpcComPtr<IUnknown> factory;
                factory.Attach(static_cast<IClassFactory*>(new COpcClassFactory(*entry)));
                DWORD cookie = 0;
                HRESULT hr = CoRegisterClassObject(*entry->clsid, factory.Get(), context, flags, &cookie);
                if (FAILED(hr)) return hr;
                m_cookies.push_back(cookie);
            }
            return S_OK;
        }
        catch (const std::bad_alloc&)
        {
            return E_OUTOFMEMORY;
        }
    }

    void Revoke()
    {
        for (DWORD cookie : m_cookies) CoRevokeClassObject(cookie);
        m_cookies.clear();
    }

private:
    static size_t CountClasses(const OpcClassEntry* classes)
    {
        size_t count = 0;
        for (const OpcClassEntry* entry = classes; entry != nullptr && entry->className != nullptr; ++entry) ++count;
        return count;
    }

    std::vector<DWORD> m_cookies;
};

// Table-strong marshals of the module's resident interfaces, released at the
// end of their scope. One that cannot be made is left out; serving goes on.
class CResidentMarshals
{
public:
    explicit CResidentMarshals(const std::vector<std::pair<IUnknown*, IID>>& interfaces)
    {
        try
        {
            m_streams.reserve(interfaces.size());
        }
        catch (const std::bad_alloc&)
        {
            return;
        }
        for (const std::pair<IUnknown*, IID>& resident : interfaces)
        {
            IStream* stream = nullptr;
            if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) continue;
            if (FAILED(CoMarshalInterface(stream, resident.second, resident.first, MSHCTX_LOCAL, nullptr,
                                          MSHLFLAGS_TABLESTRONG)))
            {
                stream->Release();
                continue;
            }
            m_streams.push_back(stream);
        }
    }
    ~CResidentMarshals()
    {
        for (IStream* stream : m_streams)
        {
            LARGE_INTEGER start = {};
            stream->Seek(start, STREAM_SEEK_SET, nullptr);
            CoReleaseMarshalData(stream);
            stream->Release();
        }
    }
    CResidentMarshals(const CResidentMarshals&) = delete;
    CResidentMarshals& operator=(const CResidentMarshals&) = delete;

private:
    std::vector<IStream*> m_streams;
};

bool IsTrueText(COpcSharedString value)
{
    if (value.IsEmpty()) return false;
    COpcSharedString lower(value.GetText());  // a block of its own: ToLower works in place
    lower.ToLower();
    return lower == L"true";
}

// Moves the reader past the command line's first argument, the program: a
// quoted program runs to its closing quote, any other to the first white
// space. A "-" in the program's path (C:\my-tools\host.exe) is no switch.
// False when the program's quote is never closed: nothing follows it then.
bool SkipProgramName(COpcTokenReader& reader, const WCHAR* commandLine)
{
    reader.SetText(commandLine);
    COpcToken program(COpcToken::Word);
    if (!reader.ReadToken(program)) return true;
    if (program.GetText()[0] != L'"') return true;

    reader.SetText(commandLine + program.GetFirst() + 1);
    COpcToken quoted = COpcToken::MakeDelimited(L"\"");
    return reader.ReadToken(quoted);
}

// What did not happen because the configuration failed, for the process's command.
const WCHAR* ConsequenceOf(OpcModuleCommand command)
{
    switch (command)
    {
    case OpcModuleCommand::RegServer:
    case OpcModuleCommand::Service:
        return L"Nothing was registered.";
    case OpcModuleCommand::UnregServer:
        return L"Nothing was unregistered.";
    case OpcModuleCommand::RunServer:
        break;
    }
    return L"The server did not start.";
}

} // namespace

// ---- owned tables -----------------------------------------------------------

// Class and category tables built at run time, with the CLSIDs and texts
// their rows point to. Rows are added first; the tables are then read whole.
class COpcComModule::COpcOwnedTables
{
public:
    void AddClass(const CLSID& clsid, const COpcSharedString& className, const COpcSharedString& version,
                  const COpcSharedString& description, OpcCreateFunction create)
    {
        if (m_sealed) return;
        m_storage.push_back(ClassStorage{ clsid, className, version, description });
        const ClassStorage& stored = m_storage.back();
        m_classes.push_back(OpcClassEntry{ &stored.clsid, stored.className, stored.version, stored.description,
                                           create });
    }

    // For every class and every row of the template table: the class in the row's category.
    void AddCategoriesFrom(const OpcCategoryEntry* categories)
    {
        if (m_sealed) return;
        for (const ClassStorage& stored : m_storage)
        {
            for (const OpcCategoryEntry* row = categories; row != nullptr && row->clsid != nullptr; ++row)
                m_categories.push_back(OpcCategoryEntry{ &stored.clsid, row->catid, row->description });
        }
    }

    bool IsEmpty() const { return m_storage.empty(); }

    // The null-terminated tables, valid while this object lives. The first
    // call seals the tables: rows added afterwards are not part of them.
    const OpcClassEntry* Classes()
    {
        Seal();
        return m_classes.data();
    }

    const OpcCategoryEntry* Categories()
    {
        Seal();
        return m_categories.data();
    }

private:
    struct ClassStorage
    {
        CLSID clsid;
        COpcSharedString className;
        COpcSharedString version;
        COpcSharedString description;
    };

    void Seal()
    {
        if (m_sealed) return;
        m_sealed = true;
        m_classes.push_back(OpcClassEntry{ nullptr, nullptr, nullptr, nullptr, nullptr });
        m_categories.push_back(OpcCategoryEntry{ nullptr, nullptr, nullptr });
    }

    std::deque<ClassStorage> m_storage;  // a deque keeps its elements in place as it grows
    std::vector<OpcClassEntry> m_classes;
    std::vector<OpcCategoryEntry> m_categories;
    bool m_sealed = false;
};

// ---- running module ---------------------------------------------------------

COpcRunningModule::COpcRunningModule(COpcComModule& module)
{
    COpcLock lock(RunningLock());
    g_runningModule = &module;
}

COpcRunningModule::~COpcRunningModule()
{
    COpcLock lock(RunningLock());
    g_runningModule = nullptr;
}

COpcComModule* COpcComModule::GetRunningModule()
{
    COpcLock lock(RunningLock());
    return g_runningModule;
}

BOOL COpcComModule::PostQuit(DWORD exitCode)
{
    COpcLock lock(RunningLock());
    if (g_runningModule == nullptr) return FALSE;
    g_runningModule->m_serviceStatus.dwWin32ExitCode = exitCode;
    return g_runningModule->QuitLoop();
}

BOOL COpcComModule::QuitLoop()
{
    // A request that comes before the loop has started is kept for it.
    InterlockedExchange(&m_quitRequested, 1);
    if (m_loopThread == 0) return TRUE;
    return PostThreadMessageW(m_loopThread, WM_QUIT, 0, 0);
}

// ---- construction -----------------------------------------------------------

COpcComModule::COpcComModule(const WCHAR* vendorName, const WCHAR* applicationName,
                             const WCHAR* applicationDescription, const GUID& appId, const OpcClassEntry* classes,
                             const OpcCategoryEntry* categories)
    : m_vendorName(vendorName),
      m_applicationName(applicationName),
      m_applicationDescription(applicationDescription),
      m_appId(appId),
      m_classes(classes),
      m_categories(categories)
{
}

COpcComModule::~COpcComModule()
{
    // COM counts initialisations per thread: only the initialising thread balances its own.
    if (m_comInitialised && m_comThread == GetCurrentThreadId()) CoUninitialize();
}

// ---- initialisation and configuration ---------------------------------------

HRESULT COpcComModule::Initialize(HINSTANCE module)
{
    m_module = module;
    if (!m_comInitialised && SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    {
        m_comInitialised = true;
        m_comThread = GetCurrentThreadId();
    }

    // The options decide the process security, so they are read first. The
    // file's identity is taken whatever the security outcome (a host may have
    // set the process security itself): a server that went on under the
    // built-in identity would register and serve what nobody asked for. For
    // the same reason running out of memory on the way fails the configuration.
    bool secured = false;
    HRESULT hr = S_OK;
    try
    {
        COpcConfigFile config;
        const bool usable = OpenConfiguration(GetConfigPath(module), config);
        hr = InitializeProcessSecurity();
        secured = SUCCEEDED(hr);
        if (usable) ApplyConfiguration(config);
    }
    catch (const std::bad_alloc&)
    {
        FailConfigurationForLackOfMemory();
        hr = secured ? S_OK : E_OUTOFMEMORY;
    }
    // Options without the security they asked for would register what the process does not grant.
    if (!secured) m_options.clear();
    return hr;
}

bool COpcComModule::ReadConfiguration(const COpcSharedString& configPath)
{
    try
    {
        COpcConfigFile config;
        if (!OpenConfiguration(configPath, config)) return false;
        ApplyConfiguration(config);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        FailConfigurationForLackOfMemory();
        return false;
    }
}

void COpcComModule::FailConfigurationForLackOfMemory()
{
    // Said by a flag, not a text: making one could need the memory that is lacking.
    m_configurationFailed = true;
    m_configurationLackedMemory = true;
}

bool COpcComModule::OpenConfiguration(const COpcSharedString& configPath, COpcConfigFile& config)
{
    m_configurationFailed = true;  // until the file has named the server
    m_configurationPath = configPath;
    m_configurationProblem = COpcSharedString();
    m_configurationLackedMemory = false;
    if (!config.Load(configPath))
    {
        m_configurationProblem = config.GetProblem();
        return false;
    }
    config.GetRoot().ReadAttributes(m_options);
    m_configurationFailed = false;
    return true;
}

void COpcComModule::ApplyConfiguration(COpcConfigFile& config)
{
    if (!config.HasSelfRegInfo())
    {
        // An empty <Configuration>, as an installer lays it out: record the
        // identity in force, so the next start finds it.
        config.RecordSelfRegInfo(GetCurrentSelfRegInfo());
        return;
    }
    if (m_classes == nullptr || m_classes->className == nullptr) return;

    const COpcSelfRegInfo& info = config.GetSelfRegInfo();
    std::unique_ptr<COpcOwnedTables> tables(new COpcOwnedTables());
    tables->AddClass(info.clsid, info.className, info.classVersion, info.classDescription, m_classes->create);
    tables->AddCategoriesFrom(m_categories);
    tables->Classes();  // sealed here, so that reading them later allocates nothing

    // Nothing below allocates: the identity changes whole.
    m_classes = tables->Classes();
    m_categories = tables->Categories();
    m_ownedTables = std::move(tables);
    m_vendorName = info.vendorName;
    m_applicationName = info.applicationName;
    m_applicationDescription = info.applicationDescription;
    m_appId = info.appId;
    m_serverWrapper = IsOptionTrue(kServerWrapperOption);
}

COpcSharedString COpcComModule::DescribeConfigurationFailure() const
{
    if (!m_configurationFailed) return COpcSharedString();
    const COpcSharedString problem =
        m_configurationLackedMemory ? COpcSharedString(L"could not be read: not enough memory") : m_configurationProblem;
    return L"opchda: the configuration file \"" + m_configurationPath + L"\" " + problem + L". " +
           ConsequenceOf(ParseCommandLine(GetCommandLineW()));
}

HRESULT COpcComModule::ReportConfigurationFailure() const
{
    try
    {
        ReportStartFailure(DescribeConfigurationFailure(), OPC_E_CONFIGURATION);
    }
    catch (const std::bad_alloc&)
    {
        ReportStartFailure(L"opchda: the configuration file could not be read: not enough memory.",
                           OPC_E_CONFIGURATION);
    }
    return OPC_E_CONFIGURATION;
}

void COpcComModule::ReportStartFailure(const WCHAR* message, HRESULT exitCode)
{
    WriteStandardError(message);
    if (ParseCommandLine(GetCommandLineW()) == OpcModuleCommand::RunServer)
        ReportFailedServiceStart(message, exitCode);
}

COpcSelfRegInfo COpcComModule::GetCurrentSelfRegInfo() const
{
    COpcSelfRegInfo info;
    info.vendorName = m_vendorName;
    info.applicationName = m_applicationName;
    info.applicationDescription = m_applicationDescription;
    info.appId = m_appId;
    if (m_classes != nullptr && m_classes->className != nullptr)
    {
        info.className = m_classes->className;
        info.classDescription = m_classes->description;
        info.classVersion = m_classes->version;
        if (m_classes->clsid != nullptr) info.clsid = *m_classes->clsid;
    }
    return info;
}

bool COpcComModule::IsOptionTrue(const WCHAR* name) const
{
    const auto option = m_options.find(COpcSharedString(name));
    return option != m_options.end() && IsTrueText(option->second);
}

COpcSharedString COpcComModule::GetConfigPath(HINSTANCE module)
{
    WCHAR path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return COpcSharedString();
    return COpcHdaHistorian::ConfigPathFor(path);
}

HRESULT COpcComModule::InitializeProcessSecurity()
{
    // The descriptor's SIDs and DACL live in standard containers.
    try
    {
        OpcAppIdPermissions permissions;
        HRESULT hr = GetAppIdPermissions(permissions);
        std::vector<COpcSid> accounts;
        if (SUCCEEDED(hr))
            hr = OpcHresultFromWin32(ResolvePrincipals(permissions.accounts, L"the server did not start", accounts));
        if (FAILED(hr))
        {
            m_accountsError = hr;
            return hr;
        }
        COpcSecurityDescriptor descriptor;
        hr = descriptor.InitializeForComServer(permissions.everyone, accounts);
        if (FAILED(hr)) return hr;
        return CoInitializeSecurity(descriptor.Get(), -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

// ---- registration -----------------------------------------------------------

OpcServerRegistration COpcComModule::GetRegistration() const
{
    return OpcServerRegistration{ m_module,   m_vendorName, m_applicationName, m_applicationDescription,
                                  m_appId,    m_classes,    m_categories };
}

HRESULT COpcComModule::GetAppIdPermissions(OpcAppIdPermissions& permissions) const
{
    permissions.everyone = IsOptionTrue(kEveryoneAccessOption);
    const auto accounts = m_options.find(COpcSharedString(kDcomAccountsOption));
    if (accounts == m_options.end()) return S_OK;
    const LONG error = ParsePrincipalList(accounts->second, permissions.accounts);
    if (error == ERROR_SUCCESS) return S_OK;
    static_assert(kOpcMaxPrincipals == 64 && kOpcMaxPrincipalLength == 512, "the message names the limits");
    WriteStandardError(L"opchda: the configuration's DcomAccounts list is too long: at most 64 accounts of at most "
                       L"512 characters each. Nothing was registered and the server did not start.");
    return OpcHresultFromWin32(error);
}

HRESULT COpcComModule::RegisterServer(bool asService)
{
    if (!IsConfigured()) return OPC_E_CONFIGURATION;
    // Accounts that failed at start-up were reported then; registering
    // without them would hand out less than the configuration says.
    OpcAppIdPermissions permissions;
    if (FAILED(m_accountsError) || FAILED(GetAppIdPermissions(permissions))) return SELFREG_E_CLASS;
    return RegisterServerModule(GetRegistration(), asService, permissions);
}

HRESULT COpcComModule::UnregisterServer()
{
    if (!IsConfigured()) return OPC_E_CONFIGURATION;
    UnregisterServerModule(GetRegistration());
    return S_OK;
}

// ---- run --------------------------------------------------------------------

OpcModuleCommand COpcComModule::ParseCommandLine(const WCHAR* commandLine)
{
    COpcTokenReader reader;
    if (!SkipProgramName(reader, commandLine)) return OpcModuleCommand::RunServer;
    COpcToken delimited = COpcToken::MakeDelimited(L"-/");
    COpcToken word(COpcToken::Word);
    if (!reader.ReadToken(delimited) || !reader.ReadToken(word)) return OpcModuleCommand::RunServer;

    COpcSharedString name(word.GetText().GetText());  // a block of its own for the in-place ToLower
    name.ToLower();
    if (name == L"regserver") return OpcModuleCommand::RegServer;
    if (name == L"service") return OpcModuleCommand::Service;
    if (name == L"unregserver") return OpcModuleCommand::UnregServer;
    return OpcModuleCommand::RunServer;
}

DWORD COpcComModule::Run(HINSTANCE module, const WCHAR* /*ignored*/)
{
    m_module = module;
    if (!IsConfigured()) return static_cast<DWORD>(OPC_E_CONFIGURATION);
    switch (ParseCommandLine(GetCommandLineW()))
    {
    case OpcModuleCommand::RegServer:
        return static_cast<DWORD>(RegisterServer(false));
    case OpcModuleCommand::Service:
        return static_cast<DWORD>(RegisterServer(true));
    case OpcModuleCommand::UnregServer:
        return static_cast<DWORD>(UnregisterServer());
    case OpcModuleCommand::RunServer:
        break;
    }

    COpcSharedString serviceName;
    const COpcSharedString appIdKey = L"AppID\\" + COpcSharedString(m_appId);
    if (ReadRegistryString(HKEY_CLASSES_ROOT, appIdKey, L"LocalService", serviceName)) return RunAsService();

    RunMessageLoop();
    return m_serviceStatus.dwWin32ExitCode;
}

void COpcComModule::RunMessageLoop()
{
    AttachLoopThread();
    ServeUntilQuit();
    DetachLoopThread();
}

void COpcComModule::AttachLoopThread()
{
    // The thread's message queue exists before anyone can learn its ID.
    MSG message;
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    COpcLock lock(RunningLock());
    m_loopThread = GetCurrentThreadId();
}

void COpcComModule::DetachLoopThread()
{
    // Quit requests the loop did not take (a second one, or one posted as the
    // loop was given up) go with it: the thread runs on without a stray WM_QUIT.
    // Once the thread is no longer named, nobody posts to it.
    {
        COpcLock lock(RunningLock());
        m_loopThread = 0;
    }
    MSG message;
    while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {}
}

void COpcComModule::ServeUntilQuit()
{
    COpcMtaScope com;
    if (FAILED(com.Result())) return FailToServe(L"COM could not be entered", com.Result());
    HRESULT hr = SUCCEEDED(m_accountsError) ? InitializeProcessSecurity() : m_accountsError;
    // Accounts the configuration grants but no one can resolve: serving
    // without them would lock out those the integrator meant to admit.
    if (FAILED(m_accountsError))
        return FailToServe(L"an account of the configuration's DcomAccounts list cannot be resolved", m_accountsError);
    if (FAILED(hr) && hr != RPC_E_TOO_LATE) return FailToServe(L"the process security could not be set", hr);

    CClassObjects classObjects;
    hr = classObjects.Register(m_classes, kServerContext, REGCLS_MULTIPLEUSE);
    if (FAILED(hr)) return FailToServe(L"the server's class could not be registered with COM", hr);
    CResidentMarshals resident(m_resident);

    CClassObjects wrappedObjects;
    if (m_serverWrapper)
    {
        const OpcClassEntry* wrapped = GetWrappedClasses();
        // A wrapped server that cannot be registered is left out; the others still are.
        if (wrapped != nullptr) wrappedObjects.Register(wrapped, kServerContext, REGCLS_MULTIPLEUSE);
    }

    SetServiceState(SERVICE_RUNNING);
    if (InterlockedCompareExchange(&m_quitRequested, 0, 0) != 0) return;

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) != 0)
    {
        DispatchMessageW(&message);
    }
    // The class objects are revoked, wrapped ones first, as the scopes end.
}

void COpcComModule::FailToServe(const WCHAR* what, HRESULT hr)
{
    // The run ends with the failure, never with 0 as if it had served.
    m_serviceStatus.dwWin32ExitCode = static_cast<DWORD>(hr);
    const OpcStartFailureText line = DescribeStartFailure(what, hr);
    WriteStandardError(line.text);
    if (m_serviceStatusHandle != nullptr) ReportErrorEvent(m_applicationName, line.text);
}

HRESULT COpcComModule::KeepRegistered(IUnknown* object, REFIID iid)
{
    try
    {
        m_resident.emplace_back(object, iid);
        return S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

const OpcClassEntry* COpcComModule::GetWrappedClasses()
{
    std::vector<CLSID> servers;
    if (FAILED(GetServersOfCategory(nullptr, CATID_OpcHdaWrappedServer, &servers)) || servers.empty()) return nullptr;
    if (m_classes == nullptr || m_classes->className == nullptr) return nullptr;

    // Without memory for the table nothing is wrapped.
    std::unique_ptr<COpcOwnedTables> tables;
    try
    {
        tables.reset(new COpcOwnedTables());
        for (const CLSID& clsid : servers)
        {
            COpcSharedString progId;
            const COpcSharedString key = L"CLSID\\" + COpcSharedString(clsid) + L"\\ProgID";
            if (!ReadRegistryString(HKEY_CLASSES_ROOT, key, nullptr, progId)) continue;
            tables->AddClass(clsid, progId, COpcSharedString(), progId, m_classes->create);
        }
        if (tables->IsEmpty()) return nullptr;
        tables->Classes();
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
    m_wrappedTables = std::move(tables);
    return m_wrappedTables->Classes();
}

// ---- service mode -----------------------------------------------------------

DWORD COpcComModule::RunAsService()
{
    m_serviceStatus = SERVICE_STATUS();
    m_serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_serviceStatus.dwCurrentState = SERVICE_STOPPED;
    m_serviceStatus.dwControlsAccepted = SERVICE_ACCEPT_STOP;

    // The dispatcher table wants writable names.
    std::vector<WCHAR> name;
    try
    {
        name.assign(m_applicationName.GetText(), m_applicationName.GetText() + m_applicationName.Length());
        name.push_back(L'\0');
    }
    catch (const std::bad_alloc&)
    {
        return static_cast<DWORD>(E_OUTOFMEMORY);
    }
    SERVICE_TABLE_ENTRYW table[] = { { name.data(), ServiceMainEntry }, { nullptr, nullptr } };
    if (!StartServiceCtrlDispatcherW(table)) return static_cast<DWORD>(-1);
    return m_serviceStatus.dwWin32ExitCode;
}

void WINAPI COpcComModule::ServiceMainEntry(DWORD /*argc*/, LPWSTR* /*argv*/)
{
    COpcComModule* module = GetRunningModule();
    if (module != nullptr) module->ServiceMain();
}

void WINAPI COpcComModule::ServiceHandlerEntry(DWORD control)
{
    COpcLock lock(RunningLock());
    if (g_runningModule != nullptr) g_runningModule->ServiceHandler(control);
}

void COpcComModule::ServiceMain()
{
    m_serviceStatusHandle = RegisterServiceCtrlHandlerW(m_applicationName, ServiceHandlerEntry);
    if (m_serviceStatusHandle == nullptr) return;

    SetServiceState(SERVICE_START_PENDING);
    m_serviceStatus.dwWin32ExitCode = 0;
    m_serviceStatus.dwCheckPoint = 0;
    m_serviceStatus.dwWaitHint = 0;

    RunMessageLoop();
    SetServiceState(SERVICE_STOPPED);
}

void COpcComModule::ServiceHandler(DWORD control)
{
    if (control != SERVICE_CONTROL_STOP) return;
    SetServiceState(SERVICE_STOP_PENDING);
    QuitLoop();
}

void COpcComModule::SetServiceState(DWORD state)
{
    m_serviceStatus.dwCurrentState = state;
    if (m_serviceStatusHandle != nullptr) SetServiceStatus(m_serviceStatusHandle, &m_serviceStatus);
}
