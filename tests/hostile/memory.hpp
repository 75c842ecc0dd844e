#pragma once

#include "tests/hostile/report.hpp"
#include "tests/hostile/service.hpp"

namespace hostile {

// Parts of a request a client can make endless: a chunk-size line, a
// trailer line, trailer fields, and a head of a million empty fields whose
// body never comes. Each must be refused while the api's resident memory
// stays within a small bound.
struct MemoryOptions {
  long megabytes = 100;        // most bytes sent in one attack
  long growthKiB = 16 * 1024;  // most growth of the api's VmRSS allowed
};

void RunMemory(Service& service, const MemoryOptions& options, Report& report);

}  // namespace hostile
