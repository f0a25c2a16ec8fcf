#pragma once

// The file host's command line:
//   opchda_filehost --data DIR             serve the CSV files below DIR
//   opchda_filehost --data DIR -regserver  register, serving DIR when COM starts it
//   opchda_filehost -unregserver           remove the registration
// Switches may start with "-" or "/", in any case; "-Embedding" (COM's) is accepted.

#include <string>
#include <vector>

struct OpcFileHostCommandLine
{
    enum class Action { Serve, Register, Unregister, Help };

    Action action = Action::Serve;
    std::wstring dataFolder;  // empty when not given
    std::wstring problem;     // why the command line is wrong; empty when it is right

    static OpcFileHostCommandLine Parse(const std::vector<std::wstring>& arguments);
    static const char* Usage();
};
