#pragma once

// A failure the client reports to its user in one line: bad arguments (exit
// status 2) or a failed request (exit status 1), optionally with the HRESULT
// the server or COM answered.

#include <windows.h>

#include <stdexcept>
#include <string>

class COpcClientError : public std::runtime_error
{
public:
    enum Kind
    {
        Usage = 2,    // the command line is wrong
        Failure = 1   // the command was valid but could not be carried out
    };

    COpcClientError(Kind kind, const std::string& message, HRESULT result = S_OK)
        : std::runtime_error(message), m_kind(kind), m_result(result)
    {
    }

    static COpcClientError BadUsage(const std::string& message) { return COpcClientError(Usage, message); }
    static COpcClientError Failed(const std::string& message, HRESULT result = S_OK)
    {
        return COpcClientError(Failure, message, result);
    }

    Kind GetKind() const { return m_kind; }
    int ExitStatus() const { return static_cast<int>(m_kind); }
    // S_OK when the failure has no HRESULT of its own.
    HRESULT GetResult() const { return m_result; }

private:
    Kind m_kind;
    HRESULT m_result;
};
