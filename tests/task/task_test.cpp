#include "internal/task/task.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
  boost::asio::io_context io;
  task::Pool pool{io};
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
  EXPECT_FALSE(loop.pool.Run(slow));  // waits
  EXPECT_TRUE(loop.pool.Run(quick));  // runs to its end at once
  EXPECT_FALSE(quick.done_later);
  ASSERT_TRUE(loop.RunUntil([&] { return slow.done_later; }));
  EXPECT_EQ(order, (std::vector<std::string>{"slow starts", "quick", "slow ends"}));
  EXPECT_EQ(loop.pool.Active(), 0u);
}

TEST(Task, WaitsForADescriptorOrItsTime) {
  Loop loop;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int ready = -2, timed_out = -2;
  Fn reader([&] {
    timed_out = task::WaitFd(pipe_fds[0], POLLIN, Clock::now() + 10ms);
    ready = task::WaitFd(pipe_fds[0], POLLIN, Clock::now() + 5s);
  });
  EXPECT_FALSE(loop.pool.Run(reader));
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
  EXPECT_FALSE(loop.pool.Run(waiter));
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
  task::Offload offload(1);
  std::thread::id ran_on;
  bool rethrown = false;
  int niceness = 0;
  Fn body([&] {
    offload.Run([&] {
      ran_on = std::this_thread::get_id();
      niceness = ::getpriority(PRIO_PROCESS, ::gettid());
    });
    try {
      offload.Run([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
  });
  EXPECT_FALSE(loop.pool.Run(body));
  ASSERT_TRUE(loop.RunUntil([&] { return body.done_later; }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // It yields the cores to the loops: ten steps below them whatever
  // niceness the service was started with, as far as 19 allows (a service
  // already at 19 leaves nothing lower).
  EXPECT_EQ(niceness, std::min(::getpriority(PRIO_PROCESS, ::gettid()) + 10, 19));
  EXPECT_TRUE(rethrown);
  // Outside a task it runs in place.
  offload.Run([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Task, StopEndsWaitsAtOnce) {
  Loop loop;
  bool slept = true, second = true;
  Fn sleeper([&] {
    slept = task::SleepUntil(Clock::now() + 1h);
    second = task::SleepUntil(Clock::now() + 1h);  // fails at once too
  });
  EXPECT_FALSE(loop.pool.Run(sleeper));
  loop.pool.Stop();
  EXPECT_TRUE(sleeper.ran_to_end);
  EXPECT_TRUE(sleeper.done_later);
  EXPECT_FALSE(slept);
  EXPECT_FALSE(second);
  EXPECT_EQ(loop.pool.Active(), 0u);
}

TEST(Task, ManyTasksWaitAtOnceAndReuseTheirStacks) {
  Loop loop;
  std::vector<std::unique_ptr<Fn>> bodies;
  for (int i = 0; i < 100; ++i) {
    bodies.push_back(std::make_unique<Fn>([] { task::SleepUntil(Clock::now() + 10ms); }));
    EXPECT_FALSE(loop.pool.Run(*bodies.back()));
  }
  EXPECT_EQ(loop.pool.Active(), 100u);
  ASSERT_TRUE(loop.RunUntil([&] { return loop.pool.Active() == 0; }));
  for (auto& b : bodies) EXPECT_TRUE(b->done_later);
}

// A wait may be resumed from two sides (the socket and its timer in the
// same turn of the loop): the late one finds the task gone on, or ended and
// its stack freed, and does nothing.
TEST(Task, ALateResumerDoesNothing) {
  Loop loop;
  std::vector<task::Task::Resumer> resumers;
  std::vector<std::unique_ptr<Fn>> bodies;
  for (std::size_t i = 0; i < 2 * task::Pool::kKeepIdle + 4; ++i) {
    bodies.push_back(std::make_unique<Fn>([&] {
      task::Task::Current()->Suspend([&](task::Task::Resumer r) { resumers.push_back(r); });
    }));
    EXPECT_FALSE(loop.pool.Run(*bodies.back()));
  }
  for (const auto& r : resumers) r.Now();  // each ends; the surplus lose their stacks
  for (auto& b : bodies) EXPECT_TRUE(b->done_later);
  EXPECT_EQ(loop.pool.Active(), 0u);
  for (const auto& r : resumers) r.Now();
  for (const auto& r : resumers) r.Post();
  loop.io.restart();
  loop.io.poll();
  // The tasks serve new bodies as usual.
  Fn again([] { task::SleepUntil(Clock::now() + 1ms); });
  EXPECT_FALSE(loop.pool.Run(again));
  ASSERT_TRUE(loop.RunUntil([&] { return again.done_later; }));
}

TEST(Task, OutsideATaskWaitsBlockTheThread) {
  EXPECT_EQ(task::Task::Current(), nullptr);
  auto start = Clock::now();
  EXPECT_TRUE(task::SleepUntil(start + 5ms));
  EXPECT_GE(Clock::now(), start + 5ms);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(task::WaitFd(pipe_fds[0], POLLIN, Clock::now() + 5ms), 0);
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  EXPECT_EQ(task::WaitFd(pipe_fds[0], POLLIN, Clock::now() + 1s), POLLIN);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
