/*
 * Writes result tables as CSV text, one record per row. Format compares each table's header with
 * the last one written and emits a new one only when they differ, so consecutive tables of one
 * shape run together. Header and the row loop must list their fields in the same order:
 * properties, level, then columns.
 */
#include "OpcCsvFormatter.h"

std::string COpcCsvFormatter::Format(const std::vector<COpcResultTable>& tables) const
{
    std::string text;
    std::vector<std::string> header;
    for (const COpcResultTable& table : tables)
    {
        const std::vector<std::string> next = Header(table);
        if (next != header)
        {
            // The blank line separates two shapes, so the very first header goes without it.
            if (!text.empty()) text += "\r\n";
            text += Record(next);
            header = next;
        }
        for (const COpcResultTable::Row& row : table.GetRows())
        {
            std::vector<std::string> fields;
            for (const auto& property : table.GetProperties()) fields.push_back(property.second.Display(true));
            // A negative tree column means the table is flat and has no level field.
            if (table.GetTreeColumn() >= 0) fields.push_back(std::to_string(row.level));
            for (const COpcResultCell& cell : row.cells) fields.push_back(cell.Display(true));
            text += Record(fields);
        }
    }
    return text;
}

std::vector<std::string> COpcCsvFormatter::Header(const COpcResultTable& table)
{
    std::vector<std::string> header;
    for (const auto& property : table.GetProperties()) header.push_back(property.first);
    if (table.GetTreeColumn() >= 0) header.push_back("Level");
    for (const COpcResultTable::Column& column : table.GetColumns()) header.push_back(column.name);
    return header;
}

std::string COpcCsvFormatter::Record(const std::vector<std::string>& fields)
{
    std::string record;
    for (size_t i = 0; i < fields.size(); ++i)
    {
        if (i != 0) record += ",";
        record += Quote(fields[i]);
    }
    return record + "\r\n";
}

std::string COpcCsvFormatter::Quote(const std::string& field)
{
    // Outer blanks are quoted too, since some readers trim them from bare fields. The empty test
    // guards front() and back(), which need at least one character.
    const bool needsQuotes = field.find_first_of(",\"\r\n") != std::string::npos ||
                             (!field.empty() && (field.front() == ' ' || field.back() == ' '));
    if (!needsQuotes) return field;
    std::string quoted = "\"";
    for (char c : field)
    {
        // A quote inside a quoted field is doubled: say "hi" becomes "say ""hi""".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}
