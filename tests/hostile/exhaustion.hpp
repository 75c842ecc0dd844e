#pragma once

#include "tests/hostile/report.hpp"
#include "tests/hostile/service.hpp"

namespace hostile {

// Clients hold more connections than the api has descriptors: it must keep
// running while accept fails, and serve again once they let go.
struct ExhaustionOptions {
  long api_open_files = 256;  // the api's soft limit on open files
  int hogs = 600;             // connections held
};

void RunExhaustion(Service& service, const ExhaustionOptions& options, Report& report);

}  // namespace hostile
