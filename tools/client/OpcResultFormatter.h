#pragma once

// Turns a command's result tables into the text the client prints. One
// formatter per output kind: readable tables, CSV, JSON.

#include "OpcResultTable.h"

#include <memory>
#include <string>
#include <vector>

class IOpcResultFormatter
{
public:
    enum class Kind
    {
        Table,
        Csv,
        Json
    };

    virtual ~IOpcResultFormatter() = default;
    // UTF-8 text, ending with a line break.
    virtual std::string Format(const std::vector<COpcResultTable>& tables) const = 0;

    static std::unique_ptr<IOpcResultFormatter> Create(Kind kind);
};
