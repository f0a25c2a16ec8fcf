/*
 * Turns a problem report into one line of UTF-8 text on stderr. The Report overloads prefix the
 * file and line where these are known and pass the result to the virtual Write, so an override
 * there redirects them all.
 */
#include "OpcFileHostLog.h"

#include <windows.h>

#include <cstdio>

std::string Utf8FromWide(const std::wstring& text)
{
    if (text.empty()) return std::string();
    // The first call only measures; as the length is given, no terminating null is counted.
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], length, nullptr, nullptr);
    return utf8;
}

void COpcFileHostLog::Report(const std::wstring& file, unsigned long long line, const std::string& message)
{
    Write(Utf8FromWide(file) + ":" + std::to_string(line) + ": " + message);
}

void COpcFileHostLog::Report(const std::wstring& file, const std::string& message)
{
    Write(Utf8FromWide(file) + ": " + message);
}

void COpcFileHostLog::Report(const std::string& message)
{
    Write(message);
}

void COpcFileHostLog::Write(const std::string& line)
{
    std::fprintf(stderr, "opchda_filehost: %s\n", line.c_str());
    std::fflush(stderr);
}
