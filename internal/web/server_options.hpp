#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/web/observer.hpp"

namespace web {

struct ServerOptions {
  // "host:port"; an empty host means all interfaces, an empty address port 80.
  std::string addr = ":8080";
  // The whole request, headers and body.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(10);
  // Writing the response, counted from the end of reading the headers.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // A kept-alive connection waiting for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 10 << 20;
  // Request bytes all connections together may hold between reads (see
  // RequestBudget); past it, requests that need more are refused. 0: no
  // limit.
  std::size_t request_memory_limit = 64 << 20;
  // Worker threads; 0 means one per CPU the process may run on.
  unsigned threads = 0;
  // Request tasks each worker holds at once (waiting handlers); past them a
  // request gets 503. 0: derived from the process's limits
  // (task::TasksPerLoop).
  std::size_t tasks_per_loop = 0;
  // Told about every answered request when set; must outlive the server.
  Observer* observer = nullptr;
};

// How many CPUs this process may run on (its affinity mask); at least 1.
unsigned AvailableCpus();

}  // namespace web
