// The file host test's reference: a host as a customer writes one that serves
// the test's history from memory, the values of the range and the one just
// before and just after it, as the library asks of hosts. (Processed reads
// move values at or before the start one by one to the start, so a host that
// returned more of them would get other results.) Its answers are what
// opchda_filehost.exe must answer for the same history kept in files.
#include "FileHostTestData.h"
#include "OpcHdaServer.h"

#include <algorithm>
#include <vector>

namespace {

const FileHostTestData::Data& History()
{
    static const FileHostTestData::Data data = FileHostTestData::Make();
    return data;
}

// The texts live as long as the process: the library copies the values but never frees them.
const std::vector<std::vector<BSTR>>& Texts()
{
    static std::vector<std::vector<BSTR>> texts;
    if (texts.empty())
    {
        for (const FileHostTestData::Item& item : History().items)
        {
            std::vector<BSTR> own;
            for (const FileHostTestData::Value& value : item.values)
            {
                const std::wstring wide(value.text.begin(), value.text.end());
                own.push_back(value.text.empty() ? nullptr : SysAllocString(wide.c_str()));
            }
            texts.push_back(own);
        }
    }
    return texts;
}

// The positions [first, last) of the values in [low, high] and of their neighbours; 0 is an open end.
void Select(const std::vector<FileHostTestData::Value>& values, ULONGLONG start, ULONGLONG end, size_t& first,
            size_t& last)
{
    ULONGLONG low = std::min(start, end), high = std::max(start, end);
    if (start == 0) low = 0, high = end;
    else if (end == 0) low = start, high = ~0ULL;
    auto before = [](const FileHostTestData::Value& v, ULONGLONG t) { return v.time < t; };
    auto after = [](ULONGLONG t, const FileHostTestData::Value& v) { return t < v.time; };
    first = static_cast<size_t>(std::lower_bound(values.begin(), values.end(), low, before) - values.begin());
    last = static_cast<size_t>(std::upper_bound(values.begin(), values.end(), high, after) - values.begin());
    if (first > 0) --first;
    if (last < values.size()) ++last;
}

OpcHdaRecord* OPCHDA_CALL Values(DWORD handle, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocate,
                                 LONG* count)
{
    if (handle == 0 || handle > History().items.size() || (start == 0 && end == 0)) return nullptr;
    const std::vector<FileHostTestData::Value>& values = History().items[handle - 1].values;
    size_t first = 0, last = 0;
    Select(values, start, end, first, last);
    OpcHdaRecord* records = allocate(static_cast<LONG>(last - first), count);
    if (records == nullptr) return nullptr;
    for (size_t i = first; i < last; ++i)
    {
        OpcHdaRecord& record = records[i - first];
        record.tag = 0x00040000 | values[i].quality;  // OPCHDA_RAW
        record.timestamp.dwLowDateTime = static_cast<DWORD>(values[i].time);
        record.timestamp.dwHighDateTime = static_cast<DWORD>(values[i].time >> 32);
        VariantInit(&record.value);
        if (values[i].text.empty())
        {
            V_VT(&record.value) = VT_R8;
            V_R8(&record.value) = values[i].number;
        }
        else
        {
            V_VT(&record.value) = VT_BSTR;
            V_BSTR(&record.value) = Texts()[handle - 1][i];
        }
    }
    return records;
}

} // namespace

int main()
{
    Texts();
    OpcHdaRegisterValuesHandler(Values);
    OpcHdaInitialize();
    DWORD handle = 1;
    for (const FileHostTestData::Item& item : History().items)
        if (OpcHdaCreateItem(item.itemId.c_str(), handle++) == nullptr) return 1;
    OpcHdaStart();
    return 0;
}
