// The client's SVG chart, read back as a browser would: parsed by the XML DOM
// (it must be well-formed), and every drawn point mapped through the plot's
// scales back to the time and value of the table it came from.
#include "OpcClientText.h"
#include "OpcHdaDefs.h"
#include "OpcSvgChart.h"
#include "foundation/OpcComPtr.h"
#include "foundation/OpcXmlDocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

namespace
{
    using Cell = COpcResultCell;

    const ULONGLONG kMay1 = 133589952000000000ULL;  // 2024-05-01 00:00:00 UTC
    const ULONGLONG kSecond = 10000000ULL;
    // The qualities pair the raw flag with one of the three quality levels, as a server reports
    // stored values; kNoData carries only its flag.
    const DWORD kGood = OPCHDA_RAW | OPC_QUALITY_GOOD;
    const DWORD kUncertain = OPCHDA_RAW | OPC_QUALITY_UNCERTAIN;
    const DWORD kBad = OPCHDA_RAW | OPC_QUALITY_BAD;
    const DWORD kNoData = OPCHDA_NODATA;

    // Times are whole seconds so that expected points can be written as small numbers; Values
    // turns them into ticks.
    struct Sample
    {
        ULONGLONG seconds;  // after kMay1
        double value;       // NAN: no value
        DWORD quality;
    };

    // Builds a table of the shape the chart reads: item and optional aggregate as properties, then
    // time, value, quality text and quality code. A NAN value becomes an empty cell. The quality
    // text is a mere "-", so the chart has to judge a sample by its code.
    COpcResultTable Values(const std::string& item, const std::vector<Sample>& samples, const char* aggregate = nullptr)
    {
        COpcResultTable table(item + ": values");
        table.AddProperty("Item", Cell::Text(item));
        // Without an aggregate the property is left out altogether, and SeriesOf finds such a
        // series by its empty default.
        if (aggregate != nullptr) table.AddProperty("Aggregate", Cell::Text(aggregate));
        table.AddColumn("Time").AddColumn("Value").AddColumn("Quality").AddColumn("Quality code", true);
        for (const Sample& s : samples)
            table.AddRow({Cell::Time(kMay1 + s.seconds * kSecond), std::isnan(s.value) ? Cell() : Cell::Number(s.value),
                          Cell::Text("-"), Cell::Integer(s.quality)});
        return table;
    }

    // The parsed document as plain values: element name, attributes, text, children.
    struct Node
    {
        std::string name;
        std::string namespaceUri;
        std::map<std::string, std::string> attributes;
        std::string text;
        std::vector<Node> children;

        // An absent attribute and an empty one look the same to the caller.
        std::string Attribute(const std::string& key) const
        {
            const auto found = attributes.find(key);
            return found == attributes.end() ? std::string() : found->second;
        }
        // Every element below (and including) this one whose class is the given one.
        void Collect(const std::string& className, std::vector<const Node*>& found) const
        {
            // The whole class attribute is compared, so an element with several class names would
            // not match one of them.
            if (Attribute("class") == className) found.push_back(this);
            for (const Node& child : children) child.Collect(className, found);
        }
        // The pointers come in document order and point into this tree, so they stay valid only
        // while the root Node lives and its children are not changed.
        std::vector<const Node*> All(const std::string& className) const
        {
            std::vector<const Node*> found;
            Collect(className, found);
            return found;
        }
    };

    // Takes ownership of the string: each BSTR handed out by the DOM calls is freed here once it
    // has been converted.
    std::string Text(BSTR text)
    {
        const std::string utf8 = COpcClientText::Utf8(text);
        SysFreeString(text);
        return utf8;
    }

    // Copies an element and everything below it into plain Nodes, so the tests can go on after the
    // DOM document has been released. Only child elements and text are kept; comments and other
    // node types are skipped.
    Node Convert(IXMLDOMNode* dom)
    {
        Node node;
        BSTR name = nullptr;
        dom->get_nodeName(&name);
        node.name = Text(name);
        BSTR namespaceUri = nullptr;
        dom->get_namespaceURI(&namespaceUri);
        node.namespaceUri = Text(namespaceUri);
        COpcComPtr<IXMLDOMNamedNodeMap> attributes;
        // The pointer is tested as well as the result, because S_FALSE counts as success and comes
        // with no map.
        if (SUCCEEDED(dom->get_attributes(attributes.ReleaseAndGetAddressOf())) && attributes)
        {
            long count = 0;
            attributes->get_length(&count);
            for (long i = 0; i < count; ++i)
            {
                COpcComPtr<IXMLDOMNode> attribute;
                if (FAILED(attributes->get_item(i, attribute.ReleaseAndGetAddressOf())) || !attribute) continue;
                BSTR key = nullptr, value = nullptr;
                attribute->get_nodeName(&key);
                attribute->get_text(&value);
                node.attributes[Text(key)] = Text(value);
            }
        }
        COpcComPtr<IXMLDOMNodeList> children;
        dom->get_childNodes(children.ReleaseAndGetAddressOf());
        long count = 0;
        if (children) children->get_length(&count);
        for (long i = 0; i < count; ++i)
        {
            COpcComPtr<IXMLDOMNode> child;
            children->get_item(i, child.ReleaseAndGetAddressOf());
            DOMNodeType type = NODE_INVALID;
            child->get_nodeType(&type);
            // Recursion goes into elements only, so its depth is that of the SVG's nesting.
            if (type == NODE_ELEMENT) node.children.push_back(Convert(child.Get()));
            else if (type == NODE_TEXT)
            {
                BSTR text = nullptr;
                child->get_text(&text);
                // Only text directly inside the element is gathered; the text of a child element
                // stays with that child. Pieces split by a child element are joined.
                node.text += Text(text);
            }
        }
        return node;
    }

    // Fails the test unless the text is well-formed XML.
    Node Parse(const std::string& svg)
    {
        COpcXmlDocument document;
        EXPECT_TRUE(document.Init());
        VARIANT_BOOL loaded = VARIANT_FALSE;
        // loadXML expects UTF-16 in a BSTR, so the chart's UTF-8 is widened first. The degree sign
        // in a unit thus also passes through this conversion.
        BSTR text = SysAllocString(COpcClientText::Wide(svg).c_str());
        document.GetInterface()->loadXML(text, &loaded);
        SysFreeString(text);
        EXPECT_EQ(VARIANT_TRUE, loaded) << svg.substr(0, 400);
        COpcComPtr<IXMLDOMElement> root;
        document.GetInterface()->get_documentElement(root.ReleaseAndGetAddressOf());
        // A failed load leaves no root. The empty Node lets the caller continue to its own checks,
        // which then find no series.
        if (!root) return Node();
        return Convert(root.Get());
    }

    struct Drawn
    {
        double seconds;
        double value;
    };

    // The plot's scales, read from its data-* attributes.
    class CPlotScale
    {
    public:
        // Each number comes from the plot element itself, so the tests depend on no fixed margins
        // or sizes. An attribute that is absent reads as 0.
        explicit CPlotScale(const Node& plot)
            : m_x(Number(plot, "data-x")), m_y(Number(plot, "data-y")), m_width(Number(plot, "data-width")),
              m_height(Number(plot, "data-height")), m_start(Number(plot, "data-start")),
              m_end(Number(plot, "data-end")), m_bottom(Number(plot, "data-bottom")), m_top(Number(plot, "data-top"))
        {
        }
        // Inverts the chart's linear scales, from drawing coordinates to seconds after kMay1 and a
        // value. SVG's y grows downwards, so the value falls from the top: with a height of 100
        // and a range of 0 to 10, a point 25 below the upper edge is 10 - 25 / 100 * 10 = 7.5.
        Drawn At(double x, double y) const
        {
            const double ticks = m_start + (x - m_x) / m_width * (m_end - m_start);
            return {(ticks - static_cast<double>(kMay1)) / kSecond, m_top - (y - m_y) / m_height * (m_top - m_bottom)};
        }
        // Half the resolution of the written coordinates, in seconds and in value units.
        double TimeTolerance() const { return 0.006 / m_width * (m_end - m_start) / kSecond; }
        // The 0.006 is in drawing units and is converted to value units by the plot's own scale,
        // so the tolerance grows with the range shown.
        double ValueTolerance() const { return 0.006 / m_height * (m_top - m_bottom); }
        double Bottom() const { return m_bottom; }

    private:
        // Static because it is called from the constructor's initializer list, before the object
        // is complete.
        static double Number(const Node& node, const char* key) { return std::strtod(node.Attribute(key).c_str(), nullptr); }
        double m_x, m_y, m_width, m_height, m_start, m_end, m_bottom, m_top;
    };

    // "M x y L x y ... M x y ..." as its runs of points; "m"/"l" moves (the crosses) stay with their "M".
    std::vector<std::vector<std::pair<double, double>>> Runs(const std::string& path)
    {
        std::vector<std::vector<std::pair<double, double>>> runs;
        std::istringstream stream(path);
        std::string word;
        while (stream >> word)
        {
            // The command letter and x are read as one word and y as the next, so the path must
            // have no blank after the letter.
            const char command = word[0];
            std::string yText;
            stream >> yText;
            const std::pair<double, double> point(std::strtod(word.c_str() + 1, nullptr), std::strtod(yText.c_str(), nullptr));
            // Case matters: an m or l has its two words consumed but adds no point, as its numbers
            // are offsets and not positions. An L needs an M before it, which opened the run.
            if (command == 'M') runs.push_back({point});
            else if (command == 'L') runs.back().push_back(point);
        }
        return runs;
    }

    // Finds the series by item and aggregate together, since an item may be drawn both raw and
    // aggregated. Returns null if there is none; the pointer refers into svg, which must outlive
    // it.
    const Node* SeriesOf(const Node& svg, const std::string& item, const std::string& aggregate = "")
    {
        for (const Node* series : svg.All("series"))
            if (series->Attribute("data-item") == item && series->Attribute("data-aggregate") == aggregate) return series;
        return nullptr;
    }

    // Gives the first match in document order, or null. The search covers all depths and the node
    // itself, not just direct children.
    const Node* ChildOf(const Node& node, const std::string& className)
    {
        const std::vector<const Node*> found = node.All(className);
        return found.empty() ? nullptr : found.front();
    }

    // Maps each drawn point back through the scale and compares it with the expected time and
    // value, in order.
    void ExpectRun(const CPlotScale& scale, const std::vector<std::pair<double, double>>& run,
                   const std::vector<Drawn>& expected, const std::string& what)
    {
        // The sizes must agree before the loop indexes both vectors. A failure leaves this helper
        // only; the calling test goes on.
        ASSERT_EQ(expected.size(), run.size()) << what;
        for (size_t i = 0; i < run.size(); ++i)
        {
            const Drawn drawn = scale.At(run[i].first, run[i].second);
            EXPECT_NEAR(expected[i].seconds, drawn.seconds, scale.TimeTolerance()) << what << ", point " << i;
            EXPECT_NEAR(expected[i].value, drawn.value, scale.ValueTolerance()) << what << ", point " << i;
        }
    }

    // Item A: a line broken by a bad value and a missing one; B (stepped) and an aggregate of A.
    std::string DemoChart()
    {
        // Each style holds the unit and whether the item is stepped.
        std::map<std::string, COpcSvgChart::ItemStyle> styles;
        styles["Plant_A"] = {"bar", false};
        // The ID contains characters that must be escaped in XML, and it has to be findable
        // unescaped after parsing.
        styles["Valve <B> & C"] = {"\xc2\xb0" "C", true};
        const std::vector<COpcResultTable> tables = {
            Values("Plant_A", {{0, 1.5, kGood}, {60, 2.5, kUncertain}, {120, 9, kBad}, {180, 3, kGood},
                               {240, NAN, kNoData}, {300, 2, kGood}, {360, 1, kGood}}),
            Values("Valve <B> & C", {{0, 10, kGood}, {150, 20, kGood}, {400, 15, kGood}}),
            Values("Plant_A", {{0, 2, OPC_QUALITY_GOOD}, {300, 1.5, OPC_QUALITY_GOOD}}, "Time Average"),
        };
        // The range shown is 600 s although the last sample is at 400 s, so the scale must follow
        // the given range and not the data.
        return COpcSvgChart(styles, kMay1, kMay1 + 600 * kSecond).Format(tables);
    }
}

TEST(SvgChart, IsWellFormedWithOneSeriesPerTableAndALegendOfItemsAndUnits)
{
    const Node svg = Parse(DemoChart());
    EXPECT_EQ("svg", svg.name);
    EXPECT_EQ("http://www.w3.org/2000/svg", svg.namespaceUri);
    ASSERT_EQ(3u, svg.All("series").size());
    ASSERT_NE(nullptr, SeriesOf(svg, "Plant_A"));
    ASSERT_NE(nullptr, SeriesOf(svg, "Plant_A", "Time Average"));
    ASSERT_NE(nullptr, SeriesOf(svg, "Valve <B> & C"));  // the escapes read back as the ID
    EXPECT_EQ("true", SeriesOf(svg, "Valve <B> & C")->Attribute("data-stepped"));

    std::vector<std::string> entries;
    for (const Node* entry : svg.All("entry")) entries.push_back(entry->text);
    // Legend entries follow the order of the tables; the aggregate shows the unit of the item it
    // was computed from.
    EXPECT_EQ((std::vector<std::string>{"Plant_A [bar]", "Valve <B> & C [\xc2\xb0" "C] (stepped)",
                                        "Plant_A: Time Average [bar]"}),
              entries);
    // The series differ in units: the value axis names none.
    EXPECT_TRUE(svg.All("units").empty());
    // Self-contained: nothing is fetched from elsewhere.
    EXPECT_EQ(std::string::npos, DemoChart().find("href"));
}

TEST(SvgChart, LinesRunThroughGoodAndUncertainValuesAndBreakAtBadOnes)
{
    const Node svg = Parse(DemoChart());
    const Node* plot = ChildOf(svg, "plot");
    // Checked before the scale is built from it, because a null plot would be dereferenced there.
    ASSERT_NE(nullptr, plot);
    const CPlotScale scale(*plot);
    const Node* a = SeriesOf(svg, "Plant_A");
    ASSERT_NE(nullptr, a);

    const auto runs = Runs(ChildOf(*a, "line")->Attribute("d"));
    // Seven samples give three runs: 0 and 60 s, then the bad one at 120, then 180 alone, then the
    // empty one at 240, then 300 and 360.
    ASSERT_EQ(3u, runs.size());
    ExpectRun(scale, runs[0], {{0, 1.5}, {60, 2.5}}, "before the bad value");
    // A good value between two gaps keeps a run of its own, with a single point, instead of being
    // dropped.
    ExpectRun(scale, runs[1], {{180, 3}}, "between the bad and the missing value");
    ExpectRun(scale, runs[2], {{300, 2}, {360, 1}}, "after the missing value");

    // The bad value is crossed where it lies, the missing one on the time axis.
    const auto crosses = Runs(ChildOf(*a, "bad")->Attribute("d"));
    ASSERT_EQ(2u, crosses.size());
    // Only the first point of each cross is compared: its M has to lie exactly on the sample, with
    // the strokes drawn by relative moves from there.
    ExpectRun(scale, {crosses[0][0]}, {{120, 9}}, "bad value");
    // Without a value there is no height to draw at, so the expected value is the lower end of the
    // axis.
    ExpectRun(scale, {crosses[1][0]}, {{240, scale.Bottom()}}, "missing value");

    const Node* uncertain = ChildOf(*a, "uncertain");
    ASSERT_NE(nullptr, uncertain);
    // The sample at 60 s is the only uncertain one of this item. It is marked by a ring and still
    // belongs to the line, as the first run shows.
    ASSERT_EQ(1u, uncertain->children.size());
    const Drawn ringed = scale.At(std::strtod(uncertain->children[0].Attribute("cx").c_str(), nullptr),
                                  std::strtod(uncertain->children[0].Attribute("cy").c_str(), nullptr));
    EXPECT_NEAR(60, ringed.seconds, scale.TimeTolerance());
    EXPECT_NEAR(2.5, ringed.value, scale.ValueTolerance());
}

TEST(SvgChart, SteppedItemsHoldEachValueUntilTheNext)
{
    const Node svg = Parse(DemoChart());
    const CPlotScale scale(*ChildOf(svg, "plot"));
    const auto steps = Runs(ChildOf(*SeriesOf(svg, "Valve <B> & C"), "line")->Attribute("d"));
    ASSERT_EQ(1u, steps.size());
    // Every sample after the first adds two points, one at its time with the old value and one
    // with the new. Three samples thus give five points: 10 is held until 150 s, then 20 until 400
    // s, where it drops to 15. Nothing is drawn beyond the last sample.
    ExpectRun(scale, steps[0], {{0, 10}, {150, 10}, {150, 20}, {400, 20}, {400, 15}}, "steps");

    // The aggregate of an unstepped item is a plain line.
    const auto average = Runs(ChildOf(*SeriesOf(svg, "Plant_A", "Time Average"), "line")->Attribute("d"));
    ASSERT_EQ(1u, average.size());
    ExpectRun(scale, average[0], {{0, 2}, {300, 1.5}}, "aggregate");
}

TEST(SvgChart, TimeTicksAreReadableForTheRangeShown)
{
    // Labels as fine as the ticks, the date under the first one and wherever it changes.
    const struct { ULONGLONG seconds; std::vector<std::string> labels; bool datesOnly; } cases[] = {
        {10, {"00:00:02", "00:00:10", "2024-05-01"}, false},
        {900, {"00:02", "00:14", "2024-05-01"}, false},
        {3 * 86400, {"00:00", "12:00", "2024-05-02", "2024-05-04"}, false},
        {60 * 86400, {}, true},
    };
    for (const auto& c : cases)
    {
        // One sample at each end of the range, so the series spans the axis whose labels are
        // tested.
        const std::vector<COpcResultTable> tables = {Values("X", {{0, 1, kGood}, {c.seconds, 2, kGood}})};
        const Node svg = Parse(COpcSvgChart({}, kMay1, kMay1 + c.seconds * kSecond).Format(tables));
        const Node* labels = ChildOf(svg, "time-labels");
        ASSERT_NE(nullptr, labels) << c.seconds;
        std::vector<std::string> texts;
        for (const Node& label : labels->children) texts.push_back(label.text);
        // At most eight ticks, each with up to two labels, the time and the date below it.
        EXPECT_LE(texts.size(), 8u * 2) << c.seconds;
        EXPECT_GE(texts.size(), 3u) << c.seconds;
        // Over 60 days a time of day would say nothing, so each label must have the shape of a
        // date such as 2024-05-01. For the shorter ranges this check passes at once.
        for (const std::string& text : texts)
            EXPECT_TRUE(!c.datesOnly || (text.size() == 10 && text[4] == '-' && text[7] == '-')) << text;
        // Only these samples are looked for, in any position; the 60-day case lists none and rests
        // on the shape and count checks.
        for (const std::string& expected : c.labels)
            EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), expected)) << c.seconds << ": " << expected;
    }
}

TEST(SvgChart, TheValueAxisNamesUnitsEverySeriesShares)
{
    std::map<std::string, COpcSvgChart::ItemStyle> styles;
    styles["A"] = {"m3/h", false};
    styles["B"] = {"m3/h", true};
    const std::vector<COpcResultTable> tables = {Values("A", {{0, 1, kGood}}), Values("B", {{0, 2, kGood}})};
    // One item is stepped and the other is not: the shared unit alone decides whether the axis
    // names it.
    const Node svg = Parse(COpcSvgChart(styles, 0, 0).Format(tables));
    ASSERT_EQ(1u, svg.All("units").size());
    EXPECT_EQ("m3/h", svg.All("units").front()->text);
}

TEST(SvgChart, ChartsWithoutNumbersOrWithFlatHugeValuesStayWellFormed)
{
    COpcResultTable texts = Values("Recipe", {});
    // The control character is not allowed in XML 1.0, even escaped, and the angle brackets need
    // escaping. A text value also has no height, so this series offers no number to scale by.
    texts.AddRow({Cell::Time(kMay1), Cell::Text("Batch \x01<7>"), Cell::Text("-"), Cell::Integer(kGood)});
    // Values whose difference is lost beside their size still give a finite chart.
    const COpcResultTable huge = Values("Counter", {{0, 1e17, kGood}, {10, 1e17 + 16, kGood}});
    for (const std::vector<COpcResultTable>& tables :
         {std::vector<COpcResultTable>{}, std::vector<COpcResultTable>{texts}, std::vector<COpcResultTable>{huge}})
    {
        const std::string chart = COpcSvgChart({}, 0, 0).Format(tables);
        const Node svg = Parse(chart);
        EXPECT_EQ("svg", svg.name);
        // A table without drawable numbers still gets its series element, so the counts are 0, 1
        // and 1.
        EXPECT_EQ(tables.size(), svg.All("series").size());
        // A coordinate printed as nan or inf would still be well-formed XML, so parsing cannot
        // catch it and the raw text is searched.
        EXPECT_EQ(std::string::npos, chart.find("nan")) << chart.substr(0, 2000);
        EXPECT_EQ(std::string::npos, chart.find("inf")) << chart.substr(0, 2000);
    }
}
