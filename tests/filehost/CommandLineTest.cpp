// The file host's command line.
#include "OpcFileHostCommandLine.h"

#include <gtest/gtest.h>

namespace {

using Action = OpcFileHostCommandLine::Action;

// One, two or no dashes with a slash all introduce a switch, letter case does not matter, and
// --data takes the next argument as its folder.
TEST(FileHostCommandLine, SwitchesInAnyFormAndOrder)
{
    // No arguments, or -Embedding alone, parse without a problem although no folder is given, so a
    // caller must check for an empty dataFolder itself.
    const struct { std::vector<std::wstring> arguments; Action action; std::wstring folder; bool wrong; } cases[] = {
        {{L"--data", L"C:\\plant"}, Action::Serve, L"C:\\plant", false},
        {{L"--data", L"C:\\plant", L"-regserver"}, Action::Register, L"C:\\plant", false},
        {{L"/RegServer", L"-data", L"x"}, Action::Register, L"x", false},
        {{L"-unregserver"}, Action::Unregister, L"", false},
        {{L"-Embedding"}, Action::Serve, L"", false},
        {{L"--help"}, Action::Help, L"", false},
        {{}, Action::Serve, L"", false},
        {{L"--data"}, Action::Serve, L"", true},
        {{L"--data", L"x", L"--colour"}, Action::Serve, L"x", true},
        {{L"plant"}, Action::Serve, L"", true},
    };
    for (const auto& c : cases)
    {
        const OpcFileHostCommandLine line = OpcFileHostCommandLine::Parse(c.arguments);
        std::string shown;
        // Narrows character by character, which is enough for the ASCII arguments in this table.
        for (const std::wstring& argument : c.arguments) shown += std::string(argument.begin(), argument.end()) + " ";
        EXPECT_EQ(c.wrong, !line.problem.empty()) << shown;
        // After a problem the action and folder are not compared, so those two columns of the
        // wrong rows have no effect.
        if (c.wrong) continue;
        EXPECT_EQ(c.action, line.action) << shown;
        EXPECT_EQ(c.folder, line.dataFolder) << shown;
    }
}

} // namespace
