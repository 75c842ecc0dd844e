#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/web/handler.hpp"
#include "internal/web/net/request_budget.hpp"
#include "internal/web/server.hpp"

namespace web::net {
class Worker;
}

namespace webtest {

using namespace std::chrono_literals;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The client end of one connection served by an Exchange's worker.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client();
  Client(Client&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes all of bytes; false if the server closed first.
  bool Send(std::string_view bytes);
  void ShutdownWrite();
  // Waits until the server has read every byte sent so far, so that what is
  // sent next reaches it in a later read; false if that took over bound.
  bool WaitUntilRead(std::chrono::milliseconds bound = 10s);
  // Reads until the server closes, or until nothing came for quiet.
  std::string Read(std::chrono::milliseconds quiet = 200ms);
  // Reads until count whole responses are in (or the server closes, or
  // nothing came for quiet); responses to HEAD have no body.
  std::vector<Response> ReadResponses(std::size_t count, bool head = false,
                                      std::chrono::milliseconds quiet = 500ms);
  // Whether the server had closed the connection by the last read.
  bool Closed() const { return closed_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool closed_ = false;
  std::string unread_;
};

// One worker of the real server, running its event loop on a thread of its
// own, with connections over socket pairs: raw bytes in, raw bytes out.
class Exchange {
 public:
  // Millisecond timeouts, so tests that wait for them finish at once.
  static web::ServerOptions FastOptions();

  explicit Exchange(web::Handler handler, web::ServerOptions options = FastOptions());
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Client Connect();
  // Several connections adopted in one turn of the loop, after their
  // clients wrote first[i] (which may be empty). With drain, the worker
  // begins to drain in that same turn, right after adopting them.
  std::vector<Client> ConnectAll(const std::vector<std::string>& first, bool drain = false);
  // The worker begins to drain (as the server's Drain asks it to).
  void Drain();
  // Runs fn on the worker's thread and waits for it.
  void OnLoop(const std::function<void()>& fn);
  // The request bytes its connections hold, by their budget.
  const web::net::RequestBudget& Budget() const { return budget_; }

 private:
  web::ServerOptions options_;
  web::Handler handler_;
  web::net::RequestBudget budget_{options_.request_memory_limit};
  std::unique_ptr<web::net::Worker> worker_;
  std::thread thread_;
};

// Reads the first response in bytes and how many bytes it took; nullopt when
// they do not start with a whole response. With ended, the bytes are all the
// connection carried, so a body without a length ends with them.
std::optional<std::pair<Response, std::size_t>> ParseResponse(std::string_view bytes, bool head,
                                                              bool ended);

// Splits bytes into the responses they hold; whatever does not parse as a
// response is left in rest. With ended, the bytes are all the connection
// carried, so a body without a length ends with them.
std::vector<Response> ParseResponses(std::string_view bytes, bool head = false,
                                     std::string* rest = nullptr, bool ended = true);

}  // namespace webtest
