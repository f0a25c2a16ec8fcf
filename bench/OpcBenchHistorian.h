#pragma once

#include "foundation/OpcClassFactory.h"
#include "historian/OpcHdaHistorian.h"
#include "server/OpcHdaServerImpl.h"

#include <string>

// The historian reads a configuration file beside the executable; one is written
// for the run when there is none, and removed again.
class CScratchConfig
{
public:
    CScratchConfig()
        : m_path(COpcHdaHistorian::ConfigPathFor(COpcHdaHistorian::GetExecutablePath().GetText()).GetText())
    {
        if (GetFileAttributesW(m_path.c_str()) != INVALID_FILE_ATTRIBUTES) return;
        HANDLE file = CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        const char content[] = "<?xml version=\"1.0\"?>\n<Configuration/>\n";
        DWORD written = 0;
        WriteFile(file, content, sizeof(content) - 1, &written, nullptr);
        CloseHandle(file);
        m_created = true;
    }
    ~CScratchConfig()
    {
        if (m_created) DeleteFileW(m_path.c_str());
    }
    CScratchConfig(const CScratchConfig&) = delete;
    CScratchConfig& operator=(const CScratchConfig&) = delete;

private:
    std::wstring m_path;
    bool m_created = false;
};

// Server objects made in this process through the class factory, as a client
// gets them: the first one starts the historian, the last one's release ends it.
class CInProcessServers
{
public:
    CInProcessServers() : m_factory(new COpcClassFactory(m_entry)) {}
    ~CInProcessServers() { m_factory->Release(); }
    CInProcessServers(const CInProcessServers&) = delete;
    CInProcessServers& operator=(const CInProcessServers&) = delete;

    COpcClassFactory& Factory() { return *m_factory; }

private:
    // {5E0B3C1D-7A2F-4E9B-8C61-2D4F6A8B0C13}: the class they are made under.
    static constexpr CLSID kClass = {0x5e0b3c1d, 0x7a2f, 0x4e9b, {0x8c, 0x61, 0x2d, 0x4f, 0x6a, 0x8b, 0x0c, 0x13}};

    CScratchConfig m_config;
    OpcClassEntry m_entry = {&kClass, L"Bench.InProcess", nullptr, nullptr, &COpcHdaServerImpl::Create};
    COpcClassFactory* m_factory;
};
