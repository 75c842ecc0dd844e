#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <thread>

#include "internal/web/handler.hpp"
#include "internal/web/http_date.hpp"
#include "internal/web/request_parser.hpp"
#include "internal/web/server.hpp"

namespace web {

class Connection;

// One event loop on one thread, owning the connections handed to it. All
// state here is touched only by that thread, so none of it is locked, and the
// scratch buffers can be shared by every connection of the worker because a
// request is handled from start to finish without yielding.
class Worker {
 public:
  Worker(const ServerOptions& options, const Handler& handler);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  boost::asio::io_context& Context() { return ioc_; }
  const ServerOptions& Options() const { return options_; }
  const Handler& RequestHandler() const { return handler_; }

  // Takes ownership of an accepted socket; call on this worker's thread.
  void Adopt(int fd, bool ipv6, std::string_view remote_addr);

  // Runs the event loop until Stop.
  void Run();
  void Stop();

  // Connections link themselves so the sweep can enforce their deadlines.
  void Link(Connection* c);
  void Unlink(Connection* c);

  // A request slot for a new request, and the slot back once it is done.
  std::unique_ptr<RequestSlot> TakeSlot();
  void ReturnSlot(std::unique_ptr<RequestSlot> slot);

  // Scratch space, valid until the current callback returns.
  static constexpr std::size_t kReadChunk = 64 * 1024;
  char* ReadBuffer() { return read_buffer_.get(); }
  std::string& OutBuffer() { return out_; }
  std::string& BodyBuffer() { return body_; }
  Headers& ResponseHeaders() { return headers_; }
  HttpDate& Date() { return date_; }

 private:
  void ScheduleSweep();
  void Sweep();

  const ServerOptions& options_;
  const Handler& handler_;
  Connection* connections_ = nullptr;  // intrusive list head
  std::unique_ptr<RequestSlot> spare_slot_;
  std::unique_ptr<char[]> read_buffer_;
  std::string out_;
  std::string body_;
  Headers headers_;
  HttpDate date_;
  // Last, so it is destroyed first: the connections its pending handlers
  // still own hand their slots back and unlink themselves on the way out.
  boost::asio::io_context ioc_;
  boost::asio::steady_timer sweep_timer_;
};

}  // namespace web
