#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string_view>

#include "internal/web/figures.hpp"
#include "internal/web/handler.hpp"
#include "internal/web/net/loop.hpp"
#include "internal/web/net/request_budget.hpp"
#include "internal/web/server_options.hpp"

namespace web::net {

// One event loop on one thread, owning the connections handed to it and the
// tasks their handlers run on; what they share is in its Loop. It enforces
// their deadlines and passes the server's drain and cancellation on to them.
class Worker {
 public:
  // The budget is shared with the server's other workers.
  Worker(const ServerOptions& options, const Handler& handler, RequestBudget& budget);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  boost::asio::io_context& Context() { return loop_.Context(); }

  // Takes ownership of an accepted socket; call on this worker's thread.
  void Adopt(int fd, bool ipv6, std::string_view remote_addr);

  // Runs the event loop until Stop.
  void Run();
  void Stop();

  // Stops keeping connections alive: each answers the requests it holds,
  // the last one with Connection: close, and closes; those holding none
  // close at once. On this worker's thread.
  void Drain();
  // Cancels the context of every request being handled, and of those that
  // begin from now on. On this worker's thread.
  void CancelRequests();

  WorkerFigures& Figures() { return loop_.Figures(); }

 private:
  void ScheduleSweep();
  void Sweep();

  Loop loop_;
  boost::asio::steady_timer sweep_timer_;
};

}  // namespace web::net
