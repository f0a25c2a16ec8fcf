#pragma once

// Readable, aligned tables: a title line, an optional note, the column
// headers with a rule under them, numbers right-aligned, trees indented.

#include "OpcResultFormatter.h"

class COpcTableFormatter : public IOpcResultFormatter
{
public:
    std::string Format(const std::vector<COpcResultTable>& tables) const override;

private:
    static std::string FormatTable(const COpcResultTable& table);
    static std::vector<std::string> Headers(const COpcResultTable& table, const std::vector<size_t>& shown);
    static std::string Line(const std::vector<std::string>& cells, const std::vector<size_t>& widths,
                            const std::vector<bool>& right);
    static std::string CellText(const COpcResultTable& table, const COpcResultTable::Row& row, size_t column);
    // Characters on screen of UTF-8 text (code points, not bytes).
    static size_t Width(const std::string& text);
    static std::string Pad(const std::string& text, size_t width, bool right);
};
