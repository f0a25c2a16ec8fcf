#pragma once

#include "OpcBenchHarness.h"

#include <vector>

// The asynchronous cases (OpcBenchAsync.cpp), out of process against the
// benchmark host: an asynchronous raw read of 10^4 values against the
// synchronous one, and callbacks a second through the delivery pool to one
// and to eight client processes.
void BenchAsync(std::vector<OpcBenchResult>& results, bool quick);
