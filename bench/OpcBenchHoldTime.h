#pragma once

#include "OpcBenchHarness.h"

#include <vector>

// How long one client can stall the others: hostile clients run against the
// demo host out of process while a probe asks for the historian's status
// (a call that only takes the historian lock) again and again. The longest
// wait of a probe bounds the longest historian-lock hold from above; its case
// is added to results against a floor of 100 ms. False when the demo host
// could not be reached.
bool BenchHostileHoldTime(std::vector<OpcBenchResult>& results, double seconds);
