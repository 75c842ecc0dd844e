#include "internal/task/task.hpp"

#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/context/stack_context.hpp>
#include <cassert>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "internal/task/fd_waiter.hpp"
#include "internal/task/limits.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace task {

namespace {

thread_local Task* current = nullptr;

#if defined(__ARM_EABI_UNWINDER__)
#error "the exception state of ARM EHABI has a third word; ExceptionState does not know it"
#endif

// Exchanges the thread's exception state, as the C++ runtime keeps it (the
// Itanium ABI's __cxa_eh_globals: the stack of exceptions being handled and
// the count of those thrown and not yet caught), with the one given.
void SwapExceptionState(ExceptionState& with) {
  auto* thread = reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
  std::swap(thread->caught, with.caught);
  std::swap(thread->uncaught, with.uncaught);
}

// The task's stack, with a guard page below it so that an overflow faults
// rather than corrupting memory; the bounds are kept for the sanitizers.
// Either mapping may fail (memory, address space, or the process's count of
// mappings exhausted): the stack is then not made, guard page or not.
class GuardedStack {
 public:
  GuardedStack(const void** bottom, std::size_t* size) : bottom_(bottom), size_(size) {}
  boost::context::stack_context allocate() {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = (Pool::kStackSize + page - 1) / page * page + page;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    if (::mprotect(base, page, PROT_NONE) != 0) {
      ::munmap(base, size);
      throw std::bad_alloc();
    }
    boost::context::stack_context sc;
    sc.size = size;
    sc.sp = static_cast<char*>(base) + size;
    *bottom_ = base;
    *size_ = size;
    return sc;
  }
  void deallocate(boost::context::stack_context& sc) noexcept {
    ::munmap(static_cast<char*>(sc.sp) - sc.size, sc.size);
  }

 private:
  const void** bottom_;
  std::size_t* size_;
};

// Capacity for n, grown geometrically.
template <class T>
void Room(std::vector<T>& list, std::size_t n) {
  if (list.capacity() < n) list.reserve(std::max(n, 2 * list.capacity()));
}

}  // namespace

Task* Task::Current() {
  return current;
}

Task::Task(Pool& pool) : pool_(pool) {}

Task::~Task() {
  FreeStack();
}

bool Task::MakeStack() {
  try {
    fiber_ = boost::context::fiber(std::allocator_arg, GuardedStack(&stack_bottom_, &stack_size_),
                                   [this](boost::context::fiber&& loop) {
                                     loop_side_ = std::move(loop);
                                     Main();
                                     return std::move(loop_side_);
                                   });
  } catch (const std::bad_alloc&) {
    return false;
  }
  exit_ = false;
#if defined(__SANITIZE_THREAD__)
  sanitizer_fiber_ = __tsan_create_fiber(0);
#endif
  return true;
}

void Task::FreeStack() {
  if (!fiber_) return;
  // Let the fiber return from its loop rather than unwinding it by force.
  exit_ = true;
  Enter();
#if defined(__SANITIZE_THREAD__)
  __tsan_destroy_fiber(sanitizer_fiber_);
#endif
}

boost::asio::io_context& Task::Loop() const {
  return pool_.loop_;
}

const std::shared_ptr<FdRegistry>& Task::Fds() const {
  return pool_.fds_;
}

bool Task::Stopping() const {
  return pool_.stopping_ && uninterruptible_ == 0;
}

void Task::Enter() {
  assert(current == nullptr);
  current = this;
#if defined(__SANITIZE_ADDRESS__)
  void* loop_fake = nullptr;
  __sanitizer_start_switch_fiber(&loop_fake, stack_bottom_, stack_size_);
#endif
#if defined(__SANITIZE_THREAD__)
  sanitizer_loop_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(sanitizer_fiber_, 0);
#endif
  // The runtime keeps the exceptions being handled per thread, and the
  // thread is shared by every task of the loop: each task has its own,
  // swapped in while it runs, so that one that waits in a catch block or
  // while unwinding finds its own state again and leaves the others theirs.
  SwapExceptionState(exceptions_);
  fiber_ = std::move(fiber_).resume();
  SwapExceptionState(exceptions_);
#if defined(__SANITIZE_THREAD__)
  // A task that ended came back through the library's own switch, after
  // its last frames had returned on its own stack: only now is the loop
  // running again.
  if (!fiber_) __tsan_switch_to_fiber(sanitizer_loop_, 0);
#endif
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(loop_fake, nullptr, nullptr);
#endif
  current = nullptr;
}

void Task::SwitchToLoop() {
  waiting_ = body_ != nullptr;
#if defined(__SANITIZE_ADDRESS__)
  // A task that is leaving for good has no fake stack to keep.
  __sanitizer_start_switch_fiber(exit_ ? nullptr : &fake_stack_, loop_bottom_, loop_size_);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(sanitizer_loop_, 0);
#endif
  loop_side_ = std::move(loop_side_).resume();
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake_stack_, &loop_bottom_, &loop_size_);
#endif
  waiting_ = false;
}

void Task::Main() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &loop_bottom_, &loop_size_);
#endif
  while (!exit_) {
    if (body_ != nullptr) {
      body_->Run();
      pool_.Finished(this);  // the loop side hands the body its Done
    }
    if (exit_) break;
    SwitchToLoop();
  }
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(nullptr, loop_bottom_, loop_size_);
#endif
}

void Task::ResumeFrom(std::uint64_t suspension, short events) {
  if (!waiting_ || suspension != suspension_) return;
  resumed_with_ = events;
  Body* body = body_;
  Enter();
  bool ended = body_ == nullptr && !waiting_;
  pool_.FreeRetiredStacks();
  // The body has ended: the task went back to its pool, and the body goes
  // on from where it had to wait.
  if (ended) body->Done();
}

void Task::Resumer::Post() const {
  Task* task = task_;
  std::uint64_t suspension = suspension_;
  boost::asio::post(task->pool_.loop_, [task, suspension] { task->ResumeFrom(suspension); });
}

void Task::Resumer::Now(short events) const {
  task_->ResumeFrom(suspension_, events);
}

Pool::Pool(boost::asio::io_context& loop, PoolOptions options)
    : loop_(loop),
      max_tasks_(options.max_tasks != 0
                     ? options.max_tasks
                     : TasksPerLoop(StackLimits::OfThisProcess(), 1, kStackSize)),
      trim_interval_(options.trim_interval),
      trim_timer_(loop),
      fds_(std::make_shared<FdRegistry>(loop)) {}

Pool::~Pool() {
  // Stop must have run while the loop was still there.
  assert(active_.empty());
  fds_->Close();
  FreeRetiredStacks();
  idle_.clear();
  spent_.clear();
}

void Pool::FreeRetiredStacks() {
  for (auto& task : retired_) {
    task->FreeStack();
    spent_.push_back(std::move(task));
  }
  retired_.clear();
}

Task* Pool::Take() {
  if (active_.size() >= max_tasks_) return nullptr;
  // Out of memory on the way, the request is refused rather than the
  // process ended.
  try {
    // Room for the task in every list it may go to, so that its way back
    // allocates nothing.
    std::size_t tasks = active_.size() + idle_.size() + retired_.size() + spent_.size() + 1;
    for (auto* list : {&idle_, &retired_, &spent_}) Room(*list, tasks);
    Room(active_, tasks);
    std::unique_ptr<Task> task;
    if (!idle_.empty()) {
      task = std::move(idle_.back());
      idle_.pop_back();
    } else {
      if (!spent_.empty()) {
        task = std::move(spent_.back());
        spent_.pop_back();
      } else {
        task.reset(new Task(*this));
      }
      if (!task->MakeStack()) {
        spent_.push_back(std::move(task));
        return nullptr;
      }
      ++stacks_mapped_;
    }
    task->active_at_ = active_.size();
    active_.push_back(task.get());
    most_active_ = std::max(most_active_, active_.size());
    return task.release();  // listed as active until it finishes
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Started Pool::Run(Body& body) {
  FreeRetiredStacks();
  Task* t = Take();
  if (t == nullptr) return Started::kRefused;
  t->body_ = &body;
  t->interrupted_ = stopping_;
  t->Enter();
  return t->waiting_ ? Started::kWaiting : Started::kEnded;
}

void Pool::Finished(Task* task) {
  task->body_ = nullptr;
  // Swap-and-pop: the order of active_ means nothing.
  Task* last = active_.back();
  active_[task->active_at_] = last;
  last->active_at_ = task->active_at_;
  active_.pop_back();
  if (stopping_) {
    // For the loop side to free its stack once it has switched back: a task
    // cannot free its own stack.
    retired_.emplace_back(task);
    return;
  }
  idle_.emplace_back(task);
  if (idle_.size() > kKeepIdle) ScheduleTrim();
}

void Pool::ScheduleTrim() {
  if (trim_scheduled_) return;
  trim_scheduled_ = true;
  trim_timer_.expires_after(trim_interval_);
  trim_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the pool may be gone
    trim_scheduled_ = false;
    Trim();
  });
}

void Pool::Trim() {
  if (stopping_) return;
  keep_ = std::max({most_active_, keep_ - keep_ / 4, kKeepIdle});
  most_active_ = active_.size();
  // Unmapping takes a few microseconds a stack: a bounded batch per turn.
  constexpr std::size_t kMostReleased = 256;
  for (std::size_t released = 0;
       released < kMostReleased && !idle_.empty() && active_.size() + idle_.size() > keep_;
       ++released) {
    std::unique_ptr<Task> task = std::move(idle_.back());
    idle_.pop_back();
    task->FreeStack();
    spent_.push_back(std::move(task));
  }
  if (idle_.size() > kKeepIdle) ScheduleTrim();
}

void Pool::Stop() {
  stopping_ = true;
  trim_timer_.cancel();
  // Waiting tasks are resumed with their waits failing; those that wait for
  // another thread are let finish. Each resumption may start more work,
  // which fails at once in turn.
  while (!active_.empty()) {
    bool resumed = false;
    for (Task* t : std::vector<Task*>(active_)) {
      if (t->waiting_ && t->uninterruptible_ == 0 &&
          std::find(active_.begin(), active_.end(), t) != active_.end()) {
        t->interrupted_ = true;
        t->ResumeFrom(t->suspension_);
        resumed = true;
      }
    }
    if (!resumed) {
      // Only uninterruptible waits are left, whose wake-ups come to the
      // loop as handlers, most posted from another thread: the guard has
      // run_one sleep until one comes rather than return at once from a
      // loop with no work of its own.
      auto guard = boost::asio::make_work_guard(loop_);
      loop_.restart();
      loop_.run_one();
    }
  }
  fds_->Close();
  FreeRetiredStacks();
}

}  // namespace task
