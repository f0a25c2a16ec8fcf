#pragma once

// The client's commands: each one makes its requests through the session and
// returns result tables, plus one line for every item or attribute the
// server answered with a failure (the run then ends with exit status 1).

#include "OpcClientRequest.h"
#include "OpcClientSession.h"
#include "OpcResultTable.h"

#include <string>
#include <vector>

struct COpcCommandResult
{
    std::vector<COpcResultTable> tables;
    std::vector<std::string> problems;
};

class COpcClientCommands
{
public:
    COpcClientCommands(COpcClientSession& session, const COpcClientRequest& request);
    COpcCommandResult Run();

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
    void ReadProcessed();
    void ReadAtTime();
    void ReadAttributes();
    void ReadAnnotations();
    void InsertAnnotation();

    std::vector<CatalogueEntry> AttributeCatalogue();
    std::vector<CatalogueEntry> AggregateCatalogue();
    // A name (loosely matched) or an ID of the catalogue; throws for unknown names.
    static DWORD Resolve(const std::wstring& text, const std::vector<CatalogueEntry>& catalogue, const char* what);
    static std::string NameOf(DWORD id, const std::vector<CatalogueEntry>& catalogue);

    // The per-item code: failures become problems (false), other codes a note.
    bool Accept(HRESULT result, const std::string& subject, COpcResultTable& table);
    static COpcResultCell AttributeCell(DWORD id, const VARIANT& value);
    static COpcResultTable ValueTable(const std::string& title, const OPCHDA_ITEM& item);
    // Item index of a read's answer as a table titled "item: title", or a
    // problem when its code failed (missing arrays read as empty / failed).
    void AddItemValues(const std::wstring& itemId, const std::string& title, const OPCHDA_ITEM* values,
                       const HRESULT* errors, DWORD index);
    std::string Range(ULONGLONG start, ULONGLONG end) const;
    std::string Requested() const;

    COpcClientSession& m_session;
    const COpcClientRequest& m_request;
    COpcCommandResult m_result;
};
