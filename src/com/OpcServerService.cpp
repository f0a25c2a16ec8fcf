#include "com/OpcServerService.h"

#include <cwchar>
#include <new>
#include <string>
#include <vector>

namespace
{

// Closes a service control manager or service handle at the end of its scope.
class CServiceHandle
{
public:
    explicit CServiceHandle(SC_HANDLE handle) : m_handle(handle) {}
    ~CServiceHandle()
    {
        if (m_handle != nullptr) CloseServiceHandle(m_handle);
    }
    CServiceHandle(const CServiceHandle&) = delete;
    CServiceHandle& operator=(const CServiceHandle&) = delete;

    SC_HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    SC_HANDLE m_handle;
};

// The binary path is quoted, so a path with blanks cannot be read as another program.
std::wstring QuotedPath(const WCHAR* path)
{
    return std::wstring(L"\"") + path + L"\"";
}

// Whether the service starts the program at the path (quoted or not; paths
// compare without regard to case). A service of the same name that another
// program installed is not the server's to stop or delete.
bool RunsProgram(SC_HANDLE service, const WCHAR* binaryPath)
{
    DWORD size = 0;
    if (QueryServiceConfigW(service, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    std::vector<BYTE> buffer(size);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, config, size, &size) || config->lpBinaryPathName == nullptr) return false;
    const WCHAR* registered = config->lpBinaryPathName;
    return _wcsicmp(registered, binaryPath) == 0 || _wcsicmp(registered, QuotedPath(binaryPath).c_str()) == 0;
}

void InstallService(const WCHAR* serviceName, const WCHAR* displayName, const WCHAR* binaryPath);
void RemoveService(const WCHAR* serviceName, const WCHAR* binaryPath);

} // namespace

void CreateServerService(const WCHAR* serviceName, const WCHAR* displayName, const WCHAR* binaryPath)
{
    try
    {
        InstallService(serviceName, displayName, binaryPath);
    }
    catch (const std::bad_alloc&)
    {
        // Not reported, as any other failure to create the service.
    }
}

void DeleteServerService(const WCHAR* serviceName, const WCHAR* binaryPath)
{
    try
    {
        RemoveService(serviceName, binaryPath);
    }
    catch (const std::bad_alloc&)
    {
        // Without the means to tell whose service it is, it is left alone.
    }
}

namespace
{

void InstallService(const WCHAR* serviceName, const WCHAR* displayName, const WCHAR* binaryPath)
{
    if (serviceName == nullptr || *serviceName == L'\0' || binaryPath == nullptr) return;
    CServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return;

    CServiceHandle existing(OpenServiceW(manager.Get(), serviceName, SERVICE_QUERY_CONFIG));
    if (existing) return;

    static const WCHAR kDependencies[] = L"RPCSS\0";
    CServiceHandle created(CreateServiceW(manager.Get(), serviceName, displayName, SERVICE_ALL_ACCESS,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                          QuotedPath(binaryPath).c_str(), nullptr, nullptr, kDependencies, nullptr,
                                          nullptr));
}

void RemoveService(const WCHAR* serviceName, const WCHAR* binaryPath)
{
    if (serviceName == nullptr || *serviceName == L'\0' || binaryPath == nullptr) return;
    CServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return;
    CServiceHandle service(OpenServiceW(manager.Get(), serviceName, SERVICE_STOP | DELETE | SERVICE_QUERY_CONFIG));
    if (!service || !RunsProgram(service.Get(), binaryPath)) return;

    SERVICE_STATUS status = {};
    ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
    DeleteService(service.Get());
}

} // namespace
