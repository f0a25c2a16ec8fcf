/*
 * Load parses the attribute file into entries, one list common to all columns and one per section,
 * and leaves out the lines it reports as problems. For then replays those entries over the
 * caller's defaults, first the common ones, then the column's own, so Load has to run before it.
 * Sections and SectionLine let a caller compare the section names with the real columns and report
 * a mismatch by line.
 */
#include "OpcSidecar.h"

#include "OpcCsvTokenizer.h"
#include "OpcCsvValues.h"
#include "OpcLineReader.h"

namespace
{
    std::string Lower(std::string_view text)
    {
        // Only ASCII letters change, so UTF-8 bytes pass through and the locale has no influence.
        std::string lower(text);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return lower;
    }

    // "1", "true", "yes", "0", "false", "no".
    bool ParseFlag(const std::string& text, bool& flag)
    {
        const std::string lower = Lower(text);
        if (lower == "1" || lower == "true" || lower == "yes") flag = true;
        else if (lower == "0" || lower == "false" || lower == "no") flag = false;
        else return false;
        return true;
    }
}

bool COpcSidecar::IsKnownKey(const std::string& key)
{
    return key == "description" || key == "units" || key == "normal minimum" || key == "normal maximum" ||
           key == "stepped";
}

bool COpcSidecar::Load(const std::wstring& path, std::vector<OpcFileProblem>& problems)
{
    COpcLineReader reader;
    // Tested apart from opening, so that a missing file returns false silently while one that
    // exists but cannot be opened is also reported.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    if (!reader.Open(path))
    {
        problems.push_back({0, "cannot be opened for reading"});
        return false;
    }
    // Points at the list that receives entries; it stays valid as sections are added, since a
    // std::map does not move its elements.
    Section* section = &m_common;
    OpcLine line;
    for (unsigned long long number = 1; reader.Next(line); ++number)
    {
        std::string_view text = TrimCsvField(number == 1 && line.text.substr(0, 3) == "\xEF\xBB\xBF"
                                                 ? line.text.substr(3) : line.text);
        if (text.empty() || text[0] == '#' || text[0] == ';') continue;
        if (text.front() == '[' && text.back() == ']')
        {
            const std::string name(TrimCsvField(text.substr(1, text.size() - 2)));
            // A repeated header finds the section again: its entries are added to the earlier
            // ones, and the line number becomes that of the last header.
            section = &m_sections[name];
            section->line = number;
            continue;
        }
        // A line without '=' gets an empty key, which IsKnownKey rejects, so the value below is
        // cut only where an '=' was found. "Units = degC" gives the key "units" and the value
        // "degC".
        const size_t equals = text.find('=');
        const std::string key = equals == std::string_view::npos ? std::string()
                                                                 : Lower(TrimCsvField(text.substr(0, equals)));
        if (!IsKnownKey(key))
        {
            problems.push_back({number, "not a known 'key = value' line (description, units, normal minimum, "
                                        "normal maximum, stepped)"});
            continue;
        }
        Entry entry{key, std::string(TrimCsvField(text.substr(equals + 1))), number};
        // Both only receive the result of the check; the entry keeps its text, and Apply parses it
        // again.
        double limit;
        bool flag;
        if ((key == "normal minimum" || key == "normal maximum") && !ParseCsvNumber(entry.value, limit))
            problems.push_back({number, key + " is not a number"});
        else if (key == "stepped" && !ParseFlag(entry.value, flag))
            problems.push_back({number, "stepped is neither true nor false"});
        else
            section->entries.push_back(entry);
    }
    // A read error is reported, but the entries read so far stay in use.
    if (reader.Failed()) problems.push_back({0, "could not be read to its end"});
    return true;
}

void COpcSidecar::Apply(const Entry& entry, OpcItemAttributes& attributes)
{
    if (entry.key == "description") attributes.description = WideFromUtf8(entry.value);
    else if (entry.key == "units") attributes.units = WideFromUtf8(entry.value);
    else if (entry.key == "normal minimum") attributes.hasMinimum = ParseCsvNumber(entry.value, attributes.minimum);
    else if (entry.key == "normal maximum") attributes.hasMaximum = ParseCsvNumber(entry.value, attributes.maximum);
    else if (entry.key == "stepped") ParseFlag(entry.value, attributes.stepped);
}

// Later entries overwrite earlier ones. With "units = degC" in front and "units = bar" under
// [TT102], column TT102 gets bar and the others degC; a key set nowhere keeps the default.
OpcItemAttributes COpcSidecar::For(const std::string& column, OpcItemAttributes attributes) const
{
    for (const Entry& entry : m_common.entries) Apply(entry, attributes);
    const auto section = m_sections.find(column);
    if (section != m_sections.end())
        for (const Entry& entry : section->second.entries) Apply(entry, attributes);
    return attributes;
}

std::vector<std::string> COpcSidecar::Sections() const
{
    std::vector<std::string> names;
    for (const auto& section : m_sections) names.push_back(section.first);
    return names;
}

unsigned long long COpcSidecar::SectionLine(const std::string& section) const
{
    const auto found = m_sections.find(section);
    // Lines are counted from 1, so 0 means that there is no such section.
    return found == m_sections.end() ? 0 : found->second.line;
}
