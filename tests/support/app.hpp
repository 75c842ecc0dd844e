#pragma once

// The application as the service builds it (settings, request stages, /v1
// routes), over a test's PostgreSQL, served in process by one worker over
// socket pairs, so that a route's test is a table of request bytes, statuses
// and JSON:
//
//   const testkit::SharedPgServer kServer;
//   testkit::App app(*kServer, [](const application& a) { return example::Routes(a.storage); });
//   auto response = app.Send("GET /v1/users/1 HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto body = testkit::App::Json(*response);

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/api/api.hpp"
#include "cmd/api/serve.hpp"
#include "internal/db/pool.hpp"
#include "tests/support/exchange.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pg/server.hpp"

namespace testkit {

class App {
 public:
  explicit App(const PgServer& server, const RoutesOf& routes = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // One request, as raw bytes, on a connection of its own; its response,
  // or nullopt when none came.
  std::optional<Response> Send(std::string_view raw);
  // A request with a JSON body (Content-Type application/json, or
  // content_type when given).
  std::optional<Response> SendJson(std::string_view method, std::string_view target,
                                   std::string_view body,
                                   std::string_view content_type = "application/json");

  // The body as JSON; null when it is not JSON.
  static boost::json::value Json(const Response& response);

  db::Pool& Pool() { return *pool_; }

 private:
  std::shared_ptr<db::Pool> pool_;
  application app_;
  std::unique_ptr<Exchange> exchange_;
};

}  // namespace testkit
