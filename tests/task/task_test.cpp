#include "internal/task/task.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/context/context.hpp"
#include "internal/errors/error.hpp"
#include "internal/task/fd_waiter.hpp"
#include "internal/task/limits.hpp"
#include "internal/task/offload.hpp"
#include "internal/task/wait.hpp"

namespace {

using namespace std::chrono_literals;
using task::Clock;

// A body made of a function, recording when it ended.
struct Fn final : task::Body {
  explicit Fn(std::function<void()> f) : run(std::move(f)) {}
  void Run() override {
    run();
    ran_to_end = true;
  }
  void Done() override { done_later = true; }
  std::function<void()> run;
  bool ran_to_end = false;
  bool done_later = false;
};

struct Loop {
  explicit Loop(task::PoolOptions options = {}) : pool(io, options) {}
  boost::asio::io_context io;
  task::Pool pool;
  ~Loop() { pool.Stop(); }
  // Runs the loop until pred holds or a second passes.
  bool RunUntil(const std::function<bool()>& pred) {
    auto until = Clock::now() + 1s;
    while (!pred() && Clock::now() < until) {
      io.restart();
      io.run_for(5ms);
    }
    return pred();
  }
};

TEST(Task, AWaitingTaskLeavesTheLoopToOthers) {
  Loop loop;
  std::vector<std::string> order;
  Fn slow([&] {
    order.push_back("slow starts");
    EXPECT_TRUE(task::SleepUntil(Clock::now() + 20ms));
    order.push_back("slow ends");
  });
  Fn quick([&] { order.push_back("quick"); });
  EXPECT_EQ(loop.pool.Run(slow), task::Started::kWaiting);  // waits
  EXPECT_EQ(loop.pool.Run(quick), task::Started::kEnded);   // runs to its end at once
  EXPECT_FALSE(quick.done_later);
  ASSERT_TRUE(loop.RunUntil([&] { return slow.done_later; }));
  EXPECT_EQ(order, (std::vector<std::string>{"slow starts", "quick", "slow ends"}));
  EXPECT_EQ(loop.pool.Active(), 0u);
}

TEST(Task, WaitsForADescriptorOrItsTime) {
  Loop loop;
  int pipe_fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pipe_fds), 0);
  int ready = -2, timed_out = -2;
  Fn reader([&] {
    timed_out = task::WaitFd(pipe_fds[0], POLLIN, Clock::now() + 10ms);
    ready = task::WaitFd(pipe_fds[0], POLLIN, Clock::now() + 5s);
  });
  EXPECT_EQ(loop.pool.Run(reader), task::Started::kWaiting);
  ASSERT_TRUE(loop.RunUntil([&] { return timed_out != -2; }));
  EXPECT_EQ(timed_out, 0);
  std::thread writer([&] { ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1); });
  ASSERT_TRUE(loop.RunUntil([&] { return reader.done_later; }));
  writer.join();
  EXPECT_EQ(ready, POLLIN);
  // The descriptor is still the caller's.
  char c;
  EXPECT_EQ(::read(pipe_fds[0], &c, 1), 1);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(Task, ASignalFromAnotherThreadResumesTheTask) {
  Loop loop;
  std::mutex mu;
  task::Signal signal, never;
  bool got = false, got_never = true;
  Fn waiter([&] {
    std::unique_lock lock(mu);
    got_never = never.WaitUntil(lock, Clock::now() + 10ms);
    got = signal.WaitUntil(lock, Clock::now() + 5s);
  });
  EXPECT_EQ(loop.pool.Run(waiter), task::Started::kWaiting);
  std::thread notifier([&] {
    std::this_thread::sleep_for(30ms);
    std::lock_guard lock(mu);
    signal.Notify();
  });
  ASSERT_TRUE(loop.RunUntil([&] { return waiter.done_later; }));
  notifier.join();
  EXPECT_FALSE(got_never);
  EXPECT_TRUE(got);
}

TEST(Task, OffloadedWorkRunsElsewhereAndCarriesItsFailure) {
  Loop loop;
  task::Offload offload(1, 4);
  std::thread::id ran_on;
  bool rethrown = false;
  int niceness = 0;
  Fn body([&] {
    EXPECT_FALSE(offload.Run(context::Context::Background(), [&] {
      ran_on = std::this_thread::get_id();
      niceness = ::getpriority(PRIO_PROCESS, ::gettid());
    }));
    try {
      (void)offload.Run(context::Context::Background(), [] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
  });
  EXPECT_EQ(loop.pool.Run(body), task::Started::kWaiting);
  ASSERT_TRUE(loop.RunUntil([&] { return body.done_later; }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // It yields the cores to the loops: ten steps below them whatever
  // niceness the service was started with, as far as 19 allows (a service
  // already at 19 leaves nothing lower).
  EXPECT_EQ(niceness, std::min(::getpriority(PRIO_PROCESS, ::gettid()) + 10, 19));
  EXPECT_TRUE(rethrown);
  // Outside a task it runs in place.
  EXPECT_FALSE(
      offload.Run(context::Context::Background(), [&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// The offload queue is bounded and skips work nobody waits for any more:
// one thread, room for one call waiting for it.
TEST(Task, OffloadRefusesPastItsQueueAndSkipsEndedWork) {
  Loop loop;
  task::Offload offload(1, 1);
  std::atomic<bool> started{false}, release{false};
  bool skipped_ran = false, late_ran = false;
  errors::Error busy_err, skipped_err, full_err, late_err, ended_err;
  context::WithCancel gone(context::Context::Background());
  Fn busy([&] {
    busy_err = offload.Run(context::Context::Background(), [&] {
      started = true;
      while (!release) std::this_thread::yield();
    });
  });
  Fn skipped([&] { skipped_err = offload.Run(gone, [&] { skipped_ran = true; }); });
  Fn refused([&] { full_err = offload.Run(context::Context::Background(), [] {}); });
  EXPECT_EQ(loop.pool.Run(busy), task::Started::kWaiting);
  ASSERT_TRUE(loop.RunUntil([&] { return started.load(); }));
  EXPECT_EQ(loop.pool.Run(skipped), task::Started::kWaiting);  // waits in the queue
  EXPECT_EQ(loop.pool.Run(refused), task::Started::kEnded);    // refused at once, without waiting
  EXPECT_EQ(full_err.Message(), "offload queue full: 1 call already waits for a thread");
  EXPECT_EQ(full_err.Code(), errors::Errc::kOffloadQueueFull);
  gone.Cancel();  // its caller gives up before its turn comes
  release = true;
  ASSERT_TRUE(loop.RunUntil([&] { return busy.done_later && skipped.done_later; }));
  EXPECT_FALSE(busy_err) << busy_err.Message();
  EXPECT_EQ(skipped_err.Message(), "context canceled");
  EXPECT_EQ(skipped_err.Code(), errors::Errc::kCanceled);
  EXPECT_FALSE(skipped_ran);
  // Room again; and a context already ended is not queued at all.
  Fn late([&] {
    late_err = offload.Run(context::Context::Background(), [&] { late_ran = true; });
    ended_err = offload.Run(gone, [&] { late_ran = false; });
  });
  EXPECT_EQ(loop.pool.Run(late), task::Started::kWaiting);
  ASSERT_TRUE(loop.RunUntil([&] { return late.done_later; }));
  EXPECT_FALSE(late_err) << late_err.Message();
  EXPECT_TRUE(late_ran);
  EXPECT_EQ(ended_err.Message(), "context canceled");
  // Outside a task the context is checked too.
  bool in_place = false;
  EXPECT_EQ(offload.Run(gone, [&] { in_place = true; }).Message(), "context canceled");
  EXPECT_FALSE(in_place);
}

TEST(Task, StopEndsWaitsAtOnce) {
  Loop loop;
  bool slept = true, second = true;
  Fn sleeper([&] {
    slept = task::SleepUntil(Clock::now() + 1h);
    second = task::SleepUntil(Clock::now() + 1h);  // fails at once too
  });
  EXPECT_EQ(loop.pool.Run(sleeper), task::Started::kWaiting);
  loop.pool.Stop();
  EXPECT_TRUE(sleeper.ran_to_end);
  EXPECT_TRUE(sleeper.done_later);
  EXPECT_FALSE(slept);
  EXPECT_FALSE(second);
  EXPECT_EQ(loop.pool.Active(), 0u);
}

// A task started while the pool stops (here by a handler Stop runs while
// it waits for an uninterruptible task) gets no wait at all: each fails at
// once and marks the task interrupted, so that code looping on a condition
// under its own lock (the database pool's queue) gives up rather than spin
// to its deadline holding the lock.
TEST(Task, WaitsOfATaskStartedDuringStopFailAtOnce) {
  Loop loop;
  std::mutex mu;
  task::Signal never;
  bool signalled = true, interrupted_after_signal = false, slept = true;
  int fd_seen = 0;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Fn late([&] {
    std::unique_lock lock(mu);
    signalled = never.WaitUntil(lock, Clock::now() + 1h);
    interrupted_after_signal = task::Interrupted();
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    slept = task::SleepUntil(Clock::now() + 1h);
    fd_seen = task::WaitFd(pipe_fds[0], POLLIN, Clock::now() + 1h);
  });
  std::optional<task::Task::Resumer> held;
  Fn uninterruptible([&] {
    task::Task::Current()->SuspendUninterrupted([&](task::Task::Resumer r) { held = r; });
  });
  EXPECT_EQ(loop.pool.Run(uninterruptible), task::Started::kWaiting);
  boost::asio::post(loop.io, [&] { EXPECT_EQ(loop.pool.Run(late), task::Started::kEnded); });
  boost::asio::post(loop.io, [&] { held->Now(); });
  loop.pool.Stop();
  EXPECT_TRUE(late.ran_to_end);
  EXPECT_FALSE(signalled);
  EXPECT_TRUE(interrupted_after_signal);
  EXPECT_FALSE(slept);
  EXPECT_EQ(fd_seen, -1);
  EXPECT_TRUE(uninterruptible.done_later);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// Stop lets a task waiting on the offload threads finish, and meanwhile
// sleeps in the loop until the thread's wake-up arrives rather than turning
// an empty loop over and over: the stopping thread's CPU time stays far
// below the time it waited.
TEST(Task, StopWaitsForAnOffloadedTaskWithoutSpinning) {
  Loop loop;
  task::Offload offload(1, 1);
  std::atomic<bool> started{false};
  errors::Error err;
  bool slept = true;
  Fn body([&] {
    err = offload.Run(context::Context::Background(), [&] {
      started = true;
      std::this_thread::sleep_for(300ms);
    });
    slept = task::SleepUntil(Clock::now() + 1h);  // the pool stops: fails at once
  });
  EXPECT_EQ(loop.pool.Run(body), task::Started::kWaiting);
  ASSERT_TRUE(loop.RunUntil([&] { return started.load(); }));
  auto cpu_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto wall_before = Clock::now();
  auto cpu_before = cpu_now();
  loop.pool.Stop();
  auto cpu = cpu_now() - cpu_before;
  auto wall = Clock::now() - wall_before;
  EXPECT_TRUE(body.done_later);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(slept);
  EXPECT_EQ(loop.pool.Active(), 0u);
  EXPECT_GT(wall, 100ms);  // it did wait for the offloaded work
  EXPECT_LT(cpu * 3, wall) << "CPU " << std::chrono::duration<double, std::milli>(cpu).count()
                           << " ms in a stop of "
                           << std::chrono::duration<double, std::milli>(wall).count() << " ms";
}

// The exceptions being handled and the count of those in flight are kept
// per thread by the C++ runtime, and every task of a loop shares its
// thread: each task has its own, so that one that waits inside a catch
// block, or in a destructor run while an exception unwinds its stack, finds
// its own exception on resuming, and other tasks and the loop see none of it.
TEST(Task, EachTaskHasItsOwnExceptionState) {
  Loop loop;
  std::vector<task::Task::Resumer> parked;
  auto park = [&] {
    task::Task::Current()->Suspend([&](task::Task::Resumer r) { parked.push_back(r); });
  };
  struct Seen {
    std::string rethrown;        // what `throw;` in the waiting catch block threw
    std::string caught;          // what the catch after an unwinding wait got
    int uncaught_before = -1;    // std::uncaught_exceptions() before a wait ...
    int uncaught_after = -1;     // ... and after it
    bool current_after = false;  // whether std::current_exception() held one
  };
  auto waits_in_catch = [&](const std::string& name, Seen& seen) {
    return std::make_unique<Fn>([&park, &seen, name] {
      try {
        throw std::runtime_error(name);
      } catch (const std::runtime_error&) {
        seen.uncaught_before = std::uncaught_exceptions();
        park();
        seen.uncaught_after = std::uncaught_exceptions();
        try {
          throw;
        } catch (const std::runtime_error& e) {
          seen.rethrown = e.what();
        }
      }
    });
  };
  struct WaitsInDestructor {
    std::function<void()>& park;
    Seen& seen;
    ~WaitsInDestructor() {
      seen.uncaught_before = std::uncaught_exceptions();
      park();
      seen.uncaught_after = std::uncaught_exceptions();
      seen.current_after = std::current_exception() != nullptr;
    }
  };
  std::function<void()> park_fn = park;
  auto waits_unwinding = [&](const std::string& name, Seen& seen) {
    return std::make_unique<Fn>([&park_fn, &seen, name] {
      try {
        WaitsInDestructor waits{park_fn, seen};
        throw std::runtime_error(name);
      } catch (const std::runtime_error& e) {
        seen.caught = e.what();
      }
    });
  };
  Seen a, b, c, d;
  std::vector<std::unique_ptr<Fn>> bodies;
  bodies.push_back(waits_in_catch("a", a));
  bodies.push_back(waits_in_catch("b", b));
  bodies.push_back(waits_unwinding("c", c));
  bodies.push_back(waits_unwinding("d", d));
  for (auto& body : bodies) EXPECT_EQ(loop.pool.Run(*body), task::Started::kWaiting);
  // An unrelated task, started from the loop while the loop itself handles
  // an exception, while the four above wait.
  int unrelated_uncaught = -1;
  bool unrelated_current = true;
  Fn unrelated([&] {
    unrelated_uncaught = std::uncaught_exceptions();
    unrelated_current = std::current_exception() != nullptr;
  });
  try {
    throw std::logic_error("the loop's own");
  } catch (const std::logic_error&) {
    EXPECT_EQ(loop.pool.Run(unrelated), task::Started::kEnded);
    try {
      throw;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "the loop's own");
    }
  }
  EXPECT_EQ(unrelated_uncaught, 0);
  EXPECT_FALSE(unrelated_current);
  // Resumed out of the order they waited in.
  ASSERT_EQ(parked.size(), 4u);
  for (int i : {0, 2, 1, 3}) parked[i].Now();
  for (auto& body : bodies) EXPECT_TRUE(body->done_later);
  EXPECT_EQ(a.rethrown, "a");
  EXPECT_EQ(b.rethrown, "b");
  for (Seen* s : {&a, &b}) {
    EXPECT_EQ(s->uncaught_before, 0);
    EXPECT_EQ(s->uncaught_after, 0);
  }
  EXPECT_EQ(c.caught, "c");
  EXPECT_EQ(d.caught, "d");
  for (Seen* s : {&c, &d}) {
    EXPECT_EQ(s->uncaught_before, 1);
    EXPECT_EQ(s->uncaught_after, 1);
    EXPECT_FALSE(s->current_after);
  }
  EXPECT_EQ(std::uncaught_exceptions(), 0);
  EXPECT_EQ(std::current_exception(), nullptr);
}

TEST(Task, ManyTasksWaitAtOnceAndReuseTheirStacks) {
  Loop loop;
  std::vector<std::unique_ptr<Fn>> bodies;
  for (int i = 0; i < 100; ++i) {
    bodies.push_back(std::make_unique<Fn>([] { task::SleepUntil(Clock::now() + 10ms); }));
    EXPECT_EQ(loop.pool.Run(*bodies.back()), task::Started::kWaiting);
  }
  EXPECT_EQ(loop.pool.Active(), 100u);
  ASSERT_TRUE(loop.RunUntil([&] { return loop.pool.Active() == 0; }));
  for (auto& b : bodies) EXPECT_TRUE(b->done_later);
}

// A wait may be resumed from two sides (the socket and its timer in the
// same turn of the loop): the late one finds the task gone on, or ended and
// its stack freed, and does nothing.
TEST(Task, ALateResumerDoesNothing) {
  Loop loop({.trim_interval = 1ms});
  std::vector<task::Task::Resumer> resumers;
  std::vector<std::unique_ptr<Fn>> bodies;
  for (std::size_t i = 0; i < 2 * task::Pool::kKeepIdle + 4; ++i) {
    bodies.push_back(std::make_unique<Fn>([&] {
      task::Task::Current()->Suspend([&](task::Task::Resumer r) { resumers.push_back(r); });
    }));
    EXPECT_EQ(loop.pool.Run(*bodies.back()), task::Started::kWaiting);
  }
  for (const auto& r : resumers) r.Now();  // each ends
  for (auto& b : bodies) EXPECT_TRUE(b->done_later);
  EXPECT_EQ(loop.pool.Active(), 0u);
  // Idle, the pool lets the surplus lose their stacks.
  ASSERT_TRUE(loop.RunUntil([&] { return loop.pool.Stacks() <= task::Pool::kKeepIdle; }));
  for (const auto& r : resumers) r.Now();
  for (const auto& r : resumers) r.Post();
  loop.io.restart();
  loop.io.poll();
  // The tasks serve new bodies as usual.
  Fn again([] { task::SleepUntil(Clock::now() + 1ms); });
  EXPECT_EQ(loop.pool.Run(again), task::Started::kWaiting);
  ASSERT_TRUE(loop.RunUntil([&] { return again.done_later; }));
}

// Parks each body's task until the test resumes it.
struct Parked {
  std::vector<std::unique_ptr<Fn>> bodies;
  std::vector<task::Task::Resumer> resumers;
  Fn& Add() {
    bodies.push_back(std::make_unique<Fn>([this] {
      task::Task::Current()->Suspend([this](task::Task::Resumer r) { resumers.push_back(r); });
    }));
    return *bodies.back();
  }
  void ResumeAll() {
    for (const auto& r : resumers) r.Now();
    resumers.clear();
  }
};

TEST(Task, APoolHoldsNoMoreTasksThanItsCap) {
  Loop loop({.max_tasks = 3});
  Parked parked;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loop.pool.Run(parked.Add()), task::Started::kWaiting);
  Fn refused([] {});
  EXPECT_EQ(loop.pool.Run(refused), task::Started::kRefused);
  EXPECT_FALSE(refused.ran_to_end);
  EXPECT_EQ(loop.pool.Active(), 3u);
  parked.resumers.front().Now();
  EXPECT_EQ(loop.pool.Run(refused), task::Started::kEnded);
  parked.resumers.erase(parked.resumers.begin());
  parked.ResumeAll();
}

// A steady load maps each stack once: the pool keeps as many as were in
// use at once, and releases them only once the load has fallen for a while.
TEST(Task, StacksAreKeptForTheConcurrencySeenAndReleasedWhenIdle) {
  Loop loop({.trim_interval = 1ms});
  constexpr std::size_t kAtOnce = 4 * task::Pool::kKeepIdle;
  Parked parked;
  for (int round = 0; round < 3; ++round) {
    // Without the loop running in between, as under a steady load where
    // each round comes within the same interval.
    for (std::size_t i = 0; i < kAtOnce; ++i) {
      ASSERT_EQ(loop.pool.Run(parked.Add()), task::Started::kWaiting);
    }
    parked.ResumeAll();
    EXPECT_EQ(loop.pool.Stacks(), kAtOnce);
  }
  EXPECT_EQ(loop.pool.StacksMapped(), kAtOnce);
  ASSERT_TRUE(loop.RunUntil([&] { return loop.pool.Stacks() <= task::Pool::kKeepIdle; }));
  EXPECT_EQ(loop.pool.Stacks(), task::Pool::kKeepIdle);  // a few kept even when idle
  EXPECT_EQ(loop.pool.Run(parked.Add()), task::Started::kWaiting);
  parked.ResumeAll();
}

// The bytes this process has mapped (VmSize).
std::size_t MappedBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A stack that cannot be mapped refuses that one task; the pool goes on.
// In a child process whose address space is limited to a few stacks more
// than it has mapped.
TEST(Task, AStackThatCannotBeMappedRefusesOnlyThatTask) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int failed = [] {
      boost::asio::io_context io;
      task::Pool pool(io, {.max_tasks = 1000});
      Parked parked;
      parked.bodies.reserve(100);
      parked.resumers.reserve(100);
      std::vector<task::Started> outcomes;
      outcomes.reserve(100);
      rlimit as{MappedBytes() + 6 * task::Pool::kStackSize, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_AS, &as) != 0) return 10;
      for (int i = 0; i < 100; ++i) outcomes.push_back(pool.Run(parked.Add()));
      std::size_t waiting = std::count(outcomes.begin(), outcomes.end(), task::Started::kWaiting);
      auto first_refused = std::find(outcomes.begin(), outcomes.end(), task::Started::kRefused);
      if (waiting == 0) return 11;
      if (first_refused == outcomes.end()) return 12;
      if (pool.Active() != waiting) return 13;
      parked.ResumeAll();
      // The stacks of the tasks that ended serve the next ones.
      if (pool.Run(parked.Add()) != task::Started::kWaiting) return 14;
      parked.ResumeAll();
      pool.Stop();
      return 0;
    }();
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// How many tasks each loop may hold, from what bounds the stacks.
TEST(Task, TasksPerLoopFollowTheProcessLimits) {
  constexpr std::size_t kMiB = 1 << 20;
  constexpr std::size_t kStack = 256 * 1024 + 4096;
  struct Row {
    const char* name;
    task::StackLimits limits;
    unsigned loops;
    std::size_t want;
  };
  const Row rows[] = {
      {"the usual limits: the default", {65530, SIZE_MAX, 100 * kMiB}, 2, task::kTasksPerLoop},
      // Half the mappings for stacks, two mappings each, shared by the loops.
      {"many loops share the mappings", {65530, SIZE_MAX, 100 * kMiB}, 64, 255},
      {"a low map count", {1000, SIZE_MAX, 0}, 1, 250},
      // Half the address space left, shared by the loops.
      {"a limited address space", {65530, 600 * kMiB, 100 * kMiB}, 1, 250 * kMiB / kStack},
      {"... shared by the loops", {65530, 600 * kMiB, 100 * kMiB}, 4, 250 * kMiB / kStack / 4},
      {"an address space already full", {65530, 600 * kMiB, 700 * kMiB}, 1, 1},
      {"no loops counted as one", {1000, SIZE_MAX, 0}, 0, 250},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(task::TasksPerLoop(row.limits, row.loops, kStack), row.want) << row.name;
  }
  // This process's own limits give at least one task.
  EXPECT_GE(task::TasksPerLoop(task::StackLimits::OfThisProcess(), 1, task::Pool::kStackSize), 1u);
}

TEST(Task, OutsideATaskWaitsBlockTheThread) {
  EXPECT_EQ(task::Task::Current(), nullptr);
  auto start = Clock::now();
  EXPECT_TRUE(task::SleepUntil(start + 5ms));
  EXPECT_GE(Clock::now(), start + 5ms);
  int pipe_fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pipe_fds), 0);
  EXPECT_EQ(task::WaitFd(pipe_fds[0], POLLIN, Clock::now() + 5ms), 0);
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  EXPECT_EQ(task::WaitFd(pipe_fds[0], POLLIN, Clock::now() + 1s), POLLIN);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// Cancelling a context wakes whatever waits under it, on a task or off
// one, through a child context too: no wait looks for the cancellation in
// slices, so a wait with nothing else to end it would otherwise last its hour.
TEST(Task, CancellingTheContextWakesEveryWait) {
  struct Kind {
    const char* name;
    // Waits for an hour under ctx; returns whether the wait was woken early.
    std::function<bool(const context::Context&, int fd)> wait;
  };
  const std::vector<Kind> kinds = {
      {"Signal",
       [](const context::Context& ctx, int) {
         std::mutex mu;
         task::Signal never;
         std::unique_lock lock(mu);
         return !never.WaitUntil(lock, Clock::now() + 1h, ctx) && lock.owns_lock();
       }},
      {"Socket",
       [](const context::Context& ctx, int fd) {
         task::FdWaiter waiter(fd);
         return waiter.Wait(POLLIN, Clock::now() + 1h, ctx) == 0;
       }},
  };
  for (const Kind& kind : kinds) {
    for (bool on_task : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (on_task ? " on a task" : " off a task"));
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      context::WithCancel request(context::Context::Background());
      context::WithCancel inner(static_cast<const context::Context&>(request));
      std::atomic<bool> waiting{false}, woken{false};
      auto body = [&] {
        waiting = true;
        woken = kind.wait(inner, fds[0]);
      };
      Loop loop;
      Fn fn(body);
      std::optional<std::thread> waiter;
      if (on_task) {
        EXPECT_EQ(loop.pool.Run(fn), task::Started::kWaiting);
      } else {
        waiter.emplace(body);
      }
      while (!waiting) std::this_thread::yield();
      std::thread canceller([&] { request.Cancel(); });
      if (on_task) EXPECT_TRUE(loop.RunUntil([&] { return fn.done_later; }));
      if (waiter) waiter->join();
      canceller.join();
      EXPECT_TRUE(woken);
      EXPECT_TRUE(inner.Done());
      ::close(fds[0]);
      ::close(fds[1]);
    }
  }
  // A context cancelled already is cancelled for its children to come.
  context::WithCancel gone(context::Context::Background());
  gone.Cancel();
  context::WithCancel child(static_cast<const context::Context&>(gone));
  EXPECT_EQ(child.Err(), context::kCanceled);
}

// A socket waited on again and again stays registered with the loop of the
// task that waits, moves with the waiter to another loop, and is let go,
// still open and the caller's, when its loop ends or the waiter goes.
TEST(Task, ASocketStaysRegisteredWithTheLoopThatWaitsOnIt) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto waiter = std::make_unique<task::FdWaiter>(fds[0]);
  auto one = std::make_unique<Loop>();
  Loop two;
  auto wait_on = [&](Loop& loop) {
    int seen = -2;
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    Fn fn([&] { seen = waiter->Wait(POLLIN, Clock::now() + 5s, context::Context::Background()); });
    loop.pool.Run(fn);
    ASSERT_TRUE(loop.RunUntil([&] { return seen != -2; }));
    EXPECT_EQ(seen, POLLIN);
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);  // peeked by the wait, never consumed
  };
  const task::FdRegistry* home_one = nullptr;
  Fn where([&] { home_one = task::Task::Current()->Fds().get(); });
  one->pool.Run(where);
  wait_on(*one);
  EXPECT_EQ(waiter->Home(), home_one);
  wait_on(*one);
  EXPECT_EQ(waiter->Home(), home_one);
  wait_on(two);
  EXPECT_NE(waiter->Home(), home_one);
  wait_on(*one);
  EXPECT_EQ(waiter->Home(), home_one);
  one.reset();  // the loop ends with the socket registered
  EXPECT_EQ(waiter->Home(), nullptr);
  wait_on(two);
  waiter.reset();
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
