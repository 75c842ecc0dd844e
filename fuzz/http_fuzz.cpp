// Feeds arbitrary bytes to one server connection running the service's real
// handler chain (request stages, router, routes) and checks that whatever
// comes back is a sequence of well-framed HTTP/1.1 responses. The process must
// never crash, hang or leak; the connection must always end.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cmd/api/api.hpp"
#include "internal/web/worker.hpp"

namespace {

struct Harness {
  Harness() {
    // The request log is not what is under test here.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    options.threads = 1;
    handler = app.mount();
    worker = std::make_unique<web::Worker>(options, handler);
  }
  web::ServerOptions options;
  application app;
  web::Handler handler;
  std::unique_ptr<web::Worker> worker;
};

void Drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Walks the responses: status line, fields, and a body framed by
// Content-Length or chunked encoding (or running to the end).
void CheckResponses(std::string_view out) {
  while (!out.empty()) {
    if (out.substr(0, 9) != "HTTP/1.1 ") std::abort();
    std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) std::abort();
    std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    if (status < 100 || status > 999) std::abort();
    std::size_t length = std::string_view::npos;
    bool chunked = false;
    for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
      std::size_t eol = head.find("\r\n", at);
      std::string_view line = head.substr(at, eol - at);
      if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
        std::abort();  // a field split by a stray line break
      }
      if (line.substr(0, 16) == "Content-Length: ") {
        length = std::strtoul(std::string(line.substr(16)).c_str(), nullptr, 10);
      }
      if (line == "Transfer-Encoding: chunked") chunked = true;
      at = eol + 2;
    }
    if (status < 200 || status == 204 || status == 304) continue;
    if (chunked) {
      for (;;) {
        std::size_t eol = out.find("\r\n");
        if (eol == std::string_view::npos) std::abort();
        std::size_t size = std::strtoul(std::string(out.substr(0, eol)).c_str(), nullptr, 16);
        out.remove_prefix(eol + 2);
        if (out.size() < size + 2) std::abort();
        out.remove_prefix(size + 2);
        if (size == 0) break;
      }
    } else if (length != std::string_view::npos) {
      // A response to HEAD carries the length without the body. The request
      // is not known here: a response that follows at once marks one.
      bool next_follows = out.substr(0, 9) == "HTTP/1.1 ";
      bool body_fits =
          length <= out.size() && (length == out.size() || out.substr(length, 9) == "HTTP/1.1 ");
      if (out.empty() || (next_follows && !body_fits)) continue;
      if (length > out.size()) std::abort();
      out.remove_prefix(length);
    } else {
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  int big = 4 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(pair[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::shutdown(pair[1], SHUT_WR);

  harness->worker->Adopt(pair[0], false, "127.0.0.1:1234");
  auto& ioc = harness->worker->Context();
  ioc.restart();
  std::string out;
  while (!ioc.stopped()) {
    ioc.poll();
    Drain(pair[1], out);
  }
  Drain(pair[1], out);
  ::close(pair[1]);
  CheckResponses(out);
  return 0;
}
