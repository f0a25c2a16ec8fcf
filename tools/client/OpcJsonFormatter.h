#pragma once

// JSON: an array with one object per table, holding its title, its
// properties, its note and its rows as objects keyed by column name. Numbers
// and booleans keep their type, missing values are null, times ISO 8601 UTC.

#include "OpcResultFormatter.h"

class COpcJsonFormatter : public IOpcResultFormatter
{
public:
    std::string Format(const std::vector<COpcResultTable>& tables) const override;

    static std::string String(const std::string& text);
    static std::string Value(const COpcResultCell& cell);

private:
    static std::string Table(const COpcResultTable& table);
    static std::string Row(const COpcResultTable& table, const COpcResultTable::Row& row);
};
