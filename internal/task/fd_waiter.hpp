#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/context/context.hpp"
#include "internal/task/task.hpp"

namespace task {

class FdWaiter;

// The descriptors registered with one loop by FdWaiters, released all at
// once when the loop's task pool stops, since a registration must not
// outlive its loop while the descriptor lives on.
class FdRegistry {
 public:
  explicit FdRegistry(boost::asio::io_context& loop) : loop_(loop) {}
  FdRegistry(const FdRegistry&) = delete;
  FdRegistry& operator=(const FdRegistry&) = delete;

  // Releases every registration; waiters register nothing here afterwards.
  void Close();

 private:
  friend class FdWaiter;
  boost::asio::io_context& loop_;
  std::mutex mutex_;
  bool open_ = true;
  FdWaiter* first_ = nullptr;
};

// Waits for a descriptor of the caller's, such as a database client's socket,
// to become ready. On a task the descriptor is registered with the task's
// loop at its first wait and stays registered for the waiter's life: a wait
// then re-arms the registration (one epoll_ctl) instead of adding and
// removing it (three, and an ioctl), and a waiter used on another loop moves
// its registration there. Off a task the thread blocks in poll().
//
// The socket stays the caller's: destroy the waiter (or Reset it) before
// closing the socket. One task or thread waits at a time; the waiter may be
// destroyed on any thread.
class FdWaiter {
 public:
  explicit FdWaiter(int fd = -1) : fd_(fd) {}
  ~FdWaiter() { Deregister(); }
  FdWaiter(const FdWaiter&) = delete;
  FdWaiter& operator=(const FdWaiter&) = delete;

  // Waits for another socket from now on.
  void Reset(int fd);

  // The registry of the loop the socket is registered with; nullptr when
  // none. Safe to read from any thread.
  const FdRegistry* Home() const { return home_.load(std::memory_order_relaxed); }

  // Waits until the socket is ready for events (POLLIN, POLLOUT), the time
  // comes, or ctx is cancelled. Returns the events seen (an end of input or
  // an error counts as ready), 0 when the time came or ctx was cancelled
  // first, or -1 when the task's loop is shutting down.
  int Wait(short events, Clock::time_point until, const context::Context& ctx);

 private:
  friend class FdRegistry;
  enum class Registered { kYes, kLoopEnding, kFailed };
  Registered Register(const std::shared_ptr<FdRegistry>& registry);
  void Deregister();
  // With the registry's lock and mutex_ held.
  void ReleaseLocked();
  int WaitOnTask(short events, Clock::time_point until, const context::Context& ctx);

  int fd_;
  // Guards registry_ and socket_ against the registry's Close on another
  // thread; taken after the registry's own lock.
  std::mutex mutex_;
  std::shared_ptr<FdRegistry> registry_;  // where the socket is registered
  std::atomic<const FdRegistry*> home_{nullptr};
  std::optional<boost::asio::posix::stream_descriptor> socket_;
  FdWaiter* next_ = nullptr;  // in the registry's list
  FdWaiter* prev_ = nullptr;
};

}  // namespace task
