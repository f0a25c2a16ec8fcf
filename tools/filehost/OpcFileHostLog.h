#pragma once

// Where the file host reports what it cannot serve: one line per problem,
// "file:line: message" where a line is known.

#include <string>

class COpcFileHostLog
{
public:
    virtual ~COpcFileHostLog() = default;

    void Report(const std::wstring& file, unsigned long long line, const std::string& message);
    void Report(const std::wstring& file, const std::string& message);
    void Report(const std::string& message);

protected:
    // One finished line, UTF-8, without its end.
    virtual void Write(const std::string& line);
};

// UTF-16 text as UTF-8. Throws std::bad_alloc.
std::string Utf8FromWide(const std::wstring& text);
