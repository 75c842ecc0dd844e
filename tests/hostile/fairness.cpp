/*
 * Measures how long fresh connections wait for an answer, first on a quiet server and then while
 * pipelined connections keep the api's event loops busy. Each flooder runs in its own thread and
 * writes to its own Flood, which the main thread reads after the join. A Prober makes the fresh
 * connections at a fixed interval meanwhile, and thread CPU times are sampled before and after.
 * The order matters: flooders connect first, probing stops before the flood does, and the sums are
 * made once all threads have ended.
 */
#include "tests/hostile/fairness.hpp"

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/probe.hpp"
#include "tests/hostile/sockets.hpp"
#include "tests/support/http_client.hpp"

namespace hostile {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The api runs one event loop per CPU of its affinity mask.
int EventLoops(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the mask cannot be read, one loop is assumed, so the default still gives one flooder.
  if (::sched_getaffinity(pid, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// CPU time (utime + stime, clock ticks) of each thread of pid.
std::map<std::string, long> ThreadTicks(pid_t pid) {
  // Keyed by thread id, so two snapshots can be subtracted; it stays empty when the directory
  // cannot be opened.
  std::map<std::string, long> ticks;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ticks;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A thread name may itself hold spaces and parentheses, so fields are counted from the last
    // ')'. In "7 (a b) S 1" the rest starts at "S", two characters after it.
    std::size_t end = stat.rfind(')');
    // A thread that ended after being listed leaves nothing to read and is skipped.
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    std::string f;
    long utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) stime = std::stol(f);
    }
    ticks[e->d_name] = utime + stime;
  }
  ::closedir(d);
  return ticks;
}

// Filled by one flooder without locking; the counters may be read only after its thread is joined.
// connected is set before that thread starts.
struct Flood {
  std::uint64_t answered = 0;
  std::uint64_t other = 0;  // answers other than 200 "Good"
  bool ended = false;       // the server closed the connection
  bool connected = false;
};

// Writes batches of pipelined health requests for as long as the server
// takes them and reads every answer, so the server always has requests
// waiting on this connection and never waits for its reader.
void RunFlooder(int fd, const std::atomic<bool>& stop, Flood& out) {
  SetNonBlocking(fd);
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += "GET /v1/health HTTP/1.1\r\nHost: flood\r\n\r\n";
  // A view into batch, moved forward by partial sends and set back to the whole when used up.
  // batch must not change from here on, or the view would dangle.
  std::string_view pending = batch;
  std::string unread, rest;
  std::vector<char> buf(1 << 16);
  while (!stop.load(std::memory_order_relaxed)) {
    // The 100 ms limit lets the loop notice stop even when the socket is neither readable nor
    // writable.
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      if (pending.empty()) pending = batch;
    }
    // Errors and hang-ups are sent through recv as well, since its result is what marks the flood
    // as ended.
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        out.ended = true;
        break;
      }
      if (n < 0) continue;
      unread.append(buf.data(), static_cast<std::size_t>(n));
      for (const auto& r : testkit::ParseResponses(unread, false, &rest, false)) {
        if (r.result_int() == 200 && r.body() == "Good")
          ++out.answered;
        else
          ++out.other;
      }
      // An answer cut off by the end of this read is kept and completed by the next one.
      unread.swap(rest);
    }
  }
}

std::string Rate(double per_second) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", per_second);
  return text;
}

}  // namespace

void RunFairness(Service& service, const FairnessOptions& options, Report& report) {
  int loops = EventLoops(service.Pid());
  int flooders = options.flooders > 0 ? options.flooders : loops;
  report.Figure("api event loops", std::to_string(loops));

  // Fresh connections on a quiet server, for comparison.
  std::vector<double> quiet;
  int quiet_failures = 0;
  for (int i = 0; i < 100; ++i) {
    if (auto ms = ProbeHealth(service.Port()))
      quiet.push_back(*ms);
    else
      ++quiet_failures;
  }
  report.Figure("fresh connections, no flood", Describe(Summarise(quiet)));

  // Connections go to the loops in turn, so consecutive ones land on
  // different loops: open every flooder before any probe.
  std::vector<int> fds;
  // A failed connect stays in the list as a negative value, so that fds and floods keep the same
  // indexes.
  for (int i = 0; i < flooders; ++i) fds.push_back(ConnectLoopback(service.Port()));
  // Sized once, before any thread starts: the threads hold references to the elements, which a
  // later resize would invalidate.
  std::vector<Flood> floods(static_cast<std::size_t>(flooders));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  auto ticks_before = ThreadTicks(service.Pid());
  for (int i = 0; i < flooders; ++i) {
    auto& f = floods[static_cast<std::size_t>(i)];
    f.connected = fds[static_cast<std::size_t>(i)] >= 0;
    if (f.connected)
      threads.emplace_back(RunFlooder, fds[static_cast<std::size_t>(i)], std::cref(stop),
                           std::ref(f));
  }
  // Let the floods fill their sockets before timing anything.
  std::this_thread::sleep_for(300ms);
  // The defaults give 10 * 1000 / 1000 = 10 ms between probes. The two lower bounds prevent a
  // division by zero and an interval of zero.
  auto interval = std::max<std::chrono::milliseconds>(
      1ms, std::chrono::milliseconds(options.seconds * 1000L / std::max(1, options.probes)));
  Prober prober(service.Port(), interval);
  // Counted from start, so the 300 ms of filling is part of the run's length.
  std::this_thread::sleep_until(start + std::chrono::seconds(options.seconds));
  // Probing ends and the ticks are read while the flooders still run; otherwise late probes would
  // meet a quiet server and flatter the latencies.
  prober.Stop();
  auto ticks_after = ThreadTicks(service.Pid());
  stop = true;
  for (auto& t : threads) t.join();
  double took = Millis(Clock::now() - start) / 1000;
  for (int fd : fds)
    if (fd >= 0) ResetClose(fd);

  std::uint64_t total = 0, other = 0;
  int ended = 0, failed_connect = 0;
  std::string each;
  for (const auto& f : floods) {
    total += f.answered;
    other += f.other;
    ended += f.ended;
    failed_connect += !f.connected;
    each += (each.empty() ? "" : ", ") + Rate(static_cast<double>(f.answered) / took);
  }
  // The busiest threads of the api: with one flooder per loop, each loop
  // should be among them.
  std::vector<double> busy;
  long hz = ::sysconf(_SC_CLK_TCK);
  for (const auto& [tid, after] : ticks_after) {
    auto it = ticks_before.find(tid);
    // A thread missing from the first snapshot started later, so all its ticks count. With 100
    // ticks a second, 250 ticks in 10 s are 2.5 s of CPU, shown as 25%.
    long used = after - (it == ticks_before.end() ? 0 : it->second);
    busy.push_back(100.0 * static_cast<double>(used) / static_cast<double>(hz) / took);
  }
  std::sort(busy.rbegin(), busy.rend());
  std::string busiest;
  // One more than the number of loops, so the first thread beyond them shows up for comparison.
  for (std::size_t i = 0; i < busy.size() && i < static_cast<std::size_t>(loops) + 1; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "%.0f%%", busy[i]);
    busiest += (busiest.empty() ? "" : ", ") + std::string(text);
  }

  Summary s = Summarise(prober.Latencies());
  report.Figure("flooders", std::to_string(flooders) + " pipelined connections for " + Rate(took) +
                                " s: " + Rate(static_cast<double>(total) / took) +
                                " requests/s answered in all (" + each + " each)");
  report.Figure("busiest api threads during the flood (CPU of one core)", busiest);
  report.Figure("fresh connections during the flood", Describe(s));
  report.Figure("fresh connections during the flood, failed", std::to_string(prober.Failures()));

  report.Check(quiet_failures == 0,
               std::to_string(quiet_failures) + " fresh requests failed before the flood");
  report.Check(failed_connect == 0, "a flooder could not connect");
  report.Check(prober.Failures() == 0, std::to_string(prober.Failures()) +
                                           " fresh requests were not answered 200 during "
                                           "the flood");
  report.Check(!prober.Latencies().empty(), "no fresh request was made during the flood");
  report.Check(other == 0,
               std::to_string(other) + " flooded requests were answered other than 200");
  report.Check(ended == 0, std::to_string(ended) + " flooders were closed by the server");
  // Checked one by one, because the total would hide a single flooder that got nothing.
  for (std::size_t i = 0; i < floods.size(); ++i)
    report.Check(floods[i].answered > 0, "flooder " + std::to_string(i) + " got no answer");
  report.Check(service.Alive(), "the service exited");
}

}  // namespace hostile
