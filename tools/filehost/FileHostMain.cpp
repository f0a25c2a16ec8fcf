// opchda_filehost.exe: serves a folder of CSV history files as an OPC HDA
// server through opchda.dll. See OpcFileHostCommandLine.h for its switches.

#include "OpcDataFolderSetting.h"
#include "OpcFileCatalogue.h"
#include "OpcFileHostCommandLine.h"
#include "OpcFileHostHandlers.h"
#include "OpcFileHostLog.h"
#include "OpcHdaServer.h"

#include <shellapi.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace
{
    std::vector<std::wstring> Arguments()
    {
        int count = 0;
        // Word 0 is the program itself, so the copy starts at 1. The words are copied because the
        // array and its strings are one block, released by a single LocalFree. If splitting fails,
        // the list comes back empty.
        LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
        std::vector<std::wstring> arguments;
        for (int i = 1; words != nullptr && i < count; ++i) arguments.push_back(words[i]);
        if (words != nullptr) LocalFree(words);
        return arguments;
    }

    std::wstring ExecutablePath()
    {
        std::wstring path(MAX_PATH, L'\0');
        for (;;)
        {
            const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
            // A result equal to the buffer size means the path was cut off, so the buffer doubles,
            // from 260 to 520 characters and so on. Only a shorter result is complete, and its
            // length excludes the terminator.
            if (length < path.size())
            {
                path.resize(length);
                return path;
            }
            path.resize(path.size() * 2);
        }
    }

    std::wstring AbsolutePath(const std::wstring& path)
    {
        // Asked without a buffer, the call returns the size including the terminator; the second
        // call returns the length without it. For a seven-character path that is 8 and then 7, and
        // the resize drops the extra null. When the first call fails, the path comes back as
        // given.
        const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
        if (length == 0) return path;
        std::wstring full(length, L'\0');
        const DWORD written = GetFullPathNameW(path.c_str(), length, &full[0], nullptr);
        full.resize(written);
        return full;
    }

    // Returns the status it was given, so that a caller can report and leave in one statement.
    int Fail(COpcFileHostLog& log, const std::string& message, int status)
    {
        log.Report(message);
        return status;
    }

    void DeclareAttributes()
    {
        for (const auto& attribute : COpcFileHostHandlers::Attributes())
            OpcHdaCreateAttribute(attribute.id, attribute.dataType, attribute.name, attribute.description);
    }

    bool DeclareItems(const COpcFileCatalogue& catalogue)
    {
        // Handles count up from 1 in the order of the catalogue's items. The first refused item
        // ends the loop.
        DWORD handle = 1;
        for (const OpcFileItem& item : catalogue.Items())
            if (OpcHdaCreateItem(item.itemId.c_str(), handle++) == nullptr) return false;
        return true;
    }

    bool IsFolder(const std::wstring& path)
    {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would make a
        // missing path look like a folder.
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    // The library takes the server's identity from this file; without it the
    // server would register under the library's built-in identity.
    bool HasConfigurationFile(const std::wstring& executable)
    {
        // Replaces the extension: opchda_filehost.exe becomes opchda_filehost.config.xml in the
        // same folder.
        const std::wstring config = executable.substr(0, executable.find_last_of(L'.')) + L".config.xml";
        const DWORD attributes = GetFileAttributesW(config.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }

    int Register(const OpcFileHostCommandLine& line, const COpcDataFolderSetting& setting, COpcFileHostLog& log)
    {
        // Status 2 stands for a command line that lacks something, 1 for a failure in the
        // surroundings.
        if (line.dataFolder.empty()) return Fail(log, "-regserver needs --data DIR: the folder COM starts it on", 2);
        // Made absolute before it is saved, because a later start may have a different current
        // directory.
        const std::wstring folder = AbsolutePath(line.dataFolder);
        if (!IsFolder(folder)) return Fail(log, Utf8FromWide(folder) + ": no such folder", 1);
        // Saved ahead of the registration, so a failure here returns before the server is
        // registered without a folder to serve.
        if (!setting.Save(folder))
            return Fail(log, "cannot keep the data folder in the registry (registering needs an administrator)", 1);
        OpcHdaInitialize();
        OpcHdaRegister();
        return 0;
    }

    int Serve(const OpcFileHostCommandLine& line, const COpcDataFolderSetting& setting, COpcFileHostLog& log)
    {
        // A folder on the command line wins; the saved one is loaded only when none was given.
        std::wstring folder = line.dataFolder.empty() ? std::wstring() : AbsolutePath(line.dataFolder);
        if (folder.empty() && !setting.Load(folder))
            return Fail(log, "no data folder: start with --data DIR, or register with --data DIR -regserver", 2);

        // The handlers keep a pointer to this local object, so it has to outlive OpcHdaStart,
        // which returns only after shutdown.
        COpcFileCatalogue catalogue(log);
        if (!catalogue.Load(folder)) return 1;
        // The catalogue is in place before the handlers that read it are registered. Attributes
        // and handlers come before OpcHdaInitialize, the items after it, as the library accepts
        // items only once initialised.
        COpcFileHostHandlers::Serve(&catalogue);
        DeclareAttributes();
        OpcHdaRegisterValuesHandler(COpcFileHostHandlers::ServeValues);
        OpcHdaRegisterAttributesHandler(COpcFileHostHandlers::ServeAttributes);
        OpcHdaInitialize();
        if (!DeclareItems(catalogue))
            return Fail(log, "the server library did not start; is opchda_filehost.config.xml well-formed?", 1);
        OpcHdaStart();
        return 0;
    }

    int Run(COpcFileHostLog& log)
    {
        const OpcFileHostCommandLine line = OpcFileHostCommandLine::Parse(Arguments());
        if (!line.problem.empty())
        {
            log.Report(Utf8FromWide(line.problem));
            std::fputs(OpcFileHostCommandLine::Usage(), stderr);
            return 2;
        }
        // Answered before the configuration check, so the usage text is available even when that
        // file is absent.
        if (line.action == OpcFileHostCommandLine::Action::Help)
        {
            std::fputs(OpcFileHostCommandLine::Usage(), stdout);
            return 0;
        }
        const std::wstring executable = ExecutablePath();
        if (!HasConfigurationFile(executable))
            return Fail(log, "opchda_filehost.config.xml, the server's identity, must lie beside the executable", 1);
        const COpcDataFolderSetting setting(executable);
        switch (line.action)
        {
        case OpcFileHostCommandLine::Action::Register:
            return Register(line, setting, log);
        // Needs no data folder, and takes away the saved setting along with the registration.
        case OpcFileHostCommandLine::Action::Unregister:
            OpcHdaInitialize();
            OpcHdaUnregister();
            setting.Remove();
            return 0;
        default:
            break;
        }
        return Serve(line, setting, log);
    }
}

int main()
{
    // Declared outside the try block so that the handler below can still report through it.
    COpcFileHostLog log;
    try
    {
        return Run(log);
    }
    catch (const std::bad_alloc&)
    {
        return Fail(log, "out of memory", 1);
    }
}
