#pragma once

#include <functional>
#include <memory>

#include "internal/errors/error.hpp"
#include "internal/web/figures.hpp"
#include "internal/web/handler.hpp"
#include "internal/web/server_options.hpp"

namespace web {

namespace net {
class ServerLoops;
}

// An HTTP/1.1 server: keep-alive, pipelining, the timeouts of its options, a
// fixed set of worker threads each running its own event loop, connections
// spread across them. Handlers run on the worker thread that owns the
// connection. The server starts no thread: the first loop runs on the thread
// that calls Serve, the others on threads its caller starts (the process's
// runtime). Its sockets and loops are in net/, its wire in http1/.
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
  // Starts a thread that runs loop and ends when loop returns; loop must
  // not run on the calling thread.
  using StartThread = std::function<void(std::function<void()> loop)>;
  // Serves until a fatal error; returns it. Listens first if needed. Runs
  // the first loop here and every other loop on a thread of start's; returns
  // once every loop has returned, so the caller may join those threads at
  // once.
  errors::Error Serve(const StartThread& start);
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
  std::unique_ptr<net::ServerLoops> loops_;
};

}  // namespace web
