#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/logs/line_writer.hpp"
#include "internal/stages/client_address.hpp"
#include "internal/stages/limit_request_time.hpp"
#include "internal/stages/log_request.hpp"
#include "internal/stages/recover_failures.hpp"
#include "internal/stages/request_id.hpp"
#include "internal/web/router.hpp"
#include "tests/stages/fakes.hpp"

namespace testkit {

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// A parsed request as the server would hand it over. The header texts must
// outlive it.
struct TestRequest {
  TestRequest(std::string_view method, std::string_view target, Fields fields = {}) {
    data.method = method;
    data.target = target;
    data.path = std::string(target.substr(0, target.find('?')));
    data.host = "example.com";
    for (const auto& [name, value] : fields) data.headers.Add(name, value);
  }
  web::RequestData data;
};

// The five stages, in the order the service installs them, with the request
// log going to a temporary file and an adjustable request time limit, around
// a router that the test fills with routes.
class Chain {
 public:
  explicit Chain(std::chrono::nanoseconds limit = stages::kRequestTimeLimit)
      : log_(file_.Fd()), router_(web::Router::New()) {
    router_->Use(stages::assignRequestID);
    router_->Use(stages::resolveClientAddress);
    router_->Use(stages::logRequestTo(log_));
    router_->Use(stages::recoverFailures);
    router_->Use(stages::limitRequestTimeAfter(limit));
  }

  web::Router& Router() { return *router_; }

  // Serves one request; returns its log line without the time prefix. Throws
  // what the chain lets through.
  std::string Serve(FakeWriter& w, const TestRequest& req,
                    std::string_view remote = "10.0.0.1:5555") {
    web::Request r(req.data, remote);
    std::size_t before = file_.Text().size();
    try {
      router_->ServeHTTP(w, r);
    } catch (...) {
      log_.Flush();
      last_line_ = file_.Text().substr(before);
      throw;
    }
    log_.Flush();
    last_line_ = file_.Text().substr(before);
    return StripTime(last_line_);
  }

  // The raw text logged by the last Serve, time prefix and line feed included.
  const std::string& LastLogged() const { return last_line_; }
  std::string AllLogged() {
    log_.Flush();
    return file_.Text();
  }

  // "2025/01/02 15:04:05 " off the front, the line feed off the back.
  static std::string StripTime(std::string line) {
    if (line.size() >= 20) line.erase(0, 20);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

 private:
  TempFile file_;
  logs::LineWriter log_;
  std::shared_ptr<web::Router> router_;
  std::string last_line_;
};

}  // namespace testkit
