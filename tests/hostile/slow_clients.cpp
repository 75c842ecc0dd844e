/*
 * Opens many connections that trickle a request head without ever ending it, and measures how long
 * the server lets them live. One thread does this with epoll: each pass first takes in what the
 * server sent or closed, then sends the bytes that are due. A Prober makes health requests
 * meanwhile. When no client is left open, or the time is up, the records become figures and
 * checks, and the request log must have grown by the health requests alone.
 */
#include "tests/hostile/slow_clients.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/hostile/probe.hpp"
#include "tests/hostile/sockets.hpp"

namespace hostile {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The server's read timeout, and how much later than it a cut-off may come:
// its deadlines are swept a few times a second, on a shared, busy machine.
constexpr auto kReadTimeout = 10s;
constexpr auto kLateness = 5s;

// One slow connection. After the run, fd and open together tell its fate: fd below 0 means it
// never connected, open still true means it was never cut off, and otherwise lasted holds its
// lifetime.
struct Trickler {
  int fd = -1;
  Clock::time_point connected;
  Clock::time_point next_byte;
  std::size_t sent = 0;
  std::size_t received = 0;
  bool open = true;
  Clock::duration lasted{};
};

// A request head that stays incomplete however long it is trickled.
char ByteAt(std::size_t i) {
  // Past the 48 characters of kHead, 'a' only lengthens the X-Trickle value, so the empty line
  // that ends a head never comes. At one byte per 500 ms, 10 s sends about 20 bytes, which is
  // still inside the request line.
  static const std::string kHead = "GET /v1/health HTTP/1.1\r\nHost: slow\r\nX-Trickle: ";
  return i < kHead.size() ? kHead[i] : 'a';
}

}  // namespace

void RunSlowClients(Service& service, const SlowClientsOptions& options, Report& report) {
  const int n = options.clients;
  std::vector<Trickler> clients(static_cast<std::size_t>(n));
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int connected = 0;
  for (int i = 0; i < n; ++i) {
    Trickler& c = clients[static_cast<std::size_t>(i)];
    c.fd = ConnectLoopback(service.Port());
    c.connected = Clock::now();
    if (c.fd < 0) {
      c.open = false;
      continue;
    }
    ++connected;
    // The single loop serves all clients: a blocking recv or send on one would hold up the rest.
    SetNonBlocking(c.fd);
    // Spread the bytes evenly over the interval rather than in bursts.
    c.next_byte = c.connected + options.byte_interval * i / n;
    epoll_event ev{};
    // No EPOLLOUT: the clock decides when to send, not room in the socket buffer.
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  report.Check(connected == n, "only " + std::to_string(connected) + " of " + std::to_string(n) +
                                   " slow clients connected");
  // Taken before the prober starts, so that its requests are not part of the baseline.
  std::size_t lines_before = service.LogLines();
  Prober prober(service.Port(), options.probe_interval);

  // Counted from the last connect: 10 s + 5 s, so clients connected earlier get slightly more than
  // 15 s.
  auto end = Clock::now() + kReadTimeout + kLateness;
  int open = connected;
  auto close_client = [&](Trickler& c, Clock::time_point now) {
    c.open = false;
    c.lasted = now - c.connected;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    --open;
  };
  std::vector<epoll_event> events(256);
  while (open > 0 && Clock::now() < end) {
    // The 5 ms limit lets due bytes go out when no socket has news. Events beyond the 256 that fit
    // are reported by the next call, since the registration is level-triggered.
    int got = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 5);
    auto now = Clock::now();
    for (int e = 0; e < got; ++e) {
      Trickler& c = clients[events[static_cast<std::size_t>(e)].data.u32];
      if (!c.open) continue;
      char buf[4096];
      ssize_t r;
      while ((r = ::recv(c.fd, buf, sizeof buf, 0)) > 0) c.received += static_cast<std::size_t>(r);
      // 0 is an orderly close. Below 0, EAGAIN only means that the socket is drained, while
      // another error such as a reset also counts as a cut-off.
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_client(c, now);
      }
    }
    for (auto& c : clients) {
      if (!c.open || now < c.next_byte) continue;
      char b = ByteAt(c.sent);
      // Without MSG_NOSIGNAL, a send to a connection the server has closed could end this tool by
      // SIGPIPE.
      if (::send(c.fd, &b, 1, MSG_NOSIGNAL) == 1) {
        ++c.sent;
        // Moves on from the planned time, not from now, so a late pass does not lower the rate. A
        // send that would block leaves next_byte alone and is tried again on the next pass.
        c.next_byte += options.byte_interval;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close_client(c, now);
      }
    }
  }
  prober.Stop();
  ::close(ep);

  std::vector<double> lasted;
  std::size_t answered = 0, bytes_sent = 0;
  for (auto& c : clients) {
    if (c.fd < 0) continue;
    if (c.open) {
      ::close(c.fd);
      // Left out of lasted, so the check below counts it as never cut off.
      continue;
    }
    lasted.push_back(Millis(c.lasted));
    bytes_sent += c.sent;
    if (c.received > 0) ++answered;
  }
  Summary cut = Summarise(lasted);
  Summary probes = Summarise(prober.Latencies());
  report.Figure("slow clients", std::to_string(n) + ", one byte every " +
                                    std::to_string(options.byte_interval.count()) + " ms");
  report.Figure("slow clients cut off", std::to_string(lasted.size()) + " of " + std::to_string(n));
  report.Figure("slow client cut off after",
                "min " +
                    FormatMs(lasted.empty() ? 0 : *std::min_element(lasted.begin(), lasted.end())) +
                    ", median " + FormatMs(cut.p50) + ", max " + FormatMs(cut.max));
  report.Figure("slow client bytes sent before the cut-off",
                std::to_string(lasted.empty() ? 0 : bytes_sent / lasted.size()) + " on average");
  report.Figure("health under slow clients", Describe(probes));
  report.Figure("health failures under slow clients", std::to_string(prober.Failures()));

  // Measured against n, so a client that failed to connect is missing here too.
  report.Check(
      static_cast<int>(lasted.size()) == n,
      std::to_string(n - static_cast<int>(lasted.size())) + " slow clients were never cut off");
  // The 100 ms is tolerance: the shortest life may be 9900 ms.
  report.Check(lasted.empty() ||
                   *std::min_element(lasted.begin(), lasted.end()) >= Millis(kReadTimeout) - 100,
               "a slow client was cut off before the read timeout");
  report.Check(cut.max <= Millis(kReadTimeout + kLateness),
               "a slow client outlived its read timeout");
  report.Check(answered == 0, std::to_string(answered) + " slow clients got a response");
  report.Check(prober.Failures() == 0,
               std::to_string(prober.Failures()) + " health requests failed under slow clients");
  report.Check(!prober.Latencies().empty(), "no health request was made");
  // Only the health requests reached the handler: one log line each.
  std::size_t want = lines_before + prober.Latencies().size();
  // With 3 lines before and 400 latencies, want is 403; a line logged for a cut-off client would
  // make it more.
  std::size_t lines = service.SettledLogLines(want);
  report.Check(lines == want, "request log has " + std::to_string(lines - lines_before) +
                                  " lines for " + std::to_string(prober.Latencies().size()) +
                                  " answered requests");
}

}  // namespace hostile
