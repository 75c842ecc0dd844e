#pragma once

// What a hostile run prints: its figures as "name: value" lines, which
// scripts/reliability.sh collects, and every failed check as a "FAIL:" line;
// and the timing its checks share.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace hostile {

class Report {
 public:
  void Figure(const std::string& name, const std::string& value);
  // Records a failure when ok is false.
  void Check(bool ok, const std::string& what);
  bool Ok() const { return failures_ == 0; }

 private:
  int failures_ = 0;
};

// Latencies in milliseconds and their summary.
struct Summary {
  std::size_t count = 0;
  double p50 = 0, p99 = 0, max = 0;
};
Summary Summarise(std::vector<double> ms);
std::string Describe(const Summary& s);

double Millis(std::chrono::steady_clock::duration d);
std::string FormatMs(double ms);

// Whether pred became true within bound (checked every few milliseconds).
bool WaitFor(const std::function<bool()>& pred, std::chrono::steady_clock::duration bound);

}  // namespace hostile
