#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "internal/task/task.hpp"
#include "internal/web/figures.hpp"
#include "internal/web/handler.hpp"
#include "internal/web/http1/date.hpp"
#include "internal/web/http1/request_slot.hpp"
#include "internal/web/net/request_budget.hpp"
#include "internal/web/server_options.hpp"

namespace web::net {

// A connection's place in its loop's list.
struct LoopLink {
  LoopLink* prev = nullptr;
  LoopLink* next = nullptr;
};

// What the connections of one event loop share: the loop itself, the task
// pool their handlers run on, request slots, scratch buffers, the date, the
// figures, and whether the loop drains. All of it is touched only by the
// loop's thread, so none of it is locked. The scratch buffers serve code that
// runs on the loop itself and never waits; what a request keeps while its
// handler may wait is in its http1::RequestSlot.
class Loop {
 public:
  // The budget is shared with the server's other loops.
  Loop(const ServerOptions& options, const Handler& handler, RequestBudget& budget);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& Context() { return ioc_; }
  const ServerOptions& Options() const { return options_; }
  const Handler& RequestHandler() const { return handler_; }
  RequestBudget& Budget() { return budget_; }
  WorkerFigures& Figures() { return figures_; }
  task::Pool& Tasks() { return tasks_; }

  // Whether the loop drains: connections stop being kept alive.
  bool Draining() const { return draining_; }
  void BeginDraining() { draining_ = true; }
  // Whether the context of every request is cancelled as it begins.
  bool CancelingRequests() const { return canceling_requests_; }
  void BeginCancelingRequests() { canceling_requests_ = true; }

  // Connections link themselves so the worker can reach them all.
  void Link(LoopLink* c);
  void Unlink(LoopLink* c);
  LoopLink* FirstLinked() const { return linked_; }

  // A request slot for a new request, and the slot back once it is done.
  std::unique_ptr<http1::RequestSlot> TakeSlot();
  void ReturnSlot(std::unique_ptr<http1::RequestSlot> slot);

  // Scratch space for the loop's own callbacks, valid until the current
  // callback returns; never for code on a task.
  static constexpr std::size_t kReadChunk = 64 * 1024;
  char* ReadBuffer() { return read_buffer_.get(); }
  std::string& OutBuffer() { return out_; }
  http1::Date& Date() { return date_; }

 private:
  const ServerOptions& options_;
  const Handler& handler_;
  RequestBudget& budget_;
  // Slots kept for reuse: enough for the requests that wait at once in the
  // common case; more are freed when they come back.
  static constexpr std::size_t kSpareSlots = 16;

  LoopLink* linked_ = nullptr;  // intrusive list head
  bool draining_ = false;
  bool canceling_requests_ = false;
  WorkerFigures figures_;
  std::vector<std::unique_ptr<http1::RequestSlot>> spare_slots_;
  std::unique_ptr<char[]> read_buffer_;
  std::string out_;
  http1::Date date_;
  // Destroyed first: the tasks once they have ended (the worker stops
  // them), then the loop, whose pending handlers still own connections that
  // hand their slots back and unlink themselves on the way out.
  boost::asio::io_context ioc_;
  task::Pool tasks_;
};

}  // namespace web::net
