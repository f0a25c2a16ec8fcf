/*
 * Makes a process the client of the COM server it serves itself, and carries what that client saw
 * to another process through a small file. A query activates the class, retrying while it cannot
 * be reached, and copies the answer into a HostStatus that owns its text. Ending the server comes
 * after the query, because activation needs the module thread still serving. Saving and loading
 * are two halves of one format, so a change to the text written has to be matched in the parser.
 */
#include "HostStatus.h"

#include "foundation/OpcMtaScope.h"

#include <cwchar>
#include <memory>
#include <vector>

namespace {

// The server class of the host tests' configuration file (not the built-in
// one, which other test programs serve at the same time).
const CLSID kServerClass = { 0x2dd85240, 0x5c47, 0x41a5, { 0xbb, 0x1f, 0x1f, 0x19, 0x71, 0x93, 0x30, 0xd7 } };

struct ReleaseInterface
{
    void operator()(IUnknown* object) const { object->Release(); }
};
typedef std::unique_ptr<IOPCHDA_Server, ReleaseInterface> ServerRef;

struct FreeTaskMemory
{
    void operator()(void* block) const { CoTaskMemFree(block); }
};
template <typename T> using TaskMemory = std::unique_ptr<T, FreeTaskMemory>;

struct CloseFile
{
    void operator()(HANDLE file) const { CloseHandle(file); }
};
typedef std::unique_ptr<void, CloseFile> FileRef;

// Any failure is retried after 20 ms, whatever its code, and the last one is returned once
// patience has run out. There is at least one attempt, even with a patience of 0. The unsigned
// tick difference stays right when the tick count wraps.
HRESULT ActivateServer(DWORD patience, ServerRef& server)
{
    const DWORD begin = GetTickCount();
    for (;;)
    {
        IOPCHDA_Server* object = nullptr;
        const HRESULT hr = CoCreateInstance(kServerClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCHDA_Server,
                                            reinterpret_cast<void**>(&object));
        if (SUCCEEDED(hr)) server.reset(object);
        if (SUCCEEDED(hr) || GetTickCount() - begin >= patience) return hr;
        Sleep(20);
    }
}

FileRef OpenFile(const std::wstring& path, DWORD access, DWORD disposition)
{
    HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, which a FileRef would take for an open
    // file. Mapped to null, it makes the callers' tests work and keeps the deleter from running.
    return FileRef(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

} // namespace

std::wstring HostStatus::VersionText() const
{
    return std::to_wstring(major) + L"." + std::to_wstring(minor) + L"." + std::to_wstring(build);
}

HostStatus QueryOwnServerStatus(DWORD patience)
{
    // Declared before the server reference, so destroyed after it: the interface is released while
    // the apartment still stands.
    COpcMtaScope apartment;
    HostStatus status;
    ServerRef server;
    status.result = ActivateServer(patience, server);
    if (FAILED(status.result)) return status;

    FILETIME* now = nullptr;
    FILETIME* started = nullptr;
    DWORD maxReturnValues = 0;
    LPWSTR statusText = nullptr;
    LPWSTR vendor = nullptr;
    status.result = server->GetHistorianStatus(&status.state, &now, &started, &status.major, &status.minor,
                                               &status.build, &maxReturnValues, &statusText, &vendor);
    // Owned before the vendor text is copied, so the blocks are freed even if the copy throws.
    // Pointers left null need no freeing.
    TaskMemory<FILETIME> nowOwned(now), startedOwned(started);
    TaskMemory<WCHAR> statusTextOwned(statusText), vendorOwned(vendor);
    status.hasVendor = (vendor != nullptr);
    if (vendor != nullptr) status.vendor = vendor;
    return status;
}

bool EndOwnServer(HANDLE moduleThread, DWORD patience)
{
    // The loop thread has its queue once the class object is registered; keep
    // posting in case it has not, until the thread takes the quit and ends.
    const DWORD threadId = GetThreadId(moduleThread);
    const DWORD begin = GetTickCount();
    while (!PostThreadMessageW(threadId, WM_QUIT, 0, 0))
    {
        if (WaitForSingleObject(moduleThread, 10) == WAIT_OBJECT_0) return true;
        if (GetTickCount() - begin >= patience) return false;
    }
    // This wait gets the full patience again, so the whole call can take up to about twice that.
    return WaitForSingleObject(moduleThread, patience) == WAIT_OBJECT_0;
}

bool SaveHostStatus(const std::wstring& path, const HostStatus& status)
{
    std::wstring text = std::to_wstring(status.state) + L" " + status.VersionText() + L"\n";
    if (status.hasVendor) text += status.vendor + L"\n";
    FileRef file = OpenFile(path, GENERIC_WRITE, CREATE_ALWAYS);
    // WriteFile counts bytes: ten characters make 20. No terminator or byte order mark is written.
    const DWORD size = static_cast<DWORD>(text.size() * sizeof(WCHAR));
    DWORD written = 0;
    return file && WriteFile(file.get(), text.data(), size, &written, nullptr) && written == size;
}

bool LoadHostStatus(const std::wstring& path, HostStatus& status)
{
    FileRef file = OpenFile(path, GENERIC_READ, OPEN_EXISTING);
    if (!file) return false;
    std::vector<WCHAR> buffer(4096);
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(WCHAR)), &read, nullptr))
        return false;
    const std::wstring text(buffer.data(), read / sizeof(WCHAR));

    const size_t versionEnd = text.find(L'\n');
    if (versionEnd == std::wstring::npos) return false;
    // %u stores a full unsigned, so the WORD fields cannot be scanned into directly; they are
    // narrowed once all four numbers have been read.
    unsigned state = 0, major = 0, minor = 0, build = 0;
    if (swscanf(text.substr(0, versionEnd).c_str(), L"%u %u.%u.%u", &state, &major, &minor, &build) != 4)
        return false;
    status.state = static_cast<OPCHDA_SERVERSTATUS>(state);
    status.major = static_cast<WORD>(major);
    status.minor = static_cast<WORD>(minor);
    status.build = static_cast<WORD>(build);

    // For "1 2.5.703\nAcme\n" the first line ends at 9 and the second at 14, which gives 4
    // characters from 10. An empty vendor still has its newline and so stays distinct from a null
    // one.
    const size_t vendorEnd = text.find(L'\n', versionEnd + 1);
    status.hasVendor = (vendorEnd != std::wstring::npos);
    status.vendor = status.hasVendor ? text.substr(versionEnd + 1, vendorEnd - versionEnd - 1) : std::wstring();
    status.result = S_OK;
    return true;
}
