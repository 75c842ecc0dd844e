#include "internal/task/offload.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <exception>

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

}  // namespace

Offload::Offload(unsigned threads) : threads_(threads), niceness_(NicenessBelowTheProcess()) {}

Offload::~Offload() {
  threads_.join();
}

void Offload::Run(const std::function<void()>& fn) {
  Task* t = Task::Current();
  if (t == nullptr) return fn();
  // fn lives on the task's stack: the task may not be interrupted until the
  // thread is done with it.
  std::exception_ptr failure;
  t->SuspendUninterrupted([&](Task::Resumer r) {
    boost::asio::post(threads_, [this, &fn, &failure, r] {
      // Below the event loops' priority: this work may take a core for a
      // while, the loops' work is short and latency-bound.
      thread_local bool lowered = ::setpriority(PRIO_PROCESS, ::gettid(), niceness_) == 0;
      (void)lowered;
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
      r.Post();
    });
  });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace task
