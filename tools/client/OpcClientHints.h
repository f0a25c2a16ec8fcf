#pragma once

// What a user can try when a request fails: one short advice per HRESULT an
// OPC HDA client meets (a server or proxy/stub that is not registered, access
// refused, a server process that ended, unknown items, aggregates or
// attributes, rejected times). The advice goes at the end of the error line.

#include <windows.h>

#include <string>

class COpcClientHints
{
public:
    // The request the failure belongs to, where the same code needs other advice.
    enum class Topic
    {
        General,
        TimeRange,  // a read or edit over --start / --end
        Branch,     // a move to the --branch of a browse
        Update,     // an insert, replace or delete of values
        Remote      // the activation of a server on another machine (--host)
    };

    // The advice for a failed result, or "" when there is none to give.
    static std::string For(HRESULT result, Topic topic = Topic::General);
};
