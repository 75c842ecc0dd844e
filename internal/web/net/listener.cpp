#include "internal/web/net/listener.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "internal/env/duration.hpp"
#include "internal/logs/line_writer.hpp"
#include "internal/text/decimal.hpp"
#include "internal/text/fold.hpp"
#include "internal/text/trim.hpp"
#include "internal/web/net/accept_error.hpp"
#include "internal/web/net/listen_address.hpp"
#include "internal/web/net/worker.hpp"
#include "internal/web/request.hpp"

namespace web::net {

namespace asio = boost::asio;

namespace {

// strerror's text the way error messages here spell it: lower case.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = text::ToLower(text[0]);
  return text;
}

struct RemoteText {
  std::array<char, Request::kMaxRemoteAddr> text{};
  std::size_t len = 0;
  std::string_view View() const { return {text.data(), len}; }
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

// The resolver's failures in the C library's words, so a lookup failure in
// the listen error reads like the system errors it carries beside it.
std::string LookupErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::host_not_found) return gai_strerror(EAI_NONAME);
  if (ec == asio::error::host_not_found_try_again) return gai_strerror(EAI_AGAIN);
  if (ec == asio::error::no_recovery) return gai_strerror(EAI_FAIL);
  return ec.message();
}

}  // namespace

Listener::Listener(std::string addr, const std::vector<std::unique_ptr<Worker>>& workers,
                   const std::atomic<bool>& stopped)
    : addr_(std::move(addr)), workers_(workers), stopped_(stopped) {}

errors::Error Listener::ListenError(const std::string& op,
                                    const boost::system::error_code& ec) const {
  return errors::Error(ec, "listen tcp " + addr_ + ": " + op + ": " + ErrnoText(ec.value()));
}

errors::Error Listener::Listen() {
  if (listening_.is_open() || acceptor_) return {};
  auto parsed = ParseListenAddress(addr_);
  if (!parsed) return parsed.error();
  const ListenAddress& address = *parsed;

  asio::ip::tcp::resolver resolver(listen_context_);
  boost::system::error_code ec;
  unsigned short port = 0;
  if (auto number = text::ParseDecimal<unsigned>(address.port)) {
    if (*number > 65535) {
      return errors::Error(errors::Errc::kListenFailed,
                           "listen tcp " + addr_ + ": address " + address.port + ": invalid port");
    }
    port = static_cast<unsigned short>(*number);
  } else {
    // A service name. The resolver would read " 80" or "+80" as a number;
    // only plain digits are one.
    auto found = text::ParseInt(text::TrimLeft(address.port, " \t\n\v\f\r"))
                     ? asio::ip::tcp::resolver::results_type()
                     : resolver.resolve("", address.port, asio::ip::resolver_base::passive, ec);
    if (found.empty()) {
      return errors::Error(errors::Errc::kListenFailed, "listen tcp " + addr_ + ": lookup tcp/" +
                                                            address.port + ": unknown port");
    }
    port = found.begin()->endpoint().port();
  }

  // No host: every interface, IPv4 too through the dual-stack socket.
  asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v6(), port);
  if (!address.host.empty()) {
    auto found = resolver.resolve(address.host, "", asio::ip::resolver_base::passive, ec);
    if (ec || found.empty()) {
      return errors::Error(
          ec ? ec : errors::Errc::kListenFailed,
          "listen tcp " + addr_ + ": lookup " + address.host + ": " + LookupErrorText(ec));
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
  listening_ = std::move(listener);
  return {};
}

void Listener::Start(std::function<void(errors::Error)> fatal) {
  fatal_ = std::move(fatal);
  Worker& first = *workers_.front();
  auto protocol = listening_.local_endpoint().protocol();
  acceptor_.emplace(first.Context(), protocol, listening_.release());
  retry_timer_.emplace(first.Context());
  asio::post(first.Context(), [this] { AcceptAll(); });
}

void Listener::Close() {
  AcceptAll();
  boost::system::error_code ec;
  acceptor_->close(ec);
  retry_timer_->cancel();
}

void Listener::AcceptAll() {
  // An error that comes back on every call (a security module refusing each
  // accept) must not keep this loop from its connections: after this many in
  // a row, the loop gets a turn before accepting again.
  constexpr int kFailuresBeforeYield = 64;
  int failures = 0;
  if (!acceptor_->is_open()) return;  // closed as the server drains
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
        fatal_(errors::Error(boost::system::error_code(err, boost::system::system_category()),
                             "accept tcp " + addr_ + ": " + ErrnoText(err)));
        return;
    }
  }
}

void Listener::Dispatch(int fd, const asio::ip::tcp::endpoint& peer) {
  RemoteText remote = FormatPeer(peer);
  bool v6 = peer.protocol() == asio::ip::tcp::v6();
  Worker& w = *workers_[next_worker_++ % workers_.size()];
  if (&w == workers_.front().get()) {
    w.Adopt(fd, v6, remote.View());
  } else {
    asio::post(w.Context(), [&w, fd, v6, remote] { w.Adopt(fd, v6, remote.View()); });
  }
}

}  // namespace web::net
