/*
 * Sends raw bytes over one socket and gathers what comes back in a single buffer, from which whole
 * responses are parsed and taken. Fill does the receiving: it appends to buffer_ and sets closed_
 * once the stream ends or fails, while the reading methods loop over it with their own deadlines.
 * at_ marks where the unread bytes start, so one receive can yield several pipelined responses and
 * a partial one stays for the next call. closed_ also goes to the parser, because a body without a
 * length is complete only when the connection ends.
 */
#include "tests/support/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <limits>
#include <thread>

namespace testkit {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

Client Client::Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    fd = -1;
  }
  int one = 1;
  // Without this, a small send could be held back until the peer acknowledges the one before it.
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Client(fd);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

Client::Client(Client&& other) noexcept
    : fd_(other.fd_), closed_(other.closed_), buffer_(std::move(other.buffer_)), at_(other.at_) {
  // The moved-from client gives up the descriptor, or its destructor would close the socket the
  // new one owns.
  other.fd_ = -1;
}

bool Client::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a peer that is gone gives an error here instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Client::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Client::WaitUntilRead(std::chrono::milliseconds bound) {
  auto give_up = Clock::now() + bound;
  for (;;) {
    // What the peer has not read yet is still charged to this end's send
    // queue.
    int unread = 0;
    if (::ioctl(fd_, TIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(100us);
  }
}

bool Client::Fill(Clock::time_point deadline) {
  if (fd_ < 0 || closed_) return false;
  for (;;) {
    // The cast truncates, so with under a millisecond left poll checks once without waiting. A
    // negative count must not reach poll, which would take it as no timeout at all.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as the end of the stream just as an orderly close does; bytes already in the
    // buffer stay readable.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    // Drop what was read already once it is most of the buffer, so a long
    // pipeline of answers does not cost a copy per response.
    if (at_ > 0 && at_ * 2 >= buffer_.size()) {
      // With 1000 bytes buffered, at_ at 600 moves the last 400 to the front, while at_ at 400
      // leaves the buffer alone.
      buffer_.erase(0, at_);
      at_ = 0;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::string_view Client::Unread() const {
  return std::string_view(buffer_).substr(at_);
}

std::optional<Response> Client::TakeResponse(bool head) {
  if (Unread().empty()) return std::nullopt;
  auto one = ParseResponse(Unread(), head, closed_);
  if (!one) return std::nullopt;
  // Moves only past a whole response; a partial one is parsed again from its start when more has
  // arrived.
  at_ += one->second;
  return std::move(one->first);
}

std::string Client::Read(std::chrono::milliseconds quiet) {
  // Each receive starts the quiet period anew, so a peer that keeps sending keeps this loop going.
  while (Fill(Clock::now() + quiet)) {
  }
  std::string out(Unread());
  buffer_.clear();
  at_ = 0;
  return out;
}

std::optional<Response> Client::ReadResponse(bool head, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer comes first: a response left over from an earlier receive is returned without
    // waiting, even after the peer closed.
    if (auto one = TakeResponse(head)) return one;
    if (!Fill(deadline)) {
      // The stream may have ended just now, completing a body read to its end.
      return closed_ ? TakeResponse(head) : std::nullopt;
    }
  }
}

std::vector<Response> Client::ReadResponses(std::size_t count, bool head,
                                            std::chrono::milliseconds quiet) {
  std::vector<Response> responses;
  if (fd_ < 0) return responses;
  // Parsed at each pause in the data rather than after every read, so a
  // long response is not parsed again and again as it arrives.
  auto last_data = Clock::now();
  for (;;) {
    if (Fill(Clock::now() + 5ms)) {
      last_data = Clock::now();
      continue;
    }
    while (auto one = TakeResponse(head)) responses.push_back(std::move(*one));
    // count ends the wait but is no cap: whatever whole responses came before the pause are
    // returned too.
    if (responses.size() >= count || closed_ || Clock::now() - last_data >= quiet) break;
  }
  return responses;
}

bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  auto deadline = Clock::now() + timeout;
  while (!closed_) {
    // What still comes before the close is of no interest.
    buffer_.clear();
    at_ = 0;
    // Fill gives false for the deadline and for the close alike; closed_ tells them apart.
    if (!Fill(deadline) && !closed_) return false;
  }
  return true;
}

std::optional<Response> Get(int port, const std::string& target, const std::string& extra_headers) {
  return Request(port, "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers + "\r\n");
}

std::optional<Response> Request(int port, std::string_view raw, bool head) {
  Client c = Client::Connect(port);
  if (!c.Send(raw)) return std::nullopt;
  return c.ReadResponse(head);
}

std::optional<std::pair<Response, std::size_t>> ParseResponse(std::string_view bytes, bool head,
                                                              bool ended) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  // An answer to HEAD may declare a Content-Length with no body behind it, and the parser would
  // wait for those bytes.
  parser.skip(head);
  // Beast limits the size of a body unless told otherwise.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (!parser.is_done()) {
    std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    // need_more only says that the message is not whole yet.
    if (ec && ec != http::error::need_more) break;
    if (used == bytes.size()) {
      // A body that runs to the end of the connection ends with the bytes.
      if (ended && parser.need_eof()) parser.put_eof(ec);
      break;
    }
    if (n == 0) break;
  }
  if (!parser.is_done()) return std::nullopt;
  // used stops at the end of this response: of two 40-byte responses in 80 bytes it is 40, where
  // the next one starts.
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

}  // namespace testkit
