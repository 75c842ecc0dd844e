#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/errors/error.hpp"
#include "internal/web/server.hpp"

namespace testkit {

// A real server on a port of its own, serving on threads of its own (its
// first loop on one, the others on threads started as the process's runtime
// starts them) until stopped or destroyed.
class LiveServer {
 public:
  // Listens on options.addr when that names port 0 (":0" for every
  // interface), on 127.0.0.1:0 otherwise.
  LiveServer(web::ServerOptions options, web::Handler handler)
      : server_(Bound(std::move(options)), std::move(handler)) {
    listened_ = server_.Listen();
    if (listened_) return;
    thread_ = std::thread([this] {
      server_.Serve([this](std::function<void()> loop) {
        std::lock_guard lock(mutex_);
        loops_.emplace_back(std::move(loop));
      });
    });
  }
  ~LiveServer() { Stop(); }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // The error Listen gave; empty when the server is serving.
  const errors::Error& ListenError() const { return listened_; }
  bool Ok() const { return !listened_; }
  int Port() const { return server_.Port(); }
  web::Server& Server() { return server_; }

  // Stops serving and waits for every loop to return.
  void Stop() {
    if (!thread_.joinable()) return;
    server_.Stop();
    thread_.join();
    // Serve returns once every loop has returned, so these joins wait for
    // nothing.
    for (auto& t : loops_) t.join();
    loops_.clear();
  }

 private:
  static web::ServerOptions Bound(web::ServerOptions options) {
    if (!options.addr.ends_with(":0")) options.addr = "127.0.0.1:0";
    return options;
  }

  web::Server server_;
  errors::Error listened_;
  std::mutex mutex_;
  std::vector<std::thread> loops_;
  std::thread thread_;
};

}  // namespace testkit
