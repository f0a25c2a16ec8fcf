#pragma once

#include "OpcBenchHarness.h"

#include <vector>

// The out-of-process cases (OpcBenchRemote.cpp): raw and processed reads
// through the proxy against the floor server, and many client processes.
void BenchRemote(std::vector<OpcBenchResult>& results, bool quick);
