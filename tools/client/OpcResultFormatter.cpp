/*
 * Creates the formatter for an output kind and hands its ownership to the caller; kinds other than
 * Csv and Json get the readable table.
 */
#include "OpcResultFormatter.h"

#include "OpcCsvFormatter.h"
#include "OpcJsonFormatter.h"
#include "OpcTableFormatter.h"

std::unique_ptr<IOpcResultFormatter> IOpcResultFormatter::Create(Kind kind)
{
    switch (kind)
    {
    case Kind::Csv:  return std::make_unique<COpcCsvFormatter>();
    case Kind::Json: return std::make_unique<COpcJsonFormatter>();
    default:         return std::make_unique<COpcTableFormatter>();
    }
}
