#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/web/server.hpp"

namespace apitest {

// Threads for a server's loops beyond the first, as the process's runtime
// starts them. Serve returns once they have all returned, so the joins at
// destruction wait for nothing.
class LoopThreads {
 public:
  LoopThreads() = default;
  ~LoopThreads() {
    for (auto& t : threads_) t.join();
  }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  web::Server::StartThread Starter() {
    return [this](std::function<void()> loop) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(loop));
    };
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace apitest
