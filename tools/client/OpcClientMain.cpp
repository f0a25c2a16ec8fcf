// opchda_client.exe: a command-line OPC HDA client. It activates a server out
// of process, runs one command and prints the result as tables, CSV or JSON.
// Every failure ends in one line per problem on stderr and a non-zero status.

#include "OpcClientArguments.h"
#include "OpcClientCommands.h"
#include "OpcClientError.h"
#include "OpcClientSession.h"
#include "OpcClientText.h"
#include "OpcServerDirectory.h"
#include "OpcSvgChart.h"

#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace
{
    // Returns the words after the program name, in UTF-16. The argv of a plain main would come in
    // the ANSI code page and lose characters of item IDs outside it.
    std::vector<std::wstring> CommandLineArguments()
    {
        std::vector<std::wstring> arguments;
        int count = 0;
        LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
        // Index 0 is the program name. If the split failed, words is null and the list stays
        // empty.
        for (int i = 1; words != nullptr && i < count; ++i) arguments.push_back(words[i]);
        // The array and its strings are one block, freed by this single call. The words were
        // copied above, and a null pointer is allowed here.
        LocalFree(words);
        return arguments;
    }

    // Flushes at once, so tables on stdout and problems on stderr keep their order when both go to
    // one console.
    void Print(FILE* stream, const std::string& text)
    {
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
    }

    // The whole file or nothing: a chart that cannot be written in full is removed.
    void WriteFile(const std::wstring& path, const std::string& text)
    {
        FILE* file = _wfopen(path.c_str(), L"wb");
        if (file == nullptr)
            throw COpcClientError::Failed("cannot write the chart to '" + COpcClientText::Utf8(path) + "': " +
                                          std::strerror(errno));
        // A short write is remembered instead of thrown here, so that the file is still closed
        // below.
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        // fwrite may leave data in the buffer, so a full disk can show up as late as this flush;
        // the result counts as much as that of the write.
        const bool closed = std::fclose(file) == 0;
        if (!written || !closed)
        {
            // Windows does not delete a file that the C runtime still holds open, so this comes
            // after fclose.
            _wremove(path.c_str());
            throw COpcClientError::Failed("cannot write the chart to '" + COpcClientText::Utf8(path) +
                                          "': the disk may be full");
        }
    }

    // JSON whose line breaks are only layout (inside strings they are escaped)
    // as one line.
    std::string OneLine(std::string text)
    {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        for (char& c : text)
            if (c == '\n') c = ' ';
        return text + "\n";
    }

    // Each line of a message is one problem.
    void Report(const std::string& message)
    {
        size_t start = 0;
        // The test is <= so that an empty message still prints one line with the program's name.
        while (start <= message.size())
        {
            // For "a\nb" the first pass prints "a" and the second "b". On the last line end is
            // npos, and npos - start exceeds what is left, so substr takes the rest.
            const size_t end = message.find('\n', start);
            Print(stderr, "opchda_client: " + message.substr(start, end - start) + "\n");
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }

    int Run()
    {
        const COpcClientRequest request = COpcClientArguments::Parse(CommandLineArguments());
        if (request.command == COpcClientRequest::Command::Help)
        {
            Print(stdout, COpcClientArguments::CommandUsage(request.topic));
            return 0;
        }
        if (request.command == COpcClientRequest::Command::Servers)
        {
            const COpcResultTable table = COpcServerDirectory::Table(COpcServerDirectory::List(request.host), request.host);
            Print(stdout, IOpcResultFormatter::Create(request.format)->Format({ table }));
            return 0;
        }
        COpcClientSession session(request.server, request.host);
        COpcClientCommands commands(session, request);
        // Advise and playback print each callback as it arrives; JSON as one line a callback.
        const std::unique_ptr<IOpcResultFormatter> formatter = IOpcResultFormatter::Create(request.format);
        commands.SetStream([&](const std::vector<COpcResultTable>& tables) {
            std::string text = formatter->Format(tables);
            if (request.format == IOpcResultFormatter::Kind::Json) text = OneLine(text);
            Print(stdout, text);
        });
        COpcCommandResult result = commands.Run();
        // A subscription printed its callbacks as they came.
        if (!request.IsSubscription()) Print(stdout, formatter->Format(result.tables));
        if (!request.svgFile.empty())
            WriteFile(request.svgFile,
                      COpcSvgChart(result.chartItems, result.chartStart, result.chartEnd).Format(result.tables));
        for (const std::string& problem : result.problems) Report(problem);
        return result.problems.empty() ? 0 : COpcClientError::Failure;
    }
}

int main()
{
    // UTF-8 on a console; pipes get the same bytes.
    SetConsoleOutputCP(CP_UTF8);
    // COpcClientError and bad_alloc both derive from std::exception, so their handlers must stand
    // before the general one, or usage errors would lose their status 2.
    try
    {
        return Run();
    }
    catch (const COpcClientError& error)
    {
        Report(error.what());
        return error.ExitStatus();
    }
    catch (const std::bad_alloc&)
    {
        Report("out of memory: the answer does not fit in this process; ask for a shorter range, fewer items or --max");
        return COpcClientError::Failure;
    }
    catch (const std::exception& error)
    {
        Report(std::string("internal error: ") + error.what());
        return COpcClientError::Failure;
    }
}
