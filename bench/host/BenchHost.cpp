// The benchmark host: a host as a customer writes one, serving prepared series
// (OpcBenchSeriesHandler.h) so that what the benchmarks measure is the
// library's path, not the host's.
#include "remote/OpcBenchSeriesHandler.h"

using namespace OpcBenchRemote;

int main()
{
    OpcHdaRegisterValuesHandler(SeriesValues);
    if (int failed = OpcHdaInitialize()) return failed;
    for (DWORD i = 0; i < kRawItems; ++i) OpcHdaCreateItem(RawItem(i).c_str(), i + 1);
    OpcHdaCreateItem(DenseItem(), kDenseHandle);
    return OpcHdaStart();
}
