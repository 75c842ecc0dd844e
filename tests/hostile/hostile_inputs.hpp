#pragma once

#include "tests/hostile/report.hpp"
#include "tests/hostile/service.hpp"

namespace hostile {

// Requests no client should send, and clients that vanish: oversized and
// malformed heads, bytes a header may not hold, a flood of pipelined
// requests in one write, connections reset mid-request and mid-response,
// mutated and random bytes. The process must survive all of it and log
// exactly the requests its handler answered, each once.
struct HostileInputsOptions {
  int flood = 10000;                 // pipelined requests in one write
  int resets_mid_request = 300;      // connections reset with a request half sent
  int resets_mid_response = 20;      // connections reset while responses are pending
  int mid_response_pipeline = 5000;  // requests sent on each of those
  int mutations = 500;               // mutated requests, one connection each
  int garbage = 200;                 // connections of random bytes
  unsigned seed = 7;
};

void RunHostileInputs(Service& service, const HostileInputsOptions& options, Report& report);

}  // namespace hostile
