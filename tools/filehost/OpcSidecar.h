#pragma once

// The optional attribute file beside a history file: "plant.csv" takes its
// item attributes from "plant.ini" in the same folder.
//
//   # a comment (also ';')
//   description = Reactor 1 jacket temperature
//   units = degC
//   normal minimum = 0
//   normal maximum = 90
//   stepped = false
//
//   [TT102]                 ; a column of a wide file
//   units = bar
//
// Keys (any case) before the first section hold for every item of the file;
// a section named after a column overrides them for that column. Unknown
// keys, bad numbers and sections naming no column are reported and ignored.

#include "OpcFileHostLog.h"
#include "OpcFileIndex.h"

#include <map>
#include <string>
#include <vector>

struct OpcItemAttributes
{
    std::wstring description;
    std::wstring units;
    bool hasMinimum = false;
    double minimum = 0.0;
    bool hasMaximum = false;
    double maximum = 0.0;
    bool stepped = false;
};

class COpcSidecar
{
public:
    // Reads the file; a missing file is no sidecar and no problem. Problems
    // go to the list with their line numbers.
    bool Load(const std::wstring& path, std::vector<OpcFileProblem>& problems);

    // The attributes of a column, on top of the given defaults.
    OpcItemAttributes For(const std::string& column, OpcItemAttributes defaults) const;
    // The section names, for checking them against the file's columns.
    std::vector<std::string> Sections() const;
    // The line of a section's header.
    unsigned long long SectionLine(const std::string& section) const;

private:
    struct Entry
    {
        std::string key;    // lower case
        std::string value;
        unsigned long long line;
    };
    struct Section
    {
        unsigned long long line = 0;
        std::vector<Entry> entries;
    };

    static bool IsKnownKey(const std::string& key);
    static void Apply(const Entry& entry, OpcItemAttributes& attributes);

    Section m_common;
    std::map<std::string, Section> m_sections;
};
