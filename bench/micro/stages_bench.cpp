// Cost of the request stages on the request path.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <stdexcept>

#include "internal/logs/line_writer.hpp"
#include "internal/stages/client_address.hpp"
#include "internal/stages/limit_request_time.hpp"
#include "internal/stages/log_request.hpp"
#include "internal/stages/recover_failures.hpp"
#include "internal/stages/request_id.hpp"

namespace {

class NoopWriter : public web::ResponseWriter {
 public:
  web::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  std::size_t Write(std::string_view data) override { return data.size(); }

 private:
  web::Headers headers_;
};

// The static is opened on the first call and then shared by every benchmark and thread that logs
// through it. Its initialization is thread-safe, which the two-thread run of BM_Chain needs.
logs::LineWriter& DevNull() {
  static logs::LineWriter log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return log;
}

web::RequestData HealthRequest() {
  web::RequestData data;
  data.method = "GET";
  data.target = "/v1/health";
  data.path = "/v1/health";
  data.host = "localhost:8080";
  data.headers.Add("User-Agent", "bench/1.0");
  data.headers.Add("Accept", "*/*");
  return data;
}

void Trivial(web::ResponseWriter& w, const web::Request&) {
  w.Write("Good");
}

// The outermost call runs first: a request meets the id stage, then address, log, recovery and
// time limit, and last inner. Logging therefore wraps recovery and everything below it, and runs
// inside the id and address stages.
web::Handler FullChain(web::Handler inner) {
  return stages::assignRequestID(stages::resolveClientAddress(
      stages::logRequestTo(DevNull())(stages::recoverFailures(stages::limitRequestTime(inner)))));
}

// The handler alone, for comparison.
void BM_Handler(benchmark::State& state) {
  web::RequestData data = HealthRequest();
  NoopWriter w;
  web::Handler h = Trivial;
  // The Request is built inside the timed loop here and in BM_Chain alike, so subtracting this
  // figure from that one leaves the cost of the stages.
  for (auto _ : state) h(w, web::Request(data, "127.0.0.1:40000"));
}
BENCHMARK(BM_Handler);

void BM_Chain(benchmark::State& state) {
  web::RequestData data = HealthRequest();
  // Headers are added before the loop, so the two arguments differ in what the stages do with
  // them, not in the cost of adding them.
  if (state.range(0) == 1) {
    data.headers.Add("X-Request-Id", "0f8fad5b-d9cb-469f-a165-70867728950e");
    data.headers.Add("X-Forwarded-For", "203.0.113.7, 10.0.0.1");
  }
  NoopWriter w;
  web::Handler h = FullChain(Trivial);
  for (auto _ : state) h(w, web::Request(data, "127.0.0.1:40000"));
}
// 0: generated id, no proxy headers; 1: given id and X-Forwarded-For.
BENCHMARK(BM_Chain)->Arg(0)->Arg(1);
// Each thread builds its own request, writer and chain; the log writer from DevNull is common to
// both, so contention on it shows up here.
BENCHMARK(BM_Chain)->Arg(0)->Threads(2);

// Builds the text only: each iteration starts an empty line, and nothing is handed to a
// LineWriter.
void BM_LogLine(benchmark::State& state) {
  web::RequestData data = HealthRequest();
  data.target = "/v1/health?probe=1";
  web::Request r(data, "127.0.0.1:40000");
  for (auto _ : state) {
    web::LogLine line;
    stages::AppendLogHead(line, r);
    // Sample figures: status 200, the 4 bytes of "Good", and 12.345 microseconds.
    stages::AppendLogTail(line, 200, 4, std::chrono::nanoseconds(12345));
    benchmark::DoNotOptimize(line.View().data());
  }
}
BENCHMARK(BM_LogLine);

void BM_LogLineEscaped(benchmark::State& state) {
  web::RequestData data = HealthRequest();
  // A tab, quotes, a backslash and a byte that is not valid UTF-8. Keep \xff last: a hex escape
  // takes in any hex digits that follow it.
  data.headers.Add("X-Request-Id", "id\twith \"quotes\" and \\ back\xff");
  web::Request r(data, "127.0.0.1:40000");
  for (auto _ : state) {
    web::LogLine line;
    stages::AppendLogHead(line, r);
    benchmark::DoNotOptimize(line.View().data());
  }
}
BENCHMARK(BM_LogLineEscaped);

// The buffer is per thread, so the two-thread run shares only what NextRequestID itself shares.
void BM_RequestID(benchmark::State& state) {
  char out[stages::kMaxGeneratedID];
  for (auto _ : state) benchmark::DoNotOptimize(stages::NextRequestID(out));
}
BENCHMARK(BM_RequestID);
BENCHMARK(BM_RequestID)->Threads(2);

// Every throw in the process now records its stack: the price per throw.
void BM_ThrowCatch(benchmark::State& state) {
  for (auto _ : state) {
    try {
      throw std::runtime_error("x");
    } catch (const std::exception& e) {
      // Catching by reference avoids a copy, so the loop times building, throwing, unwinding and
      // destroying one exception.
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_ThrowCatch);

}  // namespace
