#include "internal/db/lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "internal/task/wait.hpp"

namespace db {

namespace {

using Clock = std::chrono::steady_clock;

std::string CannotTranslate(const std::string& name, std::string_view why) {
  std::string out = "could not translate host name \"" + name + "\" to address: ";
  out += why;
  return out;
}

HostAddresses Failed(const std::string& name, std::string_view why) {
  HostAddresses out;
  out.error = CannotTranslate(name, why);
  return out;
}

// The numeric addresses of an answer, in its order, each once.
std::vector<std::string> Addresses(const ares_addrinfo* found) {
  std::vector<std::string> out;
  for (const ares_addrinfo_node* a = found != nullptr ? found->nodes : nullptr; a != nullptr;
       a = a->ai_next) {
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
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

}  // namespace

// Every lookup's state is under one mutex, which is also the one the
// waiters' signals wait under: a waiter that gives up takes itself off its
// query under it, so an answer never signals a caller that has left.
struct Resolver::Impl {
  // A caller waiting, on its own stack.
  struct Waiter {
    task::Signal done;
    HostAddresses result;
  };
  // A name in flight and who waits for it; lives until c-ares answers it,
  // whether anyone still waits or not.
  struct Query {
    Impl* impl;
    std::string name;
    std::vector<Waiter*> waiters;
  };

  explicit Impl(ResolverOptions o) : options(std::move(o)) {}
  ~Impl();

  HostAddresses LookUp(const std::string& name, Clock::time_point until,
                       const context::Context& ctx);
  // With mutex held. Empty, or why no lookup can be made.
  std::string Start();
  void Wake() const;

  // On the resolver thread.
  void Run();
  std::string Open();
  void Poll();
  // Tells q's waiters the result and forgets q; mutex not held.
  void Finish(Query* q, HostAddresses result);
  static void OnAnswer(void* arg, int status, int timeouts, ares_addrinfo* found);
  static void OnSocket(void* data, ares_socket_t fd, int readable, int writable);

  const ResolverOptions options;
  std::mutex mutex;
  // Under mutex:
  std::unordered_map<std::string, std::unique_ptr<Query>> pending;  // by name
  std::vector<Query*> unsent;
  bool stopping = false;
  int wake_fd = -1;
  std::thread thread;
  // The resolver thread's own:
  ares_channel channel = nullptr;
  std::vector<pollfd> sockets;  // c-ares's, with the events it waits for
};

Resolver::Impl::~Impl() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    if (thread.joinable()) Wake();
  }
  if (thread.joinable()) thread.join();
  if (wake_fd >= 0) ::close(wake_fd);
}

HostAddresses Resolver::Impl::LookUp(const std::string& name, Clock::time_point until,
                                     const context::Context& ctx) {
  HostAddresses out;
  if (ctx.Done() || task::Interrupted() || Clock::now() >= until) {
    out.timed_out = true;
    return out;
  }
  std::unique_lock lock(mutex);
  Query* q = nullptr;
  if (auto it = pending.find(name); it != pending.end()) {
    q = it->second.get();  // in flight already: wait for the same answer
  } else {
    std::string why;
    if (pending.size() >= options.max_pending) {
      why = "too many host names being looked up (" + std::to_string(options.max_pending) + ")";
    } else {
      why = Start();
    }
    if (!why.empty()) return Failed(name, why);
    auto owned = std::make_unique<Query>(Query{this, name, {}});
    q = owned.get();
    pending.emplace(name, std::move(owned));
    unsent.push_back(q);
    Wake();
  }
  Waiter w;
  q->waiters.push_back(&w);
  while (!w.done.Signalled()) {
    if (w.done.WaitUntil(lock, until, ctx)) break;
    if (Clock::now() >= until || task::Interrupted() || ctx.Done()) {
      // Not signalled, so q is still in flight and lists w.
      std::erase(q->waiters, &w);
      out.timed_out = true;
      return out;
    }
  }
  return std::move(w.result);
}

std::string Resolver::Impl::Start() {
  if (stopping) return "the resolver is stopping";
  if (thread.joinable()) return {};
  if (wake_fd < 0) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return std::string("no descriptor for the resolver: ") + std::strerror(errno);
  }
  // The one thread of all lookups, standing for the resolver's life. When
  // none can start, the lookup fails: it is never made on the caller's
  // thread, which may be an event loop.
  try {
    thread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    return std::string("no thread for the resolver: ") + e.what();
  }
  return {};
}

void Resolver::Impl::Wake() const {
  std::uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

std::string Resolver::Impl::Open() {
  static std::once_flag library;
  std::call_once(library, [] { ::ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options o{};
  o.sock_state_cb = OnSocket;
  o.sock_state_cb_data = this;
  int rc = ::ares_init_options(&channel, &o, ARES_OPT_SOCK_STATE_CB);
  if (rc == ARES_SUCCESS && !options.servers.empty()) {
    rc = ::ares_set_servers_ports_csv(channel, options.servers.c_str());
  }
  if (rc != ARES_SUCCESS) {
    if (channel != nullptr) ::ares_destroy(channel);
    channel = nullptr;
    return ::ares_strerror(rc);
  }
  return {};
}

void Resolver::Impl::Run() {
  for (;;) {
    std::vector<Query*> batch;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      batch.swap(unsent);
    }
    // Made here rather than by the first caller: it reads files.
    std::string broken = channel == nullptr && !batch.empty() ? Open() : "";
    for (Query* q : batch) {
      if (channel == nullptr) {
        Finish(q, Failed(q->name, broken));
        continue;
      }
      ares_addrinfo_hints hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      // May answer at once (from /etc/hosts), calling OnAnswer here.
      ::ares_getaddrinfo(channel, q->name.c_str(), nullptr, &hints, OnAnswer, q);
    }
    Poll();
  }
  // Fails the lookups in flight (ARES_EDESTRUCTION) and then those unsent.
  if (channel != nullptr) ::ares_destroy(channel);
  channel = nullptr;
  std::vector<Query*> batch;
  {
    std::lock_guard lock(mutex);
    batch.swap(unsent);
  }
  for (Query* q : batch) {
    Finish(q, Failed(q->name, "the resolver is stopping"));
  }
}

void Resolver::Impl::Poll() {
  std::vector<pollfd> ready = sockets;
  ready.push_back({wake_fd, POLLIN, 0});
  int wait_ms = -1;
  timeval tv{};
  if (channel != nullptr && ::ares_timeout(channel, nullptr, &tv) != nullptr) {
    wait_ms = static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
  }
  if (::poll(ready.data(), ready.size(), wait_ms) < 0) return;  // EINTR: round again
  if ((ready.back().revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    (void)!::read(wake_fd, &count, sizeof count);
  }
  ready.pop_back();
  if (channel == nullptr) return;
  for (const pollfd& p : ready) {
    bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    bool writable = (p.revents & POLLOUT) != 0;
    if (readable || writable) {
      ::ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD,
                        writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
  // Retries and c-ares's own time limits.
  ::ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

void Resolver::Impl::Finish(Query* q, HostAddresses result) {
  std::lock_guard lock(mutex);
  for (Waiter* w : q->waiters) {
    w->result = result;
    w->done.Notify();
  }
  pending.erase(pending.find(q->name));
}

void Resolver::Impl::OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* found) {
  auto* q = static_cast<Query*>(arg);
  HostAddresses out;
  if (status == ARES_SUCCESS) out.addresses = Addresses(found);
  if (found != nullptr) ::ares_freeaddrinfo(found);
  if (out.addresses.empty()) {
    out.error =
        CannotTranslate(q->name, status == ARES_SUCCESS ? "no address" : ::ares_strerror(status));
  }
  q->impl->Finish(q, std::move(out));
}

void Resolver::Impl::OnSocket(void* data, ares_socket_t fd, int readable, int writable) {
  auto& sockets = static_cast<Impl*>(data)->sockets;
  auto it =
      std::find_if(sockets.begin(), sockets.end(), [fd](const pollfd& p) { return p.fd == fd; });
  if (readable == 0 && writable == 0) {
    if (it != sockets.end()) sockets.erase(it);
    return;
  }
  if (it == sockets.end()) it = sockets.insert(sockets.end(), pollfd{fd, 0, 0});
  it->events = static_cast<short>((readable != 0 ? POLLIN : 0) | (writable != 0 ? POLLOUT : 0));
}

Resolver::Resolver(ResolverOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Resolver::~Resolver() = default;

HostAddresses Resolver::LookUp(const std::string& name, Clock::time_point until,
                               const context::Context& ctx) {
  return impl_->LookUp(name, until, ctx);
}

Resolver& Resolver::Default() {
  // Never destroyed, so its thread is never joined: a lookup may be in
  // flight when the process exits.
  static Resolver* const kDefault = new Resolver();
  return *kDefault;
}

HostAddresses LookUpHost(const std::string& name, Clock::time_point until,
                         const context::Context& ctx) {
  return Resolver::Default().LookUp(name, until, ctx);
}

bool IsSocketDirOrAddress(const std::string& host) {
  if (host.empty() || host.front() == '/' || host.front() == '@') return true;
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace db
