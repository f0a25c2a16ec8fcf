/*
 * Draws tables of timed values as one SVG document, built up as a string. Format first has
 * CollectSeries turn the usable tables into series, then widens the requested time range to their
 * points and fixes a Scale from it. The axes and the series markup map through that one Scale, so
 * grid, lines and marks agree. A series' position in the vector picks its colour in both the plot
 * and the legend, so the two must walk the same vector in the same order. Nothing in the object
 * changes after construction.
 */
#include "OpcSvgChart.h"

#include "OpcClientText.h"
#include "OpcClientTime.h"
#include "OpcHdaDefs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{
    // Layout in SVG user units: the plot spans x 80 to 930 and y 40 to 420, which leaves room for
    // value labels on the left, units above and time labels below.
    const double kWidth = 960;
    const double kPlotLeft = 80;
    const double kPlotTop = 40;
    const double kPlotWidth = 850;
    const double kPlotHeight = 380;
    const double kLegendRow = 20;
    // Times are counted in units of 100 ns.
    const ULONGLONG kTicksPerSecond = 10000000ULL;

    const char* const kColors[] = {"#1f77b4", "#d95f02", "#2ca02c", "#7570b3", "#e7298a",
                                   "#8c564b", "#17becf", "#bcbd22", "#636363", "#393b79"};
    // Kept out of the series colours, so a cross cannot be mistaken for part of a line.
    const char* const kBadColor = "#d62728";

    // Colours repeat after the tenth series: index 10 gets the first one again.
    const char* ColorOf(size_t series) { return kColors[series % (sizeof(kColors) / sizeof(kColors[0]))]; }

    std::string Coordinate(double value)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%.2f", value);
        return text;
    }

    // Text and attribute values: the five XML escapes, and no control
    // characters, which XML 1.0 cannot carry at all.
    std::string Escaped(const std::string& text)
    {
        std::string escaped;
        // Read as unsigned so that the bytes of multi-byte UTF-8 characters, 0x80 and up, pass the
        // test below; as negative values they would turn into blanks.
        for (unsigned char c : text)
        {
            switch (c)
            {
            case '&':  escaped += "&amp;"; break;
            case '<':  escaped += "&lt;"; break;
            case '>':  escaped += "&gt;"; break;
            case '"':  escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default:
                if (c >= 0x20 || c == '\t' || c == '\n') escaped += static_cast<char>(c);
                else escaped += ' ';
            }
        }
        return escaped;
    }

    // Finds the first property of that exact name, or null. The pointer refers into the table and
    // is valid as long as the table is unchanged.
    const COpcResultCell* PropertyOf(const COpcResultTable& table, const char* name)
    {
        for (const auto& property : table.GetProperties())
            if (property.first == name) return &property.second;
        return nullptr;
    }

    int ColumnOf(const COpcResultTable& table, const char* name)
    {
        const auto& columns = table.GetColumns();
        for (size_t i = 0; i < columns.size(); ++i)
            if (columns[i].name == name) return static_cast<int>(i);
        return -1;
    }

    // The number a value cell holds, false for texts, empty cells and non-finite numbers.
    bool NumberOf(const COpcResultCell& cell, double& number)
    {
        // Booleans are charted as 1 and 0.
        if (cell.GetKind() == COpcResultCell::Kind::Boolean)
        {
            number = cell.Display(true) == "true" ? 1 : 0;
            return true;
        }
        if (cell.GetKind() != COpcResultCell::Kind::Number) return false;
        const std::string text = cell.Display(true);
        char* stop = nullptr;
        number = std::strtod(text.c_str(), &stop);
        // The whole text must be a number: "12abc" stops early and empty text does not start.
        // "inf" and "nan" do parse, so they are refused separately. number may have been
        // overwritten even when the result is false.
        return stop != text.c_str() && *stop == '\0' && std::isfinite(number);
    }

    // Round steps: 1, 2 or 5 times a power of ten.
    double NiceStep(double span, int intervals)
    {
        // span must be above zero for the logarithm; Scale pads flat ranges before calling. A span
        // of 12 over 5 intervals gives 2.4, magnitude 1 and step 5; a span of 37 gives 7.4, which
        // exceeds 5 and falls through to 10.
        const double rough = span / intervals;
        const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
        for (double factor : {1.0, 2.0, 5.0})
            if (factor * magnitude >= rough) return factor * magnitude;
        return 10 * magnitude;
    }

    std::string ValueLabel(double value, double step)
    {
        // As many decimals as the step needs: 0.05 has a logarithm of about -1.3, floored to -2,
        // so two; a step of 20 gives none. A value within half a step of zero is printed as plain
        // zero, which hides rounding residue and a minus sign before zero.
        const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step))));
        char text[48];
        std::snprintf(text, sizeof(text), "%.*f", decimals, std::fabs(value) < step / 2 ? 0.0 : value);
        return text;
    }
}

// One row of a value table. A quality cell without a number leaves quality at 0, which counts as
// bad.
struct COpcSvgChart::Point
{
    ULONGLONG time;
    double value;
    bool hasValue;
    DWORD quality;

    // The mask 0xC0 selects the two bits that tell good, uncertain and bad apart. A missing number
    // or the no-data flag makes the point bad whatever those bits say.
    bool IsBad() const { return !hasValue || (quality & 0xC0) == OPC_QUALITY_BAD || (quality & OPCHDA_NODATA); }
    bool IsUncertain() const { return (quality & 0xC0) == OPC_QUALITY_UNCERTAIN; }
};

// The points of one table in row order, which is also the order the line is drawn in.
struct COpcSvgChart::Series
{
    std::string item;
    std::string aggregate;
    ItemStyle style;
    std::vector<Point> points;
};

// Maps times and values to the plot area.
class COpcSvgChart::Scale
{
public:
    // Fixes the ranges so that neither span is zero, as X and Y divide by them. An empty time
    // range becomes one second. The value range is widened to whole steps: 3 to 17 gets step 5 and
    // runs from 0 to 20. A flat 50 is first padded to 45 to 55, then gets step 2 and runs from 44
    // to 56.
    Scale(ULONGLONG start, ULONGLONG end, double minimum, double maximum)
        : m_start(start), m_end(end > start ? end : start + kTicksPerSecond)
    {
        // A span lost in the values' own rounding draws as a flat line in a padded range.
        if (!(maximum - minimum > std::fabs(maximum) * 1e-9))
        {
            const double pad = std::fabs(minimum) > 1 ? std::fabs(minimum) / 10 : 1;
            minimum -= pad;
            maximum += pad;
        }
        m_valueStep = NiceStep(maximum - minimum, 5);
        m_bottom = std::floor(minimum / m_valueStep) * m_valueStep;
        m_top = std::ceil(maximum / m_valueStep) * m_valueStep;
    }

    // time must not lie before the start, since the unsigned difference would wrap; Format widens
    // the range to its points for this reason.
    double X(ULONGLONG time) const
    {
        return kPlotLeft + kPlotWidth * static_cast<double>(time - m_start) / static_cast<double>(m_end - m_start);
    }
    // SVG y grows downwards, so the top value maps to the upper edge. On a scale of 0 to 20, the
    // value 5 lands at 40 + 380 * 15 / 20 = 325.
    double Y(double value) const { return kPlotTop + kPlotHeight * (m_top - value) / (m_top - m_bottom); }

    ULONGLONG Start() const { return m_start; }
    ULONGLONG End() const { return m_end; }
    double Bottom() const { return m_bottom; }
    double Top() const { return m_top; }
    double ValueStep() const { return m_valueStep; }

private:
    ULONGLONG m_start;
    ULONGLONG m_end;
    double m_bottom = 0;
    double m_top = 1;
    double m_valueStep = 1;
};

// Sorts the two limits, so a range given backwards still runs forwards.
COpcSvgChart::COpcSvgChart(std::map<std::string, ItemStyle> items, ULONGLONG start, ULONGLONG end)
    : m_items(std::move(items)), m_start(std::min(start, end)), m_end(std::max(start, end))
{
}

// Recognises value tables by their property and column names and skips others. Cells are indexed
// by column position, so each row needs a cell for each of these columns.
std::vector<COpcSvgChart::Series> COpcSvgChart::CollectSeries(const std::vector<COpcResultTable>& tables) const
{
    std::vector<Series> all;
    for (const COpcResultTable& table : tables)
    {
        const COpcResultCell* item = PropertyOf(table, "Item");
        const int time = ColumnOf(table, "Time");
        const int value = ColumnOf(table, "Value");
        const int quality = ColumnOf(table, "Quality code");
        if (item == nullptr || time < 0 || value < 0 || quality < 0) continue;  // not a table of values

        Series series;
        series.item = item->Display(true);
        const COpcResultCell* aggregate = PropertyOf(table, "Aggregate");
        if (aggregate != nullptr) series.aggregate = aggregate->Display(true);
        const auto style = m_items.find(series.item);
        // An item without an entry keeps the default style: no units, not stepped.
        if (style != m_items.end()) series.style = style->second;
        for (const COpcResultTable::Row& row : table.GetRows())
        {
            // A row without a time has no place on the axis and is dropped.
            if (row.cells[time].GetKind() != COpcResultCell::Kind::Time) continue;
            Point point = {row.cells[time].GetTicks(), 0, false, 0};
            // A row without a usable number is kept, so that the gap shows as a cross.
            point.hasValue = NumberOf(row.cells[value], point.value);
            double code = 0;
            if (NumberOf(row.cells[quality], code)) point.quality = static_cast<DWORD>(code);
            series.points.push_back(point);
        }
        all.push_back(std::move(series));
    }
    return all;
}

std::string COpcSvgChart::Format(const std::vector<COpcResultTable>& tables) const
{
    const std::vector<Series> series = CollectSeries(tables);

    // The range asked for, widened to every value read (bounds lie outside it).
    ULONGLONG start = m_start, end = m_end;
    double minimum = 0, maximum = 0;
    bool anyValue = false;
    for (const Series& s : series)
        for (const Point& point : s.points)
        {
            // Zero stands for no lower limit yet, so the first point sets it.
            start = (start == 0) ? point.time : std::min(start, point.time);
            end = std::max(end, point.time);
            // Points without a number widen the time range alone. Bad points with a number do
            // count for the value range, so their crosses stay inside the plot.
            if (!point.hasValue) continue;
            // The first value seeds both extremes; otherwise the initial zeros would stretch a
            // range of 50 to 60 down to 0.
            minimum = anyValue ? std::min(minimum, point.value) : point.value;
            maximum = anyValue ? std::max(maximum, point.value) : point.value;
            anyValue = true;
        }
    const Scale scale(start, end, minimum, maximum);

    const double legendTop = kPlotTop + kPlotHeight + 50;
    // One legend row per series and one for the key to the marks: two series give 470 + 20 * 3 +
    // 10 = 540.
    const double height = legendTop + kLegendRow * (series.size() + 1) + 10;
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Coordinate(kWidth) + "\" height=\"" +
           Coordinate(height) + "\" viewBox=\"0 0 " + Coordinate(kWidth) + " " + Coordinate(height) +
           "\" font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"12\">\n";
    std::string title;
    for (const Series& s : series) title += (title.empty() ? "" : ", ") + s.item;
    svg += "<title>" + Escaped(title.empty() ? "No values" : title) + "</title>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += ValueAxis(scale) + TimeAxis(scale);
    const std::string units = SharedUnits(series);
    if (!units.empty())
        svg += "<text class=\"units\" x=\"" + Coordinate(kPlotLeft) + "\" y=\"" + Coordinate(kPlotTop - 10) +
               "\" fill=\"#333333\">" + Escaped(units) + "</text>\n";
    // Lets a reader invert the mapping: value = top - (y - data-y) / data-height * (top - bottom).
    // With 0 to 20 and y 325 that is 20 - 285 / 380 * 20 = 5. The times are written as whole ticks
    // to stay exact.
    svg += "<g class=\"plot\" data-x=\"" + Coordinate(kPlotLeft) + "\" data-y=\"" + Coordinate(kPlotTop) +
           "\" data-width=\"" + Coordinate(kPlotWidth) + "\" data-height=\"" + Coordinate(kPlotHeight) +
           "\" data-start=\"" + std::to_string(scale.Start()) + "\" data-end=\"" + std::to_string(scale.End()) +
           "\" data-bottom=\"" + COpcClientText::Number(scale.Bottom()) + "\" data-top=\"" +
           COpcClientText::Number(scale.Top()) + "\">\n";
    for (size_t i = 0; i < series.size(); ++i)
        svg += SeriesMarkup(series[i], scale, ColorOf(i));
    if (!anyValue)
        svg += "<text x=\"" + Coordinate(kPlotLeft + kPlotWidth / 2) + "\" y=\"" +
               Coordinate(kPlotTop + kPlotHeight / 2) + "\" text-anchor=\"middle\" fill=\"#636363\">no values</text>\n";
    svg += "</g>\n" + Legend(series, legendTop) + "</svg>\n";
    return svg;
}

std::string COpcSvgChart::SharedUnits(const std::vector<Series>& series)
{
    // One value axis serves every series: it names their units when they all agree.
    for (const Series& s : series)
        if (s.style.units != series.front().style.units) return std::string();
    return series.empty() ? std::string() : series.front().style.units;
}

// Sorts the points into three strings in one pass and writes them as line, rings, crosses. SVG
// paints in document order, so the white-filled rings cover the line beneath them.
std::string COpcSvgChart::SeriesMarkup(const Series& series, const Scale& scale, const char* color)
{
    // The line runs through the good and uncertain values; a bad one ends a run.
    std::string line, uncertain, bad;
    bool inRun = false;
    double lastY = 0;
    for (const Point& point : series.points)
    {
        const double x = scale.X(point.time);
        if (point.IsBad())
        {
            inRun = false;
            const double y = point.hasValue ? scale.Y(point.value) : kPlotTop + kPlotHeight;
            // Relative moves draw both diagonals of an 8 by 8 cross centred on the point. With
            // inRun cleared, the next usable value starts with a move, which leaves the gap.
            bad += "M" + Coordinate(x) + " " + Coordinate(y) + " m-4 -4 l8 8 m0 -8 l-8 8 ";
            continue;
        }
        const double y = scale.Y(point.value);
        if (!inRun) line += "M" + Coordinate(x) + " " + Coordinate(y) + " ";
        else if (series.style.stepped) line += "L" + Coordinate(x) + " " + Coordinate(lastY) + " L" + Coordinate(x) + " " + Coordinate(y) + " ";
        else line += "L" + Coordinate(x) + " " + Coordinate(y) + " ";
        if (point.IsUncertain())
            uncertain += "<circle cx=\"" + Coordinate(x) + "\" cy=\"" + Coordinate(y) + "\" r=\"3.5\"/>";
        inRun = true;
        lastY = y;
    }

    std::string markup = "<g class=\"series\" data-item=\"" + Escaped(series.item) + "\"";
    if (!series.aggregate.empty()) markup += " data-aggregate=\"" + Escaped(series.aggregate) + "\"";
    markup += std::string(" data-stepped=\"") + (series.style.stepped ? "true" : "false") + "\">\n";
    if (!line.empty())
        markup += "<path class=\"line\" d=\"" + line + "\" fill=\"none\" stroke=\"" + color +
                  "\" stroke-width=\"1.8\" stroke-linejoin=\"round\"/>\n";
    if (!uncertain.empty())
        markup += "<g class=\"uncertain\" fill=\"#ffffff\" stroke=\"" + std::string(color) + "\" stroke-width=\"1.5\">" +
                  uncertain + "</g>\n";
    if (!bad.empty())
        markup += "<path class=\"bad\" d=\"" + bad + "\" fill=\"none\" stroke=\"" + kBadColor + "\" stroke-width=\"1.5\"/>\n";
    return markup + "</g>\n";
}

std::string COpcSvgChart::ValueAxis(const Scale& scale)
{
    std::string axis = "<g class=\"value-axis\" stroke=\"#d9d9d9\" stroke-width=\"1\">\n";
    std::string labels;
    const double step = scale.ValueStep();
    // Counted ticks: adding a step that is small beside the values may change nothing.
    const long ticks = std::lround((scale.Top() - scale.Bottom()) / step);
    for (long tick = 0; tick <= ticks && tick <= 20; ++tick)
    {
        const double value = scale.Bottom() + tick * step;
        const double y = scale.Y(value);
        axis += "<line x1=\"" + Coordinate(kPlotLeft) + "\" y1=\"" + Coordinate(y) + "\" x2=\"" +
                Coordinate(kPlotLeft + kPlotWidth) + "\" y2=\"" + Coordinate(y) + "\"/>\n";
        // Gathered apart from the grid lines, whose group sets a stroke that would outline the
        // text. The offset of 4 centres the text on its line.
        labels += "<text x=\"" + Coordinate(kPlotLeft - 6) + "\" y=\"" + Coordinate(y + 4) + "\">" +
                  ValueLabel(value, step) + "</text>\n";
    }
    axis += "</g>\n<g class=\"value-labels\" text-anchor=\"end\" fill=\"#333333\">\n" + labels + "</g>\n";
    return axis + "<rect x=\"" + Coordinate(kPlotLeft) + "\" y=\"" + Coordinate(kPlotTop) + "\" width=\"" +
           Coordinate(kPlotWidth) + "\" height=\"" + Coordinate(kPlotHeight) +
           "\" fill=\"none\" stroke=\"#636363\" stroke-width=\"1\"/>\n";
}

std::string COpcSvgChart::TimeAxis(const Scale& scale)
{
    // The smallest round step that gives at most eight ticks, in seconds.
    static const double steps[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30,
                                   60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
                                   86400, 2 * 86400, 7 * 86400, 14 * 86400, 28 * 86400, 91 * 86400, 364 * 86400};
    const double span = static_cast<double>(scale.End() - scale.Start()) / kTicksPerSecond;
    // The longest step stands when no candidate is long enough. For one hour, 300 s would give 12
    // intervals, so 600 s with 6 is taken.
    double seconds = steps[sizeof(steps) / sizeof(steps[0]) - 1];
    for (double candidate : steps)
        if (span / candidate <= 8)
        {
            seconds = candidate;
            break;
        }
    // At least one tick, as a step of zero would divide by zero below and never advance the loop.
    const ULONGLONG step = std::max<ULONGLONG>(1, static_cast<ULONGLONG>(seconds * kTicksPerSecond));

    // Labels as fine as the step needs; the date under the first tick and wherever it changes.
    const size_t timeLength = seconds >= 60 ? 5 : seconds >= 1 ? 8 : 12;
    std::string axis = "<g class=\"time-axis\" stroke=\"#d9d9d9\" stroke-width=\"1\">\n";
    std::string labels;
    std::string lastDate;
    // Rounds the start up to a multiple of the step, so ticks fall on round times and not at the
    // edge of the data: with step 5, a start of 12 gives 15 and a start of 15 stays.
    for (ULONGLONG tick = (scale.Start() + step - 1) / step * step; tick <= scale.End(); tick += step)
    {
        const double x = scale.X(tick);
        axis += "<line x1=\"" + Coordinate(x) + "\" y1=\"" + Coordinate(kPlotTop) + "\" x2=\"" + Coordinate(x) +
                "\" y2=\"" + Coordinate(kPlotTop + kPlotHeight + 5) + "\"/>\n";
        const std::string text = COpcClientTime::Format(tick, false);  // "2024-05-01 10:00:00.000"
        // Relies on the fixed layout shown above: ten characters of date, a separator, then the
        // time from position 11.
        const std::string date = text.substr(0, 10);
        const double y = kPlotTop + kPlotHeight + 18;
        // With steps of a day or more the time of day says nothing new, so the date takes its
        // place.
        if (seconds >= 86400)
        {
            labels += "<text x=\"" + Coordinate(x) + "\" y=\"" + Coordinate(y) + "\">" + date + "</text>\n";
            continue;
        }
        // The length cuts the time to 10:00, 10:00:00 or 10:00:00.000.
        labels += "<text x=\"" + Coordinate(x) + "\" y=\"" + Coordinate(y) + "\">" + text.substr(11, timeLength) + "</text>\n";
        // lastDate starts empty, so the first tick gets its date as well.
        if (date != lastDate)
            labels += "<text x=\"" + Coordinate(x) + "\" y=\"" + Coordinate(y + 15) + "\">" + date + "</text>\n";
        lastDate = date;
    }
    axis += "</g>\n<g class=\"time-labels\" text-anchor=\"middle\" fill=\"#333333\">\n" + labels + "</g>\n";
    return axis + "<text x=\"" + Coordinate(kPlotLeft + kPlotWidth) + "\" y=\"" + Coordinate(kPlotTop - 10) +
           "\" text-anchor=\"end\" fill=\"#333333\">time (UTC)</text>\n";
}

// Writes a row per series from top downwards, then the key to the marks. Format reserves the
// height for these rows, so a further row must be added there too.
std::string COpcSvgChart::Legend(const std::vector<Series>& series, double top)
{
    std::string legend = "<g class=\"legend\" fill=\"#333333\">\n";
    for (size_t i = 0; i < series.size(); ++i)
    {
        const Series& s = series[i];
        const double y = top + kLegendRow * i;
        const char* color = ColorOf(i);
        // Builds labels such as "Tank1: Average [bar] (stepped)", leaving out the parts that are
        // empty or do not apply.
        std::string label = s.item + (s.aggregate.empty() ? "" : ": " + s.aggregate);
        if (!s.style.units.empty()) label += " [" + s.style.units + "]";
        if (s.style.stepped) label += " (stepped)";
        legend += "<line x1=\"" + Coordinate(kPlotLeft) + "\" y1=\"" + Coordinate(y) + "\" x2=\"" +
                  Coordinate(kPlotLeft + 24) + "\" y2=\"" + Coordinate(y) + "\" stroke=\"" + color +
                  "\" stroke-width=\"3\"/>\n";
        legend += "<text class=\"entry\" x=\"" + Coordinate(kPlotLeft + 32) + "\" y=\"" + Coordinate(y + 4) + "\">" +
                  Escaped(label) + "</text>\n";
    }
    // The key row follows the last series and is written even when there are none. Its cross
    // repeats the path used in SeriesMarkup; its ring is grey because the plotted ones take their
    // series' colour.
    const double y = top + kLegendRow * series.size();
    legend += "<path d=\"M" + Coordinate(kPlotLeft + 12) + " " + Coordinate(y) + " m-4 -4 l8 8 m0 -8 l-8 8\" stroke=\"" +
              kBadColor + "\" stroke-width=\"1.5\" fill=\"none\"/>\n";
    legend += "<text x=\"" + Coordinate(kPlotLeft + 32) + "\" y=\"" + Coordinate(y + 4) +
              "\">bad quality or no value</text>\n";
    legend += "<circle cx=\"" + Coordinate(kPlotLeft + 250) + "\" cy=\"" + Coordinate(y) +
              "\" r=\"3.5\" fill=\"#ffffff\" stroke=\"#636363\" stroke-width=\"1.5\"/>\n";
    legend += "<text x=\"" + Coordinate(kPlotLeft + 262) + "\" y=\"" + Coordinate(y + 4) + "\">uncertain quality</text>\n";
    return legend + "</g>\n";
}
