#include "tests/hostile/probe.hpp"

#include "tests/hostile/report.hpp"
#include "tests/support/http_client.hpp"

namespace hostile {

using Clock = std::chrono::steady_clock;

std::optional<double> ProbeHealth(int port, std::chrono::milliseconds timeout) {
  auto start = Clock::now();
  testkit::Client c = testkit::Client::Connect(port);
  if (c.Fd() < 0 || !c.Send("GET /v1/health HTTP/1.1\r\nHost: probe\r\n\r\n")) return std::nullopt;
  auto r = c.ReadResponse(false, timeout);
  if (!r || r->result_int() != 200 || r->body() != "Good") return std::nullopt;
  return Millis(Clock::now() - start);
}

Prober::Prober(int port, std::chrono::milliseconds interval)
    : thread_([this, port, interval] { Run(port, interval); }) {}

Prober::~Prober() {
  Stop();
}

void Prober::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Prober::Run(int port, std::chrono::milliseconds interval) {
  auto next = Clock::now();
  while (!stop_) {
    if (auto ms = ProbeHealth(port))
      latencies_.push_back(*ms);
    else
      ++failures_;
    next += interval;
    auto now = Clock::now();
    if (next < now) next = now;  // a slow probe does not cause a burst
    std::this_thread::sleep_until(next);
  }
}

}  // namespace hostile
