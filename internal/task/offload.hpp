#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <functional>

#include "internal/context/context.hpp"
#include "internal/errors/error.hpp"

namespace task {

// A small, fixed set of threads for work that would hold an event loop up,
// such as hashing a password. They run at a lower priority than the loops.
// Calls waiting for a thread are bounded: past the bound a caller is refused
// at once rather than queued behind work that would outlast its deadline.
class Offload {
 public:
  // How far below the process's own priority the threads run.
  static constexpr int kNicenessBelow = 10;

  Offload(unsigned threads, std::size_t max_waiting);
  ~Offload();  // Stop
  // Lets the work accepted so far finish, then ends the threads; later
  // calls of Run are refused ("offload stopped"). A second call does
  // nothing.
  void Stop();
  Offload(const Offload&) = delete;
  Offload& operator=(const Offload&) = delete;

  // Runs fn on those threads while the current task waits (its loop goes
  // on); outside a task, runs it on the calling thread. fn is not run when
  // ctx has ended, before the call or by the time a thread takes it up
  // (the error is ctx's), or when max_waiting calls already wait for a
  // thread ("offload queue full: ..."). An exception from fn is rethrown.
  [[nodiscard]] errors::Error Run(const context::Context& ctx, const std::function<void()>& fn);

 private:
  boost::asio::thread_pool threads_;
  int niceness_;
  std::size_t max_waiting_;
  std::atomic<std::size_t> waiting_{0};  // accepted, not yet taken up by a thread
  std::atomic<bool> stopped_{false};
};

}  // namespace task
