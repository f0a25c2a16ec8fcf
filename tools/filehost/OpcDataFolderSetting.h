#pragma once

// The data folder a registered file host serves: COM starts the server with
// "-Embedding" only, so registration keeps the folder given with --data in
// HKLM\SOFTWARE\OpcHdaFileHost, in a value named after the executable's path
// (several copies of the host may serve several folders).

#include <string>

class COpcDataFolderSetting
{
public:
    explicit COpcDataFolderSetting(std::wstring executablePath);

    bool Save(const std::wstring& folder) const;
    // False when no folder was saved for this executable.
    bool Load(std::wstring& folder) const;
    void Remove() const;

private:
    std::wstring m_valueName;
};
