#pragma once

#include "tests/hostile/report.hpp"
#include "tests/hostile/service.hpp"

namespace hostile {

// Many kept-alive connections, each after one answered request, held idle:
// the memory they cost the server, fresh requests meanwhile, and that every
// one of them still serves a second request.
struct IdleConnectionsOptions {
  int connections = 10000;
  int probes = 200;
};

void RunIdleConnections(Service& service, const IdleConnectionsOptions& options, Report& report);

}  // namespace hostile
