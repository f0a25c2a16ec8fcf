#pragma once

// The client's commands: each one makes its requests through the session and
// returns result tables, plus one line for every item or attribute the
// server answered with a failure (the run then ends with exit status 1).

#include "OpcClientRequest.h"
#include "OpcHistoryCalls.h"
#include "OpcClientSession.h"
#include "OpcResultTable.h"
#include "OpcSvgChart.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct COpcCommandResult
{
    std::vector<COpcResultTable> tables;
    std::vector<std::string> problems;

    // For --svg: the items' units and steps, and the range that was read.
    std::map<std::string, COpcSvgChart::ItemStyle> chartItems;
    ULONGLONG chartStart = 0;
    ULONGLONG chartEnd = 0;
};

class COpcItemHandles;
struct COpcCallbackRecord;

class COpcClientCommands
{
public:
    COpcClientCommands(COpcClientSession& session, const COpcClientRequest& request);
    ~COpcClientCommands();
    COpcCommandResult Run();

    // Where advise and playback commands print each callback's tables as it
    // arrives (their result holds only the problems).
    using Stream = std::function<void(const std::vector<COpcResultTable>&)>;
    void SetStream(Stream stream) { m_stream = std::move(stream); }

private:
    struct CatalogueEntry
    {
        DWORD id;
        std::wstring name;
        std::wstring description;
        VARTYPE dataType;
    };

    void Status();
    void Browse();
    void Attributes();
    void Aggregates();
    void ReadRaw();
    void ReadModified();
    void ReadProcessed();
    void ReadAtTime();
    void ReadAttributes();
    void ReadAnnotations();
    void InsertAnnotation();
    void Update();

    // advise-raw, advise-processed, playback-raw, playback-processed
    // (OpcClientSubscriptions.cpp): the request, then every callback until
    // Ctrl-C, --count or --for, then its cancel.
    void Subscribe();
    struct Subscription;
    HRESULT RequestSubscription(Subscription& subscription, DWORD* cancelId, HRESULT** errors);
    void StreamCallback(const Subscription& subscription, const COpcCallbackRecord& record);

    std::vector<CatalogueEntry> AttributeCatalogue();
    std::vector<CatalogueEntry> AggregateCatalogue();
    // A name (loosely matched) or an ID of the catalogue; throws for unknown names.
    static DWORD Resolve(const std::wstring& text, const std::vector<CatalogueEntry>& catalogue, const char* what);
    static std::string NameOf(DWORD id, const std::vector<CatalogueEntry>& catalogue);

    // "S_OK", "OPC_S_MOREDATA", ... or the code in hex.
    static std::string CodeName(HRESULT result);
    // The per-item code: failures become problems (false), other codes a note.
    bool Accept(HRESULT result, const std::string& subject, COpcResultTable& table);
    static COpcResultCell AttributeCell(DWORD id, const VARIANT& value);
    // Time, value and quality (in words and as the word) of one value.
    static std::vector<COpcResultCell> ValueCells(const FILETIME* times, const VARIANT* values, const DWORD* qualities,
                                                  DWORD index);
    static COpcResultTable ValueTable(const std::string& title, const OPCHDA_ITEM& item);
    // The values with their edit, modification time and user.
    static COpcResultTable ValueTable(const std::string& title, const OPCHDA_MODIFIEDITEM& item);
    static std::string EditTypeName(OPCHDA_EDITTYPE type);
    // An --at time the client sends as it is: absolute, or NOW taken here.
    static FILETIME AbsoluteOrNow(const COpcClientTime::Spec& at, const char* command);
    // Item index of a read's answer as a table titled "item: title", or a
    // problem when its code failed (missing arrays read as empty / failed).
    template <class Item>
    void AddItemValues(const std::wstring& itemId, const std::string& title, const Item* values, const HRESULT* errors,
                       DWORD index);
    std::string Range(ULONGLONG start, ULONGLONG end) const;
    // What a chart of the read needs beyond the values: each item's units and
    // Stepped attribute over the range (defaults where the server has none).
    void CollectChartStyles(COpcItemHandles& handles, ULONGLONG start, ULONGLONG end);
    std::string Requested() const;
    // --verbose: every callback of the asynchronous requests, in order of arrival.
    COpcResultTable CallbackTable() const;

    COpcClientSession& m_session;
    const COpcClientRequest& m_request;
    COpcCommandResult m_result;
    std::unique_ptr<IOpcHistoryCalls> m_calls;  // synchronous or, with --async, asynchronous requests
    Stream m_stream;
};
