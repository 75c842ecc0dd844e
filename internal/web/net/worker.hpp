#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/task/task.hpp"
#include "internal/web/figures.hpp"
#include "internal/web/handler.hpp"
#include "internal/web/http1/date.hpp"
#include "internal/web/http1/request_slot.hpp"
#include "internal/web/net/request_budget.hpp"
#include "internal/web/server_options.hpp"

namespace web::net {

class Connection;

// One event loop on one thread, owning the connections handed to it and the
// tasks their handlers run on. All state here is touched only by that thread,
// so none of it is locked. The scratch buffers serve code that runs on the
// loop itself and never waits; what a request keeps while its handler may
// wait is in its http1::RequestSlot.
class Worker {
 public:
  // The budget is shared with the server's other workers.
  Worker(const ServerOptions& options, const Handler& handler, RequestBudget& budget);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  boost::asio::io_context& Context() { return ioc_; }
  const ServerOptions& Options() const { return options_; }
  const Handler& RequestHandler() const { return handler_; }
  RequestBudget& Budget() { return budget_; }

  // Takes ownership of an accepted socket; call on this worker's thread.
  void Adopt(int fd, bool ipv6, std::string_view remote_addr);

  // Runs the event loop until Stop.
  void Run();
  void Stop();

  // Stops keeping connections alive: each answers the requests it holds,
  // the last one with Connection: close, and closes; those holding none
  // close at once. On this worker's thread.
  void Drain();
  bool Draining() const { return draining_; }
  // Cancels the context of every request being handled, and of those that
  // begin from now on. On this worker's thread.
  void CancelRequests();
  bool CancelingRequests() const { return canceling_requests_; }

  WorkerFigures& Figures() { return figures_; }

  // Connections link themselves so the sweep can enforce their deadlines.
  void Link(Connection* c);
  void Unlink(Connection* c);

  // A request slot for a new request, and the slot back once it is done.
  std::unique_ptr<http1::RequestSlot> TakeSlot();
  void ReturnSlot(std::unique_ptr<http1::RequestSlot> slot);

  task::Pool& Tasks() { return tasks_; }

  // Scratch space for the loop's own callbacks, valid until the current
  // callback returns; never for code on a task.
  static constexpr std::size_t kReadChunk = 64 * 1024;
  char* ReadBuffer() { return read_buffer_.get(); }
  std::string& OutBuffer() { return out_; }
  http1::Date& Date() { return date_; }

 private:
  void ScheduleSweep();
  void Sweep();

  const ServerOptions& options_;
  const Handler& handler_;
  RequestBudget& budget_;
  // Slots kept for reuse: enough for the requests that wait at once in the
  // common case; more are freed when they come back.
  static constexpr std::size_t kSpareSlots = 16;

  Connection* connections_ = nullptr;  // intrusive list head
  bool draining_ = false;
  bool canceling_requests_ = false;
  WorkerFigures figures_;
  std::vector<std::unique_ptr<http1::RequestSlot>> spare_slots_;
  std::unique_ptr<char[]> read_buffer_;
  std::string out_;
  http1::Date date_;
  // Destroyed first: the tasks once they have ended, then the loop, whose
  // pending handlers still own connections that hand their slots back and
  // unlink themselves on the way out.
  boost::asio::io_context ioc_;
  boost::asio::steady_timer sweep_timer_;
  task::Pool tasks_;
};

}  // namespace web::net
