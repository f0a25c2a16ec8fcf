#pragma once

// CSV (RFC 4180): the table properties (item, aggregate, ...) lead every row
// as columns of their own, so tables of the same shape form one sheet with one
// header; a table of another shape starts a new header after a blank line.
// Times are ISO 8601 UTC.

#include "OpcResultFormatter.h"

class COpcCsvFormatter : public IOpcResultFormatter
{
public:
    std::string Format(const std::vector<COpcResultTable>& tables) const override;

    static std::string Quote(const std::string& field);

private:
    static std::vector<std::string> Header(const COpcResultTable& table);
    static std::string Record(const std::vector<std::string>& fields);
};
