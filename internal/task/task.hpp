// Request tasks run on this pool rather than on boost::asio::spawn (Boost
// 1.81, the same Boost.Context fibers). task_bench runs both side by side
// (CPU ns per start from a loop handler, medians of 7 interleaved
// repetitions in one run, 2-core AMD EPYC VM): 64 bodies that end at once,
// 96 here against 169 (1.77x) for spawn with pooled_fixedsize_stack and 169
// plus a malloc each with fixedsize_stack; 64 that wait once, 250 against
// 299 (1.20x) and 413; protected_fixedsize_stack maps a stack per start
// (47-68 us). With 1,000 waiting at once ours takes 0.84x pooled spawn's
// time (237 against 281), since a task leaves active_ in constant time.
// Besides, spawn turns the loop
// once more for a body that never waits, and its pooled stacks have no
// guard page and stay mapped while the allocator lives; ours have guard
// pages and are released beyond the recent need.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace task {

using Clock = std::chrono::steady_clock;

// What a task runs: Run on the task's own stack, then, when Run had to
// wait, Done on the loop once it has returned.
class Body {
 public:
  virtual void Run() = 0;
  virtual void Done() = 0;

 protected:
  ~Body() = default;
};

class Pool;
class FdRegistry;

// What Pool::Run did with a body.
enum class Started {
  kEnded,    // it ran to its end
  kWaiting,  // it waits; body.Done() follows on the loop once it has ended
  kRefused,  // it was not run: the pool holds all the tasks it may, or no
             // stack could be mapped
};

struct PoolOptions {
  // Tasks held at once; 0: as many as the process's limits allow one loop
  // (TasksPerLoop).
  std::size_t max_tasks = 0;
  // How often stacks kept beyond the recent need are released.
  Clock::duration trim_interval = std::chrono::seconds(1);
};

// The exception state a C++ runtime keeps per thread: the exceptions being
// handled and the count of those thrown and not yet caught.
struct ExceptionState {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};

// A fiber that runs request code for an event loop. Code on a task may wait
// (for a socket, a timer, another thread) without holding the loop up: the
// wait suspends the fiber and the loop goes on with other work until what it
// waited for resumes it. Tasks are pooled by their loop, so starting one
// costs a stack switch rather than an allocation; the loop keeps stacks for
// as many tasks as it recently ran at once.
class Task {
 public:
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The task running on this thread, or nullptr on a plain thread or the
  // loop itself.
  static Task* Current();

  boost::asio::io_context& Loop() const;
  // The descriptors registered with the task's loop (see FdWaiter).
  const std::shared_ptr<FdRegistry>& Fds() const;

  // Resumes a task from the one suspension it was made for; later calls, and
  // calls for an earlier suspension, do nothing. A resumer may outlive the
  // wait it was made for (a timer cancelled after the socket was ready):
  // tasks are never freed while their pool lives, only their stacks, so it
  // stays safe to call.
  class Resumer {
   public:
    // From any thread: the loop resumes the task when it gets to it.
    void Post() const;
    // From a completion handler on the task's loop (never from a task);
    // events are handed to the task (see ResumedWith).
    void Now(short events = 0) const;

   private:
    friend class Task;
    Resumer(Task* task, std::uint64_t suspension) : task_(task), suspension_(suspension) {}
    Task* task_;
    std::uint64_t suspension_;
  };

  // What the resumption that ended the last suspension handed over.
  short ResumedWith() const { return resumed_with_; }
  // Whether the task's waits are being ended (its loop is shutting down).
  bool Interrupted() const { return interrupted_; }

  // Suspends the task once start(resumer) has arranged for its resumption.
  // Returns false, without suspending or calling start, when the loop is
  // shutting down (and the task is then Interrupted): the caller should give
  // up what it waited for.
  template <class Start>
  bool Suspend(Start&& start) {
    if (Stopping()) {
      interrupted_ = true;
      return false;
    }
    start(Resumer(this, ++suspension_));
    SwitchToLoop();
    return !interrupted_;
  }
  // The same, but not interrupted by shutdown: for waits whose resumption is
  // certain and soon, such as work handed to another thread that refers to
  // this task's stack.
  template <class Start>
  void SuspendUninterrupted(Start&& start) {
    ++uninterruptible_;
    start(Resumer(this, ++suspension_));
    SwitchToLoop();
    --uninterruptible_;
  }

 private:
  friend class Pool;
  explicit Task(Pool& pool);

  // False when the stack cannot be mapped (memory, address space or the
  // process's mappings exhausted).
  bool MakeStack();
  // Lets the fiber return from its loop, freeing the stack; the task can
  // get a new one later.
  void FreeStack();

  bool Stopping() const;
  // Loop side: runs the task until it finishes its body or waits.
  void Enter();
  // Task side: back to the loop until resumed.
  void SwitchToLoop();
  void ResumeFrom(std::uint64_t suspension, short events = 0);
  void Main();

  Pool& pool_;
  boost::context::fiber fiber_;      // the task's context, while it is not running
  boost::context::fiber loop_side_;  // the loop's context, while the task runs
  Body* body_ = nullptr;
  bool waiting_ = false;
  bool interrupted_ = false;
  bool exit_ = false;
  int uninterruptible_ = 0;
  std::uint64_t suspension_ = 0;
  std::size_t active_at_ = 0;  // index in the pool's active_ while active
  short resumed_with_ = 0;
  ExceptionState exceptions_;  // while the task does not run
  // Sanitizer bookkeeping for stack switches (unused in plain builds).
  const void* stack_bottom_ = nullptr;
  std::size_t stack_size_ = 0;
  const void* loop_bottom_ = nullptr;
  std::size_t loop_size_ = 0;
  void* fake_stack_ = nullptr;
  void* sanitizer_fiber_ = nullptr;
  void* sanitizer_loop_ = nullptr;
};

// Whether the current task (if any) has its waits ended.
inline bool Interrupted() {
  return Task::Current() != nullptr && Task::Current()->Interrupted();
}

// The tasks of one event loop. Every member is used on the loop's thread.
class Pool {
 public:
  explicit Pool(boost::asio::io_context& loop, PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs body.Run() on a task, unless the pool holds its most tasks or no
  // stack can be had for one.
  Started Run(Body& body);

  // Ends every waiting task: their waits fail at once (those not
  // interruptible are let finish), until no task runs. Call with the loop
  // not running elsewhere, before destroying the loop or what the bodies
  // refer to.
  void Stop();

  boost::asio::io_context& Loop() const { return loop_; }
  std::size_t Active() const { return active_.size(); }
  // Stacks held, by running or waiting tasks and idle ones.
  std::size_t Stacks() const { return active_.size() + idle_.size() + retired_.size(); }
  // Stacks mapped over the pool's life.
  std::uint64_t StacksMapped() const { return stacks_mapped_; }

  // Stack of each task. Generous: handlers, the database client and TLS
  // run on it, and sanitizers enlarge frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t kStackSize = 1024 * 1024;
#else
  static constexpr std::size_t kStackSize = 256 * 1024;
#endif
  // Stacks kept however quiet the loop. Beyond these, the pool keeps as
  // many as its tasks recently needed at once, so that a steady load maps
  // none: each trim interval the number kept falls by a quarter towards the
  // most used at once during the interval, and idle stacks beyond it are
  // released.
  static constexpr std::size_t kKeepIdle = 16;

 private:
  friend class Task;
  void Finished(Task* task);
  void FreeRetiredStacks();
  // A task with a stack, or nullptr when none may or can be had.
  Task* Take();
  void ScheduleTrim();
  void Trim();

  boost::asio::io_context& loop_;
  std::size_t max_tasks_;
  Clock::duration trim_interval_;
  boost::asio::steady_timer trim_timer_;
  std::shared_ptr<FdRegistry> fds_;
  bool trim_scheduled_ = false;
  std::size_t keep_ = kKeepIdle;  // stacks to keep, decaying towards recent need
  std::size_t most_active_ = 0;   // most tasks active at once this interval
  std::uint64_t stacks_mapped_ = 0;
  std::vector<std::unique_ptr<Task>> idle_;     // with a stack, ready to run
  std::vector<std::unique_ptr<Task>> retired_;  // to lose their stacks
  std::vector<std::unique_ptr<Task>> spent_;    // without a stack
  std::vector<Task*> active_;
  bool stopping_ = false;
};

}  // namespace task
