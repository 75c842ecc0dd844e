#pragma once

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/db/pool.hpp"
#include "internal/errors/error.hpp"
#include "internal/task/offload.hpp"
#include "internal/web/server.hpp"

// Every thread the process starts, in one place, and their end in order:
//   the servers' loops   the first loop of the main server on the thread
//                        that calls Serve, the others, and every loop of a
//                        server served in the background, on threads of
//                        their own;
//   the control loop     one thread for what serves no request: signal
//                        handling and the pools' maintenance timers;
//   the offload threads  work that would hold a loop up (password hashing),
//                        handed to the stores.
// Stop ends them in that order: the servers are stopped and their loops
// joined, then the control loop, then the offload threads once their work
// in progress is done. A second Stop does nothing; the destructor stops.
//
// Not here: the log writers' threads (each log writes from a thread of its
// own, standing until the process exits), and the short-lived detached
// threads of cancel requests and host lookups, which may block for ever and
// so are owned by nobody (internal/db/canceller.cpp, lookup.cpp).
class Runtime {
 public:
  struct Options {
    // Threads of the offload pool and calls that may wait for them.
    unsigned offload_threads = 2;
    std::size_t offload_queue = 32;
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The control loop, running from construction until Stop.
  boost::asio::io_context& Control() { return control_; }
  // The offload pool, for the stores.
  const std::shared_ptr<task::Offload>& Offload() const { return offload_; }

  // Runs the pool's maintenance on the control loop until Stop; the pool
  // must outlive the runtime's Stop.
  void Maintain(db::Pool& pool);

  // Serves on the calling thread (its first loop) and on threads of the
  // runtime (the others); returns when serving ends: a fatal error, or Stop.
  errors::Error Serve(web::Server& server);
  // Serves on threads of the runtime only, until Stop; returns at once. The
  // server must be listening already, and outlive the runtime's Stop.
  void ServeInBackground(web::Server& server);

  // Stops and joins every thread above, in the order above. From any thread
  // but those.
  void Stop();

 private:
  void Start(std::function<void()> body);
  // A Serve has returned.
  void Served(web::Server& server);

  const Options options_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<web::Server*> servers_;  // being served
  int serving_ = 0;                    // calls of Serve not yet returned
  std::condition_variable served_;
  std::vector<std::thread> server_threads_;
  boost::asio::io_context control_;
  std::thread control_thread_;
  std::vector<std::unique_ptr<db::PoolMaintenance>> maintenance_;
  std::shared_ptr<task::Offload> offload_;
};
