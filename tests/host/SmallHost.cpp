// A minimal host: declares an attribute and an item the way a customer's host
// does and exits with what the library returned: 0 when it took the item, the
// initialisation's failure when it cannot serve (1 when it took no item all
// the same).
//
// With "status" as its argument it then serves and is its own first client:
// it saves the status it is told to <exe name>.status beside the executable
// and ends the server (exit codes 2 to 6 name the step that failed). With any
// other argument (a switch such as -regserver, or "start") it hands its
// thread to the library and exits with OpcHdaStart's result.
#include "OpcHdaServer.h"

#include "HostStatus.h"

#include <cstring>
#include <string>

namespace {

const DWORD kPatience = 30000;

OpcHdaRecord* OPCHDA_CALL NoValues(DWORD, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator, LONG*)
{
    return nullptr;
}

std::wstring StatusFilePath()
{
    WCHAR path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L'.')) + L".status";
}

int ReportOwnStatus()
{
    HANDLE moduleThread = OpcHdaStartThreaded();
    if (moduleThread == nullptr) return 2;
    const HostStatus status = QueryOwnServerStatus(kPatience);
    const bool ended = EndOwnServer(moduleThread, kPatience);
    CloseHandle(moduleThread);

    if (FAILED(status.result)) return 3;
    if (status.state != OPCHDA_UP) return 4;
    if (!ended) return 5;
    return SaveHostStatus(StatusFilePath(), status) ? 0 : 6;
}

} // namespace

int main(int argc, char** argv)
{
    OpcHdaCreateAttribute(1, VT_BSTR, L"Data Type", nullptr);
    OpcHdaRegisterValuesHandler(NoValues);
    if (const int failed = OpcHdaInitialize()) return failed;
    OpcHdaItemRef item = OpcHdaCreateItem(L"Plant.Unit1.Flow", 7);
    if (item == nullptr) return 1;
    if (argc < 2) return 0;
    return std::strcmp(argv[1], "status") == 0 ? ReportOwnStatus() : OpcHdaStart();
}
