#pragma once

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
#include "tests/support/http_client.hpp"

namespace web::net {
class Worker;
}

namespace testkit {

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

}  // namespace testkit
