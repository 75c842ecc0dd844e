#pragma once

#include "tests/hostile/report.hpp"
#include "tests/hostile/service.hpp"

namespace hostile {

// Pipelined floods against every event loop of the api, while fresh
// connections are timed: a connection that always has requests waiting
// must not keep its loop from the others. Correctness is checked (every
// answer 200); the latencies are printed, not asserted.
struct FairnessOptions {
  int flooders = 0;   // flooding connections; 0: one per event loop of the api
  int probes = 1000;  // fresh single-request connections, spread over the run
  int seconds = 10;   // length of the flood
};

void RunFairness(Service& service, const FairnessOptions& options, Report& report);

}  // namespace hostile
