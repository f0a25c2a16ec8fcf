#pragma once

// The items of a data folder: every *.csv file below it, found once at start.
//
// Item IDs come from the path relative to the folder: the folder names and
// the file name without ".csv", joined by "_" (the browse separator), so
// folders become browse branches. A "_" inside a name becomes "-", so that
// a name never splits into two levels: Plant/Area_1/flow.csv serves
// "Plant_Area-1_flow". A wide file is a branch with one item per value
// column: Plant/tanks.csv with columns TT101 and TT102 serves
// "Plant_tanks_TT101" and "Plant_tanks_TT102". Names beginning with "." are
// skipped; of two files that give one item ID, the first in name order serves it.

#include "OpcFileHostLog.h"
#include "OpcFileIndex.h"
#include "OpcSidecar.h"

#include <windows.h>
#include <oaidl.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

struct OpcFileItem
{
    std::wstring itemId;
    std::shared_ptr<COpcFileIndex> file;
    std::string column;          // the column's name in the header
    OpcItemAttributes attributes;
};

class COpcFileCatalogue
{
public:
    explicit COpcFileCatalogue(COpcFileHostLog& log,
                               size_t linesPerCheckpoint = COpcFileIndex::kDefaultLinesPerCheckpoint);

    // Finds and indexes the files below folder; false when the folder cannot
    // be listed at all. Every problem goes to the log.
    bool Load(const std::wstring& folder);

    // Host item handles are positions in this list, counted from 1.
    const std::vector<OpcFileItem>& Items() const { return m_items; }
    const OpcFileItem* Find(DWORD hostItemHandle) const;

    // The item's samples in range, with the ones just outside it; a file that
    // changed since it was indexed is indexed again first. False when the
    // item is unknown or its file cannot be read.
    bool Read(DWORD hostItemHandle, const OpcFileRange& range, size_t cap, OpcFileSamples& samples);

    // The item's data type (VT_R8, VT_BSTR), VT_EMPTY before its first value.
    VARTYPE DataType(DWORD hostItemHandle) const;

    // A name as one browse level: "_" becomes "-".
    static std::wstring BrowseName(std::wstring name);

private:
    // False when the folder cannot be listed.
    bool ScanFolder(const std::wstring& folder, const std::wstring& relative, const std::wstring& itemPrefix);
    void AddFile(const std::wstring& path, const std::wstring& relative, const std::wstring& itemId);
    void AddItem(const std::wstring& itemId, const std::shared_ptr<COpcFileIndex>& file, const std::string& column,
                 const OpcItemAttributes& attributes, const std::wstring& relative);
    static bool BuildIndex(COpcFileIndex& file);
    void ReportIndex(const COpcFileIndex& file, const std::wstring& relative);
    void CheckSections(const COpcSidecar& sidecar, const COpcFileIndex& file, const std::wstring& sidecarName);
    std::wstring Relative(const std::wstring& path) const;

    COpcFileHostLog& m_log;
    size_t m_linesPerCheckpoint;
    std::wstring m_folder;
    std::vector<OpcFileItem> m_items;
    std::set<std::wstring> m_itemIds;
};
