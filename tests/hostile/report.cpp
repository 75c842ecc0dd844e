#include "tests/hostile/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace hostile {

void Report::Figure(const std::string& name, const std::string& value) {
  std::printf("%s: %s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

void Report::Check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures_;
  std::printf("FAIL: %s\n", what.c_str());
  std::fflush(stdout);
}

Summary Summarise(std::vector<double> ms) {
  Summary s;
  s.count = ms.size();
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  // Nearest rank: the smallest value with at least p of the values at or below it.
  auto rank = [&](double p) {
    auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(ms.size())));
    return ms[std::min(ms.size(), std::max<std::size_t>(i, 1)) - 1];
  };
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  s.max = ms.back();
  return s;
}

std::string Describe(const Summary& s) {
  return "p50 " + FormatMs(s.p50) + ", p99 " + FormatMs(s.p99) + ", max " + FormatMs(s.max) + " (" +
         std::to_string(s.count) + " requests)";
}

double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string FormatMs(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, ms < 10 ? "%.2f ms" : "%.1f ms", ms);
  return text;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::steady_clock::duration bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace hostile
