#pragma once

// The well-behaved client: GET /v1/health on a fresh connection, timed from
// connect to the last byte of the response.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hostile {

// Milliseconds for one answered health request; nullopt when it was not
// answered 200 "Good" within the timeout.
std::optional<double> ProbeHealth(int port,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Probes on a thread of its own, one request per interval, until Stop.
class Prober {
 public:
  Prober(int port, std::chrono::milliseconds interval);
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  void Stop();
  // Valid after Stop.
  const std::vector<double>& Latencies() const { return latencies_; }
  std::size_t Failures() const { return failures_; }

 private:
  void Run(int port, std::chrono::milliseconds interval);

  std::atomic<bool> stop_{false};
  std::vector<double> latencies_;
  std::size_t failures_ = 0;
  std::thread thread_;
};

}  // namespace hostile
