// The per-request pieces outside the stages: routing a request through the
// service's router shape, and writing and reading the duration text that
// every request-log line ends with.
#include <benchmark/benchmark.h>

#include <chrono>

#include "internal/env/duration.hpp"
#include "internal/web/router.hpp"

namespace {

// Throws the status and body away but keeps a real header map, so a handler's header calls still
// cost what they do. Write reports the full length, as a complete write would.
class NullWriter : public web::ResponseWriter {
 public:
  web::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  std::size_t Write(std::string_view data) override { return data.size(); }

 private:
  web::Headers headers_;
};

// The route lives in a router mounted under /v1, so a lookup passes through the mount before it
// reaches /health.
std::shared_ptr<web::Router> ServiceShapedRouter() {
  auto top = web::Router::New();
  auto v1 = web::Router::New();
  v1->Get("/health", [](web::ResponseWriter& w, const web::Request&) { w.Write("Good"); });
  top->Mount("/v1", v1);
  return top;
}

// Router, request and writer are built once, outside the timed loop, which leaves dispatch and the
// header reset as the measured work.
void Route(benchmark::State& state, const char* method, const char* path) {
  auto router = ServiceShapedRouter();
  web::RequestData data;
  data.method = method;
  data.target = path;
  data.path = path;
  web::Request request(data, "127.0.0.1:40000");
  NullWriter w;
  for (auto _ : state) {
    // One writer serves every iteration; without this, headers set by one answer would still be
    // there for the next.
    w.Header().Clear();
    router->ServeHTTP(w, request);
  }
}

void BM_RouteHealth(benchmark::State& state) {
  Route(state, "GET", "/v1/health");
}
void BM_RouteNotFound(benchmark::State& state) {
  Route(state, "GET", "/v1/nowhere");
}
// /health is registered for GET alone, so HEAD finds a known path with no handler for its method.
void BM_RouteNotAllowed(benchmark::State& state) {
  Route(state, "HEAD", "/v1/health");
}
BENCHMARK(BM_RouteHealth);
BENCHMARK(BM_RouteNotFound);
BENCHMARK(BM_RouteNotAllowed);

// The argument is in nanoseconds: 35'546 is 35.546 microseconds, and 5'405'000'000'000 is 5405
// seconds, or 1h30m5s.
void BM_FormatDuration(benchmark::State& state) {
  char out[env::kMaxDurationText];
  env::Duration d = std::chrono::nanoseconds(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(env::FormatDuration(d, out));
    // Makes the compiler assume memory is read here, so writes to out, which the loop never reads,
    // are not dropped.
    benchmark::ClobberMemory();
  }
}
// A typical request time, a millisecond figure, and hours.
BENCHMARK(BM_FormatDuration)->Arg(35'546)->Arg(12'345'678)->Arg(5'405'000'000'000);

// The input mixes three units and a fraction: 3600 + 1800 + 15.5 = 5415.5 seconds.
void BM_ParseDuration(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(env::ParseDuration("1h30m15.5s"));
}
BENCHMARK(BM_ParseDuration);

}  // namespace
