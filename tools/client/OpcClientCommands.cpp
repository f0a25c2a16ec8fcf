#include "OpcClientCommands.h"

#include "OpcBrowseWalker.h"
#include "OpcClientArguments.h"
#include "OpcClientError.h"
#include "OpcClientQuality.h"
#include "OpcClientText.h"
#include "OpcClientVariant.h"
#include "OpcHdaDefs.h"
#include "OpcItemHandles.h"
#include "OpcResultCodes.h"
#include "foundation/OpcTaskArray.h"

#include <algorithm>
#include <memory>

namespace
{
    using Command = COpcClientRequest::Command;
    using Edit = COpcClientRequest::Edit;
    using Cell = COpcResultCell;

    Cell TextCell(const std::wstring& text) { return Cell::Text(COpcClientText::Utf8(text)); }
    // Also called with a null pointer, when annotations come without a user array, so the pointer
    // form of Utf8 has to accept null.
    Cell TextCell(const wchar_t* text) { return Cell::Text(COpcClientText::Utf8(text)); }

    std::string Quoted(const std::wstring& text) { return "'" + COpcClientText::Utf8(text) + "'"; }

    // A code outside the three known states gives "unknown", so a server with its own code still
    // gets a readable row.
    const char* StatusWord(OPCHDA_SERVERSTATUS status)
    {
        switch (status)
        {
        case OPCHDA_UP:            return "up";
        case OPCHDA_DOWN:          return "down";
        case OPCHDA_INDETERMINATE: return "indeterminate";
        default:                   return "unknown";
        }
    }

    // The BSTR VARIANTs of a request, cleared when the request is done.
    class CVariantArray
    {
    public:
        // VariantInit puts each element into the VT_EMPTY state. The destructor may therefore
        // clear the whole array, even if an exception came before some slots were filled.
        explicit CVariantArray(size_t count) : m_values(count)
        {
            for (VARIANT& value : m_values) VariantInit(&value);
        }
        ~CVariantArray()
        {
            for (VARIANT& value : m_values) VariantClear(&value);
        }
        // Each element owns its BSTR. A member-wise copy would hold the same pointers, and the
        // second destructor would free them again.
        CVariantArray(const CVariantArray&) = delete;
        CVariantArray& operator=(const CVariantArray&) = delete;
        VARIANT* Get() { return m_values.data(); }
        // Expects a slot that is still empty, because the old content is overwritten without being
        // cleared. The type is set before the allocation. If that fails, the slot is a BSTR with a
        // null pointer, which VariantClear accepts when the exception unwinds.
        void SetText(size_t index, const std::wstring& text)
        {
            m_values[index].vt = VT_BSTR;
            m_values[index].bstrVal = SysAllocString(text.c_str());
            if (m_values[index].bstrVal == nullptr) throw std::bad_alloc();
        }
        // A number as a double, anything else as text; nothing stays empty.
        void SetTyped(size_t index, const std::wstring& text)
        {
            // The slot keeps VT_EMPTY, so an edit without a value sends an empty VARIANT and not
            // an empty string.
            if (text.empty()) return;
            // Text is only the fallback: "12.5" is stored by FromNumber, while "open" makes it
            // return false and goes into a BSTR. FromNumber must leave nothing to free in the slot
            // when it returns false.
            if (!COpcClientVariant::FromNumber(text, m_values[index])) SetText(index, text);
        }

    private:
        std::vector<VARIANT> m_values;
    };
}

COpcClientCommands::COpcClientCommands(COpcClientSession& session, const COpcClientRequest& request)
    : m_session(session), m_request(request),
      m_calls(IOpcHistoryCalls::Create(session, request.async, request.waitMilliseconds))
{
}

COpcClientCommands::~COpcClientCommands() = default;

COpcCommandResult COpcClientCommands::Run()
{
    switch (m_request.command)
    {
    case Command::Status:           Status(); break;
    case Command::Browse:           Browse(); break;
    case Command::Attributes:       Attributes(); break;
    case Command::Aggregates:       Aggregates(); break;
    case Command::ReadRaw:          ReadRaw(); break;
    case Command::ReadModified:     ReadModified(); break;
    case Command::ReadProcessed:    ReadProcessed(); break;
    case Command::ReadAtTime:       ReadAtTime(); break;
    case Command::ReadAttributes:   ReadAttributes(); break;
    case Command::ReadAnnotations:  ReadAnnotations(); break;
    case Command::InsertAnnotation: InsertAnnotation(); break;
    case Command::Update:           Update(); break;
    case Command::AdviseRaw:
    case Command::AdviseProcessed:
    case Command::PlaybackRaw:
    case Command::PlaybackProcessed: Subscribe(); break;
    case Command::Help:             break;
    case Command::Servers:          break;  // needs no server: OpcServerDirectory
    }
    if (m_request.verbose) m_result.tables.push_back(CallbackTable());
    return std::move(m_result);
}

COpcResultTable COpcClientCommands::CallbackTable() const
{
    COpcResultTable table("Callbacks");
    table.AddColumn("Arrived").AddColumn("Callback").AddColumn("Transaction").AddColumn("Status").AddColumn("Items");
    table.AddColumn("Cancel ID");
    for (const COpcCallbackSummary& callback : m_calls->Timeline())
    {
        const bool cancel = callback.kind == COpcCallbackSummary::Kind::CancelComplete;
        table.AddRow({Cell::Time(callback.arrived), Cell::Text(COpcCallbackSummary::Name(callback.kind)),
                      cancel ? Cell() : Cell::Integer(callback.transactionId),
                      cancel ? Cell() : Cell::Text(CodeName(callback.status)),
                      cancel ? Cell() : Cell::Integer(callback.count),
                      cancel ? Cell::Integer(callback.cancelId) : Cell()});
    }
    return table;
}

// ---- server information -----------------------------------------------------

void COpcClientCommands::Status()
{
    // The times and texts come back as memory allocated by the server, held by the COpcTaskValue
    // objects. Each of those pointers can be null even when the call succeeds, which is why the
    // rows below test them one by one.
    OPCHDA_SERVERSTATUS status = OPCHDA_DOWN;
    COpcTaskValue<FILETIME> current;
    COpcTaskValue<FILETIME> started;
    WORD major = 0, minor = 0, build = 0;
    DWORD maxValues = 0;
    COpcTaskValue<WCHAR> statusText;
    COpcTaskValue<WCHAR> vendor;
    m_session.Check(m_session.Server()->GetHistorianStatus(&status, current.Out(), started.Out(), &major, &minor, &build,
                                                           &maxValues, statusText.Out(), vendor.Out()),
                    "cannot read the server status");

    COpcResultTable table("Server " + COpcClientText::Utf8(m_session.GetServerName()));
    table.AddColumn("Property").AddColumn("Value");
    // A time the server left out becomes an empty cell and not a date made from zero ticks.
    auto time = [](const FILETIME* value) { return value ? Cell::Time(COpcClientTime::Ticks(*value)) : Cell(); };
    table.AddRow({Cell::Text("Status"), Cell::Text(StatusWord(status))});
    table.AddRow({Cell::Text("Current time"), time(current.Get())});
    table.AddRow({Cell::Text("Start time"), time(started.Get())});
    table.AddRow({Cell::Text("Version"), Cell::Text(std::to_string(major) + "." + std::to_string(minor) + "." +
                                                     std::to_string(build))});
    table.AddRow({Cell::Text("Max return values"), Cell::Text(std::to_string(maxValues))});
    table.AddRow({Cell::Text("Status text"), statusText.Get() ? TextCell(statusText.Get()) : Cell()});
    table.AddRow({Cell::Text("Vendor info"), vendor.Get() ? TextCell(vendor.Get()) : Cell()});
    m_result.tables.push_back(std::move(table));
}

// Fetches the server's attribute list as parallel arrays and joins them by index into entries that
// own their strings, so the catalogue outlives the server's memory. Resolve and NameOf search it
// in the server's order.
std::vector<COpcClientCommands::CatalogueEntry> COpcClientCommands::AttributeCatalogue()
{
    DWORD count = 0;
    COpcTaskArray<DWORD> ids;
    COpcTaskArray<LPWSTR> names;
    COpcTaskArray<LPWSTR> descriptions;
    COpcTaskArray<VARTYPE> types;
    const HRESULT result = m_session.Server()->GetItemAttributes(&count, ids.Out(), names.Out(), descriptions.Out(), types.Out());
    // The lengths are set before Check, so the arrays already know what they hold if Check leaves
    // by an exception. The other server calls here keep the same order.
    ids.SetCount(count);
    names.SetCount(count);
    descriptions.SetCount(count);
    types.SetCount(count);
    m_session.Check(result, "cannot read the attributes");

    std::vector<CatalogueEntry> catalogue;
    // Without IDs there is nothing to look up, so a null ID array gives an empty catalogue. A
    // missing name or description becomes an empty string and a missing type VT_EMPTY, and the
    // entry itself stays.
    for (DWORD i = 0; ids && i < count; ++i)
        catalogue.push_back({ids[i], (names && names[i]) ? names[i] : L"",
                             (descriptions && descriptions[i]) ? descriptions[i] : L"", types ? types[i] : VARTYPE(VT_EMPTY)});
    return catalogue;
}

// Works like AttributeCatalogue, but GetAggregates reports no data types. The entries carry
// VT_EMPTY there, and the Aggregates table has no type column.
std::vector<COpcClientCommands::CatalogueEntry> COpcClientCommands::AggregateCatalogue()
{
    DWORD count = 0;
    COpcTaskArray<DWORD> ids;
    COpcTaskArray<LPWSTR> names;
    COpcTaskArray<LPWSTR> descriptions;
    const HRESULT result = m_session.Server()->GetAggregates(&count, ids.Out(), names.Out(), descriptions.Out());
    ids.SetCount(count);
    names.SetCount(count);
    descriptions.SetCount(count);
    m_session.Check(result, "cannot read the aggregates");

    std::vector<CatalogueEntry> catalogue;
    for (DWORD i = 0; ids && i < count; ++i)
        catalogue.push_back({ids[i], (names && names[i]) ? names[i] : L"",
                             (descriptions && descriptions[i]) ? descriptions[i] : L"", VT_EMPTY});
    return catalogue;
}

void COpcClientCommands::Attributes()
{
    COpcResultTable table("Attributes");
    table.AddColumn("ID").AddColumn("Name").AddColumn("Data type").AddColumn("Description");
    for (const CatalogueEntry& entry : AttributeCatalogue())
        table.AddRow({Cell::Integer(entry.id), TextCell(entry.name), Cell::Text(COpcClientVariant::TypeName(entry.dataType)),
                      TextCell(entry.description)});
    m_result.tables.push_back(std::move(table));
}

void COpcClientCommands::Aggregates()
{
    COpcResultTable table("Aggregates");
    table.AddColumn("ID").AddColumn("Name").AddColumn("Description");
    for (const CatalogueEntry& entry : AggregateCatalogue())
        table.AddRow({Cell::Integer(entry.id), TextCell(entry.name), TextCell(entry.description)});
    m_result.tables.push_back(std::move(table));
}

// Turns what the user typed into an ID. A number is tried first, so a catalogue name made of
// digits alone can't be reached by name. Otherwise both sides are compared by their NameKey and
// the first match in catalogue order wins. No match is a usage error.
DWORD COpcClientCommands::Resolve(const std::wstring& text, const std::vector<CatalogueEntry>& catalogue, const char* what)
{
    DWORD id = 0;
    if (COpcClientText::ParseUnsigned(text, id)) return id;  // IDs pass as they are: the server judges them
    const std::wstring key = COpcClientText::NameKey(text);
    std::string known;
    for (const CatalogueEntry& entry : catalogue)
    {
        if (COpcClientText::NameKey(entry.name) == key) return entry.id;
        // Collects the names passed so far for the error text. With entries Average and Minimum
        // the message ends in "(the server knows: Average, Minimum)".
        known += (known.empty() ? "" : ", ") + COpcClientText::Utf8(entry.name);
    }
    throw COpcClientError::BadUsage("unknown " + std::string(what) + " " + Quoted(text) + " (the server knows: " + known + ")");
}

// The way back from Resolve, for titles and messages. An ID the user gave as a number may be
// absent from the catalogue or have no name there. Then the number itself is returned, for example
// "7", so the text is never empty.
std::string COpcClientCommands::NameOf(DWORD id, const std::vector<CatalogueEntry>& catalogue)
{
    for (const CatalogueEntry& entry : catalogue)
        if (entry.id == id && !entry.name.empty()) return COpcClientText::Utf8(entry.name);
    return std::to_string(id);
}

// ---- browsing --------------------------------------------------------------------

void COpcClientCommands::Browse()
{
    // The number of filters as the server is told it. It stays 0 without filters even though the
    // arrays below then hold one element.
    const size_t count = m_request.filters.size();
    // The arrays are [ref] pointers: never null, even without filters.
    std::vector<DWORD> ids(std::max<size_t>(count, 1));
    // The filler element is a valid operator. With a count of 0 it is only there to give the call
    // a non-null pointer.
    std::vector<OPCHDA_OPERATORCODES> operators(ids.size(), OPCHDA_EQUAL);
    CVariantArray values(ids.size());
    // The catalogue costs a server call and is needed only to resolve filter names, so a plain
    // browse does without it.
    if (count != 0)
    {
        const std::vector<CatalogueEntry> catalogue = AttributeCatalogue();
        for (size_t i = 0; i < count; ++i)
        {
            ids[i] = Resolve(m_request.filters[i].attribute, catalogue, "attribute");
            // The cast needs the request's operators to carry the same numbers as
            // OPCHDA_OPERATORCODES.
            operators[i] = static_cast<OPCHDA_OPERATORCODES>(m_request.filters[i].op);
            // Filter values go out as text even when they look like numbers, unlike the value of
            // an update, which goes through SetTyped.
            values.SetText(i, m_request.filters[i].value);
        }
    }

    COpcComPtr<IOPCHDA_Browser> browser;
    COpcTaskArray<HRESULT> errors;
    const HRESULT created = m_session.Server()->CreateBrowse(static_cast<DWORD>(count), ids.data(), operators.data(),
                                                             values.Get(), browser.ReleaseAndGetAddressOf(), errors.Out());
    errors.SetCount(static_cast<DWORD>(count));
    // The overall result is judged before the errors of the filters, because those are looked at
    // only once the call as a whole has succeeded.
    m_session.Check(created, "cannot browse");
    // A rejected filter would silently widen the listing: refuse it instead.
    for (size_t i = 0; errors && i < count; ++i)
        if (FAILED(errors[i]))
            throw COpcClientError::Failed("filter " + Quoted(m_request.filters[i].attribute + L"..." + m_request.filters[i].value) +
                                              " rejected: " + m_session.Describe(errors[i]),
                                          errors[i]);
    // Covers a success code that comes with a null browser, which the walker would otherwise be
    // given.
    if (!browser) throw COpcClientError::Failed("cannot browse: the server returned no browser");

    // The last argument tells the walker whether filters are in force.
    COpcBrowseWalker walker(m_session, browser.Get(), count != 0);
    // The move comes before the listing, since both kinds of listing are taken from the walker's
    // position. An empty branch leaves it where it started.
    if (!m_request.branch.empty()) walker.MoveTo(m_request.branch);
    m_result.tables.push_back(m_request.flat ? walker.Flat() : walker.Tree());
}

// ---- reads ----------------------------------------------------------------------

std::string COpcClientCommands::CodeName(HRESULT result)
{
    // Codes without a known name appear in hexadecimal, so a vendor's own code can still be looked
    // up.
    const std::string name = COpcResultCodes::Name(result);
    return name.empty() ? COpcClientText::Hex(result) : name;
}

// Judges one entry of a reply. On failure it adds a problem line and returns false, and the caller
// must then drop its table. On success it records the code as a property. A success other than
// S_OK, such as S_FALSE, keeps the table and explains the code in a note.
bool COpcClientCommands::Accept(HRESULT result, const std::string& subject, COpcResultTable& table)
{
    if (FAILED(result))
    {
        m_result.problems.push_back(subject + ": " + m_session.Describe(result));
        return false;
    }
    table.AddProperty("Result", Cell::Text(CodeName(result)));
    if (result != S_OK) table.SetNote(m_session.Describe(result));
    return true;
}

// Builds and judges the table of one item from the arrays of a read. The type of Item selects the
// ValueTable overload, so raw and modified reads share this code. The index must be below the
// number of handles passed to the read.
template <class Item>
void COpcClientCommands::AddItemValues(const std::wstring& itemId, const std::string& title, const Item* values,
                                       const HRESULT* errors, DWORD index)
{
    const std::string item = COpcClientText::Utf8(itemId);
    // Stands in when the server returned no value array. Its count is zero, so ValueTable reads
    // none of its null pointers and makes a table without rows.
    const Item empty = {};
    COpcResultTable table = ValueTable(item + ": " + title, values ? values[index] : empty);
    table.AddProperty("Item", Cell::Text(item));
    // A missing error array counts as a failure of the item, because nothing then shows that its
    // values are valid.
    if (Accept(errors ? errors[index] : E_FAIL, "item '" + item + "'", table)) m_result.tables.push_back(std::move(table));
}

// Makes the four cells both value tables begin with, in the order of their columns: time, value,
// quality as words, quality as a number. A missing time or value array gives an empty cell.
std::vector<COpcResultCell> COpcClientCommands::ValueCells(const FILETIME* times, const VARIANT* values,
                                                           const DWORD* qualities, DWORD index)
{
    // Without a quality array the code is taken as 0, and both quality cells are made from that
    // same number.
    const DWORD quality = qualities ? qualities[index] : 0;
    return {times ? Cell::Time(COpcClientTime::Ticks(times[index])) : Cell(),
            values ? COpcClientVariant::ToCell(values[index]) : Cell(), Cell::Text(COpcClientQuality::Describe(quality)),
            Cell::Integer(quality)};
}

COpcResultTable COpcClientCommands::ValueTable(const std::string& title, const OPCHDA_ITEM& item)
{
    COpcResultTable table(title);
    table.AddColumn("Time").AddColumn("Value").AddColumn("Quality").AddColumn("Quality code", true);
    for (DWORD i = 0; i < item.dwCount; ++i)
        table.AddRow(ValueCells(item.pftTimeStamps, item.pvDataValues, item.pdwQualities, i));
    return table;
}

// Extends the plain value table by three columns. The first four cells come from ValueCells and
// the rest are appended, so the AddColumn calls and the push_back calls must keep the same order.
COpcResultTable COpcClientCommands::ValueTable(const std::string& title, const OPCHDA_MODIFIEDITEM& item)
{
    COpcResultTable table(title);
    table.AddColumn("Time").AddColumn("Value").AddColumn("Quality").AddColumn("Quality code", true);
    table.AddColumn("Edit").AddColumn("Modified").AddColumn("User");
    for (DWORD i = 0; i < item.dwCount; ++i)
    {
        std::vector<Cell> cells = ValueCells(item.pftTimeStamps, item.pvDataValues, item.pdwQualities, i);
        // Edit type, modification time and user are separate arrays, and each may be missing
        // without losing the rows.
        cells.push_back(item.pEditType ? Cell::Text(EditTypeName(item.pEditType[i])) : Cell());
        cells.push_back(item.pftModificationTime ? Cell::Time(COpcClientTime::Ticks(item.pftModificationTime[i])) : Cell());
        cells.push_back(item.szUser ? TextCell(item.szUser[i]) : Cell());
        table.AddRow(std::move(cells));
    }
    return table;
}

std::string COpcClientCommands::EditTypeName(OPCHDA_EDITTYPE type)
{
    switch (type)
    {
    case OPCHDA_INSERT:        return "insert";
    case OPCHDA_REPLACE:       return "replace";
    case OPCHDA_INSERTREPLACE: return "insert-replace";
    case OPCHDA_DELETE:        return "delete";
    // An edit type outside the four known ones is shown as its number, so the row still tells what
    // the server sent.
    default:                   return std::to_string(static_cast<int>(type));
    }
}

// Used in messages about a failed call. A relative time keeps its wording, such as "NOW-1H", and
// an absolute one is formatted from its ticks. Titles of successful reads use Range instead, with
// the times that resulted from the call.
std::string COpcClientCommands::Requested() const
{
    // The times as the user gave them: a rejected request names what was asked.
    auto time = [](const COpcClientTime::Spec& spec) {
        return spec.relative ? COpcClientText::Utf8(spec.text) : COpcClientTime::Format(spec.ticks, false);
    };
    return time(m_request.start) + " to " + time(m_request.end);
}

// Zero ticks mean a bound without a time and are written as "(open)", not as a date in 1601.
// Range(0, 0) gives "(open) to (open)".
std::string COpcClientCommands::Range(ULONGLONG start, ULONGLONG end) const
{
    auto time = [](ULONGLONG ticks) { return ticks ? COpcClientTime::Format(ticks, false) : std::string("(open)"); };
    return time(start) + " to " + time(end);
}

void COpcClientCommands::ReadRaw()
{
    COpcItemHandles handles(m_session, m_request.items);
    COpcClientTime::Argument start(m_request.start);
    COpcClientTime::Argument end(m_request.end);
    COpcTaskArray<OPCHDA_ITEM> values;
    COpcTaskArray<HRESULT> errors;
    const HRESULT result = m_calls->ReadRaw(start.Get(), end.Get(), m_request.maxValues, m_request.bounds,
                                                         handles.Count(), handles.Get(), values.Out(), errors.Out());
    values.SetCount(handles.Count());
    errors.SetCount(handles.Count());
    m_session.Check(result, "raw read of " + Requested() + " failed", COpcClientSession::Topic::TimeRange);

    for (DWORD i = 0; i < handles.Count(); ++i)
        AddItemValues(handles.ItemId(i), "raw values, " + Range(start.Resolved(), end.Resolved()), values.Get(),
                      errors.Get(), i);    if (!m_request.svgFile.empty()) CollectChartStyles(handles, start.Resolved(), end.Resolved());
}

// Fetches units and stepped drawing for each item of a chart, over the resolved range of the read
// just done. ReadAttribute takes a single handle, hence one call per item. Nothing here reports a
// problem, and what can't be read keeps the default style.
void COpcClientCommands::CollectChartStyles(COpcItemHandles& handles, ULONGLONG start, ULONGLONG end)
{
    m_result.chartStart = start;
    m_result.chartEnd = end;
    DWORD ids[] = {OPCHDA_ENG_UNITS, OPCHDA_STEPPED};
    for (DWORD i = 0; i < handles.Count(); ++i)
    {
        // Built anew for each item, because the call may write into its time arguments and the
        // next item must start from the same range.
        COpcClientTime::Spec from, to;
        from.ticks = start;
        to.ticks = end;
        COpcClientTime::Argument startTime(from);
        COpcClientTime::Argument endTime(to);
        COpcTaskArray<OPCHDA_ATTRIBUTE> values;
        COpcTaskArray<HRESULT> errors;
        const HRESULT result = m_session.SyncRead()->ReadAttribute(startTime.Get(), endTime.Get(), handles.Get()[i],
                                                                   ARRAYSIZE(ids), ids, values.Out(), errors.Out());
        values.SetCount(ARRAYSIZE(ids));
        errors.SetCount(ARRAYSIZE(ids));
        // The lookup comes before the test for failure, so the item has an entry even if its
        // attributes can't be read.
        COpcSvgChart::ItemStyle& style = m_result.chartItems[COpcClientText::Utf8(handles.ItemId(i))];
        if (FAILED(result) || !values || !errors) continue;  // a chart without units is still a chart
        // The value that holds at the end of the range is the last one.
        for (DWORD a = 0; a < ARRAYSIZE(ids); ++a)
        {
            const OPCHDA_ATTRIBUTE& attribute = values[a];
            if (FAILED(errors[a]) || attribute.dwNumValues == 0 || attribute.vAttributeValues == nullptr) continue;
            // With three values in the range, dwNumValues is 3 and index 2 is taken. The test
            // above keeps a count of zero from wrapping around here.
            const VARIANT& last = attribute.vAttributeValues[attribute.dwNumValues - 1];
            // The type is checked before the union member is read. A server that sends another
            // type leaves the default in place.
            if (ids[a] == OPCHDA_ENG_UNITS && last.vt == VT_BSTR) style.units = COpcClientText::Utf8(last.bstrVal);
            // VARIANT_TRUE is -1, so the value is compared with VARIANT_FALSE and not with 1.
            if (ids[a] == OPCHDA_STEPPED && last.vt == VT_BOOL) style.stepped = last.boolVal != VARIANT_FALSE;
        }
    }
}

void COpcClientCommands::ReadModified()
{
    COpcItemHandles handles(m_session, m_request.items);
    COpcClientTime::Argument start(m_request.start);
    COpcClientTime::Argument end(m_request.end);
    COpcTaskArray<OPCHDA_MODIFIEDITEM> values;
    COpcTaskArray<HRESULT> errors;
    const HRESULT result = m_calls->ReadModified(start.Get(), end.Get(), m_request.maxValues, handles.Count(),
                                                              handles.Get(), values.Out(), errors.Out());
    values.SetCount(handles.Count());
    errors.SetCount(handles.Count());
    m_session.Check(result, "modified read of " + Requested() + " failed", COpcClientSession::Topic::TimeRange);

    for (DWORD i = 0; i < handles.Count(); ++i)
        AddItemValues(handles.ItemId(i), "modified values, " + Range(start.Resolved(), end.Resolved()), values.Get(),
                      errors.Get(), i);
}

void COpcClientCommands::ReadProcessed()
{
    const std::vector<CatalogueEntry> catalogue = AggregateCatalogue();
    std::vector<DWORD> aggregates;
    for (const std::wstring& name : m_request.aggregates) aggregates.push_back(Resolve(name, catalogue, "aggregate"));

    COpcItemHandles handles(m_session, m_request.items);
    // One request slot per item and aggregate: the handle repeats, the aggregate varies.
    std::vector<OPCHANDLE> slotHandles;
    std::vector<DWORD> slotAggregates;
    for (DWORD i = 0; i < handles.Count(); ++i)
        for (DWORD aggregate : aggregates)
        {
            slotHandles.push_back(handles.Get()[i]);
            slotAggregates.push_back(aggregate);
        }
    const DWORD slots = static_cast<DWORD>(slotHandles.size());

    COpcClientTime::Argument start(m_request.start);
    COpcClientTime::Argument end(m_request.end);
    COpcTaskArray<OPCHDA_ITEM> values;
    COpcTaskArray<HRESULT> errors;
    const HRESULT result = m_calls->ReadProcessed(start.Get(), end.Get(), COpcClientTime::FileTime(m_request.interval),
                                                               slots, slotHandles.data(), slotAggregates.data(), values.Out(),
                                                               errors.Out());
    values.SetCount(slots);
    errors.SetCount(slots);
    m_session.Check(result, "processed read of " + Requested() + " failed", COpcClientSession::Topic::TimeRange);

    const std::string range = Range(start.Resolved(), end.Resolved()) + ", every " + COpcClientTime::FormatDuration(m_request.interval);
    const OPCHDA_ITEM empty = {};
    for (DWORD slot = 0; slot < slots; ++slot)
    {
        const std::string item = COpcClientText::Utf8(handles.ItemId(slot / aggregates.size()));
        const std::string aggregate = NameOf(slotAggregates[slot], catalogue);
        COpcResultTable table = ValueTable(item + ": " + aggregate + ", " + range, values ? values[slot] : empty);
        table.AddProperty("Item", Cell::Text(item)).AddProperty("Aggregate", Cell::Text(aggregate));
        if (Accept(errors ? errors[slot] : E_FAIL, "item '" + item + "', aggregate " + aggregate, table))
            m_result.tables.push_back(std::move(table));
    }    if (!m_request.svgFile.empty()) CollectChartStyles(handles, start.Resolved(), end.Resolved());
}

void COpcClientCommands::ReadAtTime()
{
    COpcItemHandles handles(m_session, m_request.items);
    std::vector<FILETIME> times;
    for (const COpcClientTime::Spec& spec : m_request.times)
    {
        if (spec.relative)
            throw COpcClientError::BadUsage("read-at-time takes absolute times only (" + COpcClientText::Utf8(spec.text) + ")");
        times.push_back(COpcClientTime::FileTime(spec.ticks));
    }
    COpcTaskArray<OPCHDA_ITEM> values;
    COpcTaskArray<HRESULT> errors;
    const HRESULT result = m_calls->ReadAtTime(static_cast<DWORD>(times.size()), times.data(), handles.Count(),
                                                            handles.Get(), values.Out(), errors.Out());
    values.SetCount(handles.Count());
    errors.SetCount(handles.Count());
    m_session.Check(result, "at-time read failed");

    for (DWORD i = 0; i < handles.Count(); ++i)
        AddItemValues(handles.ItemId(i), "values at " + std::to_string(times.size()) + " time(s)", values.Get(),
                      errors.Get(), i);
}

void COpcClientCommands::ReadAttributes()
{
    const std::vector<CatalogueEntry> catalogue = AttributeCatalogue();
    std::vector<DWORD> ids;
    for (const std::wstring& name : m_request.attributes) ids.push_back(Resolve(name, catalogue, "attribute"));
    if (ids.empty())
        for (const CatalogueEntry& entry : catalogue) ids.push_back(entry.id);
    if (ids.empty()) throw COpcClientError::Failed("the server declares no attributes to read");

    COpcItemHandles handles(m_session, m_request.items);
    COpcClientTime::Argument start(m_request.start);
    COpcClientTime::Argument end(m_request.end);
    const DWORD count = static_cast<DWORD>(ids.size());
    COpcTaskArray<OPCHDA_ATTRIBUTE> values;
    COpcTaskArray<HRESULT> errors;
    const HRESULT result = m_calls->ReadAttribute(start.Get(), end.Get(), handles.Get()[0], count, ids.data(),
                                                               values.Out(), errors.Out());
    values.SetCount(count);
    errors.SetCount(count);
    m_session.Check(result, "attribute read of " + Requested() + " failed", COpcClientSession::Topic::TimeRange);

    const std::string item = COpcClientText::Utf8(handles.ItemId(0));
    COpcResultTable table(item + ": attributes, " + Range(start.Resolved(), end.Resolved()));
    table.AddProperty("Item", Cell::Text(item));
    table.AddColumn("Attribute").AddColumn("Time").AddColumn("Value").AddColumn("Result");
    for (DWORD i = 0; i < count; ++i)
    {
        const std::string name = NameOf(ids[i], catalogue);
        const HRESULT code = errors ? errors[i] : E_FAIL;
        if (FAILED(code))
        {
            m_result.problems.push_back("attribute " + name + " of '" + item + "': " + m_session.Describe(code));
            continue;
        }
        const Cell note = (code == S_OK) ? Cell() : Cell::Text(COpcResultCodes::Name(code));
        const OPCHDA_ATTRIBUTE& attribute = values[i];
        if (!values || attribute.dwNumValues == 0)
        {
            table.AddRow({Cell::Text(name), Cell(), Cell(), note});
            continue;
        }
        for (DWORD v = 0; v < attribute.dwNumValues; ++v)
        {
            const VARIANT& value = attribute.vAttributeValues[v];
            table.AddRow({Cell::Text(name), Cell::Time(COpcClientTime::Ticks(attribute.ftTimeStamps[v])),
                          AttributeCell(ids[i], value), note});
        }
    }
    m_result.tables.push_back(std::move(table));
}

// Renders the few attributes whose VARIANT type hides their meaning, and leaves the rest to
// ToCell. An interval of 600,000,000 ticks is shown as a duration of 60 s, whereas read as
// currency it would be 60,000. The type is tested along with the ID, so an unexpected type falls
// through to ToCell.
COpcResultCell COpcClientCommands::AttributeCell(DWORD id, const VARIANT& value)
{
    // The time intervals travel as currency whose 64-bit integer counts 100-ns ticks.
    if ((id == OPCHDA_MAX_TIME_INT || id == OPCHDA_MIN_TIME_INT) && value.vt == VT_CY)
        return Cell::Text(COpcClientTime::FormatDuration(static_cast<ULONGLONG>(value.cyVal.int64)));
    // The number is itself a VARTYPE: a value of 5 is VT_R8 and is shown by its type name.
    if (id == OPCHDA_DATA_TYPE && value.vt == VT_I2)
        return Cell::Text(COpcClientVariant::TypeName(static_cast<VARTYPE>(value.iVal)));
    return COpcClientVariant::ToCell(value);
}

// ---- annotations ------------------------------------------------------------------

void COpcClientCommands::ReadAnnotations()
{
    COpcItemHandles handles(m_session, m_request.items);
    COpcClientTime::Argument start(m_request.start);
    COpcClientTime::Argument end(m_request.end);
    COpcTaskArray<OPCHDA_ANNOTATION> annotations;
    COpcTaskArray<HRESULT> errors;
    const HRESULT result = m_calls->ReadAnnotations(start.Get(), end.Get(), handles.Count(), handles.Get(),
                                                             annotations.Out(), errors.Out());
    annotations.SetCount(handles.Count());
    errors.SetCount(handles.Count());
    m_session.Check(result, "annotation read of " + Requested() + " failed", COpcClientSession::Topic::TimeRange);

    for (DWORD i = 0; i < handles.Count(); ++i)
    {
        const std::string item = COpcClientText::Utf8(handles.ItemId(i));
        COpcResultTable table(item + ": annotations, " + Range(start.Resolved(), end.Resolved()));
        table.AddProperty("Item", Cell::Text(item));
        table.AddColumn("Time").AddColumn("Annotation").AddColumn("Entered").AddColumn("User");
        if (!Accept(errors ? errors[i] : E_FAIL, "item '" + item + "'", table)) continue;
        const OPCHDA_ANNOTATION* a = annotations ? &annotations[i] : nullptr;
        for (DWORD v = 0; a && v < a->dwNumValues; ++v)
            table.AddRow({Cell::Time(COpcClientTime::Ticks(a->ftTimeStamps[v])), TextCell(a->szAnnotation[v]),
                          a->ftAnnotationTime ? Cell::Time(COpcClientTime::Ticks(a->ftAnnotationTime[v])) : Cell(),
                          TextCell(a->szUser ? a->szUser[v] : nullptr)});
        m_result.tables.push_back(std::move(table));
    }
}

void COpcClientCommands::InsertAnnotation()
{
    COpcItemHandles handles(m_session, m_request.items);
    FILETIME time = AbsoluteOrNow(m_request.times.front(), "annotations insert");
    FILETIME entered = COpcClientTime::FileTime(COpcClientTime::Now());

    std::wstring user = m_request.user;
    if (user.empty())
    {
        WCHAR name[256] = {};
        DWORD size = ARRAYSIZE(name);
        user = GetUserNameW(name, &size) ? name : L"opchda_client";
    }
    LPWSTR text = const_cast<LPWSTR>(m_request.annotation.c_str());
    LPWSTR userText = const_cast<LPWSTR>(user.c_str());
    OPCHDA_ANNOTATION annotation = {};
    annotation.hClient = 1;
    annotation.dwNumValues = 1;
    annotation.ftTimeStamps = &time;
    annotation.szAnnotation = &text;
    annotation.ftAnnotationTime = &entered;
    annotation.szUser = &userText;

    COpcTaskArray<HRESULT> errors;
    const HRESULT result = m_calls->InsertAnnotations(1, handles.Get(), &time, &annotation, errors.Out());
    errors.SetCount(1);
    m_session.Check(result, "annotation insert failed");

    const std::string item = COpcClientText::Utf8(handles.ItemId(0));
    COpcResultTable table(item + ": annotation inserted");
    table.AddProperty("Item", Cell::Text(item));
    table.AddColumn("Time").AddColumn("Annotation").AddColumn("User");
    table.AddRow({Cell::Time(COpcClientTime::Ticks(time)), TextCell(m_request.annotation), TextCell(user)});
    if (Accept(errors ? errors[0] : E_FAIL, "item '" + item + "'", table)) m_result.tables.push_back(std::move(table));
}

// ---- history edits ------------------------------------------------------------------

FILETIME COpcClientCommands::AbsoluteOrNow(const COpcClientTime::Spec& at, const char* command)
{
    // The client stamps these times itself, so only "now" of the relative forms is meaningful.
    if (at.relative && at.text != L"NOW")
        throw COpcClientError::BadUsage(std::string(command) + " takes NOW or an absolute time for --at");
    return COpcClientTime::FileTime(at.relative ? COpcClientTime::Now() : at.ticks);
}

void COpcClientCommands::Update()
{
    COpcItemHandles handles(m_session, m_request.items);

    // One slot per item and time: DeleteAtTime pairs each handle with one time.
    std::vector<FILETIME> times;
    for (const COpcClientTime::Spec& at : m_request.times) times.push_back(AbsoluteOrNow(at, "update"));
    if (times.empty()) times.push_back(FILETIME());  // delete-raw: one slot per item
    std::vector<OPCHANDLE> slotHandles;
    std::vector<FILETIME> slotTimes;
    for (DWORD i = 0; i < handles.Count(); ++i)
        for (const FILETIME& time : times)
        {
            slotHandles.push_back(handles.Get()[i]);
            slotTimes.push_back(time);
        }
    const DWORD slots = static_cast<DWORD>(slotHandles.size());
    CVariantArray values(slots);
    for (DWORD slot = 0; slot < slots; ++slot) values.SetTyped(slot, m_request.value);
    std::vector<DWORD> qualities(slots, m_request.quality);

    COpcTaskArray<HRESULT> errors;
    Cell when;  // what the result rows say of the time: the raw delete's range, else each slot's time
    HRESULT result = E_FAIL;
    switch (m_request.edit)
    {
    case Edit::Insert:
    case Edit::Replace:
    case Edit::InsertReplace:
        result = m_calls->Write(m_request.edit, slots, slotHandles.data(), slotTimes.data(), values.Get(),
                                qualities.data(), errors.Out());
        break;
    case Edit::Delete:
        result = m_calls->DeleteAtTime(slots, slotHandles.data(), slotTimes.data(), errors.Out());
        break;
    case Edit::DeleteRaw:
    {
        COpcClientTime::Argument start(m_request.start);
        COpcClientTime::Argument end(m_request.end);
        result = m_calls->DeleteRaw(start.Get(), end.Get(), slots, slotHandles.data(), errors.Out());
        m_session.Check(result, "raw delete of " + Requested() + " failed", COpcClientSession::Topic::TimeRange);
        when = Cell::Text(Range(start.Resolved(), end.Resolved()));
        break;
    }
    }
    errors.SetCount(slots);
    m_session.Check(result, "update failed", COpcClientSession::Topic::Update);

    COpcResultTable table("update " + COpcClientArguments::EditWord(m_request.edit));
    table.AddColumn("Item").AddColumn("Time").AddColumn("Value").AddColumn("Result");
    for (DWORD slot = 0; slot < slots; ++slot)
    {
        const std::string item = COpcClientText::Utf8(handles.ItemId(slot / times.size()));
        const HRESULT code = errors ? errors[slot] : E_FAIL;
        if (FAILED(code))
        {
            m_result.problems.push_back("item '" + item + "': " + m_session.Describe(code, COpcClientSession::Topic::Update));
            continue;
        }
        table.AddRow({Cell::Text(item),
                      m_request.edit == Edit::DeleteRaw ? when : Cell::Time(COpcClientTime::Ticks(slotTimes[slot])),
                      COpcClientVariant::ToCell(values.Get()[slot]), Cell::Text(CodeName(code))});
    }
    if (!table.GetRows().empty()) m_result.tables.push_back(std::move(table));
}
