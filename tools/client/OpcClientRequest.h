#pragma once

// One run of the client, as the command line asked for it.

#include "OpcClientTime.h"
#include "OpcResultFormatter.h"

#include <string>
#include <vector>

struct COpcClientRequest
{
    enum class Command
    {
        Help,
        Status,
        Browse,
        Attributes,
        Aggregates,
        ReadRaw,
        ReadModified,
        ReadProcessed,
        ReadAtTime,
        ReadAttributes,
        ReadAnnotations,
        InsertAnnotation,
        Update,
        AdviseRaw,          // subscriptions: each callback printed as it arrives
        AdviseProcessed,
        PlaybackRaw,
        PlaybackProcessed,
        Servers  // the servers registered on the machine; no server is connected
    };

    // Advise and playback commands: they run until Ctrl-C, --count or --for.
    bool IsSubscription() const
    {
        return command == Command::AdviseRaw || command == Command::AdviseProcessed ||
               command == Command::PlaybackRaw || command == Command::PlaybackProcessed;
    }

    // What an update command asks of the server's history.
    enum class Edit
    {
        Insert,
        Replace,
        InsertReplace,
        Delete,     // the values at the --at times
        DeleteRaw   // every value from --start to --end
    };

    // attribute <operator> value, e.g. "ItemID=*Temp*"; resolved with the server's catalogue.
    struct Filter
    {
        std::wstring attribute;  // name or number
        DWORD op;                // OPCHDA_OPERATORCODES
        std::wstring value;
    };

    Command command = Command::Help;
    IOpcResultFormatter::Kind format = IOpcResultFormatter::Kind::Table;
    std::wstring server;                 // ProgID or {CLSID}
    std::wstring host;                   // the machine the server runs on ("" for this one)
    std::wstring topic;                  // for help: the command asked about

    std::vector<std::wstring> items;
    COpcClientTime::Spec start;
    COpcClientTime::Spec end;
    std::vector<COpcClientTime::Spec> times;  // --at
    ULONGLONG interval = 0;
    std::vector<std::wstring> aggregates;     // names or numbers
    std::vector<std::wstring> attributes;     // names or numbers
    DWORD maxValues = 0;
    bool bounds = false;

    bool flat = false;
    std::wstring branch;
    std::vector<Filter> filters;

    std::wstring annotation;
    std::wstring user;

    Edit edit = Edit::Insert;
    std::wstring value;                  // the value to write, as typed
    DWORD quality = 0xC0;                // OPC_QUALITY_GOOD unless --quality says otherwise

    std::wstring svgFile;                // --svg: the chart of the values read

    // Subscriptions: --interval is the update interval of advise-raw and the
    // resample interval of the processed ones.
    ULONGLONG duration = 0;              // --duration: a raw playback's step per callback
    ULONGLONG updateInterval = 10000000; // --update: least time between two playback callbacks (0: every tick)
    DWORD intervals = 1;                 // --intervals: resample intervals per processed callback
    DWORD callbackCount = 0;             // --count: stop after this many callbacks (0: no limit)
    ULONGLONG runFor = 0;                // --for: stop after this long (0: no limit)

    bool async = false;                  // asynchronous requests, answered through a callback
    bool verbose = false;                // with async: the callbacks' timeline
    DWORD waitMilliseconds = 60000;      // with async: the bound on a request's last callback
};
