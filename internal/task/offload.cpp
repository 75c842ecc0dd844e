#include "internal/task/offload.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <exception>
#include <string>

#include "internal/task/task.hpp"

namespace task {

namespace {

// Ten steps below the process (as far as the lowest priority, 19) rather
// than at a fixed niceness, which would put this work above the loops of a
// service started under a niceness above it.
int NicenessBelowTheProcess() {
  errno = 0;
  int process = ::getpriority(PRIO_PROCESS, ::getpid());
  if (process == -1 && errno != 0) process = 0;
  return std::min(process + Offload::kNicenessBelow, 19);
}

errors::Error Ended(const context::Context& ctx) {
  return errors::Error(ctx.Code());
}

}  // namespace

Offload::Offload(unsigned threads, std::size_t max_waiting)
    : threads_(threads), niceness_(NicenessBelowTheProcess()), max_waiting_(max_waiting) {}

Offload::~Offload() {
  Stop();
}

void Offload::Stop() {
  stopped_ = true;
  threads_.join();
}

errors::Error Offload::Run(const context::Context& ctx, const std::function<void()>& fn) {
  if (ctx.Done()) return Ended(ctx);
  Task* t = Task::Current();
  if (t == nullptr) {
    fn();
    return {};
  }
  if (stopped_) return errors::Error(errors::Errc::kOffloadStopped);
  if (waiting_.fetch_add(1, std::memory_order_relaxed) >= max_waiting_) {
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return errors::Error(errors::Errc::kOffloadQueueFull,
                         "offload queue full: " + std::to_string(max_waiting_) +
                             (max_waiting_ == 1 ? " call already waits" : " calls already wait") +
                             " for a thread");
  }
  // fn and ctx live on the task's stack: the task may not be interrupted
  // until the thread is done with them.
  std::exception_ptr failure;
  errors::Error skipped;
  t->SuspendUninterrupted([&](Task::Resumer r) {
    boost::asio::post(threads_, [this, &ctx, &fn, &failure, &skipped, r] {
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      // Below the event loops' priority: this work may take a core for a
      // while, the loops' work is short and latency-bound.
      thread_local bool lowered = ::setpriority(PRIO_PROCESS, ::gettid(), niceness_) == 0;
      (void)lowered;
      // Whoever asked may have given up while the call waited its turn.
      if (ctx.Done()) {
        skipped = Ended(ctx);
      } else {
        try {
          fn();
        } catch (...) {
          failure = std::current_exception();
        }
      }
      r.Post();
    });
  });
  if (failure) std::rethrow_exception(failure);
  return skipped;
}

}  // namespace task
