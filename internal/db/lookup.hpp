#pragma once

#include <chrono>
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

// Looks a host name up for a TCP connection on a thread of its own, since
// the system resolver blocks (for seconds when a name server is slow): the
// caller waits until the answer, the time or ctx's cancellation (which count
// as timed_out), and a caller on a request task lets its event loop go on
// meanwhile.
HostAddresses LookUpHost(const std::string& name, std::chrono::steady_clock::time_point until,
                         const context::Context& ctx = context::Context::Background());

// Whether the host needs no lookup: a socket directory, or an address
// already.
bool IsSocketDirOrAddress(const std::string& host);

}  // namespace db
