#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/errors/error.hpp"
#include "internal/web/figures.hpp"
#include "internal/web/handler.hpp"
#include "internal/web/observer.hpp"

namespace web {

struct ServerOptions {
  // "host:port"; an empty host means all interfaces, an empty address port 80.
  std::string addr = ":8080";
  // The whole request, headers and body.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(10);
  // Writing the response, counted from the end of reading the headers.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // A kept-alive connection waiting for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 10 << 20;
  // Request bytes all connections together may hold between reads (see
  // RequestBudget); past it, requests that need more are refused. 0: no
  // limit.
  std::size_t request_memory_limit = 64 << 20;
  // Worker threads; 0 means one per CPU the process may run on.
  unsigned threads = 0;
  // Request tasks each worker holds at once (waiting handlers); past them a
  // request gets 503. 0: derived from the process's limits
  // (task::TasksPerLoop).
  std::size_t tasks_per_loop = 0;
  // Told about every answered request when set; must outlive the server.
  Observer* observer = nullptr;
};

class ServerImpl;

// An HTTP/1.1 server: keep-alive, pipelining, the timeouts above, a fixed set
// of worker threads each running its own event loop, connections spread
// across them. Handlers run on the worker thread that owns the connection.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; returns the error at once when that fails.
  errors::Error Listen();
  // The port actually bound (useful with port 0). Valid after Listen.
  unsigned short Port() const;
  // Serves until a fatal error; returns it. Listens first if needed.
  errors::Error Serve();
  // Stops serving; Serve then returns with no error. For tests and tools.
  void Stop();
  // Stops accepting and keeping connections alive: the listener is closed,
  // idle kept-alive connections too, and the others after the response to
  // what they already sent. Serve goes on until Stop. From any thread.
  void Drain();
  // Cancels the context of every request being handled, and of those that
  // begin from now on, so that what they wait for (a statement) is given up
  // and they end. From any thread.
  void CancelRequests();
  // The connections and requests now. From any thread.
  ServerFigures Figures() const;

 private:
  std::unique_ptr<ServerImpl> impl_;
};

// How many CPUs this process may run on (its affinity mask); at least 1.
unsigned AvailableCpus();

}  // namespace web
