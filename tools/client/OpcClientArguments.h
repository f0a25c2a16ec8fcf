#pragma once

// The command line of opchda_client:
//   opchda_client [--server <ProgID|{CLSID}>] [--host MACHINE] [--csv|--json] <command> [arguments]
// Options may stand anywhere; everything that is not an option is an item ID.
// Bad input throws a usage COpcClientError with a one-line message.

#include "OpcClientRequest.h"

#include <string>
#include <vector>

class COpcClientArguments
{
public:
    static const wchar_t* const kDefaultServer;

    static COpcClientRequest Parse(const std::vector<std::wstring>& arguments);
    static std::string Usage();
    static std::string CommandUsage(const std::wstring& command);
    // "insert", "delete-raw", ...: the word the update command takes.
    static std::string EditWord(COpcClientRequest::Edit edit);

private:
    static COpcClientRequest::Command CommandNamed(const std::wstring& name, const std::vector<std::wstring>& rest);
    static void ApplyDefaults(COpcClientRequest& request);
    static void Validate(const COpcClientRequest& request);
    static void ValidateUpdate(const COpcClientRequest& request);
    // The edit word after "update", taken off the positional arguments.
    static COpcClientRequest::Edit EditNamed(std::vector<std::wstring>& positional);
    static DWORD QualityArgument(const std::wstring& text);
    static COpcClientTime::Spec TimeArgument(const std::wstring& option, const std::wstring& text);
    // A duration option's value; 0 only where zeroAllowed.
    static ULONGLONG DurationArgument(const std::wstring& option, const std::wstring& text, bool zeroAllowed = false);
    static COpcClientRequest::Filter FilterArgument(const std::wstring& text);
};
