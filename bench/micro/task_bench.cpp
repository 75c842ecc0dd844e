// What running a handler on a request task costs over calling it: taking a
// pooled task and switching to its stack and back, and, for a handler that
// waits, one suspension and resumption through the loop. The second half
// runs the same bodies through boost::asio::spawn, with three stack
// allocators, to weigh our pool against it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fixedsize_stack.hpp>
#include <boost/context/pooled_fixedsize_stack.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "internal/task/task.hpp"

// Heap allocations of the whole process (operator new, malloc'ed stacks, a
// stack pool's growth), counted by replacing malloc with a counting
// forwarder to the C library's own. Sanitizers bring their own malloc.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TASK_BENCH_COUNTS_HEAP 1
namespace {
std::atomic<std::uint64_t> heap_allocations{0};
}  // namespace
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) noexcept {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  if (p == nullptr) heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
void free(void* p) noexcept {
  __libc_free(p);
}
}
#endif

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

// Our pool against boost::asio::spawn, run the same way: each start is made
// from a handler on the loop, as a request's is, and the loop then turns
// until every body has ended. Every variant gets stacks of the pool's size.
// A body either ends at once or waits once for a resumption posted to the
// loop (spawn: post(yield); ours: Resumer::Post). Counters per start: heap
// allocations, and stacks made (ours and protected_fixedsize_stack map one
// with a guard page, fixedsize_stack mallocs one, pooled_fixedsize_stack
// hands out one from pool blocks that show among the heap allocations, with
// no guard page).

std::uint64_t HeapAllocations() {
#if defined(TASK_BENCH_COUNTS_HEAP)
  return heap_allocations.load(std::memory_order_relaxed);
#else
  return 0;
#endif
}

enum class Kind { kEndsAtOnce, kWaitsOnce };

// The baseline without a fiber: the body called on the loop, its wait a
// posted continuation.
class OnTheLoop {
 public:
  explicit OnTheLoop(boost::asio::io_context& loop) : loop_(loop) {}
  void Start(Kind kind) {
    if (kind == Kind::kEndsAtOnce) {
      ++ended_;
    } else {
      boost::asio::post(loop_, [this] { ++ended_; });
    }
  }
  std::uint64_t Ended() const { return ended_; }
  std::uint64_t StacksMade() const { return 0; }
  void Stop() {}

 private:
  boost::asio::io_context& loop_;
  std::uint64_t ended_ = 0;
};

class OurTasks {
 public:
  explicit OurTasks(boost::asio::io_context& loop) : pool_(loop) {}
  void Start(Kind kind) {
    if (kind == Kind::kEndsAtOnce) {
      pool_.Run(ends_);
    } else {
      pool_.Run(waits_);
    }
  }
  std::uint64_t Ended() const { return ends_.ended + waits_.ended; }
  std::uint64_t StacksMade() const { return pool_.StacksMapped(); }
  void Stop() { pool_.Stop(); }

 private:
  struct EndsAtOnce final : task::Body {
    void Run() override { ++ended; }
    void Done() override {}
    std::uint64_t ended = 0;
  };
  struct WaitsOnce final : task::Body {
    void Run() override {
      task::Task::Current()->Suspend([](task::Task::Resumer r) { r.Post(); });
      ++ended;
    }
    void Done() override {}
    std::uint64_t ended = 0;
  };
  task::Pool pool_;
  EndsAtOnce ends_;
  WaitsOnce waits_;
};

// A stack allocator that counts the stacks it hands out.
template <class Stack>
class Counted {
 public:
  Counted(Stack stack, std::uint64_t* made) : stack_(std::move(stack)), made_(made) {}
  boost::context::stack_context allocate() {
    ++*made_;
    return stack_.allocate();
  }
  void deallocate(boost::context::stack_context& sc) noexcept { stack_.deallocate(sc); }

 private:
  Stack stack_;
  std::uint64_t* made_;
};

template <class Stack, bool kCountStacks>
class Spawned {
 public:
  explicit Spawned(boost::asio::io_context& loop)
      : executor_(loop.get_executor()), stack_(task::Pool::kStackSize) {}
  void Start(Kind kind) {
    Counted<Stack> stack(stack_, &stacks_made_);
    if (kind == Kind::kEndsAtOnce) {
      boost::asio::spawn(
          executor_, std::allocator_arg, std::move(stack), [this](auto) { ++ended_; },
          boost::asio::detached);
    } else {
      boost::asio::spawn(
          executor_, std::allocator_arg, std::move(stack),
          [this](auto yield) {
            boost::asio::post(yield);
            ++ended_;
          },
          boost::asio::detached);
    }
  }
  std::uint64_t Ended() const { return ended_; }
  std::uint64_t StacksMade() const { return kCountStacks ? stacks_made_ : 0; }
  void Stop() {}

 private:
  boost::asio::io_context::executor_type executor_;
  Stack stack_;
  std::uint64_t ended_ = 0;
  std::uint64_t stacks_made_ = 0;
};

using SpawnFixedsize = Spawned<boost::context::fixedsize_stack, true>;
using SpawnProtected = Spawned<boost::context::protected_fixedsize_stack, true>;
using SpawnPooled = Spawned<boost::context::pooled_fixedsize_stack, false>;

// Each iteration starts `at_once` bodies from one handler on the loop (so
// that waiting ones wait at the same time) and turns the loop until all
// have ended.
template <class Runner>
void Compare(benchmark::State& state, Kind kind, std::int64_t at_once) {
  boost::asio::io_context loop;
  auto work = boost::asio::make_work_guard(loop);
  // A server's loop always has its reactor (our pool's trim timer brings
  // it): every variant's loop polls it once a round.
  boost::asio::steady_timer reactor(loop);
  Runner runner(loop);
  auto round = [&] {
    boost::asio::post(loop, [&] {
      for (std::int64_t i = 0; i < at_once; ++i) runner.Start(kind);
    });
    loop.poll();
  };
  round();  // warm: first stacks, the loop's handler memory
  const std::uint64_t ended = runner.Ended();
  const std::uint64_t stacks = runner.StacksMade();
  const std::uint64_t heap = HeapAllocations();
  for (auto _ : state) round();
  const double starts = static_cast<double>(state.iterations() * at_once);
  state.counters["heap_allocs_per_start"] = static_cast<double>(HeapAllocations() - heap) / starts;
  state.counters["stacks_made_per_start"] =
      static_cast<double>(runner.StacksMade() - stacks) / starts;
  state.SetItemsProcessed(state.iterations() * at_once);
  if (runner.Ended() - ended != static_cast<std::uint64_t>(starts)) {
    state.SkipWithError("not every body ended within the round");
  }
  runner.Stop();
}

// n bodies started from one handler: 1 is a lone request on an idle loop,
// 64 and 1000 a loop with that many requests ready (and waiting) at once.
template <class Runner>
void EndAtOnce(benchmark::State& state) {
  Compare<Runner>(state, Kind::kEndsAtOnce, state.range(0));
}
template <class Runner>
void WaitOnce(benchmark::State& state) {
  Compare<Runner>(state, Kind::kWaitsOnce, state.range(0));
}

#define TASK_BENCH_COMPARE(Runner)                        \
  BENCHMARK_TEMPLATE(EndAtOnce, Runner)->Arg(1)->Arg(64); \
  BENCHMARK_TEMPLATE(WaitOnce, Runner)->Arg(1)->Arg(64)->Arg(1000)

TASK_BENCH_COMPARE(OnTheLoop);
TASK_BENCH_COMPARE(OurTasks);
TASK_BENCH_COMPARE(SpawnFixedsize);
TASK_BENCH_COMPARE(SpawnProtected);
TASK_BENCH_COMPARE(SpawnPooled);

}  // namespace

BENCHMARK_MAIN();
