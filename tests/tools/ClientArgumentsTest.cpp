/*
 * Pins down how a command line becomes a request, and which lines are refused. A test splits one
 * line into words, hands them to the parser and compares the fields of the request it returns; no
 * server is contacted. The tests share no state and can run in any order. Tables of cases drive
 * the repetitive checks, and their messages quote the offending line or text, since the loop alone
 * would not show which row failed. Refused lines are checked through the exception they raise: its
 * kind, exit status and text.
 */
#include "OpcClientArguments.h"
#include "OpcClientError.h"
#include "OpcClientText.h"
#include "OpcHdaDefs.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
    using Command = COpcClientRequest::Command;
    using Format = IOpcResultFormatter::Kind;

    // Splits on whitespace only and knows no quoting, so an argument that contains a space cannot
    // be written in such a line. An empty line gives an empty vector, which is how the "no command
    // given" case arises.
    std::vector<std::wstring> Words(const std::wstring& line)
    {
        std::vector<std::wstring> words;
        std::wistringstream stream(line);
        std::wstring word;
        while (stream >> word) words.push_back(word);
        return words;
    }

    // Parser errors pass through as exceptions, so a test that expects success fails if its line
    // is refused.
    COpcClientRequest Parse(const std::wstring& line) { return COpcClientArguments::Parse(Words(line)); }
}

TEST(ClientArguments, ReadRawTakesItemsOptionsAndDefaults)
{
    // The two words after the command are both items; the options that follow end up in fields of
    // their own and not in the item list.
    const COpcClientRequest request = Parse(L"read-raw A_B C --max 50 --bounds --csv");
    EXPECT_EQ(Command::ReadRaw, request.command);
    EXPECT_EQ((std::vector<std::wstring>{L"A_B", L"C"}), request.items);
    EXPECT_EQ(50u, request.maxValues);
    EXPECT_TRUE(request.bounds);
    EXPECT_EQ(Format::Csv, request.format);
    // No server option is given here, so the parser must fill in its default.
    EXPECT_EQ(COpcClientArguments::kDefaultServer, request.server);
    // The last hour unless told otherwise.
    EXPECT_TRUE(request.start.relative);
    // A relative time is kept as text and not turned into ticks.
    EXPECT_EQ(L"NOW-1H", request.start.text);
    EXPECT_EQ(L"NOW", request.end.text);
}

TEST(ClientArguments, OptionsStandAnywhereAndTakeInlineValues)
{
    // The literals join into one line, so the space after X is needed to keep -a a word of its
    // own. Options stand before, between and after the command and its item on purpose.
    const COpcClientRequest request =
        Parse(L"--json -s {AEEEF203-8DDB-4898-8FFF-61E0F792F5D1} read-processed --aggregate=Average,8 X "
              L"-a time-average --interval 90s --start 2024-05-01T10:00:00Z --end now-1h");
    EXPECT_EQ(Command::ReadProcessed, request.command);
    EXPECT_EQ(Format::Json, request.format);
    EXPECT_EQ(L"{AEEEF203-8DDB-4898-8FFF-61E0F792F5D1}", request.server);
    // A comma splits one value into several aggregates, and a repeated option adds to the list:
    // "Average,8" and then "time-average" give three entries in the order typed. Names and numbers
    // stay as text.
    EXPECT_EQ((std::vector<std::wstring>{L"Average", L"8", L"time-average"}), request.aggregates);
    // Intervals count units of 100 ns: 90 s times 10,000,000 gives 900,000,000.
    EXPECT_EQ(900000000ULL, request.interval);
    EXPECT_FALSE(request.start.relative);
    // An absolute time is resolved to ticks while parsing. Only a nonzero result is asked for
    // here, not the exact value.
    EXPECT_NE(0u, request.start.ticks);
    // Relative times are upper-cased for the server, which reads them case-sensitively.
    EXPECT_EQ(L"NOW-1H", request.end.text);
}

TEST(ClientArguments, BrowseFiltersAndAnnotationInsert)
{
    const COpcClientRequest browse = Parse(L"browse --flat --branch Plant_Area1 --match *Temp* --filter Stepped!=true");
    EXPECT_EQ(Command::Browse, browse.command);
    EXPECT_TRUE(browse.flat);
    EXPECT_EQ(L"Plant_Area1", browse.branch);
    // ASSERT stops the test here if the count is wrong; the lines below index both entries.
    ASSERT_EQ(2u, browse.filters.size());
    // --match is shorthand for an equality filter on the item ID. Its attribute is the number
    // written as text, while --filter keeps the attribute name as typed. The wildcards stay in the
    // value.
    EXPECT_EQ(std::to_wstring(OPCHDA_ITEMID), browse.filters[0].attribute);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_EQUAL), browse.filters[0].op);
    EXPECT_EQ(L"*Temp*", browse.filters[0].value);
    EXPECT_EQ(L"Stepped", browse.filters[1].attribute);
    EXPECT_EQ(static_cast<DWORD>(OPCHDA_NOTEQUAL), browse.filters[1].op);
    EXPECT_EQ(L"true", browse.filters[1].value);

    const COpcClientRequest insert = Parse(L"annotations insert X --text checked");
    EXPECT_EQ(Command::InsertAnnotation, insert.command);
    EXPECT_EQ(L"checked", insert.annotation);
    // Without --at an annotation still gets one time, the relative NOW.
    ASSERT_EQ(1u, insert.times.size());
    EXPECT_EQ(L"NOW", insert.times[0].text);
}

TEST(ClientArguments, ModifiedReadsUpdatesHostsAndCharts)
{
    // The option comes before the command here, so the parser must not take plant-01 for the
    // command.
    const COpcClientRequest modified = Parse(L"--host plant-01 modified A B --max 10");
    EXPECT_EQ(Command::ReadModified, modified.command);
    EXPECT_EQ(L"plant-01", modified.host);
    EXPECT_EQ(10u, modified.maxValues);
    EXPECT_EQ(L"NOW-1H", modified.start.text);

    const COpcClientRequest chart = Parse(L"read-processed X -a Average --svg out.svg");
    EXPECT_EQ(L"out.svg", chart.svgFile);

    using Edit = COpcClientRequest::Edit;
    // The times column counts the entries in the request: a write without --at still gets one,
    // repeated --at options add up, and delete-raw has none because it works on a range. Quality
    // defaults to good, even for deletes, and may be a word or a hexadecimal number: 0x40 equals
    // OPC_QUALITY_UNCERTAIN.
    const struct { const wchar_t* line; Edit edit; size_t times; const wchar_t* value; DWORD quality; } cases[] = {
        {L"update insert A --value 4.5", Edit::Insert, 1, L"4.5", OPC_QUALITY_GOOD},
        {L"update replace A B --value on --at 2024-05-01 --quality bad", Edit::Replace, 1, L"on", OPC_QUALITY_BAD},
        {L"update insert-replace A --value 1 --quality 0x40", Edit::InsertReplace, 1, L"1", OPC_QUALITY_UNCERTAIN},
        {L"update delete A --at 2024-05-01 --at 2024-05-02", Edit::Delete, 2, L"", OPC_QUALITY_GOOD},
        {L"update delete-raw A --start 2024-05-01 --end 2024-05-02", Edit::DeleteRaw, 0, L"", OPC_QUALITY_GOOD},
    };
    for (const auto& c : cases)
    {
        const COpcClientRequest update = Parse(c.line);
        EXPECT_EQ(Command::Update, update.command) << COpcClientText::Utf8(c.line);
        EXPECT_EQ(c.edit, update.edit) << COpcClientText::Utf8(c.line);
        EXPECT_EQ(c.times, update.times.size()) << COpcClientText::Utf8(c.line);
        EXPECT_EQ(c.value, update.value) << COpcClientText::Utf8(c.line);
        EXPECT_EQ(c.quality, update.quality) << COpcClientText::Utf8(c.line);
    }
    // A write defaults to now; the client stamps it, so it keeps the word.
    EXPECT_EQ(L"NOW", Parse(L"update insert A --value 1").times[0].text);
}

TEST(ClientArguments, AsyncGoesWithEveryReadUpdateAndAnnotationCommand)
{
    // Waits are in milliseconds, unlike the 100 ns intervals: 2m gives 120000 and 1.5s gives 1500,
    // so fractions count. Without --wait the request carries 60000.
    const struct { const wchar_t* line; bool verbose; DWORD wait; } cases[] = {
        {L"read-raw A --async", false, 60000},
        {L"read-processed A -a Average --async --verbose", true, 60000},
        {L"read-at-time A --at 2024-05-01 --async --wait 2m", false, 120000},
        {L"modified A --async --wait 1.5s --verbose", true, 1500},
        {L"read-attributes A --async", false, 60000},
        {L"annotations A --async", false, 60000},
        {L"annotations insert A --text t --async", false, 60000},
        {L"update delete A --at 2024-05-01 --async", false, 60000},
    };
    for (const auto& c : cases)
    {
        const COpcClientRequest request = Parse(c.line);
        EXPECT_TRUE(request.async) << COpcClientText::Utf8(c.line);
        EXPECT_EQ(c.verbose, request.verbose) << COpcClientText::Utf8(c.line);
        EXPECT_EQ(c.wait, request.waitMilliseconds) << COpcClientText::Utf8(c.line);
    }
    // Asynchronous calls are opted into; a plain read leaves the flag off.
    EXPECT_FALSE(Parse(L"read-raw A").async);
}

TEST(ClientArguments, SubscriptionsTakeTheirIntervalsAndStopConditions)
{
    // An advise starts at NOW, where reads start an hour back. An absolute end with zero ticks
    // stands for no end, and the default interval of 100,000,000 units is ten seconds.
    const COpcClientRequest advise = Parse(L"advise-raw A B --count 5");
    EXPECT_EQ(Command::AdviseRaw, advise.command);
    EXPECT_TRUE(advise.IsSubscription());
    EXPECT_EQ(L"NOW", advise.start.text) << "new data from now on";
    EXPECT_FALSE(advise.end.relative) << "an advise has no end";
    EXPECT_EQ(0u, advise.end.ticks);
    EXPECT_EQ(100000000ULL, advise.interval);
    EXPECT_EQ(5u, advise.callbackCount);

    // --intervals counts intervals while --for limits the running time: 90 s becomes 900,000,000
    // units.
    const COpcClientRequest processed =
        Parse(L"advise-processed A -a Average --interval 1m --intervals 3 --for 90s --json");
    EXPECT_EQ(Command::AdviseProcessed, processed.command);
    EXPECT_EQ(600000000ULL, processed.interval);
    EXPECT_EQ(3u, processed.intervals);
    EXPECT_EQ(900000000ULL, processed.runFor);

    // Playback replays history, so it keeps the default range of a read. An update interval of 0
    // is valid here, whereas --duration 0 is refused in the table of bad lines.
    const COpcClientRequest raw = Parse(L"playback-raw A --update 0 --max 20");
    EXPECT_EQ(Command::PlaybackRaw, raw.command);
    EXPECT_EQ(L"NOW-1H", raw.start.text);
    EXPECT_EQ(L"NOW", raw.end.text);
    EXPECT_EQ(600000000ULL, raw.duration) << "a minute a callback unless told otherwise";
    EXPECT_EQ(0u, raw.updateInterval) << "0: every tick";
    EXPECT_EQ(20u, raw.maxValues);

    // The short -i sets the interval, and the update interval is left out to show its default of
    // 10,000,000 units.
    const COpcClientRequest played = Parse(L"playback-processed A -a 2 -i 10s --intervals 6 --start DAY");
    EXPECT_EQ(Command::PlaybackProcessed, played.command);
    EXPECT_EQ(10000000ULL, played.updateInterval) << "one second unless told otherwise";
    EXPECT_EQ(6u, played.intervals);
    EXPECT_FALSE(Parse(L"read-raw A").IsSubscription());
}

TEST(ClientArguments, FilterOperatorsPreferTheLongerToken)
{
    // Each two-character operator begins with a shorter one, so trying the short one first would
    // split wrongly: "A<>1" would become A, less than, ">1". The last row shows that only the
    // first operator splits: a later = belongs to the value.
    const struct { const wchar_t* text; DWORD op; const wchar_t* attribute; const wchar_t* value; } cases[] = {
        {L"Normal Maximum<=10", OPCHDA_LESSEQUAL, L"Normal Maximum", L"10"},
        {L"A>=1", OPCHDA_GREATEREQUAL, L"A", L"1"},
        {L"A<>1", OPCHDA_NOTEQUAL, L"A", L"1"},
        {L"A<1", OPCHDA_LESS, L"A", L"1"},
        {L"A>1", OPCHDA_GREATER, L"A", L"1"},
        {L"A==x=y", OPCHDA_EQUAL, L"A", L"x=y"},
    };
    for (const auto& c : cases)
    {
        // Passes the words directly and not through Parse, because "Normal Maximum<=10" contains a
        // space and would be split in two.
        const COpcClientRequest request = COpcClientArguments::Parse({L"browse", L"--filter", c.text});
        ASSERT_EQ(1u, request.filters.size()) << c.text;
        EXPECT_EQ(c.op, request.filters[0].op) << c.text;
        EXPECT_EQ(c.attribute, request.filters[0].attribute) << c.text;
        EXPECT_EQ(c.value, request.filters[0].value) << c.text;
    }
}

TEST(ClientArguments, HelpNeedsNoServerAndNamesTheCommand)
{
    // Help works without any command; with one, the command becomes the topic, whether it is
    // written as an option or as the help command.
    EXPECT_EQ(Command::Help, Parse(L"--help").command);
    const COpcClientRequest topic = Parse(L"read-raw --help");
    EXPECT_EQ(Command::Help, topic.command);
    EXPECT_EQ(L"read-raw", topic.topic);
    EXPECT_EQ(L"browse", Parse(L"help browse").topic);
    EXPECT_NE(std::string::npos, COpcClientArguments::CommandUsage(L"read-raw").find("--bounds"));
    EXPECT_NE(std::string::npos, COpcClientArguments::Usage().find("Exit status"));
}

TEST(ClientArguments, BadCommandLinesAreUsageErrorsWithOneLine)
{
    // Each message is only a fragment that must occur in the error text. The rows cover missing
    // and surplus arguments, malformed values, dates outside the calendar such as 30 February, and
    // options that do not go with the command or with each other.
    const struct { const wchar_t* line; const char* message; } cases[] = {
        {L"", "no command given"},
        {L"frobnicate", "unknown command 'frobnicate'"},
        {L"read-raw", "no item given"},
        {L"read-raw X --start yesterday", "bad time 'yesterday' for --start"},
        {L"read-raw X --end 2024-02-30", "bad time '2024-02-30'"},
        {L"read-raw X --end 2024-05-01T24:00", "bad time"},
        {L"read-raw X --max -3", "bad count '-3'"},
        {L"read-raw X --max", "option --max needs a value"},
        {L"read-raw X --bounds=yes", "option --bounds takes no value"},
        {L"read-raw X --aggregate Average", "option --aggregate does not apply to read-raw"},
        {L"read-raw X --colour", "unknown option '--colour'"},
        {L"read-raw X -z", "unknown option '-z'"},
        {L"read-processed X", "needs --aggregate"},
        {L"read-processed X -a Average --interval 0s", "bad interval '0s'"},
        {L"read-processed X -a Average --interval fast", "bad interval 'fast'"},
        {L"read-at-time X", "needs at least one --at"},
        {L"read-attributes A B", "exactly one item"},
        {L"status extra", "unexpected argument 'extra'"},
        {L"browse --filter =x", "bad filter '=x'"},
        {L"browse --filter novalue", "bad filter 'novalue'"},
        {L"annotations insert X", "needs --text"},
        {L"annotations insert X --text a --at NOW --at NOW", "one --at time"},
        {L"update", "update needs an edit: one of insert, replace, insert-replace, delete, delete-raw"},
        {L"update upsert A", "unknown edit 'upsert'"},
        {L"update insert A", "update insert needs --value"},
        {L"update insert A --value 1 --at NOW --at NOW", "update insert takes one --at time"},
        {L"update insert A --value 1 --quality great", "bad quality 'great'"},
        {L"update insert A --value 1 --start NOW", "--start and --end go with update delete-raw only"},
        {L"update delete A", "update delete needs at least one --at time"},
        {L"update delete A --at NOW --value 1", "update delete takes no --value"},
        {L"update delete-raw A --start NOW-1H", "update delete-raw needs --start and --end"},
        {L"update insert --value 1", "no item given"},
        {L"read-at-time X --at NOW --svg x.svg", "option --svg does not apply to read-at-time"},
        {L"status --host", "option --host needs a value"},
        {L"advise-processed X --interval 1m", "advise-processed needs --aggregate and --interval"},
        {L"playback-processed X -a Average", "playback-processed needs --aggregate and --interval"},
        {L"playback-raw X --duration 0", "bad duration '0' for --duration"},
        {L"advise-raw X --count 0", "bad count '0' for --count"},
        {L"advise-raw X --end NOW", "option --end does not apply to advise-raw"},
        {L"advise-raw X --async", "option --async does not apply to advise-raw"},
        {L"read-raw X --verbose", "--verbose and --wait go with --async"},
        {L"read-raw X --wait 10s", "--verbose and --wait go with --async"},
        {L"read-raw X --async --wait soon", "bad wait 'soon'"},
        {L"read-raw X --async --wait 0s", "bad wait '0s'"},
        {L"browse --async", "option --async does not apply to browse"},
    };
    for (const auto& c : cases)
    {
        // Parse has to throw. If it returns, the failure is recorded and the loop goes on to the
        // next row. An exception of another type is not caught here and ends the test with the
        // remaining rows unchecked.
        try
        {
            Parse(c.line);
            ADD_FAILURE() << "accepted: " << COpcClientText::Utf8(c.line);
        }
        catch (const COpcClientError& error)
        {
            EXPECT_EQ(COpcClientError::Usage, error.GetKind()) << error.what();
            // Usage errors share the exit status 2, so a calling script can tell them by it.
            EXPECT_EQ(2, error.ExitStatus());
            const std::string message = error.what();
            EXPECT_NE(std::string::npos, message.find(c.message)) << message;
            // The text must fit on one line, so no line break may occur anywhere in it.
            EXPECT_EQ(std::string::npos, message.find('\n')) << message;
        }
    }
}
