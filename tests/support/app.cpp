/*
 * Wires the application to a test's database and serves it in process, turning raw request bytes
 * into parsed responses. The constructor fills app_ with the storage and pool before it calls
 * routes, which may read them. SendJson only formats a request and passes it to Send, which uses a
 * new connection for each call.
 */
#include "tests/support/app.hpp"

#include <boost/json/parse.hpp>
#include <chrono>
#include <stdexcept>

#include "internal/db/db.hpp"
#include "internal/storage/storage.hpp"

namespace testkit {

using namespace std::chrono_literals;

App::App(const PgServer& server, const RoutesOf& routes) {
  auto opened = db::New(server.Dsn(), 4, 4, 0s);
  if (!opened) throw std::runtime_error("App: " + opened.error().Message());
  pool_ = *opened;
  app_.config.db.dsn = server.Dsn();
  app_.storage = storage::NewStorage(pool_);
  app_.pool = pool_;
  // Read timeouts long enough for a password hash, short enough for a test.
  web::ServerOptions options = Exchange::FastOptions();
  options.read_timeout = options.write_timeout = options.idle_timeout = 5s;
  // An empty routes function is allowed and mounts the application with no extra routes.
  exchange_ = std::make_unique<Exchange>(app_.mount(routes ? routes(app_) : ExtraRoutes()),
                                         std::move(options));
}

App::~App() = default;

std::optional<Response> App::Send(std::string_view raw) {
  Client client = exchange_->Connect();
  if (!client.Send(raw)) return std::nullopt;
  // A response to HEAD may announce a length but has no body, so the reader must be told not to
  // wait for one.
  return client.ReadResponse(raw.starts_with("HEAD "), 10s);
}

std::optional<Response> App::SendJson(std::string_view method, std::string_view target,
                                      std::string_view body, std::string_view content_type) {
  // Content-Length counts bytes, not characters: the body {} gives 2.
  std::string raw = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: test\r\nContent-Type: " + std::string(content_type) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    std::string(body);
  return Send(raw);
}

boost::json::value App::Json(const Response& response) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(response.body(), ec);
  return ec ? boost::json::value() : v;
}

}  // namespace testkit
