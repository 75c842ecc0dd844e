#include "internal/db/lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/task/wait.hpp"

namespace db {

namespace {

// Shared by the waiting caller and the looking-up thread, which may
// outlive the wait.
struct Pending {
  std::mutex mutex;
  task::Signal done;
  HostAddresses result;
};

HostAddresses Resolve(const std::string& name) {
  HostAddresses out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    out.error = "could not translate host name \"" + name + "\" to address: " + ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = nullptr;
    if (a->ai_family == AF_INET) {
      where = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      where = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    }
    if (where == nullptr || ::inet_ntop(a->ai_family, where, text, sizeof text) == nullptr) {
      continue;
    }
    if (std::find(out.addresses.begin(), out.addresses.end(), text) == out.addresses.end()) {
      out.addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(list);
  if (out.addresses.empty()) {
    out.error = "could not translate host name \"" + name + "\" to address: no address";
  }
  return out;
}

}  // namespace

bool IsSocketDirOrAddress(const std::string& host) {
  if (host.empty() || host.front() == '/' || host.front() == '@') return true;
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

HostAddresses LookUpHost(const std::string& name, std::chrono::steady_clock::time_point until,
                         const context::Context& ctx) {
  auto pending = std::make_shared<Pending>();
  // getaddrinfo has no time limit and cannot be interrupted: the lookup runs
  // on a detached thread that nobody joins (so not the runtime's), and one
  // that never ends holds up nothing but itself.
  try {
    std::thread([pending, name] {
      HostAddresses found = Resolve(name);
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(found);
      pending->done.Notify();
    }).detach();
  } catch (const std::system_error&) {
    return Resolve(name);  // no thread to spare: look it up here
  }
  std::unique_lock lock(pending->mutex);
  while (!pending->done.Signalled()) {
    bool signalled = pending->done.WaitUntil(lock, until, ctx);
    if (signalled) break;
    if (std::chrono::steady_clock::now() >= until || task::Interrupted() || ctx.Done()) {
      HostAddresses out;
      out.timed_out = true;
      return out;
    }
  }
  return std::move(pending->result);
}

}  // namespace db
