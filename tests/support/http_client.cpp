#include "tests/support/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/exchange.hpp"

namespace apitest {

std::optional<std::string> Response::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

Client::Client(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  int one = 1;
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool Client::Fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<Response> Client::Read(bool head, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Once nothing more comes, a body without a length ends where the bytes do.
  for (bool ended = false;; ended = ended || !Fill(deadline)) {
    auto parsed = webtest::ParseResponse(buffer_, head, ended);
    if (!parsed) {
      if (ended) return std::nullopt;
      continue;
    }
    buffer_.erase(0, parsed->second);
    const webtest::Response& message = parsed->first;
    Response r;
    r.status = message.result_int();
    r.reason = message.reason();
    for (const auto& field : message) r.headers.emplace_back(field.name_string(), field.value());
    r.body = message.body();
    return r;
  }
}

bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // What still comes before the close is of no interest.
  while (Fill(deadline)) buffer_.clear();
  return closed_;
}

std::optional<Response> Get(int port, const std::string& target, const std::string& extra_headers) {
  return Request(port, "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers + "\r\n");
}

std::optional<Response> Request(int port, const std::string& raw, bool head) {
  Client c(port);
  if (!c.Send(raw)) return std::nullopt;
  return c.Read(head);
}

}  // namespace apitest
