#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/context/context.hpp"

namespace db {

// The addresses of a host name, or why there are none.
struct HostAddresses {
  std::vector<std::string> addresses;  // numeric, in the resolver's order, no repeats
  std::string error;                   // set when the lookup failed
  bool timed_out = false;  // the time or a cancellation came first; the lookup goes on unobserved
};

struct ResolverOptions {
  // Name servers, as "127.0.0.1:5353,[::1]:53"; empty: those of
  // /etc/resolv.conf. /etc/hosts is read first either way.
  std::string servers;
  // Most distinct names looked up at once, counting lookups whose callers
  // have given up but whose name servers have not answered yet; a new name
  // past it fails at once.
  std::size_t max_pending = 64;
};

// Looks host names up for TCP connections, as the system resolver would
// (/etc/hosts, then DNS per /etc/resolv.conf; IPv4 and IPv6) but without
// blocking anyone: one thread, started by the first lookup, drives every
// query, and callers wait only as long as their deadline and context let
// them (a caller on a request task lets its event loop go on meanwhile).
// Lookups of a name already in flight wait for the same answer, so a hung
// name server costs a fixed amount of threads and memory.
class Resolver {
 public:
  explicit Resolver(ResolverOptions options = {});
  // Only once no lookup waits: ends the thread and fails what is in flight.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  HostAddresses LookUp(const std::string& name, std::chrono::steady_clock::time_point until,
                       const context::Context& ctx = context::Context::Background());

  // The process's resolver, reading /etc/resolv.conf; never destroyed.
  static Resolver& Default();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Resolver::Default().LookUp: the caller waits until the answer, the time or
// ctx's cancellation (which count as timed_out).
HostAddresses LookUpHost(const std::string& name, std::chrono::steady_clock::time_point until,
                         const context::Context& ctx = context::Context::Background());

// Whether the host needs no lookup: a socket directory, or an address
// already.
bool IsSocketDirOrAddress(const std::string& host);

}  // namespace db
