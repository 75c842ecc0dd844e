/*
 * Blocks a caller until a descriptor is ready, a deadline passes or a context is cancelled: by
 * poll() on a plain thread, by suspending on the loop in a task. A waiter used on a task links
 * itself into that loop's registry, which may release it from another thread when the loop stops.
 * Code that needs both locks takes the registry's first and the waiter's second.
 */
#include "internal/task/fd_waiter.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>

namespace task {

namespace {

// Wakes a thread blocked in poll() when its context is cancelled: one per
// thread, made at its first cancellable wait.
int ThreadCancelFd() {
  thread_local struct Fd {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } cancel;
  return cancel.fd;
}

void WakeThread(void* fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(*static_cast<int*>(fd), &one, sizeof one);
}

void WakeTask(void* resumer) {
  static_cast<Task::Resumer*>(resumer)->Post();
}

int PollOffTask(int fd, short events, Clock::time_point until, const context::Context& ctx) {
  int cancel_fd = ctx.Cancellable() ? ThreadCancelFd() : -1;
  std::optional<context::CancelHook> hook;
  if (cancel_fd >= 0) hook.emplace(ctx, WakeThread, &cancel_fd);
  pollfd p[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
  for (;;) {
    if (ctx.Done()) return 0;
    // Rounded up, so that a remainder under a millisecond does not become a zero timeout and end
    // the wait early. A time already past gives 0: one look at the descriptor without blocking.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    int n = ::poll(p, cancel_fd >= 0 ? 2 : 1,
                   static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    // Draining resets the eventfd for the thread's next wait. If the descriptor itself is not
    // ready the loop goes round, and ctx.Done() tells a real cancellation from a wake-up left over
    // from an earlier wait.
    if (p[1].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(cancel_fd, &count, sizeof count);
    }
    if (n <= 0 || p[0].revents != 0) return n > 0 ? p[0].revents : 0;
  }
}

}  // namespace

void FdRegistry::Close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  // ReleaseLocked unlinks the waiter, so first_ moves on until the list is empty.
  while (first_ != nullptr) {
    FdWaiter* waiter = first_;
    std::lock_guard own(waiter->mutex_);
    waiter->ReleaseLocked();
  }
}

void FdWaiter::Reset(int fd) {
  if (fd == fd_) return;
  Deregister();
  fd_ = fd;
}

FdWaiter::Registered FdWaiter::Register(const std::shared_ptr<FdRegistry>& registry) {
  std::lock_guard lock(registry->mutex_);
  if (!registry->open_) return Registered::kLoopEnding;
  std::lock_guard own(mutex_);
  socket_.emplace(registry->loop_);
  boost::system::error_code ec;
  socket_->assign(fd_, ec);
  if (ec) {
    socket_.reset();
    return Registered::kFailed;
  }
  registry_ = registry;
  home_.store(registry.get(), std::memory_order_relaxed);
  next_ = registry->first_;
  prev_ = nullptr;
  if (next_ != nullptr) next_->prev_ = this;
  registry->first_ = this;
  return Registered::kYes;
}

void FdWaiter::Deregister() {
  // Close locks the registry before the waiter, so mutex_ must not be held while waiting for the
  // registry's lock. The registry is read, mutex_ dropped, and both are then taken in order;
  // registry_ is compared again because Close may have released the waiter in between. This local
  // pointer also keeps the registry and its mutex alive until both locks are gone.
  std::shared_ptr<FdRegistry> registry;
  {
    std::lock_guard own(mutex_);
    registry = registry_;
  }
  if (!registry) return;
  std::lock_guard lock(registry->mutex_);
  std::lock_guard own(mutex_);
  if (registry_ == registry) ReleaseLocked();
}

void FdWaiter::ReleaseLocked() {
  if (socket_) {
    // Without release(), destroying the descriptor object would close the caller's socket.
    socket_->release();
    socket_.reset();
  }
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    registry_->first_ = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  next_ = prev_ = nullptr;
  registry_.reset();
  home_.store(nullptr, std::memory_order_relaxed);
}

int FdWaiter::Wait(short events, Clock::time_point until, const context::Context& ctx) {
  if (Task::Current() == nullptr) return PollOffTask(fd_, events, until, ctx);
  return WaitOnTask(events, until, ctx);
}

int FdWaiter::WaitOnTask(short events, Clock::time_point until, const context::Context& ctx) {
  Task* t = Task::Current();
  const std::shared_ptr<FdRegistry>& here = t->Fds();
  if (Home() != here.get()) {
    Deregister();
    switch (Register(here)) {
      case Registered::kYes:
        break;
      case Registered::kLoopEnding:
        return -1;
      case Registered::kFailed:
        return events;  // for the caller's next call to find the error
    }
  }
  if (ctx.Done()) return 0;
  std::optional<boost::asio::steady_timer> timer;
  if (until != Clock::time_point::max()) timer.emplace(t->Loop(), until);
  std::optional<Task::Resumer> resumer;
  std::optional<context::CancelHook> hook;
  auto& socket = *socket_;
  bool resumed = t->Suspend([&](Task::Resumer r) {
    resumer.emplace(r);
    // A readiness wait rather than a peek of the input: asio would try a
    // peek at once, and find nothing more often than not, since the caller
    // has just read what there was.
    if ((events & POLLIN) != 0) {
      socket.async_wait(boost::asio::posix::descriptor_base::wait_read,
                        [r](const boost::system::error_code& ec) {
                          // An aborted wait was withdrawn, below or by ReleaseLocked, and must not
                          // wake the task. Other errors count as ready, so the caller's next call
                          // on the socket meets them.
                          if (ec != boost::asio::error::operation_aborted) r.Now(POLLIN);
                        });
    }
    if ((events & POLLOUT) != 0) {
      socket.async_wait(boost::asio::posix::descriptor_base::wait_write,
                        [r](const boost::system::error_code& ec) {
                          if (ec != boost::asio::error::operation_aborted) r.Now(POLLOUT);
                        });
    }
    if (timer) {
      timer->async_wait([r](const boost::system::error_code& ec) {
        if (!ec) r.Now(0);
      });
    }
    if (ctx.Cancellable()) hook.emplace(ctx, WakeTask, &*resumer);
  });
  // The hook goes first, while the resumer it points at is alive. socket_ is tested next because
  // Close may have emptied it during the suspension.
  hook.reset();
  // What did not complete is withdrawn, so the next wait starts afresh.
  if (socket_) {
    boost::system::error_code ec;
    socket_->cancel(ec);
  }
  if (!resumed) return -1;
  return t->ResumedWith();
}

}  // namespace task
