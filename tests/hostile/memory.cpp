#include "tests/hostile/memory.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/hostile/probe.hpp"
#include "tests/hostile/sockets.hpp"
#include "tests/support/exchange.hpp"

namespace hostile {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Attack {
  std::string name;
  std::string start;   // sent once
  std::string repeat;  // then sent over and over, up to the byte limit
  std::string end;     // sent once after the repeats (if the server still reads)
  long repeatBytes;    // 0: up to the byte limit
  int expect;          // the status the server must answer
};

struct Outcome {
  int status = 0;  // 0: no answer
  bool closed = false;
  long long sent = 0;
  double ms = 0;  // from the first byte to the answer (or the end)
  long rssBefore = 0, rssPeak = 0;
};

// Sends the attack as fast as the server reads it, reading /proc while it
// goes, until the server answers or closes, the bytes run out, or 20 s pass.
Outcome Send(Service& service, const Attack& a, long long limit) {
  Outcome o;
  o.rssBefore = o.rssPeak = service.RssKiB();
  int fd = ConnectLoopback(service.port());
  if (fd < 0) return o;
  SetNonBlocking(fd);
  std::string block;
  while (block.size() < (1u << 16)) block += a.repeat;
  long long repeat_left = a.repeatBytes > 0 ? a.repeatBytes : limit;
  std::string_view pending = a.start;
  enum { kStart, kRepeat, kEnd, kDone } stage = kStart;
  std::string unread;
  auto began = Clock::now();
  auto sampled = began;
  auto give_up = began + 20s;
  while (Clock::now() < give_up) {
    if (pending.empty()) {
      if (stage == kStart || (stage == kRepeat && repeat_left > 0)) {
        stage = kRepeat;
        auto n = static_cast<std::size_t>(std::min<long long>(repeat_left, block.size()));
        pending = std::string_view(block).substr(0, n);
        repeat_left -= static_cast<long long>(n);
      } else if (stage == kRepeat) {
        stage = kEnd;
        pending = a.end;
      } else {
        stage = kDone;
      }
    }
    short events = POLLIN;
    if (!pending.empty()) events |= POLLOUT;
    pollfd p{fd, events, 0};
    ::poll(&p, 1, 10);
    if (Clock::now() - sampled >= 5ms) {
      o.rssPeak = std::max(o.rssPeak, service.RssKiB());
      sampled = Clock::now();
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0) unread.append(buf, static_cast<std::size_t>(n));
      if (auto r = webtest::ParseResponse(unread, false, n <= 0)) {
        o.status = r->first.result_int();
        break;
      }
      if (n <= 0) {
        o.closed = true;
        break;
      }
    }
    if ((p.revents & POLLOUT) && !pending.empty()) {
      ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
        o.sent += n;
      }
    }
  }
  o.ms = Millis(Clock::now() - began);
  // The connection must end after a refusal.
  if (o.status != 0 && !o.closed) {
    pollfd p{fd, POLLIN, 0};
    auto end = Clock::now() + 2s;
    while (!o.closed && Clock::now() < end && ::poll(&p, 1, 100) >= 0) {
      if (!(p.revents & (POLLIN | POLLERR | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      o.closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
  }
  o.rssPeak = std::max(o.rssPeak, service.RssKiB());
  ResetClose(fd);
  return o;
}

std::string Mib(long long bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

void RunMemory(Service& service, const MemoryOptions& options, Report& report) {
  const std::string post =
      "POST /v1/health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string fields;
  for (int i = 0; i < (1 << 18); ++i) fields += "a:\r\n";  // 1 MiB of empty fields
  const std::vector<Attack> attacks = {
      {"endless chunk-size line", post + "1;ext=", "e", "", 0, 400},
      {"endless trailer line", post + "1\r\nb\r\n0\r\nT: ", "t", "", 0, 431},
      {"endless small trailer fields", post + "1\r\nb\r\n0\r\n", "t: v\r\n", "", 0, 431},
      {"empty header fields (1 MiB), body never sent",
       "POST /v1/health HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n", fields, "\r\n",
       static_cast<long>(fields.size()), 431},
  };
  // Let the allocator settle before the first reading.
  for (int i = 0; i < 20; ++i) ProbeHealth(service.port());
  long long limit = static_cast<long long>(options.megabytes) << 20;
  for (const auto& a : attacks) {
    Outcome o = Send(service, a, limit);
    long growth = o.rssPeak - o.rssBefore;
    std::string answer = o.status != 0 ? std::to_string(o.status) + (o.closed ? ", closed" : "")
                         : o.closed    ? "closed without an answer"
                                       : "no answer";
    report.Figure(a.name, answer + " after " + Mib(o.sent) + " sent, in " + FormatMs(o.ms) +
                              "; api VmRSS " + std::to_string(o.rssBefore) + " KiB before, peak " +
                              std::to_string(o.rssPeak) + " KiB (+" + std::to_string(growth) +
                              " KiB)");
    report.Check(o.status == a.expect && o.closed,
                 a.name + ": expected " + std::to_string(a.expect) + " and a close, got " + answer);
    report.Check(growth <= options.growthKiB,
                 a.name + ": the api's VmRSS grew by " + std::to_string(growth) + " KiB");
  }
  report.Check(ProbeHealth(service.port()).has_value(), "the service no longer answers /v1/health");
  report.Check(service.Alive(), "the service exited");
}

}  // namespace hostile
