// How the server holds up as items and annotations grow, in process:
//   many items   10^3, 10^4 and 10^5 declared items: their declaration, a flat
//                browse of all of them, GetItemHandles and ValidateItemIDs of
//                10^4 of them (all of them below that), each against a linear
//                floor (one string copy or one hash lookup per item); the
//                ratio at 10^5 must stay within 1.5x of the ratio at 10^3
//   annotations  10^5 inserted one at a time into a time-ordered array, each
//                a text copy, against appending the same copies to a vector
#include "OpcBenchScale.h"
#include "OpcBenchHistorian.h"

#include "historian/OpcHdaHistorianUsers.h"
#include "processing/OpcHdaValueBuffer.h"

#include "opchda.h"

#include <cmath>
#include <cwchar>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

const DWORD kAskedItems = 10000;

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
    CInProcessServers servers;
    const ScaleFigures small = MeasureCatalogue(servers.Factory(), 1000);
    MeasureCatalogue(servers.Factory(), 10000);  // shown for the curve
    const ScaleFigures large = MeasureCatalogue(servers.Factory(), 100000);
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
