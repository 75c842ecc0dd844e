#include "tests/hostile/memory.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/hostile/probe.hpp"
#include "tests/hostile/sockets.hpp"
#include "tests/support/http_client.hpp"

namespace hostile {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Attack {
  std::string name;
  std::string start;   // sent once
  std::string repeat;  // then sent over and over, up to the byte limit
  std::string end;     // sent once after the repeats (if the server still reads)
  long repeat_bytes;   // 0: up to the byte limit
  int expect;          // the status the server must answer
};

struct Outcome {
  int status = 0;  // 0: no answer
  bool closed = false;
  long long sent = 0;
  double ms = 0;  // from the first byte to the answer (or the end)
  long rss_before = 0, rss_peak = 0;
};

// Sends the attack as fast as the server reads it, reading /proc while it
// goes, until the server answers or closes, the bytes run out, or 20 s pass.
Outcome Send(Service& service, const Attack& a, long long limit) {
  Outcome o;
  o.rss_before = o.rss_peak = service.RssKiB();
  int fd = ConnectLoopback(service.Port());
  if (fd < 0) return o;
  SetNonBlocking(fd);
  std::string block;
  while (block.size() < (1u << 16)) block += a.repeat;
  long long repeat_left = a.repeat_bytes > 0 ? a.repeat_bytes : limit;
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
      o.rss_peak = std::max(o.rss_peak, service.RssKiB());
      sampled = Clock::now();
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0) unread.append(buf, static_cast<std::size_t>(n));
      if (auto r = testkit::ParseResponse(unread, false, n <= 0)) {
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
  o.rss_peak = std::max(o.rss_peak, service.RssKiB());
  ResetClose(fd);
  return o;
}

std::string Mib(long long bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// A sanitizer build of the api (the tool is built alike) shadows what it
// holds and keeps what it frees in quarantine: its VmRSS says nothing about
// the budget or the allocator, and the checks on it are left out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The api's read timeout for a whole request.
constexpr auto kReadTimeout = 10s;

// One of many connections sending at once: its head, then fill bytes.
struct Stream {
  int fd = -1;
  std::string head;
  long long fill = 0;
  long long sent = 0;
  int status = 0;        // of the answer, 0: none yet
  bool closing = false;  // the answer said the connection ends
  bool closed = false;
  Clock::time_point opened, closed_at;
  std::string unread;

  long long Left() const { return static_cast<long long>(head.size()) + fill - sent; }
  // Sends no more once answered.
  bool Sending() const { return status == 0 && !closed && Left() > 0; }
};

// CPU time the api has used, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char text[1024];
  std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // Fields 14 and 15, utime and stime, counted after the command's ")".
  const char* p = std::strrchr(text, ')');
  long long utime = 0, stime = 0;
  if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld",
                                  &utime, &stime) != 2)
    return -1;
  return utime + stime;
}

// Sends every stream's bytes as fast as the api reads them, reading what it
// answers, until each stream has been closed, or has sent them all and then
// (unless until_answered) stayed unanswered while the api went idle, or until
// the deadline; samples the api's VmRSS into peak meanwhile.
void Pump(Service& service, std::vector<Stream>& streams, bool until_answered,
          Clock::time_point deadline, long& peak) {
  const std::string block(1 << 16, 'f');
  std::vector<pollfd> polls;
  std::vector<Stream*> active;
  auto sampled = Clock::now();
  auto last_event = Clock::now();
  // The api is idle once it used at most 20 ms of CPU in half a second:
  // what it was sent has all been read, held or refused.
  long long ticks = CpuTicks(service.Pid());
  auto ticks_at = Clock::now();
  bool idle = false;
  while (Clock::now() < deadline) {
    polls.clear();
    active.clear();
    bool waiting = false;  // for an answer or a close that should come
    for (auto& s : streams) {
      if (s.closed) continue;
      short events = POLLIN;
      if (s.Sending()) events |= POLLOUT;
      waiting = waiting || s.Sending() || s.closing || (until_answered && s.status == 0);
      polls.push_back({s.fd, events, 0});
      active.push_back(&s);
    }
    if (Clock::now() - ticks_at >= 500ms) {
      long long now_ticks = CpuTicks(service.Pid());
      idle = now_ticks - ticks <= 2;
      ticks = now_ticks;
      ticks_at = Clock::now();
    }
    if (active.empty() || (!waiting && idle && Clock::now() - last_event >= 500ms)) break;
    if (::poll(polls.data(), polls.size(), 10) > 0) {
      last_event = Clock::now();
      idle = false;
    }
    if (Clock::now() - sampled >= 5ms) {
      peak = std::max(peak, service.RssKiB());
      sampled = Clock::now();
    }
    for (std::size_t i = 0; i < active.size(); ++i) {
      Stream& s = *active[i];
      short revents = polls[i].revents;
      if (revents & (POLLIN | POLLERR | POLLHUP)) {
        char buf[4096];
        ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) s.unread.append(buf, static_cast<std::size_t>(n));
        if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
          if (auto r = testkit::ParseResponse(s.unread, false, n <= 0)) {
            s.status = r->first.result_int();
            s.closing = !r->first.keep_alive();
          }
          if (n <= 0) {
            s.closed = true;
            s.closed_at = Clock::now();
          }
        }
      }
      if ((revents & POLLOUT) && s.Sending()) {
        std::string_view out;
        auto head = static_cast<long long>(s.head.size());
        if (s.sent < head) {
          out = std::string_view(s.head).substr(static_cast<std::size_t>(s.sent));
        } else {
          out = std::string_view(block).substr(
              0, static_cast<std::size_t>(std::min<long long>(s.Left(), block.size())));
        }
        ssize_t n = ::send(s.fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) s.sent += n;
      }
    }
  }
  peak = std::max(peak, service.RssKiB());
}

std::vector<Stream> Open(Service& service, long count, const std::string& head, long long fill) {
  std::vector<Stream> streams(static_cast<std::size_t>(count));
  for (auto& s : streams) {
    s.fd = ConnectLoopback(service.Port());
    if (s.fd >= 0) SetNonBlocking(s.fd);
    s.closed = s.fd < 0;
    s.opened = Clock::now();
    s.head = head;
    s.fill = fill;
  }
  return streams;
}

// "n held, n refused with 503 and closed, ..." and whether every stream
// that ended was answered with want and closed, or was cut off without an
// answer by the read timeout (on a busy machine a phase can outlast it).
std::pair<std::string, bool> Outcomes(const std::vector<Stream>& streams, int want) {
  std::map<std::string, int> counts;
  bool as_wanted = true;
  for (const auto& s : streams) {
    bool held = s.status == 0 && !s.closed;
    bool timed_out = s.status == 0 && s.closed && s.closed_at - s.opened >= kReadTimeout;
    std::string what = held            ? "held"
                       : timed_out     ? "cut off by the read timeout"
                       : s.status == 0 ? "closed without an answer"
                                       : "refused with " + std::to_string(s.status) +
                                             (s.closed ? " and closed" : " left open");
    as_wanted = as_wanted && (held || timed_out || (s.status == want && s.closed));
    ++counts[what];
  }
  std::string text;
  for (const auto& [what, n] : counts) {
    if (!text.empty()) text += ", ";
    text += std::to_string(n) + " " + what;
  }
  return {text, as_wanted};
}

void CloseAll(std::vector<Stream>& streams) {
  for (auto& s : streams) {
    if (s.fd >= 0) ResetClose(s.fd);
    s.fd = -1;
  }
}

// Many connections at once against the request budget (see MemoryOptions).
void RunBudget(Service& service, const MemoryOptions& options, Report& report) {
  constexpr long long kMiB = 1 << 20;
  if (kSanitized) report.Figure("checks on the api's VmRSS", "left out in a sanitizer build");
  const long before = service.RssKiB();
  const std::size_t descriptors_before = service.OpenDescriptors();
  long peak = before;
  Prober prober(service.Port(), 20ms);

  // Holders: most of a 10 MiB body each, and then nothing.
  std::vector<Stream> holders =
      Open(service, options.holders,
           "POST /v1/health HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(10 * kMiB) +
               "\r\n\r\n",
           10 * kMiB - 64 * 1024);
  auto began = Clock::now();
  Pump(service, holders, false, began + 30s, peak);
  auto [held_bodies, bodies_ok] = Outcomes(holders, 503);
  report.Figure(
      "bodies: " + std::to_string(options.holders) + " connections, 10 MiB less 64 KiB each",
      held_bodies + "; api VmRSS peak +" + std::to_string(peak - before) + " KiB in " +
          FormatMs(Millis(Clock::now() - began)));

  // Heads: most of a 1 MiB head each, never ended, with the holders still
  // there.
  std::string head = "GET /v1/health HTTP/1.1\r\nHost: t\r\n";
  const std::string field = "X-Pad: " + std::string(8 * 1024, 'p') + "\r\n";
  while (head.size() + field.size() < static_cast<std::size_t>(kMiB - 4096)) head += field;
  std::vector<Stream> heads = Open(service, options.heads, head, 0);
  began = Clock::now();
  Pump(service, heads, false, began + 30s, peak);
  auto [held_heads, heads_ok] = Outcomes(heads, 431);
  prober.Stop();
  long growth = peak - before;
  report.Figure("heads: " + std::to_string(options.heads) + " connections, 1 MiB less 4 KiB each",
                held_heads + ", with the bodies still held; api VmRSS peak +" +
                    std::to_string(growth) + " KiB in " + FormatMs(Millis(Clock::now() - began)));
  Summary health = Summarise(prober.Latencies());
  report.Figure("health on fresh connections meanwhile",
                Describe(health) + ", " + std::to_string(prober.Failures()) + " unanswered");
  report.Check(bodies_ok, "bodies past the budget: expected 503 and a close, got " + held_bodies);
  report.Check(heads_ok, "heads past the budget: expected 431 and a close, got " + held_heads);
  report.Check(
      kSanitized || growth <= (options.budget_mib + 32) * 1024,
      "with bodies and heads held, the api's VmRSS grew by " + std::to_string(growth) + " KiB");
  report.Check(prober.Failures() == 0, "health requests went unanswered while bytes were held");

  // They leave: the memory goes back to the system.
  CloseAll(holders);
  CloseAll(heads);
  // The api learns that they left as it reads their resets, and gives back
  // what they held as it closes them; uploads sent before that would find
  // the budget still taken.
  report.Check(WaitFor([&] { return service.OpenDescriptors() <= descriptors_before; }, 10s),
               "10 s after they left, the api still held more descriptors than before");
  began = Clock::now();
  long after = service.RssKiB();
  while (!kSanitized && after > before + 32 * 1024 && Clock::now() - began < 10s) {
    std::this_thread::sleep_for(50ms);
    after = service.RssKiB();
  }
  report.Figure("after they left", "api VmRSS " + std::to_string(before) + " KiB before, " +
                                       std::to_string(after) + " KiB after " +
                                       FormatMs(Millis(Clock::now() - began)) + " (+" +
                                       std::to_string(after - before) + " KiB)");
  report.Check(
      kSanitized || after <= before + 32 * 1024,
      "the api kept " + std::to_string(after - before) + " KiB more than before the attack");

  // Uploads that fit the budget together are read to their end and
  // answered (405: the health route takes GET only).
  constexpr long long kUpload = 9 * kMiB;
  std::vector<Stream> uploads =
      Open(service, options.uploads,
           "POST /v1/health HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kUpload) +
               "\r\n\r\n",
           kUpload);
  began = Clock::now();
  long upload_peak = service.RssKiB();
  Pump(service, uploads, true, began + 30s, upload_peak);
  int answered = 0;
  std::string others;
  for (const auto& s : uploads) {
    if (s.status == 405 && s.Left() == 0) {
      ++answered;
    } else {
      others +=
          "; one " +
          (s.status == 0 ? std::string("unanswered") : "answered " + std::to_string(s.status)) +
          " with " + std::to_string(s.Left()) + " bytes unsent";
    }
  }
  report.Figure(std::to_string(options.uploads) + " concurrent 9 MiB uploads",
                std::to_string(answered) + " read whole and answered in " +
                    FormatMs(Millis(Clock::now() - began)) + others);
  report.Check(answered == options.uploads, "uploads that fit the budget were not all answered");
  CloseAll(uploads);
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
  for (int i = 0; i < 20; ++i) ProbeHealth(service.Port());
  long long limit = static_cast<long long>(options.megabytes) << 20;
  for (const auto& a : attacks) {
    Outcome o = Send(service, a, limit);
    long growth = o.rss_peak - o.rss_before;
    std::string answer = o.status != 0 ? std::to_string(o.status) + (o.closed ? ", closed" : "")
                         : o.closed    ? "closed without an answer"
                                       : "no answer";
    report.Figure(a.name, answer + " after " + Mib(o.sent) + " sent, in " + FormatMs(o.ms) +
                              "; api VmRSS " + std::to_string(o.rss_before) + " KiB before, peak " +
                              std::to_string(o.rss_peak) + " KiB (+" + std::to_string(growth) +
                              " KiB)");
    report.Check(o.status == a.expect && o.closed,
                 a.name + ": expected " + std::to_string(a.expect) + " and a close, got " + answer);
    report.Check(growth <= options.growth_kib,
                 a.name + ": the api's VmRSS grew by " + std::to_string(growth) + " KiB");
  }
  if (options.holders > 0 || options.heads > 0 || options.uploads > 0)
    RunBudget(service, options, report);
  report.Check(ProbeHealth(service.Port()).has_value(), "the service no longer answers /v1/health");
  report.Check(service.Alive(), "the service exited");
}

}  // namespace hostile
