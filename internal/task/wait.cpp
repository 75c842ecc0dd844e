/*
 * Holds up the caller until a descriptor is ready, a time comes or a signal is given. Sleeping and
 * signal waits block a plain thread but suspend a task, which a Resumer made for that suspension
 * wakes. Several wake-ups may be armed at once; the first to run resumes the task and the rest
 * find the suspension over.
 */
#include "internal/task/wait.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "internal/task/fd_waiter.hpp"

namespace task {

int WaitFd(int fd, short events, Clock::time_point until, const context::Context& ctx) {
  FdWaiter waiter(fd);
  return waiter.Wait(events, until, ctx);
}

bool SleepUntil(Clock::time_point until) {
  Task* t = Task::Current();
  if (t == nullptr) {
    std::this_thread::sleep_until(until);
    return true;
  }
  boost::asio::steady_timer timer(t->Loop(), until);
  return t->Suspend([&](Task::Resumer r) {
    timer.async_wait([r](const boost::system::error_code& ec) {
      if (!ec) r.Now();
    });
  });
}

bool Signal::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until,
                       const context::Context& ctx) {
  if (signalled_) return true;
  if (ctx.Done()) return false;
  Task* t = Task::Current();
  if (t == nullptr) {
    std::unique_lock wake(wake_mutex_);
    canceled_ = false;
    std::optional<context::CancelHook> hook;
    if (ctx.Cancellable()) {
      // Hooked with the caller's lock still held: a Notify cannot come
      // between this look and the wait, and the hook takes only ours.
      wake.unlock();
      hook.emplace(ctx, WakeThread, this);
      wake.lock();
    }
    lock.unlock();
    cv_.wait_until(wake, until, [this] { return signalled_ || canceled_; });
    // Let go before lock is taken: Notify takes wake_mutex_ with the caller's mutex held, so the
    // opposite order here could deadlock.
    wake.unlock();
    hook.reset();
    lock.lock();
    return signalled_;
  }
  std::optional<boost::asio::steady_timer> timer;
  if (until != Clock::time_point::max()) timer.emplace(t->Loop(), until);
  std::optional<context::CancelHook> hook;
  t->Suspend([&](Task::Resumer r) {
    resumer_ = r;
    task_waiting_ = true;
    if (timer) {
      timer->async_wait([r](const boost::system::error_code& ec) {
        if (!ec) r.Now();
      });
    }
    if (ctx.Cancellable()) {
      hook.emplace(
          ctx, [](void* resumer) { static_cast<Task::Resumer*>(resumer)->Post(); }, &*resumer_);
    }
    // Last, so that Notify, called under this lock, finds resumer_ and task_waiting_ set.
    lock.unlock();
  });
  // Suspend skips the lambda when the loop is shutting down, and the lock is then still held.
  if (!lock.owns_lock()) lock.lock();
  // The hook goes first, since its callback points into resumer_.
  hook.reset();
  task_waiting_ = false;
  resumer_.reset();
  return signalled_;
}

void Signal::WakeThread(void* signal) {
  auto* self = static_cast<Signal*>(signal);
  std::lock_guard wake(self->wake_mutex_);
  self->canceled_ = true;
  self->cv_.notify_one();
}

void Signal::Notify() {
  // Under wake_mutex_ as well: a waiting thread reads it holding only that.
  std::lock_guard wake(wake_mutex_);
  signalled_ = true;
  if (task_waiting_) {
    resumer_->Post();
  } else {
    cv_.notify_one();
  }
}

}  // namespace task
