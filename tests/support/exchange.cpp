#include "tests/support/exchange.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <future>
#include <limits>

#include "internal/web/net/worker.hpp"

namespace webtest {

namespace http = boost::beast::http;

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Client::ShutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

bool Client::WaitUntilRead(std::chrono::milliseconds bound) {
  auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // On a socket pair, what the peer has not read yet is still charged to
    // this end's send queue.
    int unread = 0;
    if (::ioctl(fd_, TIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(100us);
  }
}

std::string Client::Read(std::chrono::milliseconds quiet) {
  std::string out;
  out.swap(unread_);
  char buf[65536];
  while (!closed_) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(quiet.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<Response> Client::ReadResponses(std::size_t count, bool head,
                                            std::chrono::milliseconds quiet) {
  std::string bytes;
  bytes.swap(unread_);
  std::vector<Response> responses;
  std::string rest;
  char buf[65536];
  // Parsed at each pause in the data rather than after every read, so a
  // long response is not parsed again and again as it arrives.
  auto last_data = std::chrono::steady_clock::now();
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int ready = closed_ ? 0 : ::poll(&p, 1, 5);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
        last_data = std::chrono::steady_clock::now();
        continue;
      }
      closed_ = true;
    }
    responses = ParseResponses(bytes, head, &rest, closed_);
    if (responses.size() >= count || closed_ ||
        std::chrono::steady_clock::now() - last_data >= quiet) {
      break;
    }
  }
  unread_ = std::move(rest);
  return responses;
}

web::ServerOptions Exchange::FastOptions() {
  web::ServerOptions options;
  options.read_timeout = 300ms;
  options.write_timeout = 300ms;
  options.idle_timeout = 300ms;
  options.threads = 1;
  return options;
}

Exchange::Exchange(web::Handler handler, web::ServerOptions options)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      worker_(std::make_unique<web::net::Worker>(options_, handler_, budget_)),
      thread_([w = worker_.get()] { w->Run(); }) {}

Exchange::~Exchange() {
  worker_->Stop();
  thread_.join();
  worker_.reset();
}

Client Exchange::Connect() {
  return std::move(ConnectAll({""}).front());
}

std::vector<Client> Exchange::ConnectAll(const std::vector<std::string>& first, bool drain) {
  std::vector<Client> clients;
  std::vector<int> server_ends;
  for (const auto& bytes : first) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    clients.emplace_back(pair[1]);
    server_ends.push_back(pair[0]);
    if (!clients.back().Send(bytes)) std::abort();
  }
  OnLoop([&] {
    for (int fd : server_ends) worker_->Adopt(fd, false, "192.0.2.1:1234");
    if (drain) worker_->Drain();
  });
  return clients;
}

void Exchange::Drain() {
  OnLoop([&] { worker_->Drain(); });
}

void Exchange::OnLoop(const std::function<void()>& fn) {
  std::promise<void> done;
  boost::asio::post(worker_->Context(), [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

std::optional<std::pair<Response, std::size_t>> ParseResponse(std::string_view bytes, bool head,
                                                              bool ended) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.skip(head);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (!parser.is_done()) {
    std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec && ec != http::error::need_more) break;
    if (used == bytes.size()) {
      // A body that runs to the end of the connection ends with the bytes.
      if (ended && parser.need_eof()) parser.put_eof(ec);
      break;
    }
    if (n == 0) break;
  }
  if (!parser.is_done()) return std::nullopt;
  return std::make_pair(parser.release(), used);
}

std::vector<Response> ParseResponses(std::string_view bytes, bool head, std::string* rest,
                                     bool ended) {
  std::vector<Response> out;
  while (!bytes.empty()) {
    auto one = ParseResponse(bytes, head, ended);
    if (!one) break;
    out.push_back(std::move(one->first));
    bytes.remove_prefix(one->second);
  }
  if (rest) rest->assign(bytes);
  return out;
}

}  // namespace webtest
