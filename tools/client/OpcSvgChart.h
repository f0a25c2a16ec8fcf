#pragma once

// A self-contained SVG line chart of the value tables of a raw or processed
// read: one series per table (item, or item and aggregate), a UTC time axis,
// a value axis (named by the units when every series shares them) and a
// legend with the item IDs and units. Values of bad
// quality or without a number break the line and are marked with a cross (a
// value-less one on the time axis); uncertain ones stay on the line, ringed.
// Stepped items are drawn as steps. The plot area carries its scales as data-*
// attributes, so a reader can map every point back to its time and value.

#include "OpcResultFormatter.h"

#include <map>
#include <string>

class COpcSvgChart : public IOpcResultFormatter
{
public:
    // What the chart shows of an item beyond its values.
    struct ItemStyle
    {
        std::string units;
        bool stepped = false;
    };

    // The time range to show at least (0 for either: the values' own extent).
    COpcSvgChart(std::map<std::string, ItemStyle> items, ULONGLONG start, ULONGLONG end);

    std::string Format(const std::vector<COpcResultTable>& tables) const override;

private:
    struct Point;
    struct Series;
    class Scale;

    std::vector<Series> CollectSeries(const std::vector<COpcResultTable>& tables) const;
    static std::string SharedUnits(const std::vector<Series>& series);
    static std::string SeriesMarkup(const Series& series, const Scale& scale, const char* color);
    static std::string TimeAxis(const Scale& scale);
    static std::string ValueAxis(const Scale& scale);
    static std::string Legend(const std::vector<Series>& series, double top);

    std::map<std::string, ItemStyle> m_items;
    ULONGLONG m_start;
    ULONGLONG m_end;
};
