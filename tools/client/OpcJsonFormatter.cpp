/*
 * Builds JSON text directly by joining strings, without a document tree. Format nests Table, Table
 * nests Row, and both pass cells through Value and names through String, so quoting happens in one
 * place. Separators are written before each element except the first, which leaves no trailing
 * comma.
 */
#include "OpcJsonFormatter.h"

#include <cstdio>

std::string COpcJsonFormatter::Format(const std::vector<COpcResultTable>& tables) const
{
    std::string text = "[";
    for (size_t i = 0; i < tables.size(); ++i) text += (i ? ",\n  " : "\n  ") + Table(tables[i]);
    // No tables still give a valid document, "[]" and a line break.
    return text + (tables.empty() ? "]\n" : "\n]\n");
}

std::string COpcJsonFormatter::Table(const COpcResultTable& table)
{
    std::string text = "{\"title\": " + String(table.GetTitle());
    for (const auto& property : table.GetProperties()) text += ", " + String(property.first) + ": " + Value(property.second);
    if (!table.GetNote().empty()) text += ", \"note\": " + String(table.GetNote());
    text += ", \"rows\": [";
    const auto& rows = table.GetRows();
    for (size_t i = 0; i < rows.size(); ++i) text += (i ? ",\n    " : "\n    ") + Row(table, rows[i]);
    return text + (rows.empty() ? "]}" : "\n  ]}");
}

std::string COpcJsonFormatter::Row(const COpcResultTable& table, const COpcResultTable::Row& row)
{
    std::string text = "{";
    if (table.GetTreeColumn() >= 0) text += "\"level\": " + std::to_string(row.level) + ", ";
    for (size_t c = 0; c < row.cells.size(); ++c)
    {
        if (c != 0) text += ", ";
        // The cell index is also the column index. AddRow sizes each row to the table's columns,
        // which keeps this lookup in range.
        text += String(table.GetColumns()[c].name) + ": " + Value(row.cells[c]);
    }
    return text + "}";
}

std::string COpcJsonFormatter::Value(const COpcResultCell& cell)
{
    const std::string text = cell.Display(true);
    switch (cell.GetKind())
    {
    case COpcResultCell::Kind::Empty:
        return "null";
    case COpcResultCell::Kind::Boolean:
        return text;
    // NaN, Infinity and -Infinity contain a capital N or I; finite numbers have only digits,
    // signs, a point and a small e.
    case COpcResultCell::Kind::Number:
        // JSON has no NaN or infinities: those travel as strings.
        return (text.find_first_of("NI") == std::string::npos) ? text : String(text);
    default:
        // Times and text both end up here as quoted strings.
        return String(text);
    }
}

std::string COpcJsonFormatter::String(const std::string& text)
{
    std::string quoted = "\"";
    // The bytes must be unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative,
    // pass the test for control characters and be escaped.
    for (unsigned char c : text)
    {
        switch (c)
        {
        case '"':  quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default:
            if (c < 0x20)
            {
                // The escape takes six characters and a terminator, so 8 bytes are enough.
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\u%04x", c);
                quoted += escape;
            }
            else
            {
                quoted += static_cast<char>(c);  // UTF-8 passes through
            }
        }
    }
    return quoted + "\"";
}
