// The file host's raw read: 10^4 values from a file of 10^7 lines, found
// through the file's index and parsed, against the floor of reading those
// same lines from disk as a program reads lines (a stream opened on the file,
// a seek to their first byte, std::getline for each). The bare bytes (one
// read, split at the line ends) are shown beside it. The file is generated
// once into the build tree and reused.
#include "OpcBenchHarness.h"

#include "OpcFileIndex.h"

#include <cstring>
#include <fstream>

namespace
{
    const ULONGLONG kStart = 132223104000000000ULL;  // 2020-01-01 00:00:00 UTC
    const ULONGLONG kSecond = 10000000ULL;
    const size_t kLineLength = 36;                   // "2020-01-01T00:00:00Z,00012.345,good\n"
    const size_t kValuesRead = 10000;
    const int kRepetitions = 9;  // each case is short: its best run of several is stable

    std::wstring BenchFilePath(size_t lines)
    {
        WCHAR path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring folder(path);
        folder = folder.substr(0, folder.find_last_of(L"\\/"));       // bin
        folder = folder.substr(0, folder.find_last_of(L"\\/")) + L"\\bench-data";
        CreateDirectoryW(folder.c_str(), nullptr);
        return folder + L"\\filehost-" + std::to_wstring(lines) + L".csv";
    }

    void FormatLine(ULONGLONG index, char* line)
    {
        const ULONGLONG ticks = kStart + index * kSecond;
        FILETIME file = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        SYSTEMTIME t;
        FileTimeToSystemTime(&file, &t);
        snprintf(line, kLineLength + 1, "%04u-%02u-%02uT%02u:%02u:%02uZ,%09.3f,%s\n", t.wYear, t.wMonth, t.wDay,
                 t.wHour, t.wMinute, t.wSecond, static_cast<double>(index % 100000) / 1000.0 + 10.0,
                 index % 7 == 3 ? "0x40" : "good");
    }

    // Writes the file unless a complete one is there already.
    bool EnsureFile(const std::wstring& path, size_t lines)
    {
        WIN32_FILE_ATTRIBUTE_DATA data;
        const ULONGLONG size = static_cast<ULONGLONG>(lines) * kLineLength;
        if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
            ((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) == size)
            return true;
        printf("writing %zu lines to %ls\n", lines, path.c_str());
        HANDLE file =
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        std::vector<char> chunk;
        chunk.reserve(65536 * kLineLength + 1);
        bool written = true;
        char line[kLineLength + 1];
        for (size_t i = 0; i < lines && written; ++i)
        {
            FormatLine(i, line);
            chunk.insert(chunk.end(), line, line + kLineLength);
            if (chunk.size() >= 65536 * kLineLength || i + 1 == lines)
            {
                DWORD done = 0;
                written = WriteFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &done, nullptr) &&
                          done == chunk.size();
                chunk.clear();
            }
        }
        CloseHandle(file);
        return written;
    }

    // The floor: the lines read one by one through a stream, from the first one.
    size_t ReadLines(const std::wstring& path, ULONGLONG firstLine, size_t count)
    {
        std::ifstream file(path.c_str(), std::ios::binary);  // libstdc++ on Windows opens wide paths
        file.seekg(static_cast<std::streamoff>(firstLine * kLineLength));
        std::string line;
        size_t lines = 0;
        while (lines < count && std::getline(file, line)) ++lines;
        return lines;
    }

    // The bare bytes of the lines: one read, split at the line ends.
    size_t ReadLineBytes(const std::wstring& path, ULONGLONG firstLine, size_t count, std::vector<char>& buffer)
    {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 0;
        LARGE_INTEGER offset;
        offset.QuadPart = static_cast<LONGLONG>(firstLine * kLineLength);
        SetFilePointerEx(file, offset, nullptr, FILE_BEGIN);
        buffer.resize(count * kLineLength);
        DWORD read = 0;
        ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
        CloseHandle(file);
        size_t lines = 0;
        for (const char* p = buffer.data(), *end = p + read;
             (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr; ++p)
            ++lines;
        return lines;
    }
}

std::vector<OpcBenchResult> BenchFileRead(bool quick)
{
    const size_t lines = quick ? 1000000 : 10000000;
    const std::wstring path = BenchFilePath(lines);
    if (!EnsureFile(path, lines))
    {
        printf("cannot write %ls\n", path.c_str());
        return {OpcBenchResult{"file host: no bench file", 1.0, 0.0, 2.0}};
    }
    COpcFileIndex index(path);
    COpcBenchTimer indexing;
    if (!index.Build())
    {
        printf("cannot index %ls: %s\n", path.c_str(), index.FileProblem().c_str());
        return {OpcBenchResult{"file host: no index", 1.0, 0.0, 2.0}};
    }
    printf("indexed %zu lines in %.0f ms\n", lines, indexing.Seconds() * 1e3);

    // A range in the middle of the file, one line a second.
    const ULONGLONG firstLine = lines / 2;
    const OpcFileRange range = {kStart + firstLine * kSecond, kStart + (firstLine + kValuesRead - 1) * kSecond, false};
    OpcFileSamples samples;
    const double read = OpcBenchBest(
        kRepetitions, [&] { samples = OpcFileSamples(); }, [&] { index.Read(0, range, 100000, samples); },
        [&] {
            if (samples.values.size() != kValuesRead + 2)
                printf("file host read: %zu samples\n", samples.values.size());
        });
    size_t counted = 0;
    auto check = [&] {
        if (counted != kValuesRead + 2) printf("floor read: %zu lines\n", counted);
    };
    const double floor = OpcBenchBest(
        kRepetitions, [] {}, [&] { counted = ReadLines(path, firstLine - 1, kValuesRead + 2); }, check);
    std::vector<char> buffer;
    const double bytes = OpcBenchBest(
        kRepetitions, [] {}, [&] { counted = ReadLineBytes(path, firstLine - 1, kValuesRead + 2, buffer); }, check);
    printf("file host raw read: %.3f ms; the lines through a stream %.3f ms, their bare bytes %.3f ms\n",
           read * 1e3, floor * 1e3, bytes * 1e3);
    return {OpcBenchResult{"file host raw read 10^4 of " + std::to_string(lines), read, floor, 2.0}};
}
