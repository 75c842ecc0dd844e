/*
 * Forwards each Server call to the net::ServerLoops it owns, and counts the CPUs available.
 */
#include "internal/web/server.hpp"

#include <sched.h>

#include "internal/web/net/server_loops.hpp"

namespace web {

Server::Server(ServerOptions options, Handler handler)
    : loops_(std::make_unique<net::ServerLoops>(std::move(options), std::move(handler))) {}
// Defined here because deleting loops_ needs the full ServerLoops type, which the header only
// declares.
Server::~Server() = default;
errors::Error Server::Listen() {
  return loops_->Listen();
}
unsigned short Server::Port() const {
  return loops_->Port();
}
errors::Error Server::Serve(const StartThread& start) {
  return loops_->Serve(start);
}
void Server::Stop() {
  loops_->Stop();
}
void Server::Drain() {
  loops_->Drain();
}
void Server::CancelRequests() {
  loops_->CancelRequests();
}
ServerFigures Server::Figures() const {
  return loops_->Figures();
}

// Counts the calling thread's affinity mask, not the machine's CPUs: pinned to 2 of 16, it gives
// 2.
unsigned AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace web
