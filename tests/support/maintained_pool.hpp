#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

#include "internal/db/pool.hpp"

namespace testkit {

// A pool's maintenance (idle clean-up, settling) on a loop of the test's
// own, as the process's runtime runs it on its control loop. Destroy it
// before the pool.
class MaintainedPool {
 public:
  explicit MaintainedPool(db::Pool& pool)
      : maintenance_(std::in_place, loop_.get_executor(), pool) {
    thread_ = std::thread([this] {
      auto work = boost::asio::make_work_guard(loop_);
      loop_.run();
    });
  }
  ~MaintainedPool() {
    loop_.stop();
    thread_.join();
    maintenance_.reset();
  }
  MaintainedPool(const MaintainedPool&) = delete;
  MaintainedPool& operator=(const MaintainedPool&) = delete;

 private:
  boost::asio::io_context loop_;
  std::optional<db::PoolMaintenance> maintenance_;
  std::thread thread_;
};

}  // namespace testkit
