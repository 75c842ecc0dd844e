#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>

namespace task {

// A small, fixed set of threads for work that would hold an event loop up,
// such as hashing a password. They run at a lower priority than the loops.
class Offload {
 public:
  // How far below the process's own priority the threads run.
  static constexpr int kNicenessBelow = 10;

  explicit Offload(unsigned threads);
  ~Offload();  // lets the work in progress finish
  Offload(const Offload&) = delete;
  Offload& operator=(const Offload&) = delete;

  // Runs fn on those threads while the current task waits (its loop goes
  // on); outside a task, runs it on the calling thread.
  void Run(const std::function<void()>& fn);

 private:
  boost::asio::thread_pool threads_;
  int niceness_;
};

}  // namespace task
