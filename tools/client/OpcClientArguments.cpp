/*
 * Turns the command line into a COpcClientRequest, or throws a bad usage error that says what was
 * expected, and builds the help texts. Parse first splits the words into positional ones and
 * options, then finds the command, and then applies the options that command accepts.
 * ApplyDefaults fills in what was left out and Validate checks the outcome; the order matters
 * because Validate counts on the defaults. One command table serves the lookup, the option check
 * and the help.
 */
#include "OpcClientArguments.h"

#include "OpcClientError.h"
#include "OpcClientText.h"
#include "OpcHdaDefs.h"
#include "opchda.h"

#include <cwchar>

#include <algorithm>
#include <map>
#include <set>

namespace
{
    using Command = COpcClientRequest::Command;

    // One row of the command table. A new command needs its row here, and cases in ApplyDefaults
    // and Validate when its times or item count differ from what their default branches do.
    struct CommandInfo
    {
        const wchar_t* name;
        Command command;
        // Usage indents just the first line by two blanks, so the lines after it carry their full
        // indent themselves.
        const char* synopsis;
        // Long names, since Parse has replaced the short forms by the time it looks here.
        std::set<std::wstring> options;  // the options it accepts besides the global ones
    };

    const std::vector<CommandInfo>& Commands()
    {
        // Built on the first call and kept until the program ends, so the pointers FindCommand
        // returns stay valid.
        static const std::vector<CommandInfo> commands = {
            {L"status", Command::Status, "status                      the server's status, version and vendor", {}},
            {L"browse", Command::Browse,
             "browse [--flat] [--branch PATH] [--match PATTERN] [--filter 'ATTRIBUTE<op>VALUE']...\n"
             "                              the item tree (or the item IDs below a branch with --flat);\n"
             "                              --match patterns (* ? # [a-z]) apply to the names listed",
             {L"flat", L"branch", L"match", L"filter"}},
            {L"attributes", Command::Attributes, "attributes                  the attributes the server serves", {}},
            {L"aggregates", Command::Aggregates, "aggregates                  the aggregates the server calculates", {}},
            {L"read-raw", Command::ReadRaw,
             "read-raw ITEM... [--start T] [--end T] [--max N] [--bounds] [--svg FILE]\n"
             "                              raw values (default: the last hour); --svg also draws them",
             {L"start", L"end", L"max", L"bounds", L"svg", L"async", L"verbose", L"wait"}},
            {L"read-modified", Command::ReadModified,
             "read-modified ITEM... [--start T] [--end T] [--max N]\n"
             "                              values that were edited, with their edit, time and user",
             {L"start", L"end", L"max", L"async", L"verbose", L"wait"}},
            {L"read-processed", Command::ReadProcessed,
             "read-processed ITEM... --aggregate A[,A...] [--interval D] [--start T] [--end T] [--svg FILE]\n"
             "                              aggregates per interval (default: 10m intervals over the last hour)",
             {L"start", L"end", L"interval", L"aggregate", L"svg", L"async", L"verbose", L"wait"}},
            {L"read-at-time", Command::ReadAtTime,
             "read-at-time ITEM... --at T [--at T]...\n"
             "                              values at the given times",
             {L"at", L"async", L"verbose", L"wait"}},
            {L"read-attributes", Command::ReadAttributes,
             "read-attributes ITEM [--attribute A]... [--start T] [--end T]\n"
             "                              attribute history (default: every attribute, last 14 days)",
             {L"start", L"end", L"attribute", L"async", L"verbose", L"wait"}},
            {L"annotations", Command::ReadAnnotations,
             "annotations ITEM... [--start T] [--end T]\n"
             "  annotations insert ITEM --text TEXT [--at T] [--user NAME]\n"
             "                              read annotations (default: the last day) or add one (default: now)",
             {L"start", L"end", L"at", L"text", L"user", L"async", L"verbose", L"wait"}},
            {L"update", Command::Update,
             "update insert|replace|insert-replace ITEM... --value V [--at T] [--quality Q]\n"
             "  update delete ITEM... --at T [--at T]...\n"
             "  update delete-raw ITEM... --start T --end T\n"
             "                              write or delete history (V: a number or a text; Q: good,\n"
             "                              uncertain, bad or the quality word; --at defaults to now)",
             {L"start", L"end", L"at", L"value", L"quality", L"async", L"verbose", L"wait"}},
            {L"advise-raw", Command::AdviseRaw,
             "advise-raw ITEM... [--start T] [--interval D] [--count N] [--for D]\n"
             "                              new raw values, one callback per interval (default: from now,\n"
             "                              every 10s), printed as each arrives until Ctrl-C",
             {L"start", L"interval", L"count", L"for"}},
            {L"advise-processed", Command::AdviseProcessed,
             "advise-processed ITEM... --aggregate A[,A...] --interval D [--intervals N] [--start T]\n"
             "                  [--count N] [--for D]\n"
             "                              aggregates of each new interval D, N intervals a callback",
             {L"start", L"interval", L"aggregate", L"intervals", L"count", L"for"}},
            {L"playback-raw", Command::PlaybackRaw,
             "playback-raw ITEM... [--start T] [--end T] [--duration D] [--update D] [--max N]\n"
             "                  [--count N] [--for D]\n"
             "                              history replayed D at a time (default: the last hour, 1m\n"
             "                              every 1s), at most N values an item a callback",
             {L"start", L"end", L"duration", L"update", L"max", L"count", L"for"}},
            {L"playback-processed", Command::PlaybackProcessed,
             "playback-processed ITEM... --aggregate A[,A...] --interval D [--intervals N] [--update D]\n"
             "                  [--start T] [--end T] [--count N] [--for D]\n"
             "                              aggregates of history replayed N intervals a callback",
             {L"start", L"end", L"interval", L"aggregate", L"intervals", L"update", L"count", L"for"}},
            {L"servers", Command::Servers,
             "servers                     the OPC HDA servers registered on the machine, with ProgID, CLSID\n"
             "                              and description (through the OPC server list when there is one)", {}},
            {L"help", Command::Help, "help [COMMAND]              this text, or one command's", {}},
        };
        return commands;
    }

    // Compares the name in full, or without the five characters of "read-", so "raw" finds
    // read-raw. The first row that fits wins: "attributes" gives the attributes command because
    // its row stands before read-attributes, and moving the rows would change that. Null means no
    // such command, which Parse reports and CommandUsage answers with the full help.
    const CommandInfo* FindCommand(const std::wstring& name)
    {
        // Short forms without the "read-" prefix are accepted too.
        for (const CommandInfo& info : Commands())
            if (name == info.name || (std::wstring(info.name).rfind(L"read-", 0) == 0 && name == info.name + 5))
                return &info;
        return nullptr;
    }

    // Global options, valid with every command.
    const std::set<std::wstring> kGlobal = {L"server", L"host", L"csv", L"json", L"table", L"help"};
    // Options that take a value.
    const std::set<std::wstring> kWithValue = {L"server", L"host", L"start", L"end", L"at", L"interval",
                                               L"aggregate", L"attribute", L"max", L"branch", L"match", L"filter",
                                               L"text", L"user", L"value", L"quality", L"svg", L"wait",
                                               L"duration", L"update", L"intervals", L"count", L"for"};
    // Looked up for names after a single dash: -n 5 is --max 5, while --n is refused as unknown.
    const std::map<std::wstring, std::wstring> kShort = {{L"s", L"server"}, {L"n", L"max"}, {L"a", L"aggregate"},
                                                          {L"i", L"interval"}, {L"h", L"help"}, {L"?", L"help"}};

    std::string Quoted(const std::wstring& text)
    {
        return "'" + COpcClientText::Utf8(text) + "'";
    }

    // "a,b" and repeated options both give lists.
    void AppendList(std::vector<std::wstring>& list, const std::wstring& text)
    {
        // Adds the trimmed parts to what is already in the list and drops empty ones, so "a, b,,c"
        // adds a, b and c.
        size_t start = 0;
        // The start may equal the size: after "a," it is 2, substr gives an empty part, and the
        // loop ends.
        while (start <= text.size())
        {
            const size_t comma = text.find(L',', start);
            // Without a further comma the length is a huge number, which substr cuts down to the
            // rest of the text.
            const std::wstring part = COpcClientText::Trim(text.substr(start, comma - start));
            if (!part.empty()) list.push_back(part);
            if (comma == std::wstring::npos) break;
            start = comma + 1;
        }
    }

    const char* const kSeeHelp = " (see opchda_client --help)";

    // The edits of the update command, by the word that follows it.
    const struct { const wchar_t* word; COpcClientRequest::Edit edit; } kEdits[] = {
        {L"insert", COpcClientRequest::Edit::Insert},
        {L"replace", COpcClientRequest::Edit::Replace},
        {L"insert-replace", COpcClientRequest::Edit::InsertReplace},
        {L"delete", COpcClientRequest::Edit::Delete},
        {L"delete-raw", COpcClientRequest::Edit::DeleteRaw},
    };
}

// The way back from an edit to its word, for error messages; an edit that is not in the table
// gives an empty string.
std::string COpcClientArguments::EditWord(COpcClientRequest::Edit edit)
{
    for (const auto& entry : kEdits)
        if (entry.edit == edit) return COpcClientText::Utf8(entry.word);
    return std::string();
}

const wchar_t* const COpcClientArguments::kDefaultServer = L"OpcHdaDemo.Historian";

COpcClientRequest COpcClientArguments::Parse(const std::vector<std::wstring>& arguments)
{
    COpcClientRequest request;
    request.server = kDefaultServer;
    std::vector<std::wstring> positional;
    // Options are kept aside because the command, which decides what is allowed, may come after
    // them: "--csv status" and "status --csv" give the same request. The vector keeps their order
    // and their repeats.
    std::vector<std::pair<std::wstring, std::wstring>> options;
    bool help = false;

    for (size_t i = 0; i < arguments.size(); ++i)
    {
        const std::wstring& argument = arguments[i];
        // A lone dash, a lone "--" and an empty word count as positional. The "--" does not end
        // the options; words after it are still examined.
        if (argument.size() < 2 || argument[0] != L'-' || argument == L"--")
        {
            positional.push_back(argument);
            continue;
        }
        std::wstring name = argument.substr(argument[1] == L'-' ? 2 : 1);
        std::wstring value;
        // Split at the first equals sign, so --filter=A=5 gives the name filter and the value
        // "A=5".
        const size_t equals = name.find(L'=');
        const bool inlineValue = equals != std::wstring::npos;
        if (inlineValue)
        {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        // Searched after the value is cut off, so that -n=5 works like -n 5.
        const auto shortForm = kShort.find(name);
        // A single dash takes short forms and nothing else: -max is refused here, while an unknown
        // --name gets through to the check against the command's options.
        if (argument[1] != L'-' && shortForm != kShort.end()) name = shortForm->second;
        else if (argument[1] != L'-')
            throw COpcClientError::BadUsage("unknown option " + Quoted(argument) + kSeeHelp);

        if (kWithValue.count(name))
        {
            if (!inlineValue)
            {
                if (i + 1 >= arguments.size())
                    throw COpcClientError::BadUsage("option --" + COpcClientText::Utf8(name) + " needs a value");
                // The next word is taken whatever it looks like, so "--value -5" passes a negative
                // number. For the same reason "--start --end" makes "--end" the start time, which
                // TimeArgument then has to judge.
                value = arguments[++i];
            }
        }
        else if (inlineValue)
        {
            throw COpcClientError::BadUsage("option --" + COpcClientText::Utf8(name) + " takes no value");
        }
        // Noted during the split, so that help can be answered before the command's options and
        // items are checked.
        if (name == L"help") help = true;
        options.emplace_back(name, value);
    }

    if (positional.empty())
    {
        // Help without a command is a complete request; it goes back with the command it was
        // constructed with.
        if (!help) throw COpcClientError::BadUsage(std::string("no command given") + kSeeHelp);
        return request;
    }
    const CommandInfo* info = FindCommand(positional.front());
    if (info == nullptr) throw COpcClientError::BadUsage("unknown command " + Quoted(positional.front()) + kSeeHelp);
    positional.erase(positional.begin());
    request.command = info->command;
    // "insert" right after annotations is part of the command, not an item. The row in info stays
    // that of annotations, so both forms accept the same options.
    if (request.command == Command::ReadAnnotations && !positional.empty() && positional.front() == L"insert")
    {
        request.command = Command::InsertAnnotation;
        positional.erase(positional.begin());
    }
    // EditNamed takes the edit word off the list, which leaves the items. With --help it is
    // skipped, or "update --help" would fail for lack of an edit.
    if (request.command == Command::Update && !help) request.edit = EditNamed(positional);
    if (help || request.command == Command::Help)
    {
        // "help raw" passes on the word as typed, "raw --help" the full name from the table; plain
        // "help" leaves the topic empty for the general text.
        request.topic = (request.command == Command::Help) ? (positional.empty() ? L"" : positional.front()) : info->name;
        request.command = Command::Help;
        return request;
    }
    request.items = positional;

    bool waitGiven = false;
    for (const auto& option : options)
    {
        const std::wstring& name = option.first;
        const std::wstring& value = option.second;
        // Checked against the command's own row, so an option that another command accepts is
        // still refused here.
        if (!kGlobal.count(name) && !info->options.count(name))
        {
            // This decides between the two messages, not whether the option is refused. Command
            // options without a value are in no set of their own, so a new one has to be named
            // here to be reported as not applying.
            const bool known = kWithValue.count(name) || name == L"bounds" || name == L"flat" || name == L"async" ||
                               name == L"verbose";
            throw COpcClientError::BadUsage(known ? "option --" + COpcClientText::Utf8(name) + " does not apply to " +
                                                        COpcClientText::Utf8(info->name)
                                                  : "unknown option " + Quoted(L"--" + name) + kSeeHelp);
        }
        // Applied in the order given: a repeated single setting keeps the last value, while times,
        // filters, aggregates and attributes add up. There is no branch for help, since a request
        // for it has returned above.
        if (name == L"server") request.server = value;
        else if (name == L"host") request.host = value;
        else if (name == L"csv") request.format = IOpcResultFormatter::Kind::Csv;
        else if (name == L"json") request.format = IOpcResultFormatter::Kind::Json;
        else if (name == L"table") request.format = IOpcResultFormatter::Kind::Table;
        else if (name == L"start") request.start = TimeArgument(name, value);
        else if (name == L"end") request.end = TimeArgument(name, value);
        else if (name == L"at") request.times.push_back(TimeArgument(name, value));
        else if (name == L"interval")
        {
            // Durations are counted in ticks of 100 nanoseconds, 10,000,000 to the second, so 30s
            // becomes 300,000,000.
            if (!COpcClientTime::ParseDuration(value, request.interval))
                throw COpcClientError::BadUsage("bad interval " + Quoted(value) + ": expected a duration such as 30s, 10m, 1h or 1d");
        }
        else if (name == L"aggregate") AppendList(request.aggregates, value);
        else if (name == L"attribute") AppendList(request.attributes, value);
        else if (name == L"max")
        {
            // Zero is accepted here, unlike for --count and --intervals.
            if (!COpcClientText::ParseUnsigned(value, request.maxValues))
                throw COpcClientError::BadUsage("bad count " + Quoted(value) + " for --max: expected a whole number");
        }
        else if (name == L"bounds") request.bounds = true;
        else if (name == L"flat") request.flat = true;
        else if (name == L"branch") request.branch = value;
        else if (name == L"match") request.filters.push_back({std::to_wstring(OPCHDA_ITEMID), OPCHDA_EQUAL, value});
        else if (name == L"filter") request.filters.push_back(FilterArgument(value));
        else if (name == L"text") request.annotation = value;
        else if (name == L"user") request.user = value;
        else if (name == L"value") request.value = value;
        else if (name == L"quality") request.quality = QualityArgument(value);
        else if (name == L"svg") request.svgFile = value;
        else if (name == L"duration") request.duration = DurationArgument(name, value);
        else if (name == L"update") request.updateInterval = DurationArgument(name, value, true);
        else if (name == L"for") request.runFor = DurationArgument(name, value);
        else if (name == L"intervals" || name == L"count")
        {
            // The two options share their check; the reference picks the field, and the number is
            // parsed straight into it.
            DWORD& number = name == L"count" ? request.callbackCount : request.intervals;
            if (!COpcClientText::ParseUnsigned(value, number) || number == 0)
                throw COpcClientError::BadUsage("bad count " + Quoted(value) + " for --" + COpcClientText::Utf8(name) +
                                                ": expected a whole number above 0");
        }
        else if (name == L"async") request.async = true;
        else if (name == L"verbose") request.verbose = true;
        else if (name == L"wait")
        {
            ULONGLONG wait = 0;
            // There are 10000 ticks in a millisecond and 86400000 milliseconds in a day. The limit
            // also keeps the result within a DWORD.
            if (!COpcClientTime::ParseDuration(value, wait) || wait == 0 || wait / 10000 > 86400000ULL)
                throw COpcClientError::BadUsage("bad wait " + Quoted(value) + ": expected a duration such as 30s or 5m (a day at most)");
            // Rounded up, so that a wait under a millisecond does not become 0: 1 tick gives 10000
            // / 10000 = 1, and 15000 ticks give 2.
            request.waitMilliseconds = static_cast<DWORD>((wait + 9999) / 10000);
            waitGiven = true;
        }
    }
    // Tested after the loop because --async may follow the options that depend on it. The flag is
    // needed since the number of milliseconds alone does not tell whether --wait was given.
    if ((request.verbose || waitGiven) && !request.async)
        throw COpcClientError::BadUsage("--verbose and --wait go with --async");
    // Defaults come first: an update insert without --at gets its one time here, which Validate
    // then demands.
    ApplyDefaults(request);
    Validate(request);
    return request;
}

ULONGLONG COpcClientArguments::DurationArgument(const std::wstring& option, const std::wstring& text, bool zeroAllowed)
{
    ULONGLONG ticks = 0;
    // "0", "0s", ...: a zero the duration parser, which wants at least one tick, refuses.
    wchar_t* unit = nullptr;
    // Takes "0s" apart into the amount 0 and the unit "s", then parses "1s" in its place to see
    // whether the unit is a real one. A text with no number leaves unit at its start and goes on
    // to the ordinary error, as does a zero where none is allowed.
    const double amount = std::wcstod(text.c_str(), &unit);
    if (zeroAllowed && unit != text.c_str() && amount == 0 && COpcClientTime::ParseDuration(L"1" + std::wstring(unit), ticks))
        return 0;
    if (!COpcClientTime::ParseDuration(text, ticks))
        throw COpcClientError::BadUsage("bad duration " + Quoted(text) + " for --" + COpcClientText::Utf8(option) +
                                        ": expected a duration such as 500ms, 30s, 10m or 1h");
    return ticks;
}

COpcClientTime::Spec COpcClientArguments::TimeArgument(const std::wstring& option, const std::wstring& text)
{
    COpcClientTime::Spec spec;
    if (!COpcClientTime::Parse(text, spec))
        throw COpcClientError::BadUsage("bad time " + Quoted(text) + " for --" + COpcClientText::Utf8(option) +
                                        ": expected an absolute UTC time (2024-05-01T10:00:00Z) or a relative time "
                                        "(NOW-1H, DAY-1D, ...)");
    return spec;
}

// Removes the edit word from the front of the list and returns its edit. The known words are
// gathered while the loop fails to match, so the list is complete when the error needs it.
COpcClientRequest::Edit COpcClientArguments::EditNamed(std::vector<std::wstring>& positional)
{
    std::string known;
    for (const auto& entry : kEdits)
    {
        if (!positional.empty() && positional.front() == entry.word)
        {
            positional.erase(positional.begin());
            return entry.edit;
        }
        known += (known.empty() ? "" : ", ") + COpcClientText::Utf8(entry.word);
    }
    // An absent word and an unknown one get different openings, followed by the same list of
    // choices.
    throw COpcClientError::BadUsage((positional.empty() ? std::string("update needs an edit")
                                                        : "unknown edit " + Quoted(positional.front())) +
                                    ": one of " + known);
}

// Tries the three words first, then a decimal number, then a hexadecimal one with its 0x prefix;
// the first that fits wins, so good, 192 and 0xC0 all give the same quality.
DWORD COpcClientArguments::QualityArgument(const std::wstring& text)
{
    static const struct { const wchar_t* word; DWORD quality; } words[] = {
        {L"good", OPC_QUALITY_GOOD}, {L"uncertain", OPC_QUALITY_UNCERTAIN}, {L"bad", OPC_QUALITY_BAD}};
    const std::wstring key = COpcClientText::NameKey(text);
    for (const auto& word : words)
        if (key == word.word) return word.quality;
    DWORD quality = 0;
    if (COpcClientText::ParseUnsigned(text, quality)) return quality;
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X'))
    {
        wchar_t* stop = nullptr;
        const unsigned long parsed = std::wcstoul(text.c_str() + 2, &stop, 16);
        // The whole text has to be digits, and at most ten characters means 0x and eight of them,
        // which is what a DWORD holds. Longer numbers are refused instead of being cut to the
        // largest value by wcstoul.
        if (stop != nullptr && *stop == L'\0' && text.size() <= 10) return static_cast<DWORD>(parsed);
    }
    throw COpcClientError::BadUsage("bad quality " + Quoted(text) +
                                    ": expected good, uncertain, bad or a quality word (192, 0xC0)");
}

// Splits the text at its leftmost operator, so operators further on belong to the value:
// "Name=a<b" compares Name with "a<b".
COpcClientRequest::Filter COpcClientArguments::FilterArgument(const std::wstring& text)
{
    // Two-character operators first, so that "<=" is not read as "<".
    static const struct { const wchar_t* token; DWORD op; } operators[] = {
        {L"<=", OPCHDA_LESSEQUAL}, {L">=", OPCHDA_GREATEREQUAL}, {L"!=", OPCHDA_NOTEQUAL}, {L"<>", OPCHDA_NOTEQUAL},
        {L"==", OPCHDA_EQUAL},     {L"=", OPCHDA_EQUAL},         {L"<", OPCHDA_LESS},        {L">", OPCHDA_GREATER}};
    size_t best = std::wstring::npos;
    size_t length = 0;
    DWORD op = 0;
    for (const auto& candidate : operators)
    {
        const size_t at = text.find(candidate.token);
        const size_t size = std::wcslen(candidate.token);
        // At equal positions the longer token wins. In "A<=5" both "<=" and "<" are found at 1 and
        // "=" at 2, so "<=" is kept and the value is "5", not "=5".
        if (at != std::wstring::npos && (at < best || (at == best && size > length)))
        {
            best = at;
            length = size;
            op = candidate.op;
        }
    }
    // No operator and nothing in front of one both end as an empty attribute, so one test covers
    // both. An empty value is let through.
    const std::wstring attribute = best == std::wstring::npos ? L"" : COpcClientText::Trim(text.substr(0, best));
    if (attribute.empty())
        throw COpcClientError::BadUsage("bad filter " + Quoted(text) +
                                        ": expected ATTRIBUTE<op>VALUE with op one of = != < <= > >=");
    return {attribute, op, COpcClientText::Trim(text.substr(best + length))};
}

void COpcClientArguments::ApplyDefaults(COpcClientRequest& request)
{
    auto relative = [](const wchar_t* text) {
        COpcClientTime::Spec spec;
        spec.relative = true;
        spec.text = text;
        return spec;
    };
    // A time that is neither relative nor has any ticks counts as not given; ValidateUpdate uses
    // the same test.
    const bool noStart = !request.start.relative && request.start.ticks == 0;
    const bool noEnd = !request.end.relative && request.end.ticks == 0;
    switch (request.command)
    {
    case Command::ReadRaw:
    case Command::ReadModified:
    case Command::ReadProcessed:
        // An --end given without --start does not move this default: the start stays one hour
        // before now, not before the end.
        if (noStart) request.start = relative(L"NOW-1H");
        break;
    case Command::Update:
        // Writes default to now; deletes must say what they delete.
        if (request.times.empty() && request.edit != COpcClientRequest::Edit::Delete &&
            request.edit != COpcClientRequest::Edit::DeleteRaw)
            request.times.push_back(relative(L"NOW"));
        break;
    case Command::ReadAttributes:
        if (noStart) request.start = relative(L"NOW-14D");
        break;
    case Command::ReadAnnotations:
        if (noStart) request.start = relative(L"NOW-1D");
        break;
    case Command::AdviseRaw:
    case Command::AdviseProcessed:
        // New data from now on; an advise has no end.
        if (noStart) request.start = relative(L"NOW");
        // Ten seconds in ticks. The processed form gets no default interval, because Validate
        // insists that the user gives one.
        if (request.command == Command::AdviseRaw && request.interval == 0) request.interval = 10ULL * 10000000;
        // Returns instead of breaking, so that the default end below is not set.
        return;
    case Command::PlaybackRaw:
    case Command::PlaybackProcessed:
        if (noStart) request.start = relative(L"NOW-1H");
        // One minute of history in each callback, in ticks. The update interval is left as the
        // request has it.
        if (request.command == Command::PlaybackRaw && request.duration == 0) request.duration = 60ULL * 10000000;
        break;
    case Command::InsertAnnotation:
        if (request.times.empty()) request.times.push_back(relative(L"NOW"));
        break;
    default:
        break;
    }
    // Update is left out because ValidateUpdate reads any end as one the user gave: a default
    // would make a plain insert fail and let delete-raw pass without --end.
    if (noEnd && request.command != Command::InsertAnnotation && request.command != Command::Update)
        request.end = relative(L"NOW");
    if (request.command == Command::ReadProcessed && request.interval == 0)
        request.interval = 10ULL * 60 * 10000000;  // 10 minutes
}

// Sorts the commands by the items they take: none, exactly one, or at least one. Then come the
// demands of single commands. Help does not get here, as Parse returns it earlier.
void COpcClientArguments::Validate(const COpcClientRequest& request)
{
    switch (request.command)
    {
    case Command::Status:
    case Command::Browse:
    case Command::Attributes:
    case Command::Aggregates:
    case Command::Servers:
        if (!request.items.empty())
            throw COpcClientError::BadUsage("unexpected argument " + Quoted(request.items.front()) + kSeeHelp);
        break;
    case Command::ReadAttributes:
    case Command::InsertAnnotation:
        if (request.items.size() != 1)
            throw COpcClientError::BadUsage(request.items.empty() ? "no item given" : "give exactly one item");
        break;
    // A command without a case of its own needs at least one item; one that takes none has to join
    // the first group.
    default:
        if (request.items.empty()) throw COpcClientError::BadUsage(std::string("no item given") + kSeeHelp);
        break;
    }
    // The interval is not tested, as ApplyDefaults has already set it to ten minutes if it was
    // zero.
    if (request.command == Command::ReadProcessed && request.aggregates.empty())
        throw COpcClientError::BadUsage("read-processed needs --aggregate (names or IDs, see the aggregates command)");
    const bool processedSubscription =
        request.command == Command::AdviseProcessed || request.command == Command::PlaybackProcessed;
    // Both are tested together because neither has a default for a processed subscription.
    if (processedSubscription && (request.aggregates.empty() || request.interval == 0))
        throw COpcClientError::BadUsage(COpcClientText::Utf8(request.command == Command::AdviseProcessed
                                                                 ? L"advise-processed"
                                                                 : L"playback-processed") +
                                        " needs --aggregate and --interval");
    if (request.command == Command::ReadAtTime && request.times.empty())
        throw COpcClientError::BadUsage("read-at-time needs at least one --at time");
    if (request.command == Command::InsertAnnotation && request.annotation.empty())
        throw COpcClientError::BadUsage("annotations insert needs --text");
    // Without --at the list already holds NOW, so this refuses repeated times rather than an
    // absent one.
    if (request.command == Command::InsertAnnotation && request.times.size() != 1)
        throw COpcClientError::BadUsage("annotations insert takes one --at time");
    if (request.command == Command::Update) ValidateUpdate(request);
}

void COpcClientArguments::ValidateUpdate(const COpcClientRequest& request)
{
    using Edit = COpcClientRequest::Edit;
    // True for insert, replace and insert-replace, which need a value and one time; the two
    // deletes take no value.
    const bool writes = request.edit != Edit::Delete && request.edit != Edit::DeleteRaw;
    // An empty value counts as none, so "--value=" is refused as well.
    if (writes && request.value.empty())
        throw COpcClientError::BadUsage("update " + EditWord(request.edit) + " needs --value");
    if (!writes && !request.value.empty())
        throw COpcClientError::BadUsage("update " + EditWord(request.edit) + " takes no --value");
    // The one time applies to however many items are given; without --at it is the default NOW.
    if (writes && request.times.size() != 1)
        throw COpcClientError::BadUsage("update " + EditWord(request.edit) + " takes one --at time");
    // Delete gets no default time, so an empty list means that the user named none.
    if (request.edit == Edit::Delete && request.times.empty())
        throw COpcClientError::BadUsage("update delete needs at least one --at time");
    if (request.edit == Edit::DeleteRaw)
    {
        const bool noStart = !request.start.relative && request.start.ticks == 0;
        const bool noEnd = !request.end.relative && request.end.ticks == 0;
        // Both ends have to be given, so that a forgotten option does not widen the range that is
        // deleted.
        if (noStart || noEnd) throw COpcClientError::BadUsage("update delete-raw needs --start and --end");
        if (!request.times.empty()) throw COpcClientError::BadUsage("update delete-raw takes --start and --end, not --at");
    }
    else if (request.start.relative || request.start.ticks != 0 || request.end.relative || request.end.ticks != 0)
    {
        // Reached by the four edits other than delete-raw, which work on given times; a range
        // would otherwise be dropped without a word.
        throw COpcClientError::BadUsage("--start and --end go with update delete-raw only");
    }
}


std::string COpcClientArguments::Usage()
{
    std::string text =
        "usage: opchda_client [--server PROGID|{CLSID}] [--host MACHINE] [--csv|--json] COMMAND [ARGUMENTS]\n"
        "\n"
        "Connects to an OPC HDA server out of process (on another machine through DCOM with --host)\n"
        "and shows or edits what it holds.\n"
        "\n"
        "Commands:\n";
    // The commands appear in the order of the table, each with its synopsis and the further lines
    // that it brings.
    for (const CommandInfo& info : Commands()) text += "  " + std::string(info.synopsis) + "\n";
    text +=
        "\n"
        "Options:\n"
        "  -s, --server S   the server's ProgID or CLSID (default " + COpcClientText::Utf8(kDefaultServer) + ")\n"
        "  --host MACHINE   the machine the server runs on (DCOM); a ProgID must be registered here too,\n"
        "                   the {CLSID} need not\n"
        "  --csv, --json    CSV or JSON output instead of tables\n"
        "  --async          reads, updates and annotations as asynchronous requests, answered through a\n"
        "                   callback; the same tables once the last callback is in\n"
        "  --verbose        with --async: a table of the callbacks, when each arrived, and its transaction\n"
        "  --wait D         with --async: how long to wait for a request's last callback (default 60s)\n"
        "  --count N, --for D  advise and playback: stop after N callbacks or after D (else Ctrl-C,\n"
        "                   which cancels the subscription); JSON output is one line per callback\n"
        "  -h, --help       help (with a command: that command's help)\n"
        "\n"
        "Times (T) are UTC: absolute as 2024-05-01T10:00:00Z, 2024-05-01 10:00 or 2024-05-01, or\n"
        "relative as the server reads them: NOW, SECOND, MINUTE, HOUR, DAY, WEEK, MONTH, YEAR with\n"
        "offsets such as -1H, +30M, -2D (NOW-1H, DAY-1D, WEEK-2W).\n"
        "Durations (D) are 500ms, 30s, 10m, 1.5h, 1d, 1w or plain seconds.\n"
        "Aggregates and attributes are given by name (Time Average, time-average) or by ID.\n"
        "\n"
        "Exit status: 0 success, 1 a request failed, 2 bad command line.\n";
    return text;
}

std::string COpcClientArguments::CommandUsage(const std::wstring& command)
{
    const CommandInfo* info = FindCommand(command);
    // An unknown word and "help help" get the full text, so the caller has something to print in
    // either case. Short forms work here too: "raw" shows the text of read-raw.
    if (info == nullptr || info->command == Command::Help) return Usage();
    return "usage: opchda_client [--server S] [--host MACHINE] [--csv|--json] " + std::string(info->synopsis) + "\n";
}
