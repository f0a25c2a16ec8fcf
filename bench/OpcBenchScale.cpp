// How the server holds up as items and annotations grow, in process:
//   many items   10^3, 10^4 and 10^5 declared items: their declaration, a flat
//                browse of all of them, GetItemHandles and ValidateItemIDs of
//                10^4 of them (all of them below that), each against a linear
//                floor (one string copy or one hash lookup per item); the
//                ratio at 10^5 must stay within 1.5x of the ratio at 10^3
//   annotations  10^5 inserted one at a time into a time-ordered array, each
//                a text copy, against appending the same copies to a vector
#include "OpcBenchScale.h"
#include "OpcBenchProcesses.h"

#include "com/OpcClassFactory.h"
#include "historian/OpcHdaHistorian.h"
#include "historian/OpcHdaHistorianUsers.h"
#include "processing/OpcHdaValueBuffer.h"
#include "server/OpcHdaServerImpl.h"

#include "opchda.h"

#include <cmath>
#include <cwchar>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

// {5E0B3C1D-7A2F-4E9B-8C61-2D4F6A8B0C13}: the class the in-process server objects are made under.
const CLSID CLSID_ScaleServer = {0x5e0b3c1d, 0x7a2f, 0x4e9b, {0x8c, 0x61, 0x2d, 0x4f, 0x6a, 0x8b, 0x0c, 0x13}};
const DWORD kAskedItems = 10000;

// The historian reads a configuration file beside the executable; one is written
// for the run when there is none, and removed again.
class CScratchConfig
{
public:
    CScratchConfig()
        : m_path(COpcHdaHistorian::ConfigPathFor(COpcHdaHistorian::GetExecutablePath().GetText()).GetText())
    {
        if (GetFileAttributesW(m_path.c_str()) != INVALID_FILE_ATTRIBUTES) return;
        HANDLE file = CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        const char content[] = "<?xml version=\"1.0\"?>\n<Configuration/>\n";
        DWORD written = 0;
        WriteFile(file, content, sizeof(content) - 1, &written, nullptr);
        CloseHandle(file);
        m_created = true;
    }
    ~CScratchConfig()
    {
        if (m_created) DeleteFileW(m_path.c_str());
    }

private:
    std::wstring m_path;
    bool m_created = false;
};

std::vector<std::wstring> ItemNames(DWORD count)
{
    std::vector<std::wstring> names;
    names.reserve(count);
    WCHAR name[64];
    for (DWORD i = 0; i < count; ++i)
    {
        swprintf(name, 64, L"Area%03lu_Tag%06lu", static_cast<unsigned long>(i % 100), static_cast<unsigned long>(i));
        names.push_back(name);
    }
    return names;
}

// Every k-th name, so that the asked items spread over the whole catalogue.
std::vector<LPWSTR> Spread(const std::vector<std::wstring>& names, DWORD count)
{
    std::vector<LPWSTR> asked;
    const size_t step = names.size() / count;
    for (size_t i = 0; asked.size() < count; i += step) asked.push_back(const_cast<LPWSTR>(names[i].c_str()));
    return asked;
}

// One measurement of each case at one catalogue size.
struct ScaleFigures
{
    OpcBenchResult declare, browse, handles, validate;
};

double BrowseAll(IOPCHDA_Server* server, DWORD expected)
{
    return OpcBenchBest(
        3, [] {},
        [&] {
            IOPCHDA_Browser* browser = nullptr;
            HRESULT* errors = nullptr;
            if (FAILED(server->CreateBrowse(0, nullptr, nullptr, nullptr, &browser, &errors))) return;
            CoTaskMemFree(errors);
            IEnumString* strings = nullptr;
            DWORD seen = 0;
            if (SUCCEEDED(browser->GetEnum(OPCHDA_FLAT, &strings)) && strings != nullptr)
            {
                LPOLESTR chunk[1000];
                ULONG fetched = 0;
                HRESULT more = S_OK;
                while (more == S_OK)
                {
                    more = strings->Next(1000, chunk, &fetched);
                    for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(chunk[i]);
                    seen += fetched;
                }
                strings->Release();
            }
            browser->Release();
            if (seen != expected) printf("flat browse: %lu of %lu items\n", seen, expected);
        },
        [] {});
}

ScaleFigures MeasureCatalogue(COpcClassFactory& factory, DWORD count)
{
    const std::vector<std::wstring> names = ItemNames(count);
    const DWORD askedCount = count < kAskedItems ? count : kAskedItems;
    std::vector<LPWSTR> asked = Spread(names, askedCount);
    std::vector<OPCHANDLE> clients(askedCount, 1);
    ScaleFigures figures;

    IOPCHDA_Server* server = nullptr;
    if (FAILED(factory.CreateInstance(nullptr, IID_IOPCHDA_Server, reinterpret_cast<void**>(&server))))
        return figures;
    COpcHdaHistorian* historian = GetHistorian();
    COpcBenchTimer declaring;
    for (DWORD i = 0; i < count; ++i) historian->CreateItem(names[i].c_str(), i + 1);
    const double declare = declaring.Seconds();

    std::unordered_map<std::wstring, DWORD> floorMap;
    COpcBenchTimer floorDeclaring;
    for (DWORD i = 0; i < count; ++i) floorMap.emplace(names[i], i + 1);
    const double floorDeclare = floorDeclaring.Seconds();

    const double browse = BrowseAll(server, count);
    LPWSTR* copies = nullptr;
    const double floorBrowse = OpcBenchBest(
        3, [] {},
        [&] {
            // The client frees what it receives, here as in the browse.
            copies = static_cast<LPWSTR*>(CoTaskMemAlloc(count * sizeof(LPWSTR)));
            for (DWORD i = 0; i < count; ++i)
            {
                const size_t bytes = (names[i].size() + 1) * sizeof(WCHAR);
                copies[i] = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
                memcpy(copies[i], names[i].c_str(), bytes);
            }
            for (DWORD i = 0; i < count; ++i) CoTaskMemFree(copies[i]);
            CoTaskMemFree(copies);
        },
        [] {});

    OPCHANDLE* handles = nullptr;
    HRESULT* errors = nullptr;
    const double open = OpcBenchBest(
        3, [] {}, [&] { server->GetItemHandles(askedCount, asked.data(), clients.data(), &handles, &errors); },
        [&] {
            HRESULT* released = nullptr;
            server->ReleaseItemHandles(askedCount, handles, &released);
            CoTaskMemFree(released);
            CoTaskMemFree(handles);
            CoTaskMemFree(errors);
        });
    const double validate = OpcBenchBest(
        3, [] {}, [&] { server->ValidateItemIDs(askedCount, asked.data(), &errors); }, [&] { CoTaskMemFree(errors); });
    DWORD* found = nullptr;
    const double floorLookup = OpcBenchBest(
        3, [] {},
        [&] {
            found = static_cast<DWORD*>(CoTaskMemAlloc(askedCount * sizeof(DWORD)));
            for (DWORD i = 0; i < askedCount; ++i) found[i] = floorMap.find(asked[i])->second;
        },
        [&] { CoTaskMemFree(found); });
    server->Release();  // the last server object ends the historian

    const std::string size = "10^" + std::to_string(static_cast<int>(log10(count) + 0.5));
    const std::string askedSize = "10^" + std::to_string(static_cast<int>(log10(askedCount) + 0.5));
    figures.declare = OpcBenchResult{"declare " + size + " items", declare, floorDeclare, 5.0};
    figures.browse = OpcBenchResult{"flat browse of " + size + " items", browse, floorBrowse, 5.0};
    figures.handles = OpcBenchResult{"GetItemHandles " + askedSize + " of " + size, open, floorLookup, 5.0};
    figures.validate = OpcBenchResult{"ValidateItemIDs " + askedSize + " of " + size, validate, floorLookup, 5.0};
    return figures;
}

// The ratio at the largest size against the one at the smallest, as a case of its own.
OpcBenchResult Growth(const OpcBenchResult& small, const OpcBenchResult& large)
{
    return OpcBenchResult{large.name + ": ratio vs 10^3", large.Ratio(), small.Ratio(), 1.5, true};
}

void BenchManyItems(std::vector<OpcBenchResult>& results)
{
    CScratchConfig config;
    OpcClassEntry entry = {&CLSID_ScaleServer, L"Bench.Scale", nullptr, nullptr, &COpcHdaServerImpl::Create};
    COpcClassFactory* factory = new COpcClassFactory(entry);
    const ScaleFigures small = MeasureCatalogue(*factory, 1000);
    MeasureCatalogue(*factory, 10000);  // shown for the curve
    const ScaleFigures large = MeasureCatalogue(*factory, 100000);
    factory->Release();
    for (const OpcBenchResult& r : {large.declare, large.browse, large.handles, large.validate}) results.push_back(r);
    results.push_back(Growth(small.declare, large.declare));
    results.push_back(Growth(small.browse, large.browse));
    results.push_back(Growth(small.handles, large.handles));
    results.push_back(Growth(small.validate, large.validate));
}

// count text values inserted one at a time in time order, against appending
// the same copies to a vector; the ratio per size.
OpcBenchResult InsertTexts(DWORD count)
{
    VARIANT text;
    VariantInit(&text);
    V_VT(&text) = VT_BSTR;
    V_BSTR(&text) = SysAllocString(L"operator note: pump restarted after maintenance");
    std::unique_ptr<COpcHdaValueBuffer> buffer;
    const double inserts = OpcBenchBest(
        3, [&] { buffer.reset(new COpcHdaValueBuffer()); },
        [&] {
            for (DWORD i = 0; i < count; ++i) buffer->Append(static_cast<LONGLONG>(i / 4), text, 0xC0);
        },
        [&] {
            if (buffer->GetCount() != count) printf("annotations: %lu of %lu stored\n", buffer->GetCount(), count);
            buffer.reset();
        });
    std::vector<VARIANT> copies;
    const double floor = OpcBenchBest(
        3, [&] { copies.clear(); copies.shrink_to_fit(); },
        [&] {
            for (DWORD i = 0; i < count; ++i)
            {
                copies.emplace_back();
                VariantInit(&copies.back());
                VariantCopy(&copies.back(), &text);
            }
        },
        [&] {
            for (VARIANT& copy : copies) VariantClear(&copy);
        });
    VariantClear(&text);
    return OpcBenchResult{"time array: 10^" + std::to_string(static_cast<int>(log10(count) + 0.5)) + " texts one by one",
                          inserts, floor, 3.0};
}

void BenchAnnotations(std::vector<OpcBenchResult>& results)
{
    const OpcBenchResult small = InsertTexts(1000);
    const OpcBenchResult large = InsertTexts(100000);
    results.push_back(large);
    results.push_back(Growth(small, large));
}

} // namespace

void BenchScale(std::vector<OpcBenchResult>& results)
{
    BenchManyItems(results);
    BenchAnnotations(results);
}
