#pragma once

#include <chrono>

#include "tests/hostile/report.hpp"
#include "tests/hostile/service.hpp"

namespace hostile {

// Many clients trickle the bytes of a request head, one byte per interval,
// and never finish it; the server's read timeout must cut each one off
// while a normal client keeps getting its health answers.
struct SlowClientsOptions {
  int clients = 1000;
  std::chrono::milliseconds byte_interval{500};
  std::chrono::milliseconds probe_interval{20};
};

void RunSlowClients(Service& service, const SlowClientsOptions& options, Report& report);

}  // namespace hostile
