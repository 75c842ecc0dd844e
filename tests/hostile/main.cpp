// Hostile clients against the built api binary, on loopback, each bounded
// in time. Prints its figures as "name: value" lines and every failed check
// as a "FAIL:" line; exits 1 when a check failed.
//
//   api_hostile slow   [--clients 1000] [--byte-interval-ms 500] [--probe-interval-ms 20]
//   api_hostile idle   [--connections 10000] [--probes 200]
//   api_hostile exhaust [--api-open-files 256] [--hogs 600]
//   api_hostile inputs [--flood 10000] [--resets 300] [--mid-response 20] [--pipeline 5000]
//                      [--mutations 500] [--garbage 200] [--seed 7]
//   api_hostile fairness [--flooders 0 (one per event loop)] [--probes 1000] [--seconds 10]
//   api_hostile memory [--megabytes 100] [--growth-kib 16384] [--holders 64] [--heads 400]
//                      [--uploads 4] [--budget-mib 64]
//   api_hostile stalled-log [--seconds 10] [--clients 8]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>

#include "tests/hostile/exhaustion.hpp"
#include "tests/hostile/fairness.hpp"
#include "tests/hostile/hostile_inputs.hpp"
#include "tests/hostile/idle_connections.hpp"
#include "tests/hostile/memory.hpp"
#include "tests/hostile/report.hpp"
#include "tests/hostile/service.hpp"
#include "tests/hostile/slow_clients.hpp"
#include "tests/hostile/stalled_log.hpp"

namespace {

// Kept apart from 1, which means a check failed, so a calling script can tell a mistyped command
// from a bad result.
constexpr int kUsage = 2;

// Returns the exit code so that main can print the help and leave in one statement.
int Usage() {
  std::fprintf(stderr,
               "usage: api_hostile slow|idle|exhaust|inputs|fairness|memory|stalled-log [--option "
               "value]...\n"
               "  slow:   --clients --byte-interval-ms --probe-interval-ms\n"
               "  idle:   --connections --probes\n"
               "  exhaust: --api-open-files --hogs\n"
               "  inputs: --flood --resets --mid-response --pipeline --mutations --garbage "
               "--seed\n"
               "  fairness: --flooders --probes --seconds\n"
               "  memory: --megabytes --growth-kib --holders --heads --uploads --budget-mib\n"
               "  stalled-log: --seconds --clients\n");
  return kUsage;
}

}  // namespace

// Options are parsed into a map before the mode is looked at. Each mode then takes the names it
// knows, with its defaults as fallbacks, and whatever is left in the map is an unknown option that
// ends in the usage text.
int main(int argc, char** argv) {
  // After the program name and the mode, arguments must come in pairs. "slow --clients 10" gives
  // argc 4 and passes, while "slow --clients" gives 3 and is refused.
  if (argc < 2 || (argc - 2) % 2 != 0) return Usage();
  std::string mode = argv[1];
  std::map<std::string, long> opts;
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    char* end = nullptr;
    long value = std::strtol(argv[i + 1], &end, 10);
    // strtol stops at the first character it cannot use, so "10x" leaves end on the x and is
    // refused. Negative values are refused here for every option, which leaves the modes to check
    // only for zero or a higher minimum.
    if (name.rfind("--", 0) != 0 || *end != '\0' || value < 0) return Usage();
    // The key is stored without its two dashes, as take expects it. When an option is repeated,
    // the last value wins.
    opts[name.substr(2)] = value;
  }
  // Hands out a value once and removes it from the map. Every option of a mode must therefore be
  // taken before that mode tests opts.empty(), or a valid option would be rejected as unknown.
  auto take = [&](const char* name, long fallback) {
    auto it = opts.find(name);
    if (it == opts.end()) return fallback;
    long v = it->second;
    opts.erase(it);
    return v;
  };

  hostile::Report report;
  long before = 0;
  // Has to happen before any Service is created, because a child process inherits the limit in
  // force when it starts.
  long limit = hostile::RaiseOpenFileLimit(&before);
  report.Figure("open-file limit of the tool and the api it starts",
                std::to_string(limit) + " (soft limit was " + std::to_string(before) + ")");
  try {
    if (mode == "slow") {
      hostile::SlowClientsOptions o;
      o.clients = static_cast<int>(take("clients", o.clients));
      o.byte_interval =
          std::chrono::milliseconds(take("byte-interval-ms", o.byte_interval.count()));
      o.probe_interval =
          std::chrono::milliseconds(take("probe-interval-ms", o.probe_interval.count()));
      // Tested before the Service is constructed, so a bad command line does not start a server.
      // The other modes keep the same order.
      if (!opts.empty() || o.clients <= 0 || o.byte_interval.count() <= 0) return Usage();
      hostile::Service service;
      hostile::RunSlowClients(service, o, report);
    } else if (mode == "idle") {
      hostile::IdleConnectionsOptions o;
      o.connections = static_cast<int>(take("connections", o.connections));
      o.probes = static_cast<int>(take("probes", o.probes));
      // Zero is accepted for both options, and the run then goes ahead with no idle connections or
      // no probes.
      if (!opts.empty()) return Usage();
      hostile::Service service;
      hostile::RunIdleConnections(service, o, report);
    } else if (mode == "exhaust") {
      hostile::ExhaustionOptions o;
      o.api_open_files = take("api-open-files", o.api_open_files);
      o.hogs = static_cast<int>(take("hogs", o.hogs));
      // The limit goes to the Service constructor below, so values under 32 are turned away before
      // a server is started with them.
      if (!opts.empty() || o.api_open_files < 32) return Usage();
      hostile::Service service(o.api_open_files);
      hostile::RunExhaustion(service, o, report);
    } else if (mode == "inputs") {
      hostile::HostileInputsOptions o;
      o.flood = static_cast<int>(take("flood", o.flood));
      o.resets_mid_request = static_cast<int>(take("resets", o.resets_mid_request));
      o.resets_mid_response = static_cast<int>(take("mid-response", o.resets_mid_response));
      o.mid_response_pipeline = static_cast<int>(take("pipeline", o.mid_response_pipeline));
      o.mutations = static_cast<int>(take("mutations", o.mutations));
      o.garbage = static_cast<int>(take("garbage", o.garbage));
      o.seed = static_cast<unsigned>(take("seed", o.seed));
      // Only the pipeline length has a minimum here. The other counts may be zero.
      if (!opts.empty() || o.mid_response_pipeline < 200) return Usage();
      hostile::Service service;
      hostile::RunHostileInputs(service, o, report);
    } else if (mode == "fairness") {
      hostile::FairnessOptions o;
      o.flooders = static_cast<int>(take("flooders", o.flooders));
      o.probes = static_cast<int>(take("probes", o.probes));
      o.seconds = static_cast<int>(take("seconds", o.seconds));
      // Zero flooders is let through because it is the default and stands for one per event loop.
      if (!opts.empty() || o.probes <= 0 || o.seconds <= 0) return Usage();
      hostile::Service service;
      hostile::RunFairness(service, o, report);
    } else if (mode == "memory") {
      hostile::MemoryOptions o;
      o.megabytes = take("megabytes", o.megabytes);
      o.growth_kib = take("growth-kib", o.growth_kib);
      o.holders = take("holders", o.holders);
      o.heads = take("heads", o.heads);
      o.uploads = take("uploads", o.uploads);
      std::map<std::string, std::string> env;
      // The presence test must come before take, which erases the entry. Without the option the
      // environment variable is not set by this tool, and budget_mib keeps its default.
      if (opts.count("budget-mib")) {
        o.budget_mib = take("budget-mib", o.budget_mib);
        // The shift turns MiB into bytes: 64 becomes 67108864. The variable has to be in the map
        // before the Service is built from it.
        env["REQUEST_MEMORY_LIMIT"] = std::to_string(o.budget_mib << 20);
      }
      if (!opts.empty() || o.megabytes <= 0) return Usage();
      hostile::Service service({.env = env});
      hostile::RunMemory(service, o, report);
    } else if (mode == "stalled-log") {
      hostile::StalledLogOptions o;
      o.seconds = static_cast<int>(take("seconds", o.seconds));
      o.clients = static_cast<int>(take("clients", o.clients));
      if (!opts.empty() || o.seconds <= 0 || o.clients <= 0) return Usage();
      // Unlike the other modes, this one is given no Service, only its options and the report.
      hostile::RunStalledLog(o, report);
    } else {
      return Usage();
    }
  } catch (const std::exception& e) {
    // An exception, for example from starting the server, counts as a failed check. The result
    // line is still printed and the exit code is 1. The Service is local to its branch, so it has
    // already been destroyed when this runs.
    report.Check(false, e.what());
  }
  // Usage errors return earlier, so this line appears only when a mode was actually attempted.
  std::printf("result: %s\n", report.Ok() ? "ok" : "FAILED");
  return report.Ok() ? 0 : 1;
}
