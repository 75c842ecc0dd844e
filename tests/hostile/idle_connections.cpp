/*
 * Measures what a large set of idle keep-alive connections costs the server and checks that they
 * stay usable. The run warms the server up, takes baseline readings, opens the connections in
 * batches with one answered request each, then reads memory and descriptors again. While the
 * connections are held it sends fresh probes, looks for early closes and asks each connection for
 * a second answer. The checks come last, and the final one compares the request log with the
 * number of answers counted along the way.
 */
#include "tests/hostile/idle_connections.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/probe.hpp"
#include "tests/support/http_client.hpp"

namespace hostile {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Connections are opened, and their first requests sent, this many at a
// time, so the accept queue never overflows.
constexpr std::size_t kBatch = 500;
// The server closes connections idle this long; everything here must be
// done well within it.
constexpr auto kIdleTimeout = 60s;

// Round and index make each request id distinct within a run: connection 499 in round 1 sends
// idle-1-499.
std::string Request(std::size_t i, int round) {
  return "GET /v1/health HTTP/1.1\r\nHost: idle\r\nX-Request-Id: idle-" + std::to_string(round) +
         "-" + std::to_string(i) + "\r\n\r\n";
}

// Sends request round on every connection in [from, to), then reads every
// answer; returns how many were answered 200.
std::size_t RequestAll(std::vector<std::unique_ptr<testkit::Client>>& clients, std::size_t from,
                       std::size_t to, int round) {
  // All requests of the batch go out before the first answer is read, so the server has many in
  // hand at once rather than one at a time.
  for (std::size_t i = from; i < to; ++i) clients[i]->Send(Request(i, round));
  std::size_t ok = 0;
  for (std::size_t i = from; i < to; ++i) {
    // Each read has its own 10 second limit. A missing or non-200 answer just stays out of the
    // count, and the caller compares that count with the number it expected.
    auto r = clients[i]->ReadResponse(false, 10s);
    if (r && r->result_int() == 200) ++ok;
  }
  return ok;
}

// Pages of memory the kernel's TCP sockets hold, for the whole network
// namespace: both ends of every connection here, and anything else.
long KernelTcpPages() {
  std::ifstream in("/proc/net/sockstat");
  for (std::string line; std::getline(in, line);) {
    // The page count follows the word mem on the TCP line. The offset 5 is the length of " mem "
    // with both spaces, so a line ending in " mem 37" yields 37.
    std::size_t at = line.rfind(" mem ");
    if (line.rfind("TCP:", 0) == 0 && at != std::string::npos)
      return std::stol(line.substr(at + 5));
  }
  // Reached when the file cannot be opened or has no such line.
  return -1;
}

}  // namespace

void RunIdleConnections(Service& service, const IdleConnectionsOptions& options, Report& report) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  std::size_t n = static_cast<std::size_t>(options.connections);
  // This process needs one descriptor per connection and a few more.
  if (lim.rlim_cur != RLIM_INFINITY && n + 64 > lim.rlim_cur) {
    // A limit of 4096 with 10000 connections asked for gives 4032, leaving 64 descriptors for
    // everything else. The checks below use this reduced n, so a low limit shrinks the run instead
    // of failing it.
    n = lim.rlim_cur - 64;
    report.Figure("idle connections limited by this tool's open-file limit to", std::to_string(n));
  }
  report.Figure("api open-file limit", service.OpenFileLimit());

  // A few requests first, so the memory before counts a warmed-up server.
  std::size_t warm = 0;
  // Adds 1 for each probe that was answered. The total is checked further down and also counts
  // towards the expected log lines.
  for (int i = 0; i < 50; ++i) warm += ProbeHealth(service.Port()).has_value();
  std::this_thread::sleep_for(300ms);
  // These readings must come before the first client is opened, since the later ones are compared
  // with them.
  long rss_before = service.RssKiB();
  long tcp_before = KernelTcpPages();
  std::size_t fds_before = service.OpenDescriptors();

  auto start = Clock::now();
  std::vector<std::unique_ptr<testkit::Client>> clients;
  clients.reserve(n);
  std::size_t first_ok = 0;
  // With n at 1200 the ranges are 0 to 500, 500 to 1000 and 1000 to 1200. A batch is answered
  // before the next one connects.
  for (std::size_t from = 0; from < n; from += kBatch) {
    std::size_t to = std::min(n, from + kBatch);
    for (std::size_t i = from; i < to; ++i)
      clients.push_back(
          std::make_unique<testkit::Client>(testkit::Client::Connect(service.Port())));
    first_ok += RequestAll(clients, from, to, 1);
  }
  auto opened = Clock::now() - start;
  // A pause before the second set of readings, so they describe connections at rest rather than
  // the tail of the last batch.
  std::this_thread::sleep_for(1s);
  long rss_after = service.RssKiB();
  long tcp_after = KernelTcpPages();
  std::size_t fds_after = service.OpenDescriptors();

  std::vector<double> probes;
  for (int i = 0; i < options.probes; ++i) {
    // A failed probe adds no entry, so the size of the vector doubles as the number of answered
    // probes.
    if (auto ms = ProbeHealth(service.Port())) probes.push_back(*ms);
  }

  // None was closed meanwhile, and each still serves a request.
  std::size_t closed = 0;
  for (auto& c : clients) {
    pollfd p{c->Fd(), POLLIN | POLLRDHUP, 0};
    // The first answer has been read, so a quiet open connection has no event and poll with a zero
    // timeout returns 0. An end of stream or a reset makes it return at once. This has to run
    // before the second round puts new answers on the sockets.
    if (::poll(&p, 1, 0) != 0) ++closed;
  }
  std::size_t second_ok = 0;
  for (std::size_t from = 0; from < n; from += kBatch)
    second_ok += RequestAll(clients, from, std::min(n, from + kBatch), 2);
  auto held = Clock::now() - start;
  // Read while the clients still exist, so it shows the cost of connections that have served two
  // requests.
  long rss_end = service.RssKiB();
  clients.clear();

  long page_kib = ::sysconf(_SC_PAGESIZE) / 1024;
  // Growth of 80000 KiB over 10000 connections comes to 8.00 KiB each. The guard avoids dividing
  // by zero when no connections were asked for.
  double per_conn =
      n > 0 ? static_cast<double>(rss_after - rss_before) / static_cast<double>(n) : 0;
  char per_text[32];
  std::snprintf(per_text, sizeof per_text, "%.2f KiB", per_conn);
  Summary s = Summarise(probes);
  report.Figure("idle connections",
                std::to_string(n) + " opened and answered in " + FormatMs(Millis(opened)));
  report.Figure("api descriptors", std::to_string(fds_before) + " before, " +
                                       std::to_string(fds_after) + " with the idle connections");
  report.Figure("api VmRSS", std::to_string(rss_before) + " KiB before, " +
                                 std::to_string(rss_after) + " KiB with the idle connections, " +
                                 std::to_string(rss_end) + " KiB after their second requests");
  report.Figure("api memory per idle connection", per_text);
  report.Figure("kernel TCP memory, both ends, whole network namespace",
                std::to_string(tcp_before * page_kib) + " KiB before, " +
                    std::to_string(tcp_after * page_kib) + " KiB with the idle connections");
  report.Figure("health with idle connections held", Describe(s));
  report.Figure("idle connections closed by the server while held", std::to_string(closed));
  report.Figure("idle connections answering a second request",
                std::to_string(second_ok) + " of " + std::to_string(n));

  report.Check(warm == 50, "warm-up requests failed");
  report.Check(first_ok == n, std::to_string(n - first_ok) + " idle connections were not answered");
  report.Check(static_cast<int>(probes.size()) == options.probes,
               std::to_string(options.probes - static_cast<int>(probes.size())) +
                   " fresh requests failed with the idle connections held");
  report.Check(closed == 0, std::to_string(closed) + " idle connections were closed early");
  report.Check(second_ok == n,
               std::to_string(n - second_ok) + " idle connections failed their second request");
  // Past this limit the server may close idle connections by its own rule, and an early close
  // would no longer point to a problem.
  report.Check(held < kIdleTimeout, "the run outlasted the idle timeout, so it proves less");
  // Only answered requests are counted. A full default run expects 50 + 10000 + 200 + 10000 =
  // 20250 lines, and both a lost and a doubled line fail the check.
  std::size_t want = warm + first_ok + probes.size() + second_ok;
  std::size_t lines = service.SettledLogLines(want);
  report.Check(lines == want, "request log has " + std::to_string(lines) + " lines for " +
                                  std::to_string(want) + " answered requests");
}

}  // namespace hostile
