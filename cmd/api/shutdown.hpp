#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "internal/env/duration.hpp"
#include "internal/web/server.hpp"

class GracefulShutdownImpl;

// Ends the process on SIGTERM or SIGINT after a drain: the servers stop
// accepting and keeping connections alive, the requests already received are
// answered, and once the last client connection of the first server has
// closed, the signal is raised again with its default disposition, so the
// process ends by it as it would without a grace. When the grace passes
// first, the requests still handled have their contexts cancelled (their
// statements are cancelled on the server) and get up to two seconds to end
// and be logged before the signal is raised. With no grace (zero or below)
// there is no drain. Either way the lines logged until then are written
// before the signal is raised again. A second signal ends the process at
// once. The signals are taken on the given event loop (no work in a signal
// handler; the process's runtime's control loop), from construction on.
// Destroyed on any thread: a signal taken afterwards does nothing.
class GracefulShutdown {
 public:
  // How the process ends, given the signal; by default the signal itself.
  // Tests give a function that notes the end instead, and returns.
  using Ending = std::function<void(int signal)>;

  GracefulShutdown(boost::asio::io_context& loop, env::Duration grace,
                   std::vector<web::Server*> servers, Ending end = {});
  ~GracefulShutdown();
  GracefulShutdown(const GracefulShutdown&) = delete;
  GracefulShutdown& operator=(const GracefulShutdown&) = delete;

 private:
  // Shared with the handlers on the loop, which may run after the end.
  std::shared_ptr<GracefulShutdownImpl> impl_;
};
