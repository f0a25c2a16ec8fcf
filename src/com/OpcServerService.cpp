#include "com/OpcServerService.h"

#include <string>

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

} // namespace

void CreateServerService(const WCHAR* serviceName, const WCHAR* displayName, const WCHAR* binaryPath)
{
    if (serviceName == nullptr || *serviceName == L'\0' || binaryPath == nullptr) return;
    CServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return;

    CServiceHandle existing(OpenServiceW(manager.Get(), serviceName, SERVICE_QUERY_CONFIG));
    if (existing) return;

    // The binary path is quoted, so a path with blanks cannot be read as another program.
    const std::wstring quotedPath = std::wstring(L"\"") + binaryPath + L"\"";
    static const WCHAR kDependencies[] = L"RPCSS\0";
    CServiceHandle created(CreateServiceW(manager.Get(), serviceName, displayName, SERVICE_ALL_ACCESS,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                          quotedPath.c_str(), nullptr, nullptr, kDependencies, nullptr, nullptr));
}

void DeleteServerService(const WCHAR* serviceName)
{
    if (serviceName == nullptr || *serviceName == L'\0') return;
    CServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return;
    CServiceHandle service(OpenServiceW(manager.Get(), serviceName, SERVICE_STOP | DELETE));
    if (!service) return;

    SERVICE_STATUS status = {};
    ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
    DeleteService(service.Get());
}
