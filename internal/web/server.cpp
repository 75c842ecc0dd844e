#include "internal/web/server.hpp"

#include <sched.h>

namespace web {

class ServerImpl {};

Server::Server(ServerOptions options, Handler handler) {}
Server::~Server() = default;
errors::Error Server::Listen() { return errors::Error("server: not yet built"); }
unsigned short Server::Port() const { return 0; }
errors::Error Server::Serve() { return errors::Error("server: not yet built"); }
void Server::Stop() {}

unsigned AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace web
