/*
 * Turns a folder tree of CSV files into a flat list of items and answers reads against it. Loading
 * walks the tree in name order, indexes each CSV file, applies the sidecar beside it and appends
 * one item per column, or a single item for a file that is not wide. Items are not removed
 * afterwards, so a position in the list can serve as a handle. A read checks whether the file is
 * still current, rebuilds its index if not, and then fetches the samples. A bad file is logged and
 * left out while the scan goes on.
 */
#include "OpcFileCatalogue.h"

#include "OpcCsvValues.h"

#include <algorithm>
#include <new>

namespace
{
    bool EndsWithCsv(const std::wstring& name)
    {
        // The length test keeps the pointer inside the string and turns away a name that is
        // nothing but the extension.
        return name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".csv") == 0;
    }

    std::string SystemMessage(DWORD error)
    {
        // FormatMessageW allocates this buffer itself, so it has to go back through LocalFree.
        // When the system has no text for the code, the number stands in, as in "error 1234".
        WCHAR* text = nullptr;
        const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                                FORMAT_MESSAGE_IGNORE_INSERTS,
                                            nullptr, error, 0, reinterpret_cast<WCHAR*>(&text), 0, nullptr);
        std::wstring message = length != 0 ? std::wstring(text, length) : L"error " + std::to_wstring(error);
        if (text != nullptr) LocalFree(text);
        // System messages end in a full stop and a line break; without them the text can stand
        // inside a log line.
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.'))
            message.pop_back();
        return Utf8FromWide(message);
    }

    struct FolderEntry
    {
        std::wstring name;
        bool isFolder;
    };

    // The folder's entries in name order (the order the system lists them in is its own).
    bool ListFolder(const std::wstring& folder, std::vector<FolderEntry>& entries, DWORD& error)
    {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE)
        {
            error = GetLastError();
            // Not found here means that no entry matched the pattern, which counts as an empty
            // list and not as a failure.
            return error == ERROR_FILE_NOT_FOUND;
        }
        do
        {
            const std::wstring name = data.cFileName;
            // This also drops "." and "..", which would otherwise send ScanFolder back into the
            // same folder or its parent without end.
            if (name.empty() || name[0] == L'.') continue;
            // Links to folders could lead round in a circle.
            const bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (isFolder && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
            entries.push_back({name, isFolder});
        } while (FindNextFileW(find, &data));
        // Taken before FindClose, which may overwrite the thread's last error.
        error = GetLastError();
        FindClose(find);
        // The order matters beyond tidiness: AddItem keeps the first file that claims an item ID,
        // so sorting makes the winner the same on each start.
        std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
            return _wcsicmp(a.name.c_str(), b.name.c_str()) < 0;
        });
        // Any other code means that the listing broke off early. The entries found so far stay in
        // the list, sorted, for the caller to use.
        return error == ERROR_NO_MORE_FILES;
    }
}

COpcFileCatalogue::COpcFileCatalogue(COpcFileHostLog& log, size_t linesPerCheckpoint)
    : m_log(log), m_linesPerCheckpoint(linesPerCheckpoint)
{
}

std::wstring COpcFileCatalogue::BrowseName(std::wstring name)
{
    std::replace(name.begin(), name.end(), L'_', L'-');
    return name;
}

bool COpcFileCatalogue::Load(const std::wstring& folder)
{
    // Trailing separators go because Relative cuts off the folder's length plus one separator.
    // With "C:\data", the path "C:\data\a\b.csv" becomes "a\b.csv". A folder that is a single
    // separator is kept as it is.
    m_folder = folder;
    while (m_folder.size() > 1 && (m_folder.back() == L'\\' || m_folder.back() == L'/')) m_folder.pop_back();
    const DWORD attributes = GetFileAttributesW(m_folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    {
        m_log.Report(m_folder, attributes == INVALID_FILE_ATTRIBUTES ? SystemMessage(GetLastError())
                                                                     : "is not a folder");
        return false;
    }
    // A failure here concerns the top folder alone, since ScanFolder ignores the result for the
    // folders below it. A folder without items still counts as loaded.
    if (!ScanFolder(m_folder, std::wstring(), std::wstring())) return false;
    if (m_items.empty()) m_log.Report(m_folder, "holds no CSV file with values to serve");
    return true;
}

std::wstring COpcFileCatalogue::Relative(const std::wstring& path) const
{
    return path.compare(0, m_folder.size(), m_folder) == 0 && path.size() > m_folder.size()
               ? path.substr(m_folder.size() + 1)
               : path;
}

// Walks depth first and carries three forms of the place along: the full path for opening, the
// relative path for the log, and the item prefix for IDs. With the prefix "Plant_", the file
// "north_flow.csv" gets the ID "Plant_north-flow".
bool COpcFileCatalogue::ScanFolder(const std::wstring& folder, const std::wstring& relative,
                                   const std::wstring& itemPrefix)
{
    std::vector<FolderEntry> entries;
    DWORD error = 0;
    if (!ListFolder(folder, entries, error))
    {
        m_log.Report(relative.empty() ? folder : relative, "cannot be listed: " + SystemMessage(error));
        // After a partial listing the entries that were found are still scanned; the folder fails
        // when there are none.
        if (entries.empty()) return false;
    }
    for (const FolderEntry& entry : entries)
    {
        const std::wstring path = folder + L"\\" + entry.name;
        const std::wstring entryRelative = relative.empty() ? entry.name : relative + L"\\" + entry.name;
        if (entry.isFolder)
            ScanFolder(path, entryRelative, itemPrefix + BrowseName(entry.name) + L"_");
        else if (EndsWithCsv(entry.name))
            AddFile(path, entryRelative, itemPrefix + BrowseName(entry.name.substr(0, entry.name.size() - 4)));
    }
    return true;
}

void COpcFileCatalogue::AddFile(const std::wstring& path, const std::wstring& relative, const std::wstring& itemId)
{
    // Shared by the items of all the file's columns, so an index rebuilt for one of them is new
    // for the others too.
    auto file = std::make_shared<COpcFileIndex>(path, m_linesPerCheckpoint);
    if (!BuildIndex(*file))
    {
        m_log.Report(relative, file->FileProblem() + "; not served");
        return;
    }
    ReportIndex(*file, relative);

    // Cutting four characters is sound because ScanFolder passes on names that passed EndsWithCsv.
    const std::wstring sidecarPath = path.substr(0, path.size() - 4) + L".ini";
    const std::wstring sidecarName = relative.substr(0, relative.size() - 4) + L".ini";
    COpcSidecar sidecar;
    std::vector<OpcFileProblem> problems;
    const bool hasSidecar = sidecar.Load(sidecarPath, problems);
    for (const OpcFileProblem& problem : problems)
    {
        if (problem.line == 0) m_log.Report(sidecarName, problem.text);
        else m_log.Report(sidecarName, problem.line, problem.text);
    }
    if (hasSidecar) CheckSections(sidecar, *file, sidecarName);

    const bool wide = file->Layout().IsWide();
    for (const OpcCsvColumn& column : file->Layout().Columns())
    {
        OpcItemAttributes defaults;
        // These are the values handed to the sidecar as defaults: the description names the file,
        // and in a wide file the column as well.
        defaults.description = wide ? WideFromUtf8(column.name) + L" in " + relative : relative;
        const std::wstring id = wide ? itemId + L"_" + BrowseName(WideFromUtf8(column.name)) : itemId;
        AddItem(id, file, column.name, sidecar.For(column.name, defaults), relative);
    }
}

// A file too large for the memory its index needs is one bad file, not the end of the host.
bool COpcFileCatalogue::BuildIndex(COpcFileIndex& file)
{
    // Turning the exception into a false result lets both callers report it through FileProblem,
    // like a file that cannot be read.
    try
    {
        return file.Build();
    }
    catch (const std::bad_alloc&)
    {
        file.Abandon("is too large to index in the memory there is");
        return false;
    }
}

void COpcFileCatalogue::AddItem(const std::wstring& itemId, const std::shared_ptr<COpcFileIndex>& file,
                                const std::string& column, const OpcItemAttributes& attributes,
                                const std::wstring& relative)
{
    // The set refuses an ID it already holds, which leaves the earlier item and its handle
    // untouched.
    if (!m_itemIds.insert(itemId).second)
    {
        m_log.Report(relative, "item " + Utf8FromWide(itemId) + " is served from an earlier file; not served again");
        return;
    }
    // The new item's handle is the list's size after this line, so the first item gets 1.
    m_items.push_back({itemId, file, column, attributes});
}

void COpcFileCatalogue::ReportIndex(const COpcFileIndex& file, const std::wstring& relative)
{
    for (const OpcFileProblem& problem : file.Problems())
        m_log.Report(relative, problem.line, "skipped: " + problem.text);
    // The file counts all its malformed lines but may list fewer: 250 counted and 100 listed give
    // "150 more".
    if (file.MalformedLines() > file.Problems().size())
        m_log.Report(relative, std::to_string(file.MalformedLines() - file.Problems().size()) +
                                   " more malformed lines skipped");
}

// A section that matches no column is logged with its line, so that a misspelt column name shows
// up instead of passing silently.
void COpcFileCatalogue::CheckSections(const COpcSidecar& sidecar, const COpcFileIndex& file,
                                      const std::wstring& sidecarName)
{
    for (const std::string& section : sidecar.Sections())
        if (file.Layout().FindColumn(section) == SIZE_MAX)
            m_log.Report(sidecarName, sidecar.SectionLine(section), "no column '" + section + "' in the file");
}

const OpcFileItem* COpcFileCatalogue::Find(DWORD hostItemHandle) const
{
    // Handle 1 is element 0. Handle 0 and handles past the end give null, so callers must test the
    // result.
    return (hostItemHandle >= 1 && hostItemHandle <= m_items.size()) ? &m_items[hostItemHandle - 1] : nullptr;
}

// Checks the file on each call and rebuilds a stale index before any column is looked up, because
// the rebuild may change the layout.
bool COpcFileCatalogue::Read(DWORD hostItemHandle, const OpcFileRange& range, size_t cap, OpcFileSamples& samples)
{
    const OpcFileItem* item = Find(hostItemHandle);
    if (item == nullptr) return false;
    COpcFileIndex& file = *item->file;
    if (!file.IsCurrent())
    {
        const std::wstring relative = Relative(file.Path());
        if (!BuildIndex(file))
        {
            m_log.Report(relative, file.FileProblem() + "; no values until it can be read");
            return false;
        }
        m_log.Report(relative, "changed; indexed again");
        ReportIndex(file, relative);
    }
    // Looked up by name each time, since a changed file may have its columns in another order. If
    // the column has gone, the read succeeds and leaves samples as the caller passed them.
    const size_t column = file.Layout().FindColumn(item->column);
    return column == SIZE_MAX || file.Read(column, range, cap, samples);
}

// Answers from the index as it stands, without the check for a changed file that Read makes.
VARTYPE COpcFileCatalogue::DataType(DWORD hostItemHandle) const
{
    const OpcFileItem* item = Find(hostItemHandle);
    if (item == nullptr) return VT_EMPTY;
    const size_t column = item->file->Layout().FindColumn(item->column);
    if (column == SIZE_MAX) return VT_EMPTY;
    switch (item->file->Layout().Columns()[column].type)
    {
    case OpcCsvColumn::Type::Number: return VT_R8;
    case OpcCsvColumn::Type::Text: return VT_BSTR;
    default: return VT_EMPTY;
    }
}
