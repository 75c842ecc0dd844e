#include "internal/web/server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/env/duration.hpp"
#include "internal/logs/line_writer.hpp"
#include "internal/task/limits.hpp"
#include "internal/task/task.hpp"
#include "internal/text/decimal.hpp"
#include "internal/text/trim.hpp"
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
RemoteText FormatPeer(const asio::ip::tcp::endpoint& peer) {
  asio::ip::address ip = peer.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  std::string text = ip.is_v6() ? "[" + ip.to_string() + "]:" : ip.to_string() + ":";
  char port[text::kMaxDecimalDigits];
  text.append(port, text::WriteDecimal(port, peer.port()));
  RemoteText out;
  out.len = std::min(text.size(), out.text.size() - 1);
  std::memcpy(out.text.data(), text.data(), out.len);
  return out;
}

// The resolver's failures in the C library's words, as the listen error has
// always spelt them.
std::string LookupErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::host_not_found) return gai_strerror(EAI_NONAME);
  if (ec == asio::error::host_not_found_try_again) return gai_strerror(EAI_AGAIN);
  if (ec == asio::error::no_recovery) return gai_strerror(EAI_FAIL);
  return ec.message();
}

}  // namespace

class ServerImpl {
 public:
  ServerImpl(ServerOptions options, Handler handler)
      : options_(std::move(options)), handler_(std::move(handler)) {}

  errors::Error Listen();
  errors::Error Serve();
  void Stop();
  void Drain();
  void CancelRequests();
  ServerFigures Figures() const;
  unsigned short Port() const { return port_; }

 private:
  errors::Error ListenError(const std::string& op, const boost::system::error_code& ec) const {
    return errors::Error("listen tcp " + options_.addr + ": " + op + ": " + ErrnoText(ec.value()));
  }
  void AcceptAll();
  // On the first worker's loop, which owns the acceptor.
  void DrainOnLoop();
  void Dispatch(int fd, const asio::ip::tcp::endpoint& peer);

  ServerOptions options_;
  Handler handler_;
  RequestBudget budget_{options_.request_memory_limit};
  // Holds the listening socket from Listen until Serve hands it to the
  // first worker's loop.
  asio::io_context listen_context_;
  asio::ip::tcp::acceptor listener_{listen_context_};
  unsigned short port_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_timer_;
  std::chrono::milliseconds retry_delay_{0};
  std::size_t next_worker_ = 0;
  errors::Error fatal_;
  std::atomic<bool> stopped_{false};
  // Guards workers_ while Serve fills it, for Drain and Figures on other
  // threads; draining_ is a Drain that came before.
  mutable std::mutex workers_mutex_;
  bool draining_ = false;
};

errors::Error ServerImpl::Listen() {
  if (listener_.is_open() || acceptor_) return {};
  auto parsed = ParseListenAddress(options_.addr);
  if (auto* err = std::get_if<errors::Error>(&parsed)) return *err;
  const auto& address = std::get<ListenAddress>(parsed);

  asio::ip::tcp::resolver resolver(listen_context_);
  boost::system::error_code ec;
  unsigned short port = 0;
  if (auto number = text::ParseDecimal<unsigned>(address.port)) {
    if (*number > 65535) {
      return errors::Error("listen tcp " + options_.addr + ": address " + address.port +
                           ": invalid port");
    }
    port = static_cast<unsigned short>(*number);
  } else {
    // A service name. The resolver would read " 80" or "+80" as a number;
    // only plain digits are one.
    auto found = text::ParseInt(text::TrimLeft(address.port, " \t\n\v\f\r"))
                     ? asio::ip::tcp::resolver::results_type()
                     : resolver.resolve("", address.port, asio::ip::resolver_base::passive, ec);
    if (found.empty()) {
      return errors::Error("listen tcp " + options_.addr + ": lookup tcp/" + address.port +
                           ": unknown port");
    }
    port = found.begin()->endpoint().port();
  }

  // No host: every interface, IPv4 too through the dual-stack socket.
  asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v6(), port);
  if (!address.host.empty()) {
    auto found = resolver.resolve(address.host, "", asio::ip::resolver_base::passive, ec);
    if (ec || found.empty()) {
      return errors::Error("listen tcp " + options_.addr + ": lookup " + address.host + ": " +
                           LookupErrorText(ec));
    }
    // Prefer IPv4, as "localhost" and similar names are expected to be.
    auto pick = std::find_if(found.begin(), found.end(),
                             [](const auto& entry) { return entry.endpoint().address().is_v4(); });
    endpoint = (pick != found.end() ? pick : found.begin())->endpoint();
    endpoint.port(port);
  }

  asio::ip::tcp::acceptor listener(listen_context_);
  listener.open(endpoint.protocol(), ec);
  if (ec && address.host.empty() &&
      (ec == boost::system::errc::address_family_not_supported ||
       ec == boost::system::errc::protocol_not_supported)) {
    // No IPv6 on this machine: all IPv4 interfaces instead.
    endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port);
    listener.open(endpoint.protocol(), ec);
  }
  if (ec) return ListenError("socket", ec);
  // Not handed down to programs the process may start; the accept loop
  // drains the queue until the call would block.
  ::fcntl(listener.native_handle(), F_SETFD, FD_CLOEXEC);
  listener.non_blocking(true, ec);
  listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint.protocol() == asio::ip::tcp::v6() && address.host.empty()) {
    listener.set_option(asio::ip::v6_only(false), ec);
  }
  listener.bind(endpoint, ec);
  if (ec) return ListenError("bind", ec);
  listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenError("listen", ec);
  port_ = listener.local_endpoint(ec).port();
  listener_ = std::move(listener);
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
  if (options_.tasks_per_loop == 0) {
    options_.tasks_per_loop =
        task::TasksPerLoop(task::StackLimits::OfThisProcess(), count, task::Pool::kStackSize);
  }
  std::unique_lock workers_lock(workers_mutex_);
  for (unsigned i = 0; i < count; ++i)
    workers_.push_back(std::make_unique<Worker>(options_, handler_, budget_));

  Worker& first = *workers_.front();
  auto protocol = listener_.local_endpoint().protocol();
  acceptor_.emplace(first.Context(), protocol, listener_.release());
  retry_timer_.emplace(first.Context());
  asio::post(first.Context(), [this] { AcceptAll(); });
  if (draining_) asio::post(first.Context(), [this] { DrainOnLoop(); });
  workers_lock.unlock();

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

void ServerImpl::Drain() {
  std::lock_guard lock(workers_mutex_);
  if (draining_) return;
  draining_ = true;
  if (!workers_.empty()) asio::post(workers_.front()->Context(), [this] { DrainOnLoop(); });
}

void ServerImpl::DrainOnLoop() {
  // Connections already in the listen queue are taken and served, not reset.
  AcceptAll();
  boost::system::error_code ec;
  acceptor_->close(ec);
  retry_timer_->cancel();
  // Connections accepted before are adopted before their worker drains:
  // each loop runs what was posted to it in order.
  for (auto& w : workers_) asio::post(w->Context(), [w = w.get()] { w->Drain(); });
}

void ServerImpl::CancelRequests() {
  std::lock_guard lock(workers_mutex_);
  for (auto& w : workers_) asio::post(w->Context(), [w = w.get()] { w->CancelRequests(); });
}

ServerFigures ServerImpl::Figures() const {
  std::lock_guard lock(workers_mutex_);
  ServerFigures total;
  for (const auto& w : workers_) w->Figures().AddTo(total);
  return total;
}

void ServerImpl::AcceptAll() {
  // An error that comes back on every call (a security module refusing each
  // accept) must not keep this loop from its connections: after this many in
  // a row, the loop gets a turn before accepting again.
  constexpr int kFailuresBeforeYield = 64;
  int failures = 0;
  if (!acceptor_->is_open()) return;  // closed by Drain
  for (;;) {
    asio::ip::tcp::endpoint peer;
    auto peer_len = static_cast<socklen_t>(peer.capacity());
    int fd =
        ::accept4(acceptor_->native_handle(), peer.data(), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.resize(peer_len);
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

void ServerImpl::Dispatch(int fd, const asio::ip::tcp::endpoint& peer) {
  RemoteText remote = FormatPeer(peer);
  bool v6 = peer.protocol() == asio::ip::tcp::v6();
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
void Server::Drain() {
  impl_->Drain();
}
void Server::CancelRequests() {
  impl_->CancelRequests();
}
ServerFigures Server::Figures() const {
  return impl_->Figures();
}

unsigned AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace web
