/*
 * Sends raw bytes over one loopback socket and cuts the byte stream that comes back into whole
 * responses. Read parses what is buffered first and calls Fill for more bytes only when no
 * complete response is there, so several pipelined answers can come out of a single receive. Bytes
 * before at_ are consumed, and ended_, once set, stays set for the life of the connection.
 */
#include "tests/hostile/http_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/hostile/sockets.hpp"

namespace hostile {

using Clock = std::chrono::steady_clock;

HttpConnection::HttpConnection(int port) : fd_(ConnectLoopback(port)) {}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::Send(std::string_view bytes) {
  return fd_ >= 0 && SendAll(fd_, bytes);
}

void HttpConnection::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool HttpConnection::Fill(Clock::time_point deadline) {
  if (fd_ < 0 || ended_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    // Drop what was read already once it is most of the buffer, so a long
    // pipeline of answers does not cost a copy per response.
    if (at_ > 0 && at_ * 2 >= buffer_.size()) {
      // With 12000 of 16384 bytes consumed, only the last 4384 are moved. The bytes moved never
      // outnumber those dropped.
      buffer_.erase(0, at_);
      at_ = 0;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<Response> HttpConnection::Read(std::chrono::milliseconds timeout, bool head) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Rebuilt on each pass, because Fill may shift or reallocate the buffer and leave an older
    // view dangling.
    std::string_view unread(buffer_.data() + at_, buffer_.size() - at_);
    if (!unread.empty()) {
      if (auto one = webtest::ParseResponse(unread, head, ended_)) {
        at_ += one->second;
        return std::move(one->first);
      }
    }
    // On a timeout at_ has not moved, so a partial response stays buffered and a later Read can
    // complete it.
    if (!Fill(deadline)) {
      // The stream may have ended just now, completing a body read to the end.
      if (ended_ && at_ < buffer_.size()) {
        unread = std::string_view(buffer_.data() + at_, buffer_.size() - at_);
        if (auto one = webtest::ParseResponse(unread, head, true)) {
          at_ += one->second;
          return std::move(one->first);
        }
      }
      return std::nullopt;
    }
  }
}

bool HttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  auto deadline = Clock::now() + timeout;
  while (!ended_) {
    // Emptying the buffer before each receive keeps memory bounded however much the server still
    // sends.
    buffer_.clear();
    at_ = 0;
    if (!Fill(deadline) && !ended_) return false;
  }
  return true;
}

}  // namespace hostile
