#pragma once

#include "OpcBenchHarness.h"

#include <vector>

// Many items and many annotations, in process (OpcBenchScale.cpp).
void BenchScale(std::vector<OpcBenchResult>& results);
