/*
 * Holds more connections open than the api has descriptors for, then lets go and times how soon
 * health is answered again. The descriptor count, the health probe and the logged accept errors
 * are all taken while the connections are still held. Only after the release does the loop look
 * for recovery. Apart from the first probe, the checks come last, so a failing run still prints
 * its figures.
 */
#include "tests/hostile/exhaustion.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/probe.hpp"
#include "tests/hostile/sockets.hpp"

namespace hostile {

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Moves on by one byte after a match, so overlapping matches count: "aa" is found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}
}  // namespace

void RunExhaustion(Service& service, const ExhaustionOptions& options, Report& report) {
  report.Figure("api open-file limit", service.OpenFileLimit());
  report.Check(ProbeHealth(service.Port()).has_value(), "no answer before the descriptors ran out");

  // Connections beyond what the api can accept wait in the listen queue.
  std::vector<int> hogs;
  for (int i = 0; i < options.hogs; ++i) {
    int fd = ConnectLoopback(service.Port());
    if (fd >= 0) hogs.push_back(fd);
  }
  // Gives the api time to reach its limit and log failed accepts. The values read next describe
  // the starved state because nothing in hogs is closed yet.
  std::this_thread::sleep_for(1500ms);
  std::size_t fds = service.OpenDescriptors();
  auto starved = ProbeHealth(service.Port(), 1s);
  std::size_t retries =
      Count(service.Api().Stderr(), "http: Accept error: accept tcp: too many open files");

  for (int fd : hogs) ResetClose(fd);
  auto released = Clock::now();
  std::optional<double> back;
  // The deadline is tested before each try, so the last try may end after 10 s.
  while (!back && Clock::now() - released < 10s) {
    back = ProbeHealth(service.Port(), 1s);
    if (!back) std::this_thread::sleep_for(50ms);
  }
  auto recovered = Clock::now() - released;

  report.Figure("connections held",
                std::to_string(hogs.size()) + " of " + std::to_string(options.hogs) + " connected");
  report.Figure("api descriptors in use while starved", std::to_string(fds));
  report.Figure("health while starved", starved ? "answered in " + FormatMs(*starved)
                                                : std::string("not answered within 1 s"));
  report.Figure("accept retries logged while starved", std::to_string(retries));
  report.Figure("health answered again after the connections closed",
                back ? "after " + FormatMs(Millis(recovered)) : std::string("no"));

  report.Check(static_cast<int>(hogs.size()) == options.hogs, "could not hold every connection");
  // Without this, a run that never hit the limit would pass and show nothing.
  report.Check(retries > 0, "the api never ran out of descriptors; raise --hogs");
  report.Check(back.has_value(), "the api did not serve again after the connections closed");
  report.Check(service.Alive(), "the api exited");
  report.Check(service.Api().Stderr().find("panic") == std::string::npos,
               "the process log reports a failure");
}

}  // namespace hostile
