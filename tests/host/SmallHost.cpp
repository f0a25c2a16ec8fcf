// A minimal host: declares an attribute and an item the way a customer's host
// does and reports through its exit code whether the library took the item
// (0), or had no historian to take it (1, the configuration file is missing).
#include "OpcHdaServer.h"

namespace {

OpcHdaRecord* OPCHDA_CALL NoValues(DWORD, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator, LONG*)
{
    return nullptr;
}

} // namespace

int main()
{
    OpcHdaCreateAttribute(1, VT_BSTR, L"Data Type", nullptr);
    OpcHdaRegisterValuesHandler(NoValues);
    OpcHdaInitialize();
    OpcHdaItemRef item = OpcHdaCreateItem(L"Plant.Unit1.Flow", 7);
    return (item != nullptr) ? 0 : 1;
}
