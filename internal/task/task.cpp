#include "internal/task/task.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cassert>
#include <cstdlib>
#include <utility>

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
class GuardedStack {
 public:
  GuardedStack(const void** bottom, std::size_t* size) : bottom_(bottom), size_(size) {}
  boost::context::stack_context allocate() {
    boost::context::stack_context sc = inner_.allocate();
    *bottom_ = static_cast<char*>(sc.sp) - sc.size;
    *size_ = sc.size;
    return sc;
  }
  void deallocate(boost::context::stack_context& sc) noexcept { inner_.deallocate(sc); }

 private:
  boost::context::protected_fixedsize_stack inner_{Pool::kStackSize};
  const void** bottom_;
  std::size_t* size_;
};

}  // namespace

Task* Task::Current() {
  return current;
}

Task::Task(Pool& pool) : pool_(pool) {
  MakeStack();
}

Task::~Task() {
  FreeStack();
}

void Task::MakeStack() {
#if defined(__SANITIZE_THREAD__)
  sanitizer_fiber_ = __tsan_create_fiber(0);
#endif
  exit_ = false;
  fiber_ = boost::context::fiber(std::allocator_arg, GuardedStack(&stack_bottom_, &stack_size_),
                                 [this](boost::context::fiber&& loop) {
                                   loop_side_ = std::move(loop);
                                   Main();
                                   return std::move(loop_side_);
                                 });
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

Pool::Pool(boost::asio::io_context& loop) : loop_(loop) {}

Pool::~Pool() {
  // Stop must have run while the loop was still there.
  assert(active_.empty());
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

bool Pool::Run(Body& body) {
  FreeRetiredStacks();
  std::unique_ptr<Task> task;
  if (!idle_.empty()) {
    task = std::move(idle_.back());
    idle_.pop_back();
  } else if (!spent_.empty()) {
    task = std::move(spent_.back());
    spent_.pop_back();
    task->MakeStack();
  } else {
    task.reset(new Task(*this));
  }
  Task* t = task.release();  // listed as active until it finishes
  active_.push_back(t);
  t->body_ = &body;
  t->interrupted_ = stopping_;
  t->Enter();
  return !t->waiting_;
}

void Pool::Finished(Task* task) {
  task->body_ = nullptr;
  active_.erase(std::find(active_.begin(), active_.end(), task));
  // Kept for reuse, or left for the loop side to free its stack once it
  // has switched back: a task cannot free its own stack.
  (idle_.size() < kKeepIdle && !stopping_ ? idle_ : retired_).emplace_back(task);
}

void Pool::Stop() {
  stopping_ = true;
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
      loop_.restart();
      loop_.run_one();
    }
  }
  FreeRetiredStacks();
}

}  // namespace task
