#pragma once

#include <poll.h>

#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/context/context.hpp"
#include "internal/task/task.hpp"

namespace task {

// Waits once until the stream socket is ready for events (POLLIN, POLLOUT),
// the time comes or ctx is cancelled. Returns the events seen (0 when the
// time came or ctx was cancelled first), or -1 when the task's loop is
// shutting down. On a task the loop goes on meanwhile; elsewhere the thread
// blocks in poll(). A socket waited on again and again keeps an FdWaiter
// instead, which stays registered with the loop.
int WaitFd(int fd, short events, Clock::time_point until,
           const context::Context& ctx = context::Context::Background());

// The same for an I/O object already on the current task's loop, such as a
// socket: waits for it through its own registration. Only on a task.
template <class Waitable>
int WaitReady(Waitable& io, short events, Clock::time_point until) {
  Task* t = Task::Current();
  boost::asio::steady_timer timer(t->Loop(), until);
  bool resumed = t->Suspend([&](Task::Resumer r) {
    auto on_ready = [r](short seen) {
      return [r, seen](const boost::system::error_code& ec) {
        if (ec != boost::asio::error::operation_aborted) r.Now(seen);
      };
    };
    if ((events & POLLIN) != 0) io.async_wait(Waitable::wait_read, on_ready(POLLIN));
    if ((events & POLLOUT) != 0) io.async_wait(Waitable::wait_write, on_ready(POLLOUT));
    timer.async_wait([r](const boost::system::error_code& ec) {
      if (!ec) r.Now(0);
    });
  });
  if (!resumed) return -1;
  return t->ResumedWith();
}

// Sleeps until the time; false when the loop is shutting down first.
bool SleepUntil(Clock::time_point until);

// One thread (or task) waits for another to signal it, under a mutex of the
// caller's, as with a condition variable; a task waiting here yields its
// loop. One waiter at a time.
class Signal {
 public:
  // With lock held. True once signalled, false when the time came or ctx
  // was cancelled first (or the waiting task's loop is shutting down).
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until,
                 const context::Context& ctx = context::Context::Background());
  // With the same lock held, from any thread.
  void Notify();
  bool Signalled() const { return signalled_; }

 private:
  static void WakeThread(void* signal);

  bool signalled_ = false;
  bool task_waiting_ = false;
  std::optional<Task::Resumer> resumer_;
  // A thread waits on cv_ under wake_mutex_ rather than the caller's mutex,
  // so that a cancellation, which cannot take the caller's mutex, still
  // wakes it without a wake-up being lost.
  std::mutex wake_mutex_;
  bool canceled_ = false;
  std::condition_variable cv_;
};

}  // namespace task
