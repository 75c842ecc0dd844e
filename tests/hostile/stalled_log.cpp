#include "tests/hostile/stalled_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/request_log.hpp"
#include "tests/hostile/service.hpp"
#include "tests/support/http_client.hpp"

namespace hostile {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads the api's standard output on a thread of its own, except while
// stopped.
class LogReader {
 public:
  explicit LogReader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~LogReader() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  void Stop() { stopped_ = true; }
  void Resume() { stopped_ = false; }
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::size_t Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Ended() const { return ended_; }

 private:
  void Run() {
    char buf[65536];
    while (!done_ && !ended_) {
      if (stopped_) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      std::lock_guard lock(mutex_);
      text_.append(buf, static_cast<std::size_t>(n));
      lines_ += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
    }
  }

  int fd_;
  std::atomic<bool> stopped_{false}, done_{false}, ended_{false};
  mutable std::mutex mutex_;
  std::string text_;
  std::size_t lines_ = 0;
  std::thread thread_;
};

std::string Request(const std::string& id) {
  return "GET /v1/health HTTP/1.1\r\nHost: stalled\r\nX-Request-Id: " + id + "\r\n\r\n";
}

}  // namespace

void RunStalledLog(const StalledLogOptions& o, Report& report) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  LogReader reader(fds[0]);
  Service service({.stdout_fd = fds[1], .env = {{"SHUTDOWN_GRACE", "60s"}}});
  ::close(fds[1]);  // the api holds the only writing end

  constexpr int kWarmUp = 100;
  testkit::Client idle = testkit::Client::Connect(service.Port());
  for (int i = 0; i < kWarmUp; ++i) {
    idle.Send(Request("warm-" + std::to_string(i)));
    if (!idle.ReadResponse(false, 5s))
      throw std::runtime_error("no answer before the reader stopped");
  }
  report.Check(WaitFor([&] { return reader.Lines() >= kWarmUp; }, 10s),
               "the warm-up requests were logged");
  long rss_before = service.RssKiB();

  // The reader stops; the clients go on sending one request after another.
  reader.Stop();
  std::atomic<bool> sending{true}, stalled{true};
  std::atomic<long> answered_stalled{0}, answered_total{0};
  std::mutex ids_mutex;
  std::vector<std::string> answered_ids;
  std::vector<std::thread> clients;
  for (int c = 0; c < o.clients; ++c) {
    clients.emplace_back([&, c] {
      testkit::Client conn = testkit::Client::Connect(service.Port());
      std::vector<std::string> mine;
      for (long i = 0; sending; ++i) {
        std::string id = "stall-" + std::to_string(c) + "-" + std::to_string(i);
        if (!conn.Send(Request(id))) break;
        // Waits as long as it takes: the answer comes once the log has room.
        std::optional<testkit::Response> r;
        for (auto until = Clock::now() + 60s; !r && Clock::now() < until;)
          r = conn.ReadResponse(false, 100ms);
        if (!r) break;
        (stalled ? answered_stalled : answered_total) += 1;
        mine.push_back(id);
        if (r->need_eof()) break;  // the drain closes after this answer
      }
      std::lock_guard lock(ids_mutex);
      answered_ids.insert(answered_ids.end(), mine.begin(), mine.end());
    });
  }
  long rss_max = rss_before;
  auto stall_end = Clock::now() + std::chrono::seconds(o.seconds);
  while (Clock::now() < stall_end) {
    rss_max = std::max(rss_max, service.RssKiB());
    std::this_thread::sleep_for(100ms);
  }
  long served_in_stall = answered_stalled;
  report.Figure("requests answered while the log reader was stopped (" + std::to_string(o.seconds) +
                    " s, " + std::to_string(o.clients) + " clients)",
                std::to_string(served_in_stall));
  report.Figure(
      "api VmRSS while the reader was stopped",
      std::to_string(rss_before) + " KiB before, at most " + std::to_string(rss_max) + " KiB");
  // The queue holds 4 MiB of lines, and as much again while a batch is
  // written; the rest is room for a sanitizer's shadow memory.
  report.Check(rss_max - rss_before < 64 * 1024, "memory stays bounded while the log is stalled");

  // Still stopped: the loops go on. SIGTERM starts the drain, which closes
  // the idle kept-alive connection at once.
  sending = false;
  ::kill(service.Pid(), SIGTERM);
  auto drain_start = Clock::now();
  bool closed = idle.WaitClosed(5s);
  report.Check(closed, "the drain closed an idle connection while the log reader was stopped");
  if (closed)
    report.Figure("idle connection closed by the drain, log reader stopped, after",
                  FormatMs(Millis(Clock::now() - drain_start)));
  report.Check(service.Alive(), "the api waits for its log before it ends");

  // The reader reads again: every answer comes, the process ends by the
  // signal, and each answered request has its one whole line.
  stalled = false;
  reader.Resume();
  for (auto& t : clients) t.join();
  auto status = service.Api().WaitExit(30s);
  report.Check(status == -SIGTERM, "the api ended by SIGTERM once its log was written");
  report.Check(WaitFor([&] { return reader.Ended(); }, 10s), "the request log reached its end");

  RequestLog log(reader.Text());
  auto bad = log.Malformed();
  report.Check(bad.empty(), "every request-log line is whole" +
                                (bad.empty() ? std::string() : ": " + bad.front()));
  std::size_t missing = 0, doubled = 0;
  for (const auto& id : answered_ids) {
    int n = log.CountId(id);
    missing += n == 0;
    doubled += n > 1;
  }
  report.Check(missing == 0 && doubled == 0, "each answered request logged once (missing " +
                                                 std::to_string(missing) + ", twice " +
                                                 std::to_string(doubled) + ")");
  report.Figure("request-log lines once the reader read again",
                std::to_string(log.Lines()) + " for " +
                    std::to_string(kWarmUp + answered_ids.size()) + " answered requests (" +
                    std::to_string(answered_total) + " answered after the reader resumed)");
}

}  // namespace hostile
