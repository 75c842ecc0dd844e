// What running a handler on a request task costs over calling it: taking a
// pooled task and switching to its stack and back, and, for a handler that
// waits, one suspension and resumption through the loop.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <optional>

#include "internal/task/task.hpp"

namespace {

struct Count final : task::Body {
  void Run() override { benchmark::DoNotOptimize(++runs); }
  void Done() override {}
  long runs = 0;
};

void DirectCall(benchmark::State& state) {
  Count body;
  task::Body& b = body;
  for (auto _ : state) b.Run();
}
BENCHMARK(DirectCall);

void TaskToItsEnd(benchmark::State& state) {
  boost::asio::io_context io;
  task::Pool pool(io);
  Count body;
  for (auto _ : state) benchmark::DoNotOptimize(pool.Run(body));
  pool.Stop();
}
BENCHMARK(TaskToItsEnd);

// Suspends once and is resumed by a completion on the loop.
struct WaitOnce final : task::Body {
  void Run() override {
    task::Task::Current()->Suspend([this](task::Task::Resumer r) { resumer.emplace(r); });
  }
  void Done() override { done = true; }
  std::optional<task::Task::Resumer> resumer;
  bool done = false;
};

void TaskThatWaitsOnce(benchmark::State& state) {
  boost::asio::io_context io;
  task::Pool pool(io);
  WaitOnce body;
  for (auto _ : state) {
    pool.Run(body);
    body.resumer->Now();
  }
  pool.Stop();
}
BENCHMARK(TaskThatWaitsOnce);

}  // namespace

BENCHMARK_MAIN();
