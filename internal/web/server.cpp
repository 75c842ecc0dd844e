#include "internal/web/server.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "internal/env/duration.hpp"
#include "internal/logs/line_writer.hpp"
#include "internal/web/accept_error.hpp"
#include "internal/web/listen_address.hpp"
#include "internal/web/worker.hpp"

namespace web {

namespace asio = boost::asio;

namespace {

// strerror's text the way error messages here spell it: lower case.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

struct RemoteText {
  std::array<char, Request::kMaxRemoteAddr> text{};
  std::size_t len = 0;
  std::string_view view() const { return {text.data(), len}; }
};

// "ip:port", "[ipv6]:port"; IPv4 peers on a dual-stack socket show as IPv4.
RemoteText FormatPeer(const sockaddr_storage& ss) {
  RemoteText out;
  char ip[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  unsigned port = 0;
  bool bracket = false;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], ip, sizeof ip);
    } else {
      bracket = true;
      inet_ntop(AF_INET6, &a.sin6_addr, ip, INET6_ADDRSTRLEN);
      if (a.sin6_scope_id != 0) {
        std::size_t n = std::strlen(ip);
        ip[n] = '%';
        if (if_indextoname(a.sin6_scope_id, ip + n + 1) == nullptr) {
          std::snprintf(ip + n + 1, IF_NAMESIZE, "%u", a.sin6_scope_id);
        }
      }
    }
  }
  int n = std::snprintf(out.text.data(), out.text.size(), bracket ? "[%s]:%u" : "%s:%u", ip, port);
  out.len = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), out.text.size() - 1);
  return out;
}

}  // namespace

class ServerImpl {
 public:
  ServerImpl(ServerOptions options, Handler handler)
      : options_(std::move(options)), handler_(std::move(handler)) {}
  ~ServerImpl() {
    if (listen_fd_ >= 0 && !acceptor_) ::close(listen_fd_);
  }

  errors::Error Listen();
  errors::Error Serve();
  void Stop();
  unsigned short Port() const { return port_; }

 private:
  errors::Error ListenError(const std::string& op, int err) const {
    return errors::Error("listen tcp " + options_.addr + ": " + op + ": " + ErrnoText(err));
  }
  void AcceptAll();
  void Dispatch(int fd, const sockaddr_storage& peer);

  ServerOptions options_;
  Handler handler_;
  int listen_fd_ = -1;
  bool listen_v6_ = false;
  unsigned short port_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_timer_;
  std::chrono::milliseconds retry_delay_{0};
  std::size_t next_worker_ = 0;
  errors::Error fatal_;
  std::atomic<bool> stopped_{false};
};

errors::Error ServerImpl::Listen() {
  if (listen_fd_ >= 0) return {};
  auto parsed = ParseListenAddress(options_.addr);
  if (auto* err = std::get_if<errors::Error>(&parsed)) return *err;
  const auto& address = std::get<ListenAddress>(parsed);

  unsigned port = 0;
  auto [end, ec] =
      std::from_chars(address.port.data(), address.port.data() + address.port.size(), port);
  if (address.port.empty() || ec != std::errc() ||
      end != address.port.data() + address.port.size()) {
    servent* service = getservbyname(address.port.c_str(), "tcp");
    if (service == nullptr) {
      return errors::Error("listen tcp " + options_.addr + ": lookup tcp/" + address.port +
                           ": unknown port");
    }
    port = ntohs(static_cast<uint16_t>(service->s_port));
  } else if (port > 65535) {
    return errors::Error("listen tcp " + options_.addr + ": address " + address.port +
                         ": invalid port");
  }

  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  if (address.host.empty()) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ss_len = sizeof a;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(address.host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      return errors::Error("listen tcp " + options_.addr + ": lookup " + address.host + ": " +
                           gai_strerror(rc));
    }
    // Prefer IPv4, as "localhost" and similar names are expected to be.
    const addrinfo* pick = found;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    ss_len = pick->ai_addrlen;
    if (ss.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(static_cast<uint16_t>(port));
    else
      reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(found);
  }

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && address.host.empty() && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this machine: all IPv4 interfaces instead.
    ss = {};
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ss_len = sizeof a;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return ListenError("socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6 && address.host.empty()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0) {
    int err = errno;
    ::close(fd);
    return ListenError("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return ListenError("listen", err);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  port_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  listen_fd_ = fd;
  listen_v6_ = ss.ss_family == AF_INET6;
  return {};
}

errors::Error ServerImpl::Serve() {
  if (auto err = Listen()) return err;
  // A peer that goes away must not end the process, nor a closed log pipe.
  std::signal(SIGPIPE, SIG_IGN);
  // Each connection takes a descriptor: allow as many as the system lets
  // this process have, not the small default soft limit.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  unsigned count = options_.threads != 0 ? options_.threads : AvailableCpus();
  for (unsigned i = 0; i < count; ++i)
    workers_.push_back(std::make_unique<Worker>(options_, handler_));

  Worker& first = *workers_.front();
  acceptor_.emplace(first.Context(), listen_v6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                    listen_fd_);
  retry_timer_.emplace(first.Context());
  asio::post(first.Context(), [this] { AcceptAll(); });

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    threads.emplace_back([w = workers_[i].get()] { w->Run(); });
  }
  if (!stopped_) first.Run();
  Stop();
  for (auto& t : threads) t.join();
  return fatal_;
}

void ServerImpl::Stop() {
  stopped_ = true;
  for (auto& w : workers_) w->Stop();
}

void ServerImpl::AcceptAll() {
  // An error that comes back on every call (a security module refusing each
  // accept) must not keep this loop from its connections: after this many in
  // a row, the loop gets a turn before accepting again.
  constexpr int kFailuresBeforeYield = 64;
  int failures = 0;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(acceptor_->native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      failures = 0;
      retry_delay_ = std::chrono::milliseconds(0);
      Dispatch(fd, peer);
      continue;
    }
    int err = errno;
    switch (AcceptErrorAction(err)) {
      case AcceptAction::kWait:
        // Edge-triggered: wait only once the queue is drained.
        acceptor_->async_wait(asio::ip::tcp::acceptor::wait_read,
                              [this](const boost::system::error_code& ec) {
                                if (!ec) AcceptAll();
                              });
        return;
      case AcceptAction::kNext:
        if (++failures < kFailuresBeforeYield) continue;
        asio::post(acceptor_->get_executor(), [this] {
          if (!stopped_) AcceptAll();
        });
        return;
      case AcceptAction::kBackOff: {
        // Out of descriptors or memory for now: back off and try again.
        retry_delay_ = retry_delay_.count() == 0
                           ? std::chrono::milliseconds(5)
                           : std::min(retry_delay_ * 2, std::chrono::milliseconds(1000));
        logs::Process().Printf("http: Accept error: accept tcp: %s; retrying in %s",
                               ErrnoText(err).c_str(), env::FormatDuration(retry_delay_).c_str());
        retry_timer_->expires_after(retry_delay_);
        retry_timer_->async_wait([this](const boost::system::error_code& ec) {
          if (!ec) AcceptAll();
        });
        return;
      }
      case AcceptAction::kFatal:
        fatal_ = errors::Error("accept tcp " + options_.addr + ": " + ErrnoText(err));
        Stop();
        return;
    }
  }
}

void ServerImpl::Dispatch(int fd, const sockaddr_storage& peer) {
  RemoteText remote = FormatPeer(peer);
  bool v6 = peer.ss_family == AF_INET6;
  Worker& w = *workers_[next_worker_++ % workers_.size()];
  if (&w == workers_.front().get()) {
    w.Adopt(fd, v6, remote.view());
  } else {
    asio::post(w.Context(), [&w, fd, v6, remote] { w.Adopt(fd, v6, remote.view()); });
  }
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<ServerImpl>(std::move(options), std::move(handler))) {}
Server::~Server() = default;
errors::Error Server::Listen() {
  return impl_->Listen();
}
unsigned short Server::Port() const {
  return impl_->Port();
}
errors::Error Server::Serve() {
  return impl_->Serve();
}
void Server::Stop() {
  impl_->Stop();
}

unsigned AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace web
