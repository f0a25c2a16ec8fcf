// What the file host's tests share: a scratch folder, files written into it,
// and a log that keeps its lines.
#pragma once

#include "OpcFileHostLog.h"
#include "OpcFileIndex.h"
#include "ModuleTestSupport.h"

#include <windows.h>

#include <string>
#include <vector>

namespace FileHostTest {

const ULONGLONG kSecond = 10000000ULL;
// 2020-01-01 00:00:00 UTC.
const ULONGLONG kBase = 132223104000000000ULL;

// A folder of its own under the temporary folder, deleted with everything in it.
class CScratchFolder
{
public:
    CScratchFolder()
    {
        WCHAR temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        static LONG counter = 0;
        m_path = std::wstring(temp) + L"opchda-filehost-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(InterlockedIncrement(&counter));
        CreateDirectoryW(m_path.c_str(), nullptr);
    }
    ~CScratchFolder() { Delete(m_path); }
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;

    const std::wstring& Path() const { return m_path; }
    std::wstring operator/(const std::wstring& relative) const { return m_path + L"\\" + relative; }

    // Writes the file, creating the folders on its way.
    bool Write(const std::wstring& relative, const std::string& text) const
    {
        for (size_t slash = relative.find(L'\\'); slash != std::wstring::npos; slash = relative.find(L'\\', slash + 1))
            CreateDirectoryW((*this / relative.substr(0, slash)).c_str(), nullptr);
        return OpcModuleTest::WriteFileText(*this / relative, text);
    }

private:
    static void Delete(const std::wstring& path)
    {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE)
        {
            do
            {
                const std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) Delete(path + L"\\" + name);
                else DeleteFileW((path + L"\\" + name).c_str());
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        RemoveDirectoryW(path.c_str());
    }

    std::wstring m_path;
};

// Keeps every line the file host reports.
class CKeptLog : public COpcFileHostLog
{
public:
    std::vector<std::string> lines;

    bool Has(const std::string& text) const
    {
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

protected:
    void Write(const std::string& line) override { lines.push_back(line); }
};

// "2020-01-01T00:00:07Z" for kBase + 7 s (whole seconds).
inline std::string IsoTime(ULONGLONG ticks)
{
    FILETIME file = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME time;
    FileTimeToSystemTime(&file, &time);
    char text[32];
    snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02uZ", time.wYear, time.wMonth, time.wDay, time.wHour,
             time.wMinute, time.wSecond);
    return text;
}

} // namespace FileHostTest
