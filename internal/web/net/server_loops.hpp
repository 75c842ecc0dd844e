#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/errors/error.hpp"
#include "internal/web/figures.hpp"
#include "internal/web/handler.hpp"
#include "internal/web/net/listener.hpp"
#include "internal/web/net/request_budget.hpp"
#include "internal/web/server_options.hpp"

namespace web::net {

class Worker;

// What a Server runs: its worker loops, one thread each (the first on the
// thread that calls Serve, the others on threads of the caller's), and the
// listener that feeds them.
class ServerLoops {
 public:
  ServerLoops(ServerOptions options, Handler handler);
  ~ServerLoops();

  errors::Error Listen() { return listener_.Listen(); }
  unsigned short Port() const { return listener_.Port(); }
  errors::Error Serve(const std::function<void(std::function<void()>)>& start);
  void Stop();
  void Drain();
  void CancelRequests();
  ServerFigures Figures() const;

 private:
  // On the first worker's loop, which owns the listener once serving.
  void DrainOnLoop();

  ServerOptions options_;
  Handler handler_;
  RequestBudget budget_{options_.request_memory_limit};
  std::atomic<bool> stopped_{false};
  std::vector<std::unique_ptr<Worker>> workers_;
  // Destroyed before the workers: once serving, its socket and timer belong
  // to the first worker's loop.
  Listener listener_{options_.addr, workers_, stopped_};
  errors::Error fatal_;
  // Guards workers_ while Serve fills it, for Drain and Figures on other
  // threads; draining_ is a Drain that came before.
  mutable std::mutex workers_mutex_;
  bool draining_ = false;
};

}  // namespace web::net
