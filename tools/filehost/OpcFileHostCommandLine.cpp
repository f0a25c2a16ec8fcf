/*
 * Turns the arguments into an action, a data folder and a problem text. Each argument is reduced
 * to a bare lower-case switch name, and parsing stops at the first problem, so callers should look
 * at the problem before the action. The list must not contain the program's own name, which would
 * count as an unknown argument. Of several action switches the last one wins.
 */
#include "OpcFileHostCommandLine.h"

#include <windows.h>

namespace
{
    // The switch name without its leading "-", "--" or "/", in lower case; empty for no switch.
    std::wstring SwitchName(const std::wstring& argument)
    {
        size_t skip = 0;
        if (argument.compare(0, 2, L"--") == 0) skip = 2;
        else if (!argument.empty() && (argument[0] == L'-' || argument[0] == L'/')) skip = 1;
        // A lone "-" or "--" counts as no switch, and Parse then reports it as unknown.
        if (skip == 0 || argument.size() == skip) return std::wstring();
        std::wstring name = argument.substr(skip);
        CharLowerBuffW(&name[0], static_cast<DWORD>(name.size()));
        return name;
    }
}

OpcFileHostCommandLine OpcFileHostCommandLine::Parse(const std::vector<std::wstring>& arguments)
{
    OpcFileHostCommandLine line;
    for (size_t i = 0; i < arguments.size() && line.problem.empty(); ++i)
    {
        const std::wstring name = SwitchName(arguments[i]);
        if (name == L"data")
        {
            // Advancing i consumes the folder, so the loop does not take it for a switch.
            if (i + 1 < arguments.size()) line.dataFolder = arguments[++i];
            else line.problem = L"--data needs a folder";
        }
        else if (name == L"regserver") line.action = Action::Register;
        else if (name == L"unregserver") line.action = Action::Unregister;
        else if (name == L"help" || name == L"h" || name == L"?") line.action = Action::Help;
        else if (name == L"embedding" || name == L"automation") continue;
        else line.problem = L"unknown argument '" + arguments[i] + L"'";
    }
    return line;
}

const char* OpcFileHostCommandLine::Usage()
{
    return "usage: opchda_filehost --data DIR [-regserver]\n"
           "       opchda_filehost -unregserver\n"
           "Serves the CSV files below DIR as OPC HDA items. -regserver registers the server\n"
           "(COM then starts it serving DIR); -unregserver removes it.\n";
}
