// What running a handler on a request task costs over calling it: taking a
// pooled task and switching to its stack and back, and, for a handler that
// waits, one suspension and resumption through the loop.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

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

// A loop with this many requests waiting at once, round after round, as a
// steady load keeps it: each round starts them all, then resumes them all.
// Reports the stacks mapped per task run (0 once the pool keeps enough).
void ManyWaitingAtOnce(benchmark::State& state) {
  boost::asio::io_context io;
  task::Pool pool(io);
  std::vector<WaitOnce> bodies(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (auto& body : bodies) pool.Run(body);
    for (auto& body : bodies) body.resumer->Now();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["stacks_mapped_per_task"] =
      static_cast<double>(pool.StacksMapped()) /
      static_cast<double>(state.iterations() * state.range(0));
  pool.Stop();
}
BENCHMARK(ManyWaitingAtOnce)->Arg(16)->Arg(64)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
