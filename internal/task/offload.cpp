#include "internal/task/offload.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <exception>

#include "internal/task/task.hpp"

namespace task {

Offload::Offload(unsigned threads) : threads_(threads) {}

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
    boost::asio::post(threads_, [&fn, &failure, r] {
      // Below the event loops' priority: this work may take a core for a
      // while, the loops' work is short and latency-bound.
      thread_local bool lowered = ::setpriority(PRIO_PROCESS, ::gettid(), kNiceness) == 0;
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
