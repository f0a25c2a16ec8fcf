// The file host test's reference: a host as a customer writes one that serves
// the test's history from memory, every value of an item whatever the range,
// so that the library selects from the whole history. opchda_filehost.exe,
// which returns only the range and the values just outside it, must answer
// the same for the same history kept in files.
#include "FileHostTestData.h"
#include "OpcHdaServer.h"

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

OpcHdaRecord* OPCHDA_CALL Values(DWORD handle, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator allocate, LONG* count)
{
    if (handle == 0 || handle > History().items.size()) return nullptr;
    const std::vector<FileHostTestData::Value>& values = History().items[handle - 1].values;
    OpcHdaRecord* records = allocate(static_cast<LONG>(values.size()), count);
    if (records == nullptr) return nullptr;
    for (size_t i = 0; i < values.size(); ++i)
    {
        OpcHdaRecord& record = records[i];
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
