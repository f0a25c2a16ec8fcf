#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "foundation/OpcClassEntry.h"
#include "com/OpcRegistration.h"
#include "foundation/OpcContainers.h"
#include "foundation/OpcSharedString.h"

class COpcConfigFile;
class COpcSelfRegInfo;

// The built-in identity of the server process, used until the configuration
// file names another one.
extern const CLSID CLSID_OpcHdaServer;         // {5182A8A0-39C2-4E2F-967A-6CA87D353519}
extern const GUID APPID_OpcHdaServer;          // {291A76EB-0025-4AEC-95DF-DF1B59FE16B5}
extern const CATID CATID_OpcHdaWrappedServer;  // {DA7C2662-B9F7-4D70-AD16-07964F8B3CBD}

// The exit code of a process whose configuration file cannot name the server:
// ERROR_BAD_CONFIGURATION as an HRESULT.
const HRESULT OPC_E_CONFIGURATION = _HRESULT_TYPEDEF_(0x8007064AL);

// What the process command line asks the module to do.
enum class OpcModuleCommand
{
    RunServer,    // no switch: serve clients (local server or service)
    RegServer,    // "regserver"
    Service,      // "service": register as a Windows service
    UnregServer,  // "unregserver"
};

// COpcComModule
//
// Turns the host's process into an out-of-process COM server: its identity
// (vendor, application, description, AppID), the classes it serves and the
// component categories they are registered in. It enters the multithreaded
// apartment, sets the process-wide COM security, takes its identity from the
// configuration file beside the executable when that file has a valid
// self-registration section, and then registers, unregisters or serves
// clients until it is told to stop.
class COpcComModule
{
public:
    typedef COpcStringMap<COpcSharedString> OptionMap;

    // The tables are static data that outlive the module.
    COpcComModule(const WCHAR* vendorName, const WCHAR* applicationName, const WCHAR* applicationDescription,
                  const GUID& appId, const OpcClassEntry* classes, const OpcCategoryEntry* categories);
    virtual ~COpcComModule();

    COpcComModule(const COpcComModule&) = delete;
    COpcComModule& operator=(const COpcComModule&) = delete;

    // COM in the multithreaded apartment, the configuration file's options,
    // the process-wide COM security and then the configuration's identity.
    // A security failure is returned and leaves the built-in identity; a
    // configuration file that cannot name the server leaves IsConfigured false.
    HRESULT Initialize(HINSTANCE module);

    // False when the configuration file could not give the module its
    // identity: the module must then neither register nor serve.
    bool IsConfigured() const { return !m_configurationFailed; }
    const COpcSharedString& GetConfigurationPath() const { return m_configurationPath; }

    // The configuration's failure in one sentence with the file's path.
    COpcSharedString DescribeConfigurationFailure() const;

    // Tells the configuration's failure where it is seen and returns the exit
    // code for it, OPC_E_CONFIGURATION.
    HRESULT ReportConfigurationFailure() const;

    // Tells why this process cannot serve where it is seen: standard error,
    // and for a start without a switch, which may be the service control
    // manager's, the event log and the service's stopped status too.
    static void ReportStartFailure(const WCHAR* message, HRESULT exitCode);

    // Performs the command line's switch and returns its HRESULT, or serves
    // clients until the message loop ends and returns the exit code.
    // OPC_E_CONFIGURATION, doing nothing, when the configuration failed.
    virtual DWORD Run(HINSTANCE module, const WCHAR* ignored);

    // Both refuse with OPC_E_CONFIGURATION, touching nothing, when the
    // configuration failed; unregistration otherwise always succeeds.
    HRESULT RegisterServer(bool asService);
    HRESULT UnregisterServer();

    // Ends the running module's message loop with the exit code. False, doing
    // nothing, when no module is running.
    static BOOL PostQuit(DWORD exitCode);

    // The module inside Run, or null.
    static COpcComModule* GetRunningModule();

    // Reads the configuration file: the root's attributes become the options
    // and the self-registration section the identity; an empty
    // <Configuration> gets a section with the current identity and is saved.
    // False, with the file untouched and the identity unchanged, for any
    // other file that cannot name the server (IsConfigured says so too).
    bool ReadConfiguration(const COpcSharedString& configPath);

    // The switch of a process command line: after the program name, the word
    // that follows the first "-" or "/", compared without regard to case.
    static OpcModuleCommand ParseCommandLine(const WCHAR* commandLine);

    // The configuration file of a module: its path with the last extension
    // replaced by ".config.xml".
    static COpcSharedString GetConfigPath(HINSTANCE module);

    const COpcSharedString& GetVendorName() const { return m_vendorName; }
    const COpcSharedString& GetApplicationName() const { return m_applicationName; }
    const COpcSharedString& GetApplicationDescription() const { return m_applicationDescription; }
    const GUID& GetAppId() const { return m_appId; }
    const OpcClassEntry* GetClasses() const { return m_classes; }
    const OpcCategoryEntry* GetCategories() const { return m_categories; }
    bool OwnsTables() const { return m_ownedTables != nullptr; }
    bool IsServerWrapper() const { return m_serverWrapper; }
    const OptionMap& GetOptions() const { return m_options; }

    // SERVICE_RUNNING once every class object, wrapped ones included, is
    // registered, whether or not the process runs as a service.
    DWORD GetServiceState() const { return *static_cast<const volatile DWORD*>(&m_serviceStatus.dwCurrentState); }

    // True when the option exists and its value, in lower case, is "true".
    bool IsOptionTrue(const WCHAR* name) const;

    // An interface that stays registered with COM while the module serves:
    // one table-strong marshal of it lives from the class objects'
    // registration to their revocation, so no client's release is ever the
    // last of that interface. Under wine the last release unregisters the
    // interface while holding COM's registry lock and waits for the
    // interface's calls in flight; a call in flight that hands out an
    // interface then waits for that lock, and no client is served again.
    // The object must outlive every run. E_OUTOFMEMORY when it cannot be noted.
    HRESULT KeepRegistered(IUnknown* object, REFIID iid);

private:
    // Registers the class objects and serves until WM_QUIT reaches the loop thread.
    void RunMessageLoop();
    void AttachLoopThread();
    void ServeUntilQuit();
    // The run's exit code becomes the failure, said on standard error (and in
    // the event log as a service).
    void FailToServe(const WCHAR* what, HRESULT hr);
    void DetachLoopThread();

    // CoInitializeSecurity with the process descriptor built from the options.
    // An account of the list that cannot be resolved fails it and is kept in
    // m_accountsError: the process then serves nobody.
    HRESULT InitializeProcessSecurity();

    // Everyone when AllowEveryoneAccess says "true", and the DcomAccounts list.
    HRESULT GetAppIdPermissions(OpcAppIdPermissions& permissions) const;

    // Tables built at run time, with the storage their rows point into.
    class COpcOwnedTables;

    bool OpenConfiguration(const COpcSharedString& configPath, COpcConfigFile& config);
    void ApplyConfiguration(COpcConfigFile& config);
    void FailConfigurationForLackOfMemory();
    COpcSelfRegInfo GetCurrentSelfRegInfo() const;
    OpcServerRegistration GetRegistration() const;

    // The servers of the wrapped-server category that have a ProgID, each
    // served by this process; null when there are none.
    const OpcClassEntry* GetWrappedClasses();

    // Posts WM_QUIT to the loop thread, or keeps the request for a loop yet to
    // start. Called with the running module's lock held, as the loop thread
    // comes and goes under it.
    BOOL QuitLoop();

    DWORD RunAsService();
    static void WINAPI ServiceMainEntry(DWORD argc, LPWSTR* argv);
    static void WINAPI ServiceHandlerEntry(DWORD control);
    void ServiceMain();
    void ServiceHandler(DWORD control);
    void SetServiceState(DWORD state);

    HINSTANCE m_module = nullptr;
    COpcSharedString m_vendorName;
    COpcSharedString m_applicationName;
    COpcSharedString m_applicationDescription;
    GUID m_appId;
    const OpcClassEntry* m_classes;
    const OpcCategoryEntry* m_categories;
    std::unique_ptr<COpcOwnedTables> m_ownedTables;
    std::unique_ptr<COpcOwnedTables> m_wrappedTables;
    OptionMap m_options;
    bool m_serverWrapper = false;
    bool m_configurationFailed = false;
    COpcSharedString m_configurationPath;
    bool m_configurationLackedMemory = false;  // memory ran out while it was read
    COpcSharedString m_configurationProblem;   // otherwise what is wrong with the file
    HRESULT m_accountsError = S_OK;
    bool m_comInitialised = false;
    DWORD m_comThread = 0;

    // The thread in the message loop, 0 outside it; read and written under
    // the running module's lock.
    DWORD m_loopThread = 0;
    volatile LONG m_quitRequested = 0;
    std::vector<std::pair<IUnknown*, IID>> m_resident;
    SERVICE_STATUS m_serviceStatus = {};
    SERVICE_STATUS_HANDLE m_serviceStatusHandle = nullptr;
};

// Makes the module the running one for its lifetime: PostQuit reaches it.
class COpcRunningModule
{
public:
    explicit COpcRunningModule(COpcComModule& module);
    ~COpcRunningModule();

    COpcRunningModule(const COpcRunningModule&) = delete;
    COpcRunningModule& operator=(const COpcRunningModule&) = delete;
};
